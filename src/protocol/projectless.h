#pragma once
// Projectless workspaces live under ~/.orvo/projects, one folder per day and one per
// task. Older versions made the day folders directly in ~/.orvo (the legacy folder).

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvo::projectless {

// ~/.orvo/projects, computed once on first use; none for the whole process when no
// home folder can be found.
const std::optional<std::filesystem::path>& workspace_root();

// Ten bytes: four digits, "-", two digits, "-", two digits (ranges not checked).
bool is_date_name(std::string_view name);

// The legacy folder itself, or any path below one of its date-named folders.
bool is_dated_workspace(const std::filesystem::path& path, const std::filesystem::path& legacy_folder);

// Below the root (the root included) or a dated legacy workspace.
bool is_projectless_path(const std::filesystem::path& path);
bool is_projectless_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& root);

}  // namespace orvo::projectless
