#pragma once
// The user database and the home folder of the user the daemon runs as.

#include <filesystem>
#include <optional>

namespace orvo::platform {

// The shell recorded for the effective user in the user database; nothing when the
// entry cannot be read or names no shell.
std::optional<std::filesystem::path> login_shell();

// The home folder: $HOME when it is set and not empty, else the user database entry's.
std::optional<std::filesystem::path> home_dir();

}  // namespace orvo::platform
