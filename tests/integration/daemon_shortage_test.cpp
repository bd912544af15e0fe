// The daemon through a moment's shortage of descriptors or threads, made by lowering its
// limits from outside for a while, as a busy machine or many open tasks do: it runs on,
// says so once, and serves the clients that came meanwhile once the shortage has passed.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "daemon_process.h"
#include "fakes/daemon_client.h"
#include "support/eventually.h"
#include "support/privilege.h"
#include "support/shortage.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::DaemonClient;
using testing::kStateLimit;
using testing::kToken;
using testing::real;

constexpr std::string_view kWaitLine = "orvo-daemon waits for resources: ";

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool served(std::uint16_t port) { return DaemonClient::open(port, kToken, "[]", {.timeout = kStateLimit}).has_value(); }

// A client that connects now and completes its hello whenever the daemon answers.
std::future<bool> client_meanwhile(std::uint16_t port) {
  return std::async(std::launch::async, [port] { return served(port); });
}

// A shortage in the field lasts seconds, and the daemon tries again and again meanwhile.
constexpr auto kAWhile = 2s;

// Sets a limit of a process of another user, as that user: only a process of the same
// user may, where the privilege to change anyone's limits is not given.
bool set_limit_as(uid_t user, pid_t pid, int resource, const rlimit& limit) {
  // In a child that becomes that user. Raw system calls only: the C library's would wait
  // for this process's other threads, which do not exist in the child.
  return !test_support::refusal_of([&] {
    const bool ok = ::syscall(SYS_setresgid, user, user, user) == 0 &&
                    ::syscall(SYS_setresuid, user, user, user) == 0 &&
                    ::syscall(SYS_prlimit64, pid, resource, &limit, nullptr) == 0;
    return ok ? 0 : errno;
  });
}

class DaemonShortage : public ::testing::TestWithParam<unsigned> {};

// No descriptor to spare: every accept fails, whether a client waits or not. One to
// spare: the accept takes it, and the connection waits for the place it needs.
TEST_P(DaemonShortage, OfDescriptorsIsWaitedThroughAndWhoeverCameMeanwhileIsServed) {
  Daemon d(real());
  const std::uint16_t port = d.port();
  ASSERT_NE(port, 0);
  // Kept open: the descriptors of a connection that had just ended could be closed only
  // after they were counted, and leave more to spare than the test means.
  auto first = DaemonClient::open(port, kToken, "[]", {.timeout = kStateLimit});
  ASSERT_TRUE(first);

  test_support::DescriptorShortage shortage(d.pid(), GetParam());
  ASSERT_TRUE(shortage.active());
  auto waiting = client_meanwhile(port);
  ASSERT_TRUE(d.stderr_shows(kWaitLine)) << d.stderr_so_far();
  d.read_stderr_for(kAWhile);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "served while the daemon had no descriptor";
  EXPECT_FALSE(test_support::process_ended(d.pid())) << d.stderr_so_far();
  shortage.end();

  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(served(port));
  const std::string err = d.stderr_so_far();
  EXPECT_EQ(count_of(err, kWaitLine), 1u) << err;
  EXPECT_NE(err.find("Too many open files"), std::string::npos) << err;
  EXPECT_EQ(err.find("listener failed"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Spare, DaemonShortage, ::testing::Values(0u, 1u));

// A user of its own, whose limit of processes and threads the kernel enforces (root's it
// does not): the daemon runs as that user, and its limit is lowered so that no thread can
// be started.
class DaemonShortageOfThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as a user of its own";
    std::filesystem::permissions(home_.path(), std::filesystem::perms::all);
    ASSERT_EQ(::chown(home_.path().c_str(), user_, user_), 0);
    // Run from where that user may enter: the checkout may lie in root's home.
    program_.emplace(std::initializer_list<std::filesystem::path>{testing::kRealDaemon});
    ASSERT_TRUE(program_->made()) << program_->error();
    Daemon::Options options = real();
    options.binary = "/usr/bin/setpriv";
    options.args = {"--reuid=" + std::to_string(user_), "--regid=" + std::to_string(user_), "--clear-groups",
                    (*program_ / "orvo-daemon").string()};
    options.home = home_.path();
    daemon_.emplace(std::move(options));
    port_ = daemon_->port();
    ASSERT_NE(port_, 0) << daemon_->stderr_so_far();
    ASSERT_TRUE(served(port_));
    // The daemon's, as it inherited it from here.
    ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &saved_), 0);
  }

  bool short_of_threads(bool short_of) {
    return set_limit_as(user_, daemon_->pid(), RLIMIT_NPROC, short_of ? rlimit{1, saved_.rlim_max} : saved_);
  }
  // No descriptor to spare, or the soft limit back at the hard one, where the daemon
  // raised it; set as the daemon's user too.
  bool short_of_descriptors(bool short_of) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    files.rlim_cur = files.rlim_max;
    if (short_of) {
      auto limit = test_support::DescriptorShortage::shortage_limit(daemon_->pid(), 0);
      if (!limit) return false;
      files.rlim_cur = *limit;
    }
    return set_limit_as(user_, daemon_->pid(), RLIMIT_NOFILE, files);
  }
  // Starts a shortage of threads, and a client comes: it is not served, and the daemon says
  // that it could not start the client's thread.
  void refuse_a_client_for_want_of_threads() {
    ASSERT_TRUE(short_of_threads(true));
    EXPECT_FALSE(served(port_));
    ASSERT_TRUE(daemon_->stderr_shows("could not start Orvo daemon connection thread")) << daemon_->stderr_so_far();
  }

  const uid_t user_ = 200000 + static_cast<uid_t>(::getpid() % 100000);
  testing::TempHome home_;
  std::optional<test_support::OpenCopies> program_;
  std::optional<Daemon> daemon_;
  std::uint16_t port_ = 0;
  rlimit saved_{};
};

TEST_F(DaemonShortageOfThreads, ClosesTheConnectionsItCannotServeAndServesTheNextOnce) {
  Daemon& d = *daemon_;
  ASSERT_NO_FATAL_FAILURE(refuse_a_client_for_want_of_threads());
  EXPECT_FALSE(served(port_));
  d.read_stderr_for(kAWhile);
  EXPECT_FALSE(test_support::process_ended(d.pid())) << d.stderr_so_far();
  ASSERT_TRUE(short_of_threads(false));

  EXPECT_TRUE(served(port_));
  const std::string err = d.stderr_so_far();
  EXPECT_EQ(count_of(err, kWaitLine), 1u) << err;
}

// A shortage of threads that passed while no client came is over after a quiet while: a
// shortage of descriptors later is another, said anew.
TEST_F(DaemonShortageOfThreads, AShortageLaterIsSaidAnewOnceTheListenerWasQuiet) {
  Daemon& d = *daemon_;
  ASSERT_NO_FATAL_FAILURE(refuse_a_client_for_want_of_threads());
  ASSERT_TRUE(short_of_threads(false));
  d.read_stderr_for(kAWhile);

  ASSERT_TRUE(short_of_descriptors(true));
  auto waiting = client_meanwhile(port_);
  EXPECT_TRUE(test_support::eventually([&] {
    d.read_stderr_for(10ms);
    return count_of(d.stderr_so_far(), kWaitLine) == 2;
  })) << d.stderr_so_far();
  ASSERT_TRUE(short_of_descriptors(false));
  EXPECT_TRUE(waiting.get());
  EXPECT_NE(d.stderr_so_far().find("Too many open files"), std::string::npos) << d.stderr_so_far();
}

}  // namespace
}  // namespace orvo
