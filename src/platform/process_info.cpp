#include "platform/process_info.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvo::platform {
namespace {

Result<std::filesystem::path> read_exe_link(const std::string& link) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 0) return std::unexpected(os_error(errno));
  if (static_cast<std::size_t>(n) == sizeof buffer) return std::unexpected(os_error(ENAMETOOLONG));
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

}  // namespace

Result<std::filesystem::path> executable_path(pid_t pid) {
  return read_exe_link("/proc/" + std::to_string(pid) + "/exe");
}

Result<std::filesystem::path> current_executable() { return read_exe_link("/proc/self/exe"); }

}  // namespace orvo::platform
