/*
 * Creates and moves the working folders of tasks that have no project, under a root "projects"
 * inside the folder platform::dot_orvo_dir returns. New folders go to root/YYYY-MM-DD/name; the
 * name comes from the first words of the prompt and gets a number or a UUID added when it is
 * taken. Older folders kept in dated folders directly under the root's parent are recognised and
 * moved into the same layout. Directory checks use lstat, so a symlink where a folder should be
 * fails the check instead of being followed.
 */
#include "core/store/projectless.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/utf8.h"
#include "base/uuid.h"
#include "core/store/atomic_file.h"
#include "platform/paths.h"
#include "protocol/path_components.h"

namespace orvo::projectless {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoHome = "could not locate the home directory for ~/.orvo/projects";
constexpr std::string_view kNotReal = "projectless task directory must be a real directory";
constexpr std::size_t kMaxWords = 6;
constexpr std::size_t kMaxNameBytes = 80;

std::unexpected<Error> not_real() { return fail(std::string(kNotReal), ErrorKind::invalid_data); }

// Rebuilds the path from its components minus the last one. An empty path or the bare "/" yields
// nothing; for example, "/home/u/.orvo/projects" gives "/home/u/.orvo".
std::optional<fs::path> parent_of(const fs::path& p) {
  auto parts = paths::components(p);
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  parts.pop_back();
  fs::path out;
  for (const auto& part : parts) out /= part;
  return out;
}

}  // namespace

// Computed once per process, on first use, and then shared by every caller. It stays empty when no
// home directory is found.
const std::optional<std::filesystem::path>& workspace_root() {
  static const std::optional<std::filesystem::path> root = []() -> std::optional<std::filesystem::path> {
    auto dot_orvo = platform::dot_orvo_dir();
    if (!dot_orvo) return std::nullopt;
    return *dot_orvo / "projects";
  }();
  return root;
}

// Only the shape is checked, not the digit ranges, so a month of 13 still passes.
bool is_date_name(std::string_view name) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// True for the legacy folder itself, or for any path whose first component below it looks like a
// date.
bool is_dated_workspace(const std::filesystem::path& path, const std::filesystem::path& legacy_folder) {
  auto rest = paths::strip_prefix(path, legacy_folder);
  if (!rest) return false;
  if (rest->empty()) return true;
  return is_date_name(rest->front());
}

// A path under the root always counts. Otherwise a dated folder beside the root also counts, as a
// legacy workspace. The parent check stops a root of "/", whose parent is itself, from matching
// every path.
bool is_projectless_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& root) {
  if (!root) return false;
  if (paths::starts_with(path, *root)) return true;
  if (!root->has_parent_path() || root->parent_path() == *root) return false;
  return is_dated_workspace(path, root->parent_path());
}

bool is_projectless_path(const std::filesystem::path& path) { return is_projectless_path(path, workspace_root()); }

std::string Date::to_string() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }

// tm_year counts from 1900 and tm_mon counts from zero, hence the offsets.
Date Date::today_local() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return Date{local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)};
}

// Only paths outside the current root that are still in the legacy dated layout need moving.
bool needs_migration(const fs::path& path, const std::optional<fs::path>& root) {
  if (!root || paths::starts_with(path, *root)) return false;
  auto legacy = parent_of(*root);
  return legacy && is_dated_workspace(path, *legacy);
}

bool needs_migration(const fs::path& path) { return needs_migration(path, workspace_root()); }

// Takes up to six runs of ASCII letters or digits, joins them with hyphens and cuts the result to
// 80 bytes. For example, "Fix the Login bug, please!" becomes "fix-the-login-bug-please".
// Non-ASCII bytes act as separators, and a missing or blank prompt gives "new-chat".
std::string task_folder_name(const std::optional<std::string>& prompt) {
  std::string name;
  if (prompt && !utf8::trim(*prompt).empty()) {
    const std::string lower = utf8::to_lower(*prompt);
    std::size_t words = 0;
    std::size_t i = 0;
    while (i < lower.size() && words < kMaxWords) {
      auto is_word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
      while (i < lower.size() && !is_word(lower[i])) ++i;
      std::size_t start = i;
      while (i < lower.size() && is_word(lower[i])) ++i;
      if (i == start) break;
      if (words++) name.push_back('-');
      name.append(lower, start, i - start);
    }
    if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);
  }
  return name.empty() ? "new-chat" : name;
}

// A missing path returns the OS error. Anything but a directory, a symlink included, is
// invalid_data.
Result<void> require_real_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return not_real();
  return {};
}

// A new folder is checked again after creation, so callers go on only when a real directory is
// there.
Result<void> ensure_real_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return not_real();
    return {};
  }
  if (errno != ENOENT) return std::unexpected(os_error(errno));
  if (auto r = atomic_file::create_dirs(path); !r) return r;
  return require_real_directory(path);
}

