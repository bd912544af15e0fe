/*
 * Exercises the driver's agent-process threads against a fake agent whose steps (out=, err=,
 * exit=, signal=, hang and others) script its output and its end. AgentRun wires up a stdout line
 * reader, one of two stderr collectors and an exit watch the way a driver does. It then hands the
 * watch thread the last event sender and drains events until every sender is dropped, so each test
 * sees the complete ordered event list. The pipe-reader tests run the readers directly on a fake's
 * stdout. The TaskOutputFollower fixture starts a follower thread over a temporary directory and
 * reads the output deltas it sends.
 */
#include "core/driver/process_threads.h"

#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/thread.h"
#include "core/driver/fakes.h"

namespace orvo::driver {
namespace {

namespace fs = std::filesystem;
using driver_test::fake;
using driver_test::TempDir;
using std::chrono::milliseconds;
using ::testing::ElementsAre;

// Spawns the fake agent with its steps as arguments and all three standard streams piped, so tests
// can take the stdout and stderr ends.
process::Child start_fake(std::vector<std::string> steps) {
  process::Command cmd(fake("fake_agent.py").string(), std::move(steps));
  cmd.in = cmd.out = cmd.err = process::Stdio::pipe;
  auto child = process::spawn(cmd);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

// Every event until the last sender is gone (bounded).
std::vector<DriverEvent> drain(Receiver<DriverEvent>& rx) {
  std::vector<DriverEvent> out;
  for (;;) {
    auto e = rx.recv_for(milliseconds(20000));
    // Each wait is bounded at 20 s. A closed channel means every sender was dropped and ends the
    // drain normally; a timeout ends it as a failure with whatever had arrived.
    if (!e) {
      EXPECT_EQ(e.error(), RecvError::closed) << "timed out waiting for the driver's events";
      return out;
    }
    out.push_back(std::move(*e));
  }
}

// Builders for expected events; ElementsAre compares whole DriverEvents by equality.
DriverEvent error(std::string m) { return event::Error{std::move(m)}; }
const DriverEvent kExited = event::ProcessExited{};

// Starts the threads of one agent process the way the Pi and Amp drivers do.
struct AgentRun {
  // The tests expect pi_lines to report one stderr line as "Pi: <line>" and amp_at_end to report
  // "Amp: ..." only once the stream ends.
  enum class Collector { pi_lines, amp_at_end };
  // The watch receives the child together with the reader and collector threads, so it owns them.
  // The thread running it is detached, so the only sign that it has finished is its sender being
  // dropped.
  std::vector<DriverEvent> run(process::Child child, Collector collector, ExitWatch base) {
    auto [tx, rx] = event_channel();
    // Shared by the collector, which fills it, and the watch, which builds its exit report from
    // it.
    auto detail = std::make_shared<StderrDetail>();
    auto [lines_tx, lines_rx] = make_channel<std::string>();
    base.reader = spawn_named("orvo-test-stdout", [fd = std::move(child.stdout_pipe()),
                                                   s = std::move(lines_tx)]() mutable {
                    read_child_text_lines(std::move(fd), std::move(s));
                  }).value();
    // The collector keeps its own copy of the sender, so drain also waits for the collector to
    // finish.
    base.collector = spawn_named("orvo-test-stderr", [fd = std::move(child.stderr_pipe()), detail, tx,
                                                      collector]() mutable {
                       if (collector == Collector::pi_lines)
                         collect_stderr_error_lines(std::move(fd), "Pi", detail, tx);
                       else collect_stderr_at_end(std::move(fd), "Amp: ", detail, tx);
                     }).value();
    base.child = std::move(child);
    base.stderr_detail = detail;
    base.events = tx;
    // Drops the local sender. Were it kept, the channel could never close and drain would time out
    // instead of returning.
    tx = DriverEventSender();
    spawn_named("orvo-test-process", [w = std::move(base)]() mutable { watch_exit(std::move(w)); }).value().detach();
    auto events = drain(rx);
    while (auto l = lines_rx.try_recv()) stdout_lines.push_back(*l);
    return events;
  }
  std::vector<std::string> stdout_lines;
};

// With these settings the tests expect exit reports of the form "Pi RPC exited with ..." and
// "Could not read <wait_failure_provider> exit status: ...".
ExitWatch pi_watch() {
  ExitWatch w;
  w.exit_key = "errors.provider_rpc_exited";
  w.exit_reason_key = "errors.provider_rpc_exited_reason";
  w.provider = "Pi";
  w.wait_failure_provider = "Pi RPC";
  return w;
}

// Amp sets no exit keys. A pid cell given here is expected to read 0 once the child has been
// reaped.
ExitWatch amp_watch(std::shared_ptr<PidCell> pid_cell = nullptr) {
  ExitWatch w;
  w.provider = "Amp";
  w.pid_cell = std::move(pid_cell);
  return w;
}

// A watch whose thread never started is dropped with a live agent and its reading threads:
// it must end the agent first, or joining the reader would wait for output forever.
TEST(ExitWatcher, AWatchDroppedUnrunEndsItsAgentBeforeJoiningItsReaders) {
  // "hang" keeps the agent alive with stdout open, so the reader blocks until the agent is ended.
  process::Child child = start_fake({"out=hello", "hang"});
  ExitWatch w = pi_watch();
  w.reader = spawn_named("orvo-test-stdout", [fd = std::move(child.stdout_pipe())]() mutable {
               auto [tx, rx] = make_channel<std::string>();
               read_child_text_lines(std::move(fd), std::move(tx));
             }).value();
  const pid_t pid = child.pid();
  w.child = std::move(child);
  // The watch is dropped on another thread, so a hang shows up as a timeout instead of blocking
  // the whole test. It is destroyed as `gone` leaves scope, without watch_exit ever running.
  auto dropped = std::async(std::launch::async, [w = std::move(w)]() mutable { ExitWatch gone = std::move(w); });
  ASSERT_EQ(dropped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "dropping the watch hung";
  // kill with signal 0 only probes, and it still succeeds on a zombie, so this passes only once
  // the agent has been ended and reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the agent outlived its watch";
}

TEST(ExitWatcher, KilledBySignalWithQuietStderrReportsTheSignal) {
  AgentRun run;
  auto events = run.run(start_fake({"out=hello", "signal=9"}), AgentRun::Collector::pi_lines, pi_watch());
  EXPECT_THAT(events, ElementsAre(error("Pi RPC exited with signal: 9 (SIGKILL)"), kExited));
  EXPECT_THAT(run.stdout_lines, ElementsAre("hello"));
}

TEST(ExitWatcher, StderrErrorLineStandsForTheExit) {
  AgentRun run;
  // Only the first line containing "error", regardless of case, is reported, with its spaces
  // trimmed. It stands in place of the exit-status message, and the lines around it are dropped.
  auto events = run.run(start_fake({"err=starting", "err=  fatal ERROR: no model  ", "err=still going", "exit=2"}),
                        AgentRun::Collector::pi_lines, pi_watch());
  EXPECT_THAT(events, ElementsAre(error("Pi: fatal ERROR: no model"), kExited));
}

TEST(ExitWatcher, AmpReportsOnceAtTheEndAndClearsItsPid) {
  AgentRun quiet;
  auto child = start_fake({"exit=1"});
  auto pid_cell = std::make_shared<PidCell>(static_cast<std::uint32_t>(child.pid()));
  EXPECT_THAT(quiet.run(std::move(child), AgentRun::Collector::amp_at_end, amp_watch(pid_cell)),
              ElementsAre(error("Amp exited with exit status: 1"), kExited));
  EXPECT_EQ(pid_cell->load(), 0u);
  // with_pid returns false without calling its function once the cell is 0.
  EXPECT_FALSE(pid_cell->with_pid([](std::uint32_t) { ADD_FAILURE() << "signalled an ended child"; }));

  AgentRun loud;
  EXPECT_THAT(loud.run(start_fake({"err=", "err=Error: invalid token", "err=  at login", "exit=1"}),
                       AgentRun::Collector::amp_at_end, amp_watch()),
              ElementsAre(error("Amp: Error: invalid token"), kExited));

  AgentRun clean;
  // A clean exit reports only ProcessExited, whatever stderr said.
  EXPECT_THAT(clean.run(start_fake({"err=just noise", "exit=0"}), AgentRun::Collector::amp_at_end, amp_watch()),
              ElementsAre(kExited));
}

TEST(ExitWatcher, AFailedExitGivesTheLastStderrLinesAsItsReason) {
  // Lines that do not say "error" still tell why the agent stopped.
  AgentRun pi;
  // With no error line, a failed exit appends the last stderr lines after a colon. Blank lines are
  // dropped, and the ANSI escape sequences and trailing spaces are stripped.
  EXPECT_THAT(
      pi.run(start_fake({"err=No models available.", "err=", "err=\x1b[2mOr create models.yml\x1b[0m ", "exit=1"}),
             AgentRun::Collector::pi_lines, pi_watch()),
      ElementsAre(error("Pi RPC exited with exit status: 1: No models available.\nOr create models.yml"), kExited));
  AgentRun amp;
  EXPECT_THAT(
      amp.run(start_fake({"err=Login failed: try again", "signal=9"}), AgentRun::Collector::amp_at_end, amp_watch()),
      ElementsAre(error("Amp exited with signal: 9 (SIGKILL): Login failed: try again"), kExited));
  AgentRun clean;
  EXPECT_THAT(clean.run(start_fake({"err=just noise", "exit=0"}), AgentRun::Collector::pi_lines, pi_watch()),
              ElementsAre(kExited));
}

TEST(ExitWatcher, AStderrFloodGivesTheSameReports) {
  // Tens of megabytes around the error line: the report is still the error line with
  // the lines after it, and a quiet flood still ends in the last lines.
  const std::string noise(100, 'n');
  AgentRun loud;
  EXPECT_THAT(
      loud.run(start_fake({"errflood=100000:" + noise, "err=Fatal error in worker", "err=  at a",
                           "errflood=100000:" + noise, "exit=1"}),
               AgentRun::Collector::amp_at_end, amp_watch()),
      ElementsAre(error("Amp: Fatal error in worker\nat a\n" + noise + "\n" + noise + "\n" + noise + "\n" + noise),
                  kExited));
  AgentRun quiet;
  // The tail keeps the last five lines: four noise lines of 100 characters plus "Login failed",
  // about 416 characters, under the 800 bound.
  EXPECT_THAT(quiet.run(start_fake({"errflood=100000:" + noise, "err=Login failed", "exit=3"}),
                        AgentRun::Collector::amp_at_end, amp_watch()),
              ElementsAre(error("Amp exited with exit status: 3: " + noise + "\n" + noise + "\n" + noise + "\n" +
                                noise + "\nLogin failed"),
                          kExited));
}

TEST(ExitWatcher, StderrTailIsBounded) {
  StderrTail tail;
  // Nothing added, or only blank lines, gives nullopt rather than an empty string.
  EXPECT_EQ(tail.text(), std::nullopt);
  tail.add("  ");
  EXPECT_EQ(tail.text(), std::nullopt);
  for (int i = 1; i <= 7; ++i) tail.add("line " + std::to_string(i));
  // Seven lines keep only the newest five.
  EXPECT_EQ(tail.text(), "line 3\nline 4\nline 5\nline 6\nline 7");
  // The newest lines count first; one line alone is cut to the bound.
  tail.add(std::string(790, 'x'));
  EXPECT_EQ(tail.text(), "line 7\n" + std::string(790, 'x'));
  tail.add(std::string(2000, 'y'));
  // A single 2000-character line is cut to exactly 800 characters.
  EXPECT_EQ(tail.text(), std::string(800, 'y'));
}

TEST(ExitWatcher, TheWritersReportsAndAnOpenTurnComeBeforeProcessExited) {
  auto [tx, rx] = event_channel();
  auto gate = std::make_shared<WriterGate>();
  auto turn = std::make_shared<TurnFlag>();
  // An open turn makes the watch emit TurnFinished{false, summary} after the exit report.
  turn->open();
  // A writer in the middle of a request when the agent ends.
  std::promise<void> inside, release;
  // The writer blocks inside gate->serve until released, standing for a request in progress when
  // the agent exits.
  std::thread writer([&, events = tx] {
    EXPECT_TRUE(gate->serve([&] {
      inside.set_value();
      release.get_future().wait();
      (void)events.send(error("writer"));
      return true;
    }));
  });
  // The agent is started only once the writer is inside, so the exit always finds the gate busy.
  inside.get_future().wait();
  ExitWatch w = amp_watch();
  w.child = start_fake({"exit=2"});
  w.events = tx;
  w.writer_gate = gate;
  w.turn = turn;
  w.unfinished_turn_summary = "Amp could not complete this turn";
  // The watch and the writer's copy are now the only senders, so drain below ends once both
  // threads have finished.
  tx = DriverEventSender();
  std::thread watcher([w = std::move(w)]() mutable { watch_exit(std::move(w)); });
  std::this_thread::sleep_for(milliseconds(100));  // lets a watcher that does not wait run ahead
  release.set_value();
  writer.join();
  watcher.join();
  // Once the agent has ended, serve refuses without running its function.
  EXPECT_FALSE(gate->serve([] { return true; })) << "the writer may go on after the agent ended";
  // The writer's event comes first, which shows the watch waited for the in-flight request before
  // reporting the exit.
  EXPECT_THAT(drain(rx),
              ElementsAre(error("writer"), error("Amp exited with exit status: 2"),
                          DriverEvent(event::TurnFinished{false, "Amp could not complete this turn"}), kExited));
}

TEST(ExitWatcher, StderrThatIsNotUtf8IsReadToTheEnd) {
  // A collector that gave up at the bad line would close the pipe under the agent,
  // whose next write there would fail and end it with status 1.
  AgentRun at_end;
  // An invalid byte early on stderr must not stop the collector: the later error line is still
  // found.
  EXPECT_THAT(at_end.run(start_fake({"errhex=ff0a", "err=error: boom", "exit=1"}), AgentRun::Collector::amp_at_end,
                         amp_watch()),
              ElementsAre(error("Amp: error: boom"), kExited));
  AgentRun lines;
  EXPECT_THAT(lines.run(start_fake({"errhex=4552524f5220ff0a", "err=still here", "exit=0"}),
                        AgentRun::Collector::pi_lines, pi_watch()),
              ElementsAre(error("Pi: ERROR \xEF\xBF\xBD"), kExited));
}

// The state letter of /proc/<pid>/stat; none once the process is gone.
std::optional<char> process_state(pid_t pid) {
  // The comm field may itself contain ')', so the last ')' is searched for; the state letter sits
  // two characters after it.
  std::string stat = driver_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // An unreadable stat file, which is empty once the process is reaped, gives nullopt.
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

TEST(ExitWatcher, AnEndedChildIsNotReapedWhileItsPidIsInUse) {
  auto child = start_fake({"exit=0"});
  const pid_t pid = child.pid();
  auto pid_cell = std::make_shared<PidCell>(static_cast<std::uint32_t>(pid));
  AgentRun run;
  std::vector<DriverEvent> events;
  std::thread watcher;
  // A cancel in progress: while it holds the pid, the child may end but stays a zombie,
  // so its pid cannot name another process yet.
  EXPECT_TRUE(pid_cell->with_pid([&](std::uint32_t held) {
    EXPECT_EQ(held, static_cast<std::uint32_t>(pid));
    // Runs on its own thread because run blocks until the watch ends, and the watch cannot reap
    // while the pid is held here.
    watcher = std::thread(
        [&] { events = run.run(std::move(child), AgentRun::Collector::amp_at_end, amp_watch(pid_cell)); });
    // 'Z' is a zombie. The extra 50 ms checks that it stays one while the cell is held.
    EXPECT_TRUE(driver_test::eventually([&] { return process_state(pid) == 'Z'; }));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(process_state(pid), 'Z') << "reaped while its pid was held";
  }));
  // Once with_pid returns, the watch may reap, the cell is cleared and the /proc entry disappears.
  watcher.join();
  EXPECT_THAT(events, ElementsAre(kExited));
  EXPECT_EQ(pid_cell->load(), 0u);
  EXPECT_EQ(process_state(pid), std::nullopt);
}

TEST(ExitWatcher, FailedWaitIsReportedForPiAndSilentForAmp) {
  for (bool pi : {true, false}) {
    auto child = start_fake({"exit=0"});
    int st = 0;
    // Reaped here in advance, so the watch's own wait fails with ECHILD.
    ASSERT_EQ(::waitpid(child.pid(), &st, 0), child.pid());  // someone else reaped it
    ExitWatch w = pi ? pi_watch() : amp_watch();
    // The message names this provider, which shows the report comes from wait_failure_provider.
    if (pi) w.wait_failure_provider = "Oh My Pi RPC";
    AgentRun run;
    auto events = run.run(std::move(child), AgentRun::Collector::pi_lines, std::move(w));
    if (pi)
      EXPECT_THAT(events, ElementsAre(error("Could not read Oh My Pi RPC exit status: No child processes"), kExited));
    else EXPECT_THAT(events, ElementsAre(kExited));
  }
}

// ---------------------------------------------------------------------------------

TEST(PipeReaders, JsonLinesSkipWhatIsNotJsonAndEndAtInvalidUtf8) {
  // According to the expectations, a line that is not JSON and an empty line are skipped, and a
  // carriage return before the line feed is accepted. Reading stops at the line that is not UTF-8,
  // so the last value never arrives.
  auto child = start_fake(
      {"out=not json", "out={\"a\":1}", "outhex=0d0a", "outhex=7b2262223a327d0d0a", "outhex=ff0a", "out={\"c\":3}"});
  auto [tx, rx] = make_channel<json::Value>();
  // Runs on the test thread until the pipe ends; the queued values are collected afterwards.
  read_child_json_lines(std::move(child.stdout_pipe()), std::move(tx));
  std::vector<std::string> got;
  while (auto v = rx.try_recv()) got.push_back(json::to_string(*v));
  EXPECT_THAT(got, ElementsAre(R"({"a":1})", R"({"b":2})"));
}

TEST(PipeReaders, TextLinesKeepAFinalLineWithoutLineFeed) {
  // A carriage return before the line feed is removed, empty lines are kept, and a final line
  // without a line feed is still delivered.
  auto child = start_fake({"outhex=610d0a", "outhex=0a", "outhex=620d", "outhex=0a63"});
  auto [tx, rx] = make_channel<std::string>();
  read_child_text_lines(std::move(child.stdout_pipe()), std::move(tx));
  std::vector<std::string> got;
  while (auto v = rx.try_recv()) got.push_back(*v);
  EXPECT_THAT(got, ElementsAre("a", "", "b", "c"));
}

TEST(PipeReaders, UnheardReaderDrainsOrStops) {
  // 5000 lines are more than a pipe holds: the child only ends if the reader drains.
  std::vector<std::string> steps(5000, "out={\"n\":12345678901234567890}");
  for (WhenUnheard when : {WhenUnheard::drain, WhenUnheard::stop}) {
    auto child = start_fake(steps);
    auto [tx, rx] = make_channel<json::Value>();
    // Dropping the receiver makes every send fail, so the reader has no listener.
    rx.reset();
    read_child_json_lines(std::move(child.stdout_pipe()), std::move(tx), when);
    auto status = child.wait();
    ASSERT_TRUE(status.has_value());
    // With drain the reader keeps reading and discarding, so the child can finish. With stop it
    // closes the pipe, and the child's next write fails.
    if (when == WhenUnheard::drain) EXPECT_TRUE(status->success());
    else EXPECT_FALSE(status->success()) << "the pipe was closed after the first unheard value";
  }
}

TEST(PipeReaders, StopEndsAReaderWhoseProgramKeepsItsPipeOpen) {
  // "hang" keeps the pipe open, so only the stop flag can end the reader.
  auto child = start_fake({"out=first", "hang"});
  auto stop = std::make_shared<StopFlag>();
  auto [tx, rx] = make_channel<std::string>();
  std::jthread reader = spawn_named("orvo-test-reader", [fd = std::move(child.stdout_pipe()), tx = std::move(tx),
                                                         stop]() mutable {
                          read_child_text_lines(std::move(fd), std::move(tx), stop);
                        }).value();
  ASSERT_EQ(rx.recv_for(milliseconds(20000)).value_or("<none>"), "first");
  stop->set();
  EXPECT_EQ(rx.recv_for(milliseconds(20000)).error(), RecvError::closed) << "the reader ended and dropped its sender";
}

// ---------------------------------------------------------------------------------

class TaskOutputFollower : public ::testing::Test {
 protected:
  // The follower gets only the root, session and task, so it must find the "-project" folder
  // itself.
  fs::path output_file(const std::string& session = "s1", const std::string& task = "t1") {
    return tmp_ / ("claude-" + std::to_string(::geteuid())) / "-project" / session / "tasks" / (task + ".output");
  }
  std::jthread start(std::string session = "s1", std::string task = "t1") {
    // Polls every 50 ms. The sender is moved into the follower and the fixture's copy is reset, so
    // the channel closes when the follower ends.
    TaskOutputFollow f{session, task, key_, stop_, tx_, tmp_.path(), milliseconds(50)};
    tx_ = DriverEventSender();
    return spawn_named("orvo-claude-task-output", [f = std::move(f)]() mutable { follow_task_output(std::move(f)); })
        .value();
  }
  // Returns marker strings rather than failing, so EXPECT_EQ shows what actually arrived.
  std::string next_delta() {
    auto e = rx_.recv_for(milliseconds(20000));
    if (!e) return "<none>";
    auto* work = e->get_if<event::BackgroundWork>();
    if (!work) return "<other event>";
    auto* delta = std::get_if<background::OutputDelta>(&work->event.value);
    EXPECT_TRUE(delta && delta->key == key_);
    return delta ? delta->delta : "<other background event>";
  }
  void append(std::string_view bytes) { std::ofstream(output_file(), std::ios::binary | std::ios::app) << bytes; }

  TempDir tmp_;
  BackgroundWorkKey key_{BackgroundWorkKind::process, "t1"};
  std::shared_ptr<StopFlag> stop_ = std::make_shared<StopFlag>();
  DriverEventSender tx_;
  Receiver<DriverEvent> rx_;
  // Called again by a test that needs a fresh channel for each case.
  void SetUp() override { std::tie(tx_, rx_) = event_channel(); }
};

TEST_F(TaskOutputFollower, FindsALateFileAndNeverSplitsACharacter) {
  auto follower = start();
  // Several searches find nothing before the file appears.
  std::this_thread::sleep_for(milliseconds(150));
  fs::create_directories(output_file().parent_path());
  append("line one\n\xE2\x82");  // "€" cut after two of its three bytes
  // Only complete characters are sent; the two trailing bytes are held back until the rest
  // arrives.
  EXPECT_EQ(next_delta(), "line one\n");
  append("\xAC end");
  EXPECT_EQ(next_delta(), "€ end");

  // Text written just before the stop still arrives, then the follower ends.
  append("last words \xF0\x9F");
  stop_->set();
  std::string rest;
  // The final text may come in more than one delta, so they are joined until the channel closes.
  while (true) {
    auto e = rx_.recv_for(milliseconds(20000));
    if (!e) {
      EXPECT_EQ(e.error(), RecvError::closed);
      break;
    }
    auto* work = e->get_if<event::BackgroundWork>();
    ASSERT_TRUE(work);
    rest += std::get<background::OutputDelta>(work->event.value).delta;
  }
  EXPECT_EQ(rest, "last words \xEF\xBF\xBD") << "an incomplete character is repaired on the final pass";
}

TEST_F(TaskOutputFollower, InvalidBytesAreReplacedAtOnce) {
  fs::create_directories(output_file().parent_path());
  append(
      "a\xFF"
      "b");
  auto follower = start();
  // A byte that can never start a character is replaced at once, not held back like a cut-off
  // tail.
  EXPECT_EQ(next_delta(),
            "a\xEF\xBF\xBD"
            "b");
  stop_->set();
}

TEST_F(TaskOutputFollower, NoTaskIdOrUnsafeIdsOnlyWaitForTheStop) {
  // Cases: an empty task id, a task id with "..", and a session containing a backslash.
  for (auto [session, task] : {std::pair<std::string, std::string>{"s1", ""}, {"s1", "../t1"}, {"s\\1", "t1"}}) {
    // Each case needs a new channel and stop flag, since the previous ones were closed and set.
    SetUp();
    stop_ = std::make_shared<StopFlag>();
    fs::create_directories(output_file().parent_path());
    append("never read");
    auto follower = start(session, task);
    stop_->set();
    // The file exists, yet the follower ends without sending anything.
    EXPECT_EQ(rx_.recv_for(milliseconds(20000)).error(), RecvError::closed) << session << " " << task;
  }
}

}  // namespace
}  // namespace orvo::driver
