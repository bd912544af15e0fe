#pragma once
// Probing a provider: where its program is, which version it reports, and which models
// and agent presets it offers (built in, cached, or discovered live). The same lookup
// finds a provider's program before a task runs it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/model_catalog.h"
#include "protocol/model/provider.h"
#include "protocol/provider_probe.h"

namespace orvo::model {

using namespace std::chrono_literals;

// The executable looked for when no program is configured ("cursor-agent" for Cursor).
std::string_view provider_command_name(ProviderKind provider);

// The configured program when `binary_override` is given (a blank or missing one means
// not installed; the command name is not tried instead), else the provider's command
// found on the search path.
std::optional<std::filesystem::path> find_provider_program(ProviderKind provider,
                                                           const std::optional<std::string>& binary_override);

// The program found as above with the built-in models and presets. Starts nothing.
ProviderProbe provider_probe(ProviderKind provider, const std::optional<std::string>& binary_override);
// provider_probe with the cached models where there are some (never for amp and claude).
ProviderProbe cached_provider_probe(ProviderKind provider, const std::optional<std::string>& binary_override);
// The version the program prints for "--version" (stdout, "\n", stderr); nothing when it
// cannot start, prints none, or is still running at `limit` (its group is then killed).
std::optional<std::string> probe_provider_version(const std::filesystem::path& program,
                                                  std::chrono::milliseconds limit = 10s);
// The probe with models and presets from a live discovery, for every provider but amp
// and claude whose program was found; otherwise unchanged.
ProviderProbe discover_provider_models(ProviderProbe probe, const model_catalog::DiscoveryLimits& limits = {});

struct ProbeAnswer {
  ProviderProbe probe;
  std::optional<std::string> version;
};
struct ProbeLimits {
  std::chrono::milliseconds version = 10s;
  model_catalog::DiscoveryLimits discovery;
};
// The probeProvider request (after the login-shell capture): with neither flag the cached
// probe; otherwise the plain probe, then the version, then the discovery, as asked.
ProbeAnswer answer_probe(ProviderKind provider, bool discover_models, bool probe_version,
                         const std::optional<std::string>& binary_override, const ProbeLimits& limits = {});

}  // namespace orvo::model
