#pragma once
// A moment's shortage of threads in this process. The process limit does not bind root,
// so memory is what runs out: the address-space limit is lowered to what the process
// maps now plus less than one thread stack, and the stacks the C library keeps for reuse
// are taken by threads that wait until the guard goes. A new thread then cannot get a
// stack, while small allocations and process starts still work. Everything is put back
// when the guard goes, also when a test fails half way.
//
// What the process maps is read once every other thread waits: one started just before
// may still be mapping its memory (a thread's first allocation maps an arena of its own),
// and the limit would then be passed before it holds. A thread that ends inside the
// shortage hands its stack back for reuse and ends it: the test lets none end meanwhile
// (thread_ended tells when one has).

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace orvo::test_support {

class ThreadShortage {
 public:
  ThreadShortage() {
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (::pthread_getattr_default_np(&attr) != 0) return;
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
    if (stack < (std::size_t{1} << 20) || ::getrlimit(RLIMIT_AS, &saved_) != 0) return;
    waiting_.reserve(kMostWaiting);
    others_wait();
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(mapped_bytes() + stack / 2);
    if (lowered.rlim_cur >= saved_.rlim_cur || ::setrlimit(RLIMIT_AS, &lowered) != 0) return;
    lowered_ = true;
    // Plain threads that allocate nothing: each takes a kept stack, until none is left
    // and a new one cannot be mapped.
    for (std::size_t i = 0; i < kMostWaiting; ++i) {
      try {
        waiting_.emplace_back([this] {
          std::unique_lock lock(mu_);
          released_.wait(lock, [this] { return release_; });
        });
      } catch (const std::system_error&) {
        active_ = true;
        return;
      }
    }
  }
  ~ThreadShortage() { end(); }
  ThreadShortage(const ThreadShortage&) = delete;
  ThreadShortage& operator=(const ThreadShortage&) = delete;

  // Whether a new thread is refused now.
  bool active() const { return active_; }
  // Puts the limit back and lets the waiting threads go; later calls do nothing.
  void end() {
    if (lowered_) ::setrlimit(RLIMIT_AS, &saved_);
    lowered_ = false;
    active_ = false;
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    released_.notify_all();
    for (std::thread& t : waiting_) t.join();
    waiting_.clear();
  }

 private:
  static constexpr std::size_t kMostWaiting = 1024;

  // Waits until every other thread of the process sleeps, on two looks in a row with the
  // same threads (a minute at most: only a guard for a loaded machine).
  static void others_wait() {
    const std::string self = std::to_string(::gettid());
    std::set<std::string> before;
    (void)eventually(
        [&] {
          std::set<std::string> sleeping;
          bool all = true;
          std::error_code ec;
          for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            const std::string tid = task.path().filename();
            if (tid == self) continue;
            // One that is gone by now is no longer there to map anything.
            const auto stat = read_proc_stat(static_cast<pid_t>(std::stol(tid)));
            const char state = stat ? proc_state(*stat) : '\0';
            if (state == '\0') continue;
            if (state != 'S') all = false;
            sleeping.insert(tid);
          }
          const bool settled = all && !ec && sleeping == before;
          before = all ? std::move(sleeping) : std::set<std::string>{};
          return settled;
        },
        std::chrono::minutes(1));
  }

  static std::size_t mapped_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0;
    in >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }

  rlimit saved_{};
  bool lowered_ = false;
  bool active_ = false;
  std::mutex mu_;
  std::condition_variable released_;
  bool release_ = false;
  std::vector<std::thread> waiting_;
};

// Whether the thread of that id (gettid) has ended: its stack is back for reuse by then.
inline bool thread_ended(pid_t tid) {
  std::error_code ec;
  return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid), ec) && !ec;
}

}  // namespace orvo::test_support
