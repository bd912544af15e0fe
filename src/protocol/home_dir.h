#pragma once
// The user's home folder: $HOME when set and not empty, else the home folder of the
// current user's entry in the user database when that is not empty.

#include <filesystem>
#include <optional>

namespace orvo {

std::optional<std::filesystem::path> home_directory();

}  // namespace orvo