// mkdir serves as the atomic claim on the name. EEXIST means the name is taken, but it is reported
// as Taken only when the existing entry is a real directory; a file or symlink there is an error.
Result<std::variant<Created, Taken>> try_create_task_directory(const fs::path& day_folder, const std::string& name) {
  fs::path candidate = day_folder / name;
  if (::mkdir(candidate.c_str(), 0777) == 0) return Created{std::move(candidate)};
  if (errno != EEXIST) return std::unexpected(os_error(errno));
  if (auto r = require_real_directory(candidate); !r) return std::unexpected(std::move(r.error()));
  return Taken{};
}

Result<ProjectlessWorkspace> create_dated_workspace(const fs::path& root, const Date& date,
                                                    const std::optional<std::string>& prompt) {
  if (auto r = ensure_real_directory(root); !r) return std::unexpected(std::move(r.error()));
  const fs::path day = root / date.to_string();
  if (auto r = ensure_real_directory(day); !r) return std::unexpected(std::move(r.error()));
  const std::string name = task_folder_name(prompt);
  auto attempt = [&](const std::string& candidate) -> Result<std::optional<ProjectlessWorkspace>> {
    auto made = try_create_task_directory(day, candidate);
    if (!made) return std::unexpected(std::move(made.error()));
    if (auto* created = std::get_if<Created>(&*made)) return ProjectlessWorkspace{created->path, root};
    return std::nullopt;
  };
  // i = 1 tries the plain name, 2 to 100 add "-i" (so a taken "new-chat" leads to "new-chat-2"),
  // and 101 to 105 add a fresh UUID. Any error other than a taken name ends the loop at once.
  for (int i = 1; i <= 100 + 5; ++i) {
    std::string candidate = name;
    if (i >= 2 && i <= 100) candidate += "-" + std::to_string(i);
    else if (i > 100) candidate += "-" + Uuid::new_v4().to_string();
    auto r = attempt(candidate);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) return std::move(**r);
  }
  return fail("unable to create a unique projectless task directory", ErrorKind::already_exists);
}

Result<ProjectlessWorkspace> create_workspace(const std::optional<std::string>& prompt) {
  const auto& root = workspace_root();
  if (!root) return fail(std::string(kNoHome), ErrorKind::not_found);
  return create_dated_workspace(*root, Date::today_local(), prompt);
}

Result<ProjectlessWorkspace> migrate_workspace(const fs::path& path, const std::optional<fs::path>& root,
                                               const Date& today) {
  if (!root) return fail(std::string(kNoHome), ErrorKind::not_found);
  // A path already under the root is only checked, never moved.
  if (paths::starts_with(path, *root)) {
    if (auto r = require_real_directory(path); !r) return std::unexpected(std::move(r.error()));
    return ProjectlessWorkspace{path, *root};
  }
  auto legacy = parent_of(*root);
  if (!legacy) return fail("invalid projectless workspace root", ErrorKind::invalid_input);
  auto rest = paths::strip_prefix(path, *legacy);
  // The legacy folder itself is not moved; a fresh dated folder for today is made in its place.
  if (rest && rest->empty()) return create_dated_workspace(*root, today, std::nullopt);
  if (!rest) return fail("path is not a legacy projectless workspace", ErrorKind::invalid_input);
  // Anything else must be exactly legacy/<date>/<name>, with both parts plain names.
  if (rest->size() != 2 || !paths::is_plain_name((*rest)[0]) || !paths::is_plain_name((*rest)[1]) ||
      !is_date_name((*rest)[0])) {
    return fail("path is not a dated legacy projectless workspace", ErrorKind::invalid_input);
  }
  if (auto r = require_real_directory(path); !r) return std::unexpected(std::move(r.error()));
  if (auto r = ensure_real_directory(*root); !r) return std::unexpected(std::move(r.error()));
  const fs::path day = *root / (*rest)[0];
  if (auto r = ensure_real_directory(day); !r) return std::unexpected(std::move(r.error()));
  // The old name is made valid UTF-8 before it is reused under the new day folder.
  const std::string wanted = utf8::lossy((*rest)[1]);
  for (int i = 1; i <= 100; ++i) {
    fs::path dest = day / (i == 1 ? wanted : wanted + "-" + std::to_string(i));
    struct stat st {};
    // Destinations that already exist are skipped. rename_no_replace still covers one appearing
    // between stat and rename: that gives already_exists, and the next number is tried.
    if (::stat(dest.c_str(), &st) == 0) continue;
    auto moved = atomic_file::rename_no_replace(path, dest);
    if (moved) return ProjectlessWorkspace{dest, *root};
    if (moved.error().kind() != ErrorKind::already_exists) return std::unexpected(std::move(moved.error()));
  }
  return fail("unable to allocate a destination for the legacy projectless workspace", ErrorKind::already_exists);
}

Result<ProjectlessWorkspace> migrate_workspace(const fs::path& path) {
  return migrate_workspace(path, workspace_root(), Date::today_local());
}

}  // namespace orvo::projectless
