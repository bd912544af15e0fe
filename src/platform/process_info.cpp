/*
 * Reads process facts from Linux /proc: the exe link for executable paths, the children and stat
 * files for the process tree, the fd folder's links for socket ownership, and cmdline as it is.
 * Two helpers do the reading, read_exe_link for links and read_proc_file for whole files, and
 * their errors are returned as they are.
 */
#include "platform/process_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace orvo::platform {
namespace {

Result<std::filesystem::path> read_exe_link(const std::string& link) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 0) return std::unexpected(os_error(errno));
  // readlink adds no terminator and does not report truncation; a result that fills the buffer may
  // be cut short, so it is reported as ENAMETOOLONG.
  if (static_cast<std::size_t>(n) == sizeof buffer) return std::unexpected(os_error(ENAMETOOLONG));
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

// A file of /proc, whole (its size is not known before it is read).
Result<std::string> read_proc_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    // Zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::filesystem::path> executable_path(pid_t pid) {
  return read_exe_link("/proc/" + std::to_string(pid) + "/exe");
}

Result<std::filesystem::path> current_executable() { return read_exe_link("/proc/self/exe"); }

Result<std::vector<pid_t>> child_processes(pid_t pid) {
  const std::string id = std::to_string(pid);
  // For the main thread, the thread id equals the process id.
  auto text = read_proc_file("/proc/" + id + "/task/" + id + "/children");
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<pid_t> out;
  pid_t n = 0;
  bool digits = false;
  // Any non-digit ends a number: "12 345 " yields 12 and 345; a final number with no separator
  // after it is taken below.
  for (char c : *text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      digits = true;
    } else if (digits) {
      out.push_back(n);
      n = 0;
      digits = false;
    }
  }
  if (digits) out.push_back(n);
  return out;
}

Result<pid_t> parent_process(pid_t pid) {
  auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::unexpected(std::move(stat.error()));
  // "pid (name) state parent ...": the name may hold anything, ')' included, so the
  // fields are read after the last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::unexpected(os_error(EINVAL));
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // " S 1234 ..."
  if (rest.size() < 5 || rest[0] != ' ' || rest[2] != ' ') return std::unexpected(os_error(EINVAL));
  rest.remove_prefix(3);
  pid_t parent = 0;
  std::size_t i = 0;
  // Leading digits form the parent: " S 1234 ..." gives 1234; no digits at all is EINVAL.
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) parent = parent * 10 + (rest[i] - '0');
  if (i == 0) return std::unexpected(os_error(EINVAL));
  return parent;
}

Result<bool> holds_socket(pid_t pid, std::uint64_t inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(os_error(errno));
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  char link[64];
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the . and .. entries.
    if (entry->d_name[0] == '.') continue;
    // Longer links name no socket; a descriptor closed meanwhile is passed over.
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link);
    if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Returned raw, NUL separators included.
Result<std::string> command_line(pid_t pid) { return read_proc_file("/proc/" + std::to_string(pid) + "/cmdline"); }

}  // namespace orvo::platform
