#pragma once
// Waiting, bounded, for a condition that another process or thread makes true.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <thread>

namespace orvo::test_support {

// Whether `condition` held within `limit`; it is tried every 5 ms.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The stat line of a process, read with system calls: its parent may reap it at any
// moment, even while the file is read, and a stream would throw then. The error is the
// system's (ENOENT or ESRCH: the process is gone).
inline std::expected<std::string, int> read_proc_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string stat;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n > 0) {
      stat.append(buf, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  const int error = n < 0 ? errno : 0;
  ::close(fd);
  if (n < 0) return std::unexpected(error);
  return stat;
}

// The state letter of a stat line ('R', 'S', 'Z', ...), after the name that may hold
// anything; 0 where the line has none.
inline char proc_state(const std::string& stat) {
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// Whether the process has ended: gone, or a zombie nobody reaped yet (an orphan's reaper
// may be slow or absent in a container). A stat file that is missing, or whose read
// reports the process gone, means it has ended. Any other failure to read (a lack of
// descriptors, say) tells nothing, and it counts as not ended yet.
inline bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const auto stat = read_proc_stat(pid);
  if (!stat) return stat.error() == ENOENT || stat.error() == ESRCH;
  return proc_state(*stat) == 'Z';
}

}  // namespace orvo::test_support
