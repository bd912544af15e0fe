// Terminals through the real orvo-daemon: the user's login shell on a pseudo-terminal,
// driven over the WebSocket by one app runtime while another is refused.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "app_client.h"
#include "base/base64.h"
#include "base/json.h"
#include "daemon_process.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::App;
using testing::Daemon;
using testing::error_of;
using testing::process_ends;
using testing::real;

std::string open_terminal(const fs::path& cwd, int cols, int rows) {
  return R"({"type":"openTerminal","cwd":")" + cwd.string() + R"(","cols":)" + std::to_string(cols) + R"(,"rows":)" +
         std::to_string(rows) + "}";
}
std::string write_terminal(std::string_view text) {
  return R"({"type":"writeTerminal","data":")" + base64::encode(text) + R"("})";
}
constexpr std::string_view kClose = R"({"type":"closeTerminal"})";

// Reads the terminal's output events until the text printed matches `pattern`; checks
// that the events are numbered one after the other, from `sequence` on. The first group
// of the match, or "" when the output ends first.
std::string read_until(App& app, const Uuid& terminal, const std::string& pattern, std::uint64_t& sequence) {
  std::string text;
  const std::regex re(pattern);
  for (;;) {
    auto event = app.event(terminal, "terminalOutput");
    if (!event) {
      ADD_FAILURE() << "the output ended before " << pattern << " in: " << text;
      return "";
    }
    EXPECT_EQ(event->find("sequence")->number_u64(), sequence);
    ++sequence;
    auto data = base64::decode(testing::string_at(*event, "/event/payload/data"));
    EXPECT_TRUE(data);
    text += data.value_or("");
    std::smatch m;
    if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
  }
}

// Waits until the shell has become `sleep`.
bool became_sleep(pid_t shell) {
  return test_support::eventually(
      [&] { return test_support::read_file("/proc/" + std::to_string(shell) + "/comm") == "sleep\n"; },
      testing::kStateLimit);
}

class TerminalDaemon : public ::testing::Test {
 protected:
  TerminalDaemon()
      : daemon_([] {
          Daemon::Options o = real();
          // What the login shell hands on is overridden for the terminal.
          o.env = {{"TERM", "dumb"}, {"COLORTERM", "none"}};
          return o;
        }()),
        port_(daemon_.port()),
        owner_(Uuid::new_v4()),
        a_(port_, owner_),
        b_(port_, Uuid::new_v4()) {
    fs::create_directories(cwd_);
  }

  // The shell's process id, as it prints it.
  pid_t shell_pid(const Uuid& terminal, std::uint64_t& sequence) {
    EXPECT_EQ(error_of(a_.call(terminal, write_terminal("echo \"P$$\"P\n"))), "<ok>");
    return static_cast<pid_t>(std::stol("0" + read_until(a_, terminal, R"(P(\d+)P)", sequence)));
  }

  Daemon daemon_;
  std::uint16_t port_;
  Uuid owner_;
  App a_, b_;
  fs::path cwd_ = daemon_.home() / "work dir";
};

TEST_F(TerminalDaemon, ShellOnAPseudoTerminalStreamsItsOutputToItsRuntime) {
  const Uuid id = Uuid::new_v4();
  std::uint64_t sequence = 1;
  ASSERT_EQ(json::to_string(a_.call(id, open_terminal(cwd_, 0, 0))), R"({"type":"ack"})");
  // The quotes keep the echoed command line from matching what the command prints.
  ASSERT_EQ(error_of(a_.call(id, write_terminal("stty size | sed 's/^/S''Z:/'\n"))), "<ok>");
  EXPECT_EQ(read_until(a_, id, R"(SZ:(\d+ \d+))", sequence), "1 2");

  EXPECT_EQ(json::to_string(a_.call(id, R"({"type":"resizeTerminal","cols":100,"rows":40})")), R"({"type":"ack"})");
  ASSERT_EQ(error_of(a_.call(id, write_terminal("stty size | sed 's/^/S''Z:/'\n"))), "<ok>");
  EXPECT_EQ(read_until(a_, id, R"(SZ:(\d+ \d+))", sequence), "40 100");

  // The shell starts with the limit of open files the daemon was given, not the one it
  // raised its own to.
  ASSERT_EQ(error_of(a_.call(id, write_terminal("printf 'E%sE:%s:%s:%s:%s:\\n' '' \"$TERM\" \"$COLORTERM\" \"$PWD\" "
                                                "\"$(ulimit -Sn)\"\n"))),
            "<ok>");
  EXPECT_EQ(
      read_until(a_, id, R"(EE:([^\r\n]*):)", sequence),
      "xterm-256color:truecolor:" + cwd_.string() + ":" + std::to_string(test_support::limit_children_start_with()));
  // The daemon itself runs with its limit raised to the hard one: a daemon that kept the
  // limit it was given would start its shell with it too, the plain way.
  rlimit daemon_files{};
  ASSERT_EQ(::prlimit(daemon_.pid(), RLIMIT_NOFILE, nullptr, &daemon_files), 0);
  EXPECT_EQ(daemon_files.rlim_cur, daemon_files.rlim_max) << "the daemon did not raise its limit of open files";
  EXPECT_EQ(json::to_string(a_.call(id, R"({"type":"writeTerminal","data":""})")), R"({"type":"ack"})");

  // Live only: a new connection of the same runtime is not sent what was printed. (The
  // shell may still print its prompt meanwhile: that comes live, after what was read.)
  App again(port_, owner_);
  EXPECT_EQ(error_of(again.call(Uuid::new_v4(), R"({"type":"getSettings"})")), "<ok>");
  while (again.kept(id, "terminalOutput") > 0) {
    auto live = again.event(id, "terminalOutput");
    EXPECT_GE(live->find("sequence")->number_u64().value_or(0), sequence) << "sent again what was printed before";
  }

  // The shell ends by itself: one terminalExited, with a null payload.
  ASSERT_EQ(error_of(a_.call(id, write_terminal("exit\n"))), "<ok>");
  auto exited = a_.event(id, "terminalExited");
  ASSERT_TRUE(exited);
  EXPECT_EQ(json::to_string(*json::pointer(*exited, "/event/payload")), "null");
  EXPECT_EQ(json::to_string(a_.call(id, std::string(kClose))), R"({"type":"ack"})");
  EXPECT_EQ(a_.kept(id, "terminalExited"), 0u);
}

