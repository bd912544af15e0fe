#pragma once
// With ORVO_TEST_CHILDREN_FILE_LIMIT=N a test program first lowers its own soft limit of
// open files to N and raises it again, as the daemon does at its start on a desktop,
// where the soft limit is below the hard one: every child it spawns then starts with N,
// through the start that sets a child's limit itself, and so does a daemon it starts, and
// every child of that daemon. Included by every test program whose tests start children.

#include <sys/resource.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "base/process.h"

namespace orvo::test_support {

// N, when the variable is set.
inline std::optional<rlim_t> children_file_limit() {
  const char* given = std::getenv("ORVO_TEST_CHILDREN_FILE_LIMIT");
  if (given == nullptr) return std::nullopt;
  return static_cast<rlim_t>(std::strtoull(given, nullptr, 10));
}

// The soft limit of open files that a child of this program starts with.
inline rlim_t limit_children_start_with() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  return children_file_limit().value_or(files.rlim_cur);
}

class ChildrenFileLimit : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto limit = children_file_limit();
    if (!limit) return;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_LT(*limit, files.rlim_max) << "the hard limit leaves nothing to raise";
    files.rlim_cur = *limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_TRUE(process::raise_file_limit()) << "could not raise the limit of open files again";
  }
};

inline const auto* const kChildrenFileLimit = ::testing::AddGlobalTestEnvironment(new ChildrenFileLimit);

}  // namespace orvo::test_support
