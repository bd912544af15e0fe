// A terminal in process, for what the daemon tests cannot reach in good time: input to
// a program that reads nothing gives up at the write limit, and the jobs a dropped
// terminal leaves are ended after a short grace.
//
// The terminal runs the user's login shell, which first runs the start-up files in the
// user's home. Whatever those do comes before the line a test writes: a version manager
// that rehashes its shims on every start-up waits up to a minute for a lock that another
// shell holds or left behind, and the line then runs only after the test has given up on
// it. So each test gives the shell an empty home of its own, as the daemon's tests do.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/command_env/command_env.h"
#include "core/server/event_hub.h"
#include "core/terminal/terminal.h"
#include "support/eventually.h"
#include "support/shortage.h"
#include "support/temp_dir.h"

namespace orvo::terminal::platform {
namespace {

using namespace std::chrono_literals;

// A terminal in `cwd` whose events go to a hub of its own.
Result<std::unique_ptr<DaemonTerminal>> open_terminal(const std::filesystem::path& cwd, TerminalOptions options) {
  auto hub = std::make_shared<server::RuntimeEventHub>(Uuid::new_v4());
  const Uuid id = Uuid::new_v4(), runtime = Uuid::new_v4();
  hub->claim_session(id, runtime);
  return DaemonTerminal::open(cwd, 80, 24, server::RequestContext{hub, id, runtime}, options);
}

class DaemonTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What an earlier test captured of a login shell would put its HOME back on top.
    saved_capture_ = command_env::shell_environment();
    command_env::detail::set_shell_environment({});
    env_.set("HOME", home_.path().string());
    for (const char* name : {"ZDOTDIR", "XDG_CONFIG_HOME", "ENV"}) env_.unset(name);
  }
  void TearDown() override { command_env::detail::set_shell_environment(saved_capture_); }

 private:
  test_support::TempDir home_{"orvo-terminal-home"};
  test_support::ScopedEnv env_;
  std::vector<command_env::EnvPair> saved_capture_;
};

TEST_F(DaemonTerminalTest, InputThatIsNeverReadFailsAtTheWriteLimit) {
  test_support::TempDir cwd;
  TerminalOptions options;
  options.write_limit = 300ms;
  auto terminal = open_terminal(cwd.path(), options);
  ASSERT_TRUE(terminal) << terminal.error().chain_text();
  const pid_t shell = (*terminal)->shell_pid();

  // A program that leaves its input unread, on a terminal that no longer buffers lines.
  ASSERT_TRUE((*terminal)->write("stty raw -echo; exec sleep 100\n"));
  ASSERT_TRUE(test_support::eventually(
      [&] { return test_support::read_file("/proc/" + std::to_string(shell) + "/comm") == "sleep\n"; }, 60s));

  const auto start = std::chrono::steady_clock::now();
  auto written = (*terminal)->write(std::string(1 << 20, 'x'));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write terminal input");
  EXPECT_GE(took, 250ms);
  // Only a guard against a write that waits for more than its limit: many times it.
  EXPECT_LT(took, 5s);

  // Dropped, the terminal ends the program at once (the terminal's hangup reaches it).
  terminal->reset();
  wait_for_dropped_shells();
  EXPECT_NE(::kill(shell, 0), 0);
}

// A job that ignores hang-ups, in the background of the shell (a group of its own), is
// ended with its terminal: after the grace, whether the shell still ran at the drop or
// had already exited.
TEST_F(DaemonTerminalTest, DroppingATerminalEndsItsJobsThatIgnoreHangups) {
  for (const bool shell_exits_first : {false, true}) {
    SCOPED_TRACE(shell_exits_first ? "the shell exited first" : "the shell still runs");
    test_support::TempDir cwd;
    TerminalOptions options;
    options.hangup_grace = 300ms;
    auto terminal = open_terminal(cwd.path(), options);
    ASSERT_TRUE(terminal) << terminal.error().chain_text();
    const pid_t shell = (*terminal)->shell_pid();
    const auto pid_file = cwd.path() / "job.pid";
    ASSERT_TRUE((*terminal)->write("sh -c \"trap '' HUP; echo \\$\\$ > " + pid_file.string() + ".tmp; mv " +
                                   pid_file.string() + ".tmp " + pid_file.string() + "; exec sleep 300\" &\n"));
    pid_t job = 0;
    ASSERT_TRUE(test_support::eventually(
        [&] { return (job = static_cast<pid_t>(std::atol(test_support::read_file(pid_file).c_str()))) > 0; }, 60s));
    struct KillJob {
      pid_t pid;
      ~KillJob() {
        if (!test_support::process_ended(pid)) ::kill(pid, SIGKILL);
      }
    } guard{job};
    if (shell_exits_first) {
      ASSERT_TRUE((*terminal)->write("exit\n"));
      ASSERT_TRUE(test_support::eventually([&] { return test_support::process_ended(shell); }, 60s));
    }
    ASSERT_FALSE(test_support::process_ended(job));

    terminal->reset();
    wait_for_dropped_shells();
    EXPECT_TRUE(test_support::eventually([&] { return test_support::process_ended(job); }))
        << "the job outlived its terminal";
    EXPECT_NE(::kill(shell, 0), 0) << "the shell was not reaped";
  }
}

// A moment's shortage of descriptors fails the one open, naming what it could not make;
// the next open works.
TEST_F(DaemonTerminalTest, AnOpenInAShortageOfDescriptorsFailsAloneAndNamesWhatFailed) {
  test_support::TempDir cwd;
  // Counted from the one descriptor the pseudo-terminal's master side takes.
  const struct {
    std::size_t spare;
    const char* failed;
  } cases[] = {{1, "create terminal wake-up eventfd"}, {2, "clone terminal output"}};
  // The refusals come first: a terminal that worked goes on ending in threads of its own
  // for a while, and a descriptor that one of them takes meanwhile would be one less to
  // spare.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed);
    Result<std::unique_ptr<DaemonTerminal>> refused = fail("not opened");
    {
      test_support::DescriptorShortage shortage(c.spare);
      ASSERT_TRUE(shortage.active());
      refused = open_terminal(cwd.path(), {});
    }
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.failed);
    EXPECT_EQ(refused.error().root(), os_error(EMFILE).message());
  }
  auto terminal = open_terminal(cwd.path(), {});
  ASSERT_TRUE(terminal) << terminal.error().chain_text();
  EXPECT_TRUE((*terminal)->write("exit\n"));
}

}  // namespace
}  // namespace orvo::terminal::platform
