#pragma once
// The helper's own program and bundle. Both come from the running executable as the
// system names it (/proc/self/exe, links resolved), never from argv[0], which the caller
// chooses: a caller cannot make the helper relaunch, or take its name from, another file.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace orvo::computer_use_helper {

// The "<name>.app" folder that holds the executable in Contents/MacOS/, or ipc "could
// not resolve the Computer Use app bundle from <executable path>".
Result<std::filesystem::path> containing_application_bundle();

// The bundle's "CFBundleDisplayName" when it is a text (the empty one included), else
// "Orvo Computer Use". Computed once.
const std::string& helper_display_name();

// The bundle's "CFBundleIdentifier" when it is a text.
std::optional<std::string> own_bundle_identifier();

}  // namespace orvo::computer_use_helper
