#pragma once
// A moment's shortage of descriptors, in this process or another: the soft RLIMIT_NOFILE
// is lowered so that only `spare` more descriptors can be opened, and put back when the
// guard goes (also when a test fails half way: gtest runs many tests in one process).
// For this process only system calls are made, so that a child forked from a program
// with other threads may use it.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace orvo::test_support {

// How many descriptors this process holds (the listing's own left out): a test waits for
// the count of a quiet moment before it makes a shortage, so that no descriptor another
// thread is about to close gives the shortage one more to spare.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n > 0 ? n - 1 : 0;
}

class DescriptorShortage {
 public:
  explicit DescriptorShortage(std::size_t spare = 0) : pid_(0) {
    if (::prlimit(0, RLIMIT_NOFILE, nullptr, &saved_) != 0) return;
    // A new descriptor takes the lowest free number below the limit: the limit goes just
    // past the spare-th free number, holes below the highest open descriptor included.
    rlim_t number = 0;
    for (std::size_t free_seen = 0; number < saved_.rlim_cur; ++number) {
      if (::fcntl(static_cast<int>(number), F_GETFD) >= 0 || errno != EBADF) continue;
      if (free_seen++ == spare) break;
    }
    lower_to(number);
  }
  // The same for another process (of this user, or with the privilege to change its
  // limits), whose descriptors are read from /proc.
  DescriptorShortage(pid_t pid, std::size_t spare) : pid_(pid) {
    if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &saved_) != 0) return;
    if (auto limit = shortage_limit(pid_, spare)) lower_to(*limit);
  }
  // The soft limit that leaves another process `spare` descriptors, from what /proc
  // lists of its descriptors; none where that cannot be read.
  static std::optional<rlim_t> shortage_limit(pid_t pid, std::size_t spare) {
    std::set<long> open;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      open.insert(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    if (ec) return std::nullopt;
    long number = 0;
    for (std::size_t free_seen = 0;; ++number) {
      if (open.contains(number)) continue;
      if (free_seen++ == spare) break;
    }
    return static_cast<rlim_t>(number);
  }
  ~DescriptorShortage() { end(); }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  // Whether the limit was lowered.
  bool active() const { return active_; }
  // Puts the limit back; later calls do nothing.
  void end() {
    if (active_) ::prlimit(pid_, RLIMIT_NOFILE, &saved_, nullptr);
    active_ = false;
  }

 private:
  void lower_to(rlim_t limit) {
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    active_ = ::prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) == 0;
  }

  pid_t pid_;
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace orvo::test_support
