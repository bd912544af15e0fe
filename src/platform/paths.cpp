#include "platform/paths.h"

#include <cstdlib>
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
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "/tmp";
}

}  // namespace orvo::platform
