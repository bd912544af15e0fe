#pragma once
// Hands memory the daemon freed back to the system once a burst is over.

#include <chrono>
#include <cstddef>
#include <thread>

#include "base/error.h"

namespace orvo::server {

// Tells that `bytes` were just freed. Once large amounts have been, and none for a quiet
// moment, the memory the allocator keeps unused is handed back to the system (by the
// MemoryReturn thread, if one runs): a burst does not leave the daemon's footprint at its
// peak, and a run of large requests reuses its pages instead of faulting them in afresh.
void release_memory_after(std::size_t bytes);

// The thread that hands freed memory back after `quiet`; stops when destroyed.
class MemoryReturn {
 public:
  static Result<MemoryReturn> start(std::chrono::milliseconds quiet);

 private:
  MemoryReturn() = default;
  std::jthread thread_;
};

}  // namespace orvo::server
