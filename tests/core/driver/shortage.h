#pragma once
// A moment's shortage of descriptors in this process, as a loaded system gives one: the
// tests of what an agent server's driver does while no descriptor (or one) can be made.

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>

#include <gtest/gtest.h>

namespace orvo::driver_test {

// How many descriptors this process holds (the listing's own left out): a test waits for
// the count of a quiet moment before it makes a shortage, so that no descriptor another
// thread is about to close gives the shortage one more to spare.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n > 0 ? n - 1 : 0;
}

// For its life, this process can make only `spare` more descriptors: RLIMIT_NOFILE is
// lowered to the number of the free descriptor after those, so the ones below it that are
// free are exactly `spare`. The limit is put back by the destructor (or restore()),
// whatever path the test takes. Nothing is raised. A descriptor another thread closes
// meanwhile frees one more.
class DescriptorShortage {
 public:
  explicit DescriptorShortage(int spare) {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) {
      ADD_FAILURE() << "getrlimit failed";
      return;
    }
    // F_GETFD makes no descriptor, so the look itself takes none of the spare ones.
    int free_seen = 0;
    int fd = 0;
    for (; static_cast<rlim_t>(fd) < old_.rlim_cur; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
      if (free_seen == spare) break;
      ++free_seen;
    }
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(fd);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    EXPECT_TRUE(lowered_) << "could not lower RLIMIT_NOFILE to " << fd;
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  ~DescriptorShortage() { restore(); }

  void restore() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &old_);
    lowered_ = false;
  }

 private:
  rlimit old_{};
  bool lowered_ = false;
};

}  // namespace orvo::driver_test
