#pragma once
// Paths of the fake programs and a few helpers shared by the driver tests; the file and
// environment fixtures are the shared ones.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace orvo::driver_test {

inline std::filesystem::path fake(const char* name) {
  return std::filesystem::path(ORVO_TEST_SOURCE_DIR) / "fakes" / name;
}

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

using test_support::eventually;

// How many threads of this process have the name (as the system keeps it, cut short).
inline std::size_t threads_named(std::string_view name) {
  const std::string comm = std::string(os_thread_name(name)) + "\n";
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
    if (read_file(task.path() / "comm") == comm) ++n;
  return n;
}

}  // namespace orvo::driver_test
