// The catalogue's sources in order, each provider's taken from its agent-family row: the
// live discovery, the cache, the built-in lists.

#include "core/catalog/agent_family.h"
#include "core/catalog/model_catalog.h"

namespace orvo::model_catalog {

std::vector<ProviderModel> fallback_models(ProviderKind provider) {
  const auto& row = agent_family::served(provider);
  // A family row without a built-in list gives an empty vector, not an error; presets below are
  // treated the same way.
  return row.built_in_models != nullptr ? row.built_in_models() : std::vector<ProviderModel>{};
}

std::vector<AgentPreset> fallback_agent_presets(ProviderKind provider) {
  const auto& row = agent_family::served(provider);
  return row.built_in_presets != nullptr ? row.built_in_presets() : std::vector<AgentPreset>{};
}

ModelCatalog discover_catalog(ProviderKind provider, const std::filesystem::path& binary,
                              const DiscoveryLimits& limits) {
  std::vector<ProviderModel> found;
  std::optional<std::vector<AgentPreset>> presets;
  // A family without a discover function leaves found empty and presets unset, so both fall
  // through to the cached or built-in lists.
  if (const auto discover = agent_family::served(provider).discover) found = discover(binary, limits, presets);
  ModelCatalog catalog;
  // Only a non-empty discovery is deduped and cached, so an empty or failed run never overwrites a
  // good cache.
  if (!found.empty()) {
    dedupe_by_id(found);
    store_cached_models(provider, found);
    catalog.models = std::move(found);
  } else if (auto cached = cached_models(provider)) {
    catalog.models = std::move(*cached);
  } else {
    catalog.models = fallback_models(provider);
  }
  // Presets are chosen apart from models: any the discovery set are kept even when the models came
  // from the cache.
  catalog.agent_presets = presets ? std::move(*presets) : fallback_agent_presets(provider);
  return catalog;
}

}  // namespace orvo::model_catalog
