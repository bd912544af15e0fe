#pragma once
// Creating projectless task folders (~/.orvo/projects/<day>/<name from the prompt>) and
// moving workspaces of older versions (~/.orvo/<day>/<name>) into that root.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "protocol/projectless.h"

namespace orvo::projectless {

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
                                               const std::optional<std::filesystem::path>& root,
                                               const Date& today);

}  // namespace orvo::projectless
