#include "core/catalog/model.h"

#include <array>

#include "core/driver/command_env.h"

namespace orvo::model {

std::string_view provider_command_name(ProviderKind provider) {
  static constexpr std::array<std::string_view, kProviderCount> names = {
      "amp", "claude", "codex", "cursor-agent", "dsh", "fx", "opencode", "grok", "kimi", "omp", "pi"};
  return names[static_cast<std::size_t>(provider)];
}

std::optional<std::filesystem::path> find_provider_program(ProviderKind provider,
                                                           const std::optional<std::string>& binary_override) {
  if (binary_override) return command_env::resolve_binary_override(*binary_override);
  return command_env::find_executable(std::filesystem::path(provider_command_name(provider)));
}

}  // namespace orvo::model
