#pragma once
// Application bundles: <name>.app/Contents/{Info.json, MacOS/<executable>, Resources/}.
// Info.json is a JSON object that holds what an information dictionary holds
// ("CFBundleIdentifier", "CFBundleName", "CFBundleExecutable", "CFBundleDisplayName", …).

#include <filesystem>
#include <optional>

#include "base/json.h"

namespace orvo::computer_use_helper::platform {

inline constexpr long kMaxInformationBytes = 1 << 20;

// The bundle's information dictionary; none when Info.json is missing, is not a regular
// file of at most kMaxInformationBytes, or holds no object.
std::optional<json::Value> bundle_information(const std::filesystem::path& bundle);

// The bundle's main executable: Contents/MacOS/ and its "CFBundleExecutable" (the
// bundle's name without ".app" when that key holds no text).
std::filesystem::path bundle_executable(const std::filesystem::path& bundle);

}  // namespace orvo::computer_use_helper::platform
