#pragma once
// A moment's shortage of descriptors, made by lowering a process's soft limit of open
// files so that only a few more can be opened, and put back when the value goes.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace orvo::test_support {

class DescriptorShortage {
 public:
  // `pid` 0 is this process. Afterwards exactly `spare` descriptors can still be opened
  // there (as long as none is closed meanwhile).
  explicit DescriptorShortage(pid_t pid = 0, unsigned spare = 0) : pid_(pid) {
    EXPECT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = first_number_past_free(spare);
    active_ = ::prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) == 0;
    EXPECT_TRUE(active_) << "could not lower the limit of open files";
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  ~DescriptorShortage() { end(); }

  // Puts the limit back; the shortage has passed.
  void end() {
    if (active_) {
      EXPECT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &saved_, nullptr), 0);
    }
    active_ = false;
  }

 private:
  // The lowest descriptor number with `spare` free numbers below it: the limit that
  // leaves just those.
  rlim_t first_number_past_free(unsigned spare) const {
    std::set<long> open;
    std::error_code ec;
    const std::string folder = pid_ == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid_) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      open.insert(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    EXPECT_FALSE(ec) << ec.message();
    // The listing's own descriptor, closed by now.
    if (pid_ == 0) std::erase_if(open, [](long fd) { return ::fcntl(static_cast<int>(fd), F_GETFD) < 0; });
    long number = 0;
    for (unsigned free = 0;; ++number) {
      if (open.contains(number)) continue;
      if (free++ == spare) return static_cast<rlim_t>(number);
    }
  }

  pid_t pid_;
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace orvo::test_support
