#pragma once
// Waiting, bounded, for a condition that another process or thread makes true.

#include <chrono>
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

}  // namespace orvo::test_support
