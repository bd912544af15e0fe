#pragma once
// Paths of the fake programs and a few helpers shared by the driver tests; the file and
// environment fixtures are the shared ones.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace orvo::driver_test
