/*
 * Decides whether a path belongs to a projectless workspace: anywhere under the cached root, or
 * under a date-named folder directly in the root's parent, which is the legacy layout. The
 * one-argument overload passes the cached root to the two-argument one, which accepts any root.
 */
#include "protocol/projectless.h"

#include "platform/user.h"
#include "protocol/path_components.h"

namespace orvo::projectless {

const std::optional<std::filesystem::path>& workspace_root() {
  // A function-local static runs this once, so a home folder that appears later in the process is
  // never picked up.
  static const std::optional<std::filesystem::path> root = []() -> std::optional<std::filesystem::path> {
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    return *home / ".orvo" / "projects";
  }();
  return root;
}

bool is_date_name(std::string_view name) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  // Positions 4 and 7 were already checked as dashes; these eight must be digits, so "1234-56-78"
  // passes because ranges are not checked.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

bool is_dated_workspace(const std::filesystem::path& path, const std::filesystem::path& legacy_folder) {
  auto rest = paths::strip_prefix(path, legacy_folder);
  if (!rest) return false;
  // The legacy folder itself counts; below it only the first component is tested, so deeper task
  // folders inside a date folder also match.
  if (rest->empty()) return true;
  return is_date_name(rest->front());
}

bool is_projectless_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& root) {
  if (!root) return false;
  if (paths::starts_with(path, *root)) return true;
  // Stops when there is no distinct parent, e.g. a root of "/" whose parent is itself, so the root
  // is never treated as its own legacy folder.
  if (!root->has_parent_path() || root->parent_path() == *root) return false;
  return is_dated_workspace(path, root->parent_path());
}

bool is_projectless_path(const std::filesystem::path& path) { return is_projectless_path(path, workspace_root()); }

}  // namespace orvo::projectless
