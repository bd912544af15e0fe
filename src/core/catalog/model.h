#pragma once
// Finding a provider's program: the program the user configured, or the provider's own
// command on the search path.

#include <filesystem>
#include <optional>
#include <string_view>

#include "protocol/model/provider.h"

namespace orvo::model {

// The executable looked for when no program is configured ("cursor-agent" for Cursor).
std::string_view provider_command_name(ProviderKind provider);

// The configured program when `binary_override` is given (a blank or missing one means
// not installed; the command name is not tried instead), else the provider's command
// found on the search path.
std::optional<std::filesystem::path> find_provider_program(ProviderKind provider,
                                                           const std::optional<std::string>& binary_override);

}  // namespace orvo::model
