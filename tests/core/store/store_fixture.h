#pragma once
// A temp folder per test, removed afterwards, with small file helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvo::store_testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) { return test_support::read_file(p); }
inline void put(const fs::path& p, const std::string& content) { test_support::write_file(p, content); }

// Sets a file's or folder's modification time (without following a link).
inline void set_age(const fs::path& p, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  timeval times[2];
  times[0].tv_sec = times[1].tv_sec = us / 1000000;
  times[0].tv_usec = times[1].tv_usec = us % 1000000;
  ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
}

// Entries of a folder by name, sorted (empty when it does not exist).
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

// A temp folder per test (`dir`, canonical), removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_{"orvo-store"};
  const fs::path dir = temp_.path();
};

}  // namespace orvo::store_testing
