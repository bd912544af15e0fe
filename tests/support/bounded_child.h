#pragma once
// Code that hangs or takes all memory when it is wrong, run where it cannot harm the
// test run: in a forked child whose address space is limited and which an alarm ends.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <new>

namespace orvo::test_support {

// Bytes of address space the process has mapped now.
inline std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct ChildEnd {
  int code = -1;   // the exit status, when it exited
  int signal = 0;  // the signal that ended it (SIGALRM: it ran out of time)
  bool ok() const { return code == 0; }
};

// Runs `body` (returning an exit status) in a child that may map at most `extra_bytes`
// more than this process has now and is ended by SIGALRM after `seconds`. Running out of
// memory ends it with status 4, failing to set the limit with 3.
template <class Body>
ChildEnd run_bounded(Body body, std::size_t extra_bytes, unsigned seconds = 60) {
  const rlim_t limit = mapped_bytes() + extra_bytes;
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::alarm(seconds);
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
    try {
      ::_exit(body());
    } catch (const std::bad_alloc&) {
      ::_exit(4);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  ChildEnd end;
  if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

}  // namespace orvo::test_support
