/*
 * Answers provider probes by combining the program lookup with the lists from model_catalog.
 * provider_probe finds the program and fills the built-in models and presets without starting
 * anything. cached_provider_probe swaps in the on-disk models when the provider has a discover
 * function. probe_provider_version and discover_provider_models run the found program.
 * answer_probe chooses among these, and both live steps need the path that the plain probe found.
 */
#include "core/catalog/model.h"

#include "base/process.h"
#include "base/utf8.h"
#include "core/catalog/agent_family.h"
#include "core/command_env/command_env.h"
#include "protocol/helpers.h"

namespace orvo::model {

namespace {

// Whether the provider has models to discover (and a cache of them).
bool has_model_catalogue(ProviderKind provider) { return agent_family::served(provider).discover != nullptr; }

}  // namespace

std::string_view provider_command_name(ProviderKind provider) { return agent_family::served(provider).command; }

std::optional<std::filesystem::path> find_provider_program(ProviderKind provider,
                                                           const std::optional<std::string>& binary_override) {
  if (binary_override) return command_env::resolve_binary_override(*binary_override);
  return command_env::find_executable(std::filesystem::path(provider_command_name(provider)));
}

ProviderProbe provider_probe(ProviderKind provider, const std::optional<std::string>& binary_override) {
  ProviderProbe probe;
  probe.provider = provider;
  probe.path = find_provider_program(provider, binary_override);
  probe.installed = probe.path.has_value();
  probe.models = model_catalog::fallback_models(provider);
  probe.agent_presets = model_catalog::fallback_agent_presets(provider);
  return probe;
}

ProviderProbe cached_provider_probe(ProviderKind provider, const std::optional<std::string>& binary_override) {
  // The cache is read only for providers with a discover function. An empty or unreadable cache
  // leaves the built-in models, and the presets always stay built-in.
  auto cached = has_model_catalogue(provider) ? model_catalog::cached_models(provider) : std::nullopt;
  ProviderProbe probe = provider_probe(provider, binary_override);
  if (cached) probe.models = std::move(*cached);
  return probe;
}

std::optional<std::string> probe_provider_version(const std::filesystem::path& program,
                                                  std::chrono::milliseconds limit) {
  process::Command command = command_env::command(program);
  command.args = {"--version"};
  command.own_process_group = true;
  process::RunOptions options;
  options.limit = limit;
  options.stdout_cap = model_catalog::DiscoveryLimits{}.output_cap;
  options.stderr_cap = options.stdout_cap;
  options.spawner = &command_env::spawn;
  auto out = process::run(std::move(command), options);
  if (!out) return std::nullopt;
  // Both streams are scanned. Lossy decoding keeps invalid bytes from stopping the parse, and the
  // newline keeps stdout's last line from running into stderr's first.
  return parse_cli_version(utf8::lossy(out->stdout_bytes) + "\n" + utf8::lossy(out->stderr_bytes));
}

ProviderProbe discover_provider_models(ProviderProbe probe, const model_catalog::DiscoveryLimits& limits) {
  // Without a discover function or a found program nothing is started and the probe comes back as
  // given.
  if (!has_model_catalogue(probe.provider) || !probe.path) return probe;
  auto catalog = model_catalog::discover_catalog(probe.provider, *probe.path, limits);
  probe.models = std::move(catalog.models);
  probe.agent_presets = std::move(catalog.agent_presets);
  return probe;
}

ProbeAnswer answer_probe(ProviderKind provider, bool discover_models, bool probe_version,
                         const std::optional<std::string>& binary_override, const ProbeLimits& limits) {
  ProbeAnswer answer;
  // With neither flag no process is started at all.
  if (!discover_models && !probe_version) {
    answer.probe = cached_provider_probe(provider, binary_override);
    return answer;
  }
  answer.probe = provider_probe(provider, binary_override);
  // The version needs the found path; with none, `version` stays empty while discovery still
  // returns the plain probe.
  if (probe_version && answer.probe.path) answer.version = probe_provider_version(*answer.probe.path, limits.version);
  if (discover_models) answer.probe = discover_provider_models(std::move(answer.probe), limits.discovery);
  return answer;
}

}  // namespace orvo::model
