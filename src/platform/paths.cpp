#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/user.h"

namespace orvo::platform {
namespace {

std::optional<std::filesystem::path> under_home(const std::filesystem::path& relative) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / relative;
}

}  // namespace

Result<std::filesystem::path> home_folder() {
  if (auto home = home_dir()) return *home;
  return fail("could not locate the home directory (HOME is not set and the user database has no home for this user)",
              ErrorKind::not_found);
}

std::optional<std::filesystem::path> data_dir() { return under_home("Library/Application Support/Orvo"); }
std::optional<std::filesystem::path> cache_dir() { return under_home("Library/Caches/Orvo"); }
std::optional<std::filesystem::path> dot_orvo_dir() { return under_home(".orvo"); }

std::filesystem::path temp_dir() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec || temp.empty()) return "/tmp";
  return temp;
}

std::filesystem::path user_temp_dir() {
  // The runtime folder first: in a temporary folder that other users share, one of them
  // could take our folder's name before we do.
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "/tmp";
}

std::filesystem::path computer_use_folder_path() {
  return user_temp_dir() / ("orvo-computer-use-" + std::to_string(::geteuid()));
}

Result<std::filesystem::path> computer_use_folder() {
  const std::filesystem::path folder = computer_use_folder_path();
  std::error_code ignored;  // a parent that cannot be made shows in the mkdir below
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The process mask may have taken bits away; the folder is new and ours.
    ::chmod(folder.c_str(), 0700);
  } else if (errno != EEXIST) {
    return std::unexpected(os_error(errno).context("could not create the Computer Use folder " + folder.string()));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0777) != 0700) {
    return fail("the Computer Use folder " + folder.string() + " is not private", ErrorKind::invalid_data);
  }
  return folder;
}

}  // namespace orvo::platform
