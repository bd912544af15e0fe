#pragma once
// Projectless workspaces live under ~/.orvo/projects, one folder per day and one per
// task. Older versions made the day folders directly in ~/.orvo (the legacy folder).
// This module says which paths are projectless, creates the task folders
// (~/.orvo/projects/<day>/<name from the prompt>) and moves the legacy workspaces
// (~/.orvo/<day>/<name>) into the root.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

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

struct ProjectlessWorkspace {
  std::filesystem::path path;  // the task folder
  std::filesystem::path root;  // the projectless root
  friend bool operator==(const ProjectlessWorkspace&, const ProjectlessWorkspace&) = default;
};

// A calendar day, written %Y-%m-%d.
struct Date {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  std::string to_string() const;
  static Date today_local();
};

// A legacy workspace that still has to move (never one below the root).
bool needs_migration(const std::filesystem::path& path);
bool needs_migration(const std::filesystem::path& path, const std::optional<std::filesystem::path>& root);

// The folder name for a prompt: its first six words (runs of ASCII letters and digits,
// lower-cased) joined by "-", at most 80 bytes; "new-chat" when there are none.
std::string task_folder_name(const std::optional<std::string>& prompt);

Result<void> require_real_directory(const std::filesystem::path& path);
Result<void> ensure_real_directory(const std::filesystem::path& path);

struct Created {
  std::filesystem::path path;
};
struct Taken {};
Result<std::variant<Created, Taken>> try_create_task_directory(const std::filesystem::path& day_folder,
                                                               const std::string& name);

Result<ProjectlessWorkspace> create_dated_workspace(const std::filesystem::path& root, const Date& date,
                                                    const std::optional<std::string>& prompt);
Result<ProjectlessWorkspace> create_workspace(const std::optional<std::string>& prompt);

Result<ProjectlessWorkspace> migrate_workspace(const std::filesystem::path& path);
Result<ProjectlessWorkspace> migrate_workspace(const std::filesystem::path& path,
                                               const std::optional<std::filesystem::path>& root, const Date& today);

}  // namespace orvo::projectless
