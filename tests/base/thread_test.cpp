/*
 * Checks that a named thread keeps its full name for current_thread_name, while the OS-level name,
 * read back through pthread_getname_np, is a copy cut to at most 15 bytes that never splits a
 * multi-byte character. Each test spawns with spawn_named, reads names inside the thread and joins
 * before comparing, so captured locals are written before they are read. The last test shows that
 * a refused spawn comes back as an io error with a message and never runs its body.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "support/result.h"

namespace {

// Reads the OS-side name of the calling thread into a zeroed buffer much wider than the 15 bytes
// the cases expect, so the copy is always terminated.
std::string os_name_of_current() {
  char buf[64] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), buf, sizeof buf), 0);
  return buf;
}

TEST(NamedThread, KeepsTheFullNameAndGivesTheOsACutCopy) {
  struct Case {
    std::string name, os;
  };
  const Case cases[] = {
      {"orvo-short", "orvo-short"},
      {"orvo-exactly15b", "orvo-exactly15b"},
      {"orvo-claude-reader", "orvo-claude-rea"},
      {"orvo-daemon-connection", "orvo-daemon-con"},
      // "é" would straddle byte 15: the OS copy stops before it.
      {"orvo-abcdefghi\xC3\xA9x", "orvo-abcdefghi"},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvo::os_thread_name(c.name), c.os) << c.name;
    std::string inside, os;
    // Joining before the checks makes the lambda's writes to inside and os complete and visible
    // here.
    orvo::spawn_named(c.name,
                      [&] {
                        inside = orvo::current_thread_name();
                        os = os_name_of_current();
                      })
        .value()
        .join();
    EXPECT_EQ(inside, c.name);
    EXPECT_EQ(os, c.os) << c.name;
  }
}

TEST(NamedThread, PassesTheStopTokenAndLeavesOtherThreadsAlone) {
  const std::string before = orvo::current_thread_name();
  std::string seen;
  {
    // Leaving the block destroys the jthread, which requests a stop and joins, so the busy loop
    // ends and seen is written before it is read.
    auto t = orvo::spawn_named("orvo-stoppable-worker", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      seen = orvo::current_thread_name();
    });
    ORVO_ASSERT_OK(t);
  }  // the jthread asks for a stop and joins
  EXPECT_EQ(seen, "orvo-stoppable-worker");
  // Naming the child must leave the spawning thread's own name untouched, in both the program's
  // record and the OS copy.
  EXPECT_EQ(orvo::current_thread_name(), before);
  EXPECT_EQ(os_name_of_current(), before.substr(0, 15));
}

TEST(NamedThread, SpawnGivesTheRunningThread) {
  std::string seen;
  auto thread = orvo::spawn_named("orvo-spawn", [&] { seen = orvo::current_thread_name(); });
  ORVO_ASSERT_OK(thread);
  thread->join();
  EXPECT_EQ(seen, "orvo-spawn");
}

TEST(NamedThread, SpawnReportsTheSystemsRefusal) {
  // Refused: a thread limit of none at all for this user.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &old), 0);
  if (::geteuid() == 0) GTEST_SKIP() << "the process limit does not bind root";
  // Only the soft limit drops to zero, so the next thread creation is refused for a non-root user
  // and the old value can be put back.
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &none), 0);
  bool ran = false;
  // The old limit is restored right after the spawn and before any ASSERT can return early, so a
  // failing check never leaves the process unable to start threads.
  auto refused = orvo::spawn_named("orvo-refused", [&] { ran = true; });
  ::setrlimit(RLIMIT_NPROC, &old);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), orvo::ErrorKind::io);
  EXPECT_FALSE(refused.error().message().empty());
  EXPECT_FALSE(ran);
}

}  // namespace
