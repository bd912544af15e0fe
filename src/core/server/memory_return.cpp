#include "core/server/memory_return.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/thread.h"

namespace orvo::server {

namespace {

// Freed bytes not yet handed back, and when the last of them were freed. Counted without
// a lock: frees are reported on the event path too.
struct FreedMemory {
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::chrono::steady_clock::rep> last{0};
  std::mutex mutex;
  std::condition_variable_any enough;  // told when `bytes` reaches kTrimAfter
};

FreedMemory& freed_memory() {
  static FreedMemory* freed = new FreedMemory;  // never destroyed: threads may still free while the process exits
  return *freed;
}

// Trimming walks the allocator's arenas: worth it after megabytes, not after every free.
constexpr std::size_t kTrimAfter = 16u << 20;

std::chrono::steady_clock::time_point last_freed(const FreedMemory& freed) {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(freed.last.load(std::memory_order_relaxed)));
}

}  // namespace

void release_memory_after(std::size_t bytes) {
  if (bytes == 0) return;
  FreedMemory& freed = freed_memory();
  freed.last.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  const std::size_t before = freed.bytes.fetch_add(bytes, std::memory_order_relaxed);
  if (before < kTrimAfter && before + bytes >= kTrimAfter) {
    std::lock_guard lock(freed.mutex);
    freed.enough.notify_all();
  }
}

Result<MemoryReturn> MemoryReturn::start(std::chrono::milliseconds quiet) {
  auto thread = spawn_named("orvo-daemon-memory", [quiet](std::stop_token stop) {
    FreedMemory& freed = freed_memory();
    for (;;) {
      std::unique_lock lock(freed.mutex);
      if (!freed.enough.wait(lock, stop, [&] { return freed.bytes.load(std::memory_order_relaxed) >= kTrimAfter; }))
        return;
      // Each new free moves the hand-back on: a client working through a large task list
      // frees about as much as its next request takes again.
      for (auto until = last_freed(freed) + quiet; std::chrono::steady_clock::now() < until;
           until = last_freed(freed) + quiet) {
        freed.enough.wait_until(lock, stop, until, [] { return false; });
        if (stop.stop_requested()) return;
      }
      lock.unlock();
      freed.bytes.store(0, std::memory_order_relaxed);
#if defined(__GLIBC__)
      ::malloc_trim(0);
#endif
    }
  });
  if (!thread) return std::unexpected(std::move(thread.error()));
  MemoryReturn out;
  out.thread_ = std::move(*thread);
  return out;
}

}  // namespace orvo::server
