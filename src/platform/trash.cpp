#include "platform/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/process.h"
#include "platform/user.h"

namespace orvo::platform {
namespace fs = std::filesystem;
namespace {

// Enough tries for a Trash that already holds thousands of items of one name.
constexpr int kMaxNameAttempts = 10000;

std::unexpected<Error> trash_error(std::string description) {
  return fail(std::string(kTrashErrorPrefix) + description);
}
std::unexpected<Error> trash_error(const fs::path& path, int err) {
  return trash_error(fmt::format("{}: {}", path.string(), os_error(err).message()));
}

std::optional<struct stat> lstat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The device of the folder, or of its nearest ancestor that exists.
std::optional<dev_t> device_of_nearest(fs::path p) {
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return st.st_dev;
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

// Creates the folder (0700) unless it is there; it must then be a real folder.
Result<void> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (::chmod(dir.c_str(), 0700) != 0) return trash_error(dir, errno);
    return {};
  }
  if (errno != EEXIST) return trash_error(dir, errno);
  auto st = lstat_of(dir);
  if (!st || !S_ISDIR(st->st_mode)) return trash_error(dir.string() + " is not a folder");
  return {};
}

Result<void> ensure_private_dirs(const fs::path& dir) {
  if (auto st = lstat_of(dir); st && S_ISDIR(st->st_mode)) return {};
  if (dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto up = ensure_private_dirs(dir.parent_path()); !up) return up;
  }
  return ensure_private_dir(dir);
}

// The path as a URL path: every byte other than the unreserved ones and "/" as %XX.
std::string url_escape(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string local_deletion_date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// The item's absolute path with its folder resolved and its own name kept as written, so
// that a symbolic link is the link and not what it points to.
Result<fs::path> locate(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path p(text);
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || text == "/") {
    return trash_error(fmt::format("{} cannot be moved to the Trash", text.empty() ? "an empty path" : text));
  }
  fs::path parent = p.parent_path();
  if (parent.empty()) parent = ".";
  char* resolved = ::realpath(parent.c_str(), nullptr);
  if (!resolved) return trash_error(p, errno);
  fs::path folder(resolved);
  std::free(resolved);
  return folder / name;
}

struct TrashTarget {
  fs::path trash;        // holds files/ and info/
  std::string recorded;  // the Path= value
};

// The top of the mount holding `folder`: its last ancestor on the same device.
fs::path mount_top(fs::path folder, dev_t dev) {
  while (folder.has_relative_path()) {
    fs::path up = folder.parent_path();
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    folder = up;
  }
  return folder;
}

Result<TrashTarget> choose_trash(const fs::path& item) {
  const fs::path folder = item.parent_path();
  struct stat folder_st {};
  if (::stat(folder.c_str(), &folder_st) != 0) return trash_error(folder, errno);

  auto home_trash = home_trash_dir();
  if (home_trash) {
    auto home_dev = device_of_nearest(*home_trash);
    if (home_dev && *home_dev == folder_st.st_dev) return TrashTarget{*home_trash, item.string()};
  }
  // Another volume: its own Trash at its top, so that the move stays a rename.
  const fs::path top = mount_top(folder, folder_st.st_dev);
  const fs::path trash = top / fmt::format(".Trash-{}", ::getuid());
  if (::mkdir(trash.c_str(), 0700) == 0) {
    if (::chmod(trash.c_str(), 0700) != 0) return trash_error(trash, errno);
  } else if (errno != EEXIST) {
    return trash_error(trash, errno);
  }
  auto st = lstat_of(trash);
  if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::getuid()) {
    return trash_error(fmt::format("{} is not a Trash folder of this user", trash.string()));
  }
  // Paths in a volume's Trash are relative to the volume's top.
  return TrashTarget{trash, item.lexically_relative(top).string()};
}

}  // namespace

std::optional<fs::path> home_trash_dir() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return fs::path(data) / "Trash";
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "Trash";
}

Result<fs::path> move_to_trash(const fs::path& path) {
  auto item = locate(path);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!lstat_of(*item)) return trash_error(*item, errno);

  auto target = choose_trash(*item);
  if (!target) return std::unexpected(std::move(target.error()));
  const fs::path files = target->trash / "files";
  const fs::path info = target->trash / "info";
  if (auto ok = ensure_private_dirs(files); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = ensure_private_dirs(info); !ok) return std::unexpected(std::move(ok.error()));

  const std::string name = item->filename().string();
  const std::string record = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", url_escape(target->recorded),
                                         local_deletion_date());
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    const std::string candidate = attempt == 1 ? name : fmt::format("{}.{}", name, attempt);
    const fs::path destination = files / candidate;
    if (lstat_of(destination)) continue;
    // The info file is made first and exclusively: it claims the name.
    const fs::path info_file = info / (candidate + ".trashinfo");
    process::UniqueFd fd(::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return trash_error(info_file, errno);
    }
    auto written = process::write_all(fd.get(), record);
    if (written && ::close(fd.release()) != 0) written = std::unexpected(os_error(errno));
    if (!written) {
      ::unlink(info_file.c_str());
      return trash_error(fmt::format("{}: {}", info_file.string(), written.error().message()));
    }
    int rc = ::renameat2(AT_FDCWD, item->c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL && !lstat_of(destination)) {
      // A file system without no-replace renames; the name was free a moment ago.
      rc = ::rename(item->c_str(), destination.c_str());
    }
    if (rc == 0) return destination;
    const int err = errno;
    ::unlink(info_file.c_str());
    if (err == EEXIST) continue;
    return trash_error(*item, err);
  }
  return trash_error(fmt::format("{}: no free name in {}", item->string(), files.string()));
}

}  // namespace orvo::platform
