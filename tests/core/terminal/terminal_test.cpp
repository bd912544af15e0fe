// A terminal in process, for what the daemon tests cannot reach in good time: input to
// a program that reads nothing gives up at the write limit.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/server/event_hub.h"
#include "core/terminal/terminal.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace orvo::terminal::platform {
namespace {

using namespace std::chrono_literals;

TEST(DaemonTerminalTest, InputThatIsNeverReadFailsAtTheWriteLimit) {
  test_support::TempDir cwd;
  auto hub = std::make_shared<server::RuntimeEventHub>(Uuid::new_v4());
  const Uuid id = Uuid::new_v4(), runtime = Uuid::new_v4();
  hub->claim_session(id, runtime);
  TerminalOptions options;
  options.write_limit = 300ms;
  auto terminal = DaemonTerminal::open(cwd.path(), 80, 24, server::RequestContext{hub, id, runtime}, options);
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

}  // namespace
}  // namespace orvo::terminal::platform
