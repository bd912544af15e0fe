#include "base/error.h"

#include <gtest/gtest.h>

namespace {

orvo::Error chain(std::initializer_list<const char*> root_first) {
  auto it = root_first.begin();
  orvo::Error e(*it++);
  for (; it != root_first.end(); ++it) e.context(*it);
  return e;
}

TEST(Error, FatalReportLayout) {
  struct Case {
    orvo::Error error;
    std::string report;
  };
  const Case cases[] = {
      {chain({"outer"}), "Error: outer"},
      {chain({"cause", "outer"}), "Error: outer\n\nCaused by:\n    cause"},
      {chain({"c", "b", "a"}), "Error: a\n\nCaused by:\n    0: b\n    1: c"},
      {chain({"r", "10", "9", "8", "7", "6", "5", "4", "3", "2", "1", "0", "top"}),
       "Error: top\n\nCaused by:\n    0: 0\n    1: 1\n    2: 2\n    3: 3\n    4: 4\n    5: 5\n"
       "    6: 6\n    7: 7\n    8: 8\n    9: 9\n   10: 10\n   11: r"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.fatal_report(), c.report);
}

TEST(Error, ChainTextAndAccessorsReadOutermostFirst) {
  auto e = chain({"file missing", "settings unreadable", "startup failed"});
  EXPECT_EQ(e.chain_text(), "startup failed: settings unreadable: file missing");
  EXPECT_EQ(e.message(), "startup failed");
  EXPECT_EQ(e.root(), "file missing");
  EXPECT_EQ(chain({"alone"}).chain_text(), "alone");

  orvo::Result<int> r = orvo::fail("low", orvo::ErrorKind::not_found);
  r = orvo::with_context(std::move(r), "high");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "high: low");
  EXPECT_EQ(r.error().kind(), orvo::ErrorKind::not_found);
}

}  // namespace
