/*
 * Checks orvo::Error: how a chain of context messages prints as a fatal report and as one line,
 * and which accessors read which end of the chain. It also checks that with_context keeps the
 * error kind, and how os_error turns an errno or std::error_code into a message and an ErrorKind.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <system_error>

namespace {

// Builds a chain from the root outwards: the first message starts the error and each later one is
// added with context(). So chain({"c", "b", "a"}) has message "a" and root "c". The list must hold
// at least one message.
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
  // A single cause is printed without a number. Two or more are numbered from 0, outermost first,
  // with the numbers right-aligned so that "9:" and "10:" line up.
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

  // with_context wraps the failed Result in a new outer message but keeps the kind that was given
  // to fail().
  orvo::Result<int> r = orvo::fail("low", orvo::ErrorKind::not_found);
  r = orvo::with_context(std::move(r), "high");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "high: low");
  EXPECT_EQ(r.error().kind(), orvo::ErrorKind::not_found);
}

TEST(Error, OsErrorsCarryTheSystemTextAndAKindFromErrno) {
  using orvo::ErrorKind;
  // Each errno gives its system text with " (os error N)" appended by default, or the bare text
  // with OsErrorText::description. Several codes share a kind, and EISDIR and unknown codes fall
  // back to io.
  const struct {
    int err;
    std::string numbered;
    std::string description;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, "No such file or directory (os error 2)", "No such file or directory", ErrorKind::not_found},
      {EEXIST, "File exists (os error 17)", "File exists", ErrorKind::already_exists},
      {ENOTEMPTY, "Directory not empty (os error 39)", "Directory not empty", ErrorKind::already_exists},
      {EINVAL, "Invalid argument (os error 22)", "Invalid argument", ErrorKind::invalid_input},
      {ETIMEDOUT, "Connection timed out (os error 110)", "Connection timed out", ErrorKind::timed_out},
      {EAGAIN, "Resource temporarily unavailable (os error 11)", "Resource temporarily unavailable",
       ErrorKind::timed_out},
      {EACCES, "Permission denied (os error 13)", "Permission denied", ErrorKind::permission_denied},
      {EPERM, "Operation not permitted (os error 1)", "Operation not permitted", ErrorKind::permission_denied},
      {EISDIR, "Is a directory (os error 21)", "Is a directory", ErrorKind::io},
      {4242, "Unknown error 4242 (os error 4242)", "Unknown error 4242", ErrorKind::io},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvo::os_error(c.err).message(), c.numbered);
    EXPECT_EQ(orvo::os_error(c.err, orvo::OsErrorText::description).message(), c.description);
    EXPECT_EQ(orvo::os_error(c.err).kind(), c.kind) << c.numbered;
    // A generic_category error_code with the same value must print exactly as the raw errno does.
    EXPECT_EQ(orvo::os_error(std::error_code(c.err, std::generic_category())).message(), c.numbered);
  }
  // A code of another category keeps its own message.
  EXPECT_EQ(orvo::os_error(std::make_error_code(std::future_errc::no_state)).message(),
            std::make_error_code(std::future_errc::no_state).message());
}

}  // namespace
