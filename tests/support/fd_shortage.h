#pragma once
// A moment's shortage of descriptors in this process: the soft RLIMIT_NOFILE is lowered
// so that only `spare` more descriptors can be opened, and put back when the guard goes
// (also when a test fails half way: gtest runs many tests in this one process).

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstddef>

namespace orvo::test_support {

class FdShortage {
 public:
  explicit FdShortage(std::size_t spare = 0) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    if (!ok_) return;
    // A new descriptor takes the lowest free number below the limit: the limit goes just
    // past the spare-th free number, holes below the highest open descriptor included.
    rlim_t limit = 0;
    std::size_t free_seen = 0;
    for (int fd = 0; static_cast<rlim_t>(fd) < saved_.rlim_cur; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
      if (free_seen == spare) {
        limit = static_cast<rlim_t>(fd);
        break;
      }
      ++free_seen;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~FdShortage() { end(); }
  FdShortage(const FdShortage&) = delete;
  FdShortage& operator=(const FdShortage&) = delete;

  // Whether the limit was lowered.
  bool active() const { return ok_; }
  // Puts the limit back; later calls do nothing.
  void end() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    ok_ = false;
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace orvo::test_support
