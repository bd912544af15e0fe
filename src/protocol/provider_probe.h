/*
 * Describes what probing one agent program found, as plain structs with defaulted equality plus
 * json::Record specializations that tie each member to its JSON key. A ProviderProbe holds the
 * provider kind, its install location and its lists of ProviderModel and AgentPreset values; the
 * record tables are what the generic JSON code uses to read and write them.
 */
#pragma once
// What the provider probe reports about one agent program: whether and where it is
// installed, its models and its agent presets.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "protocol/model/catalog.h"
#include "protocol/model/provider.h"

namespace orvo {

// One preset offered by a provider; is_default and is_custom are independent flags, so nothing
// here stops a preset from being both.
struct AgentPreset {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool is_default = false;
  bool is_custom = false;  // authored by the user
  friend bool operator==(const AgentPreset&, const AgentPreset&) = default;
};

struct ProviderProbe {
  // Defaults to claude, so a default-built probe names that provider until it is set.
  ProviderKind provider = ProviderKind::claude;
  bool installed = false;  // exactly when `path` is present
  std::optional<std::filesystem::path> path;
  std::vector<ProviderModel> models;
  std::vector<AgentPreset> agent_presets;
  friend bool operator==(const ProviderProbe&, const ProviderProbe&) = default;
};

}  // namespace orvo

namespace orvo::json {

template <>
struct Record<AgentPreset> {
  static constexpr std::string_view name = "AgentPreset";
  // Keys match the member names; only description carries skip_none, unlike path in ProviderProbe
  // below, which is optional without it.
  static constexpr auto fields = std::tuple{required("id", &AgentPreset::id), required("name", &AgentPreset::name),
                                            optional("description", &AgentPreset::description).skip_none(),
                                            required("is_default", &AgentPreset::is_default),
                                            required("is_custom", &AgentPreset::is_custom)};
};

template <>
struct Record<ProviderProbe> {
  static constexpr std::string_view name = "ProviderProbe";
  // All five members are listed, so equality and the JSON form cover the same fields.
  static constexpr auto fields = std::tuple{
      required("provider", &ProviderProbe::provider), required("installed", &ProviderProbe::installed),
      optional("path", &ProviderProbe::path), required("models", &ProviderProbe::models),
      required("agent_presets", &ProviderProbe::agent_presets)};
};

}  // namespace orvo::json