TEST_F(TerminalDaemon, OnlyTheOwningRuntimeUsesATerminal) {
  const Uuid id = Uuid::new_v4(), unknown = Uuid::new_v4();
  const std::string not_running = "daemon terminal " + unknown.to_string() + " is not running";
  EXPECT_EQ(error_of(a_.call(unknown, write_terminal("ls\n"))), not_running);
  EXPECT_EQ(error_of(a_.call(unknown, R"({"type":"resizeTerminal","cols":80,"rows":24})")), not_running);
  EXPECT_EQ(json::to_string(a_.call(unknown, std::string(kClose))), R"({"type":"ack"})");
  EXPECT_EQ(error_of(a_.call(id, open_terminal(daemon_.home() / "missing", 80, 24))),
            "terminal working directory does not exist: " + (daemon_.home() / "missing").string());

  ASSERT_EQ(error_of(a_.call(id, open_terminal(cwd_, 80, 24))), "<ok>");
  std::uint64_t sequence = 1;
  const pid_t shell = shell_pid(id, sequence);
  ASSERT_GT(shell, 1);
  const std::string foreign = "daemon terminal " + id.to_string() + " belongs to runtime " + owner_.to_string() +
                              ", not ";
  for (const std::string& command :
       {write_terminal("exit\n"), std::string(R"({"type":"resizeTerminal","cols":80,"rows":24})"),
        std::string(kClose)}) {
    const std::string error = error_of(b_.call(id, command));
    EXPECT_TRUE(error.starts_with(foreign)) << error;
  }
  EXPECT_EQ(::kill(shell, 0), 0) << "the other runtime ended the shell";

  // Opened again under the same id: the first shell ends, and the events start again
  // at 1 (those of the first one all came before the answer).
  ASSERT_EQ(error_of(a_.call(id, open_terminal(cwd_, 80, 24))), "<ok>");
  a_.forget(id);
  EXPECT_TRUE(process_ends(shell));
  sequence = 1;
  const pid_t second = shell_pid(id, sequence);
  ASSERT_GT(second, 1);
  EXPECT_EQ(json::to_string(a_.call(id, std::string(kClose))), R"({"type":"ack"})");
  EXPECT_TRUE(process_ends(second));
  EXPECT_EQ(error_of(a_.call(id, write_terminal("ls\n"))), "daemon terminal " + id.to_string() + " is not running");
}

TEST_F(TerminalDaemon, ClosingDoesNotWaitForAProgramThatIgnoresHangups) {
  const Uuid id = Uuid::new_v4();
  ASSERT_EQ(error_of(a_.call(id, open_terminal(cwd_, 80, 24))), "<ok>");
  std::uint64_t sequence = 1;
  const pid_t shell = shell_pid(id, sequence);
  ASSERT_GT(shell, 1);
  ASSERT_EQ(error_of(a_.call(id, write_terminal("trap '' HUP; exec sleep 100\n"))), "<ok>");
  ASSERT_TRUE(became_sleep(shell));

  // Answered while the program still runs: the close did not wait for its grace period.
  EXPECT_EQ(json::to_string(a_.call(id, std::string(kClose))), R"({"type":"ack"})");
  EXPECT_EQ(::kill(shell, 0), 0) << "the close waited until the program was killed";
  // Killed when its grace period is over.
  EXPECT_TRUE(process_ends(shell));
}

TEST_F(TerminalDaemon, AShellThatReadsNothingStallsNoOtherTerminal) {
  const Uuid stuck = Uuid::new_v4(), other = Uuid::new_v4();
  ASSERT_EQ(error_of(a_.call(stuck, open_terminal(cwd_, 80, 24))), "<ok>");
  ASSERT_EQ(error_of(b_.call(other, open_terminal(cwd_, 80, 24))), "<ok>");
  std::uint64_t sequence = 1;
  const pid_t shell = shell_pid(stuck, sequence);
  ASSERT_EQ(error_of(a_.call(stuck, write_terminal("stty raw -echo; exec sleep 100\n"))), "<ok>");
  ASSERT_TRUE(became_sleep(shell));

  // Far more input than the terminal holds, never read: given up at the write limit
  // (5 s). The other terminal's input is answered while the flood still waits; had it
  // queued behind the flood, its answer would come only after the flood's.
  std::string stuck_error;
  std::atomic<bool> flood_answered = false;
  std::thread flood([&] {
    stuck_error = error_of(a_.call(stuck, write_terminal(std::string(1 << 20, 'x'))));
    flood_answered = true;
  });
  // Gives the flood a start; the outcome is decided by the order of the answers below.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(error_of(b_.call(other, write_terminal("echo fine\n"))), "<ok>");
  EXPECT_FALSE(flood_answered) << "the other terminal's input waited for the stuck one's";
  flood.join();
  EXPECT_EQ(stuck_error, "write terminal input");
}

}  // namespace
}  // namespace orvo
