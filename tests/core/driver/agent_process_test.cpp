#include "core/driver/agent_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/driver/fakes.h"
#include "support/shortage.h"
#include "support/thread_shortage.h"

namespace orvo::driver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using driver_test::fake;
using ::testing::ElementsAre;

// ---------------------------------------------------------------------------------
// The line cap.

constexpr std::string_view kOverlong = "<overlong>";

// Every read of `bytes` through a pipe, with the cap; over-long lines as kOverlong.
std::vector<std::string> reads(std::string bytes, std::size_t cap) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::jthread writer([fd = fds[1], bytes = std::move(bytes)] {
    EXPECT_FALSE(write_all(fd, bytes).has_value());
    ::close(fd);
  });
  LineReader lines(process::UniqueFd(fds[0]), nullptr, cap);
  std::vector<std::string> out;
  while (auto r = lines.read()) out.push_back(r->overlong ? std::string(kOverlong) : std::move(r->line));
  return out;
}

TEST(AgentLines, LinesOverTheCapAreReportedAndSkippedToTheirLineFeed) {
  const std::string x20000(20000, 'x');
  struct Case {
    std::string bytes;
    std::size_t cap;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"abc\nabcdef\nxy\n", 5, {"abc", "<overlong>", "xy"}},
      {"abcde\nabcd\r\n", 5, {"abcde", "abcd"}},                 // the cap itself is allowed
      {"ok\n" + std::string(20, 'x'), 5, {"ok", "<overlong>"}},  // cut off by the end
      {"ok\nxxxxxxxxx", 5, {"ok", "<overlong>"}},                // in the same read as a good line
      {x20000 + "\nnext\n", 100, {"<overlong>", "next"}},        // over many reads
      {x20000 + "\nnext\n", 10000, {"<overlong>", "next"}},      // over the cap in a later read
      {"xxxxxxxx\nyyyyyyyy\nz", 3, {"<overlong>", "<overlong>", "z"}},
      {"\xff\xff\xff\xff\xff\xff\nok\n", 3, {"<overlong>", "ok"}},  // skipped unread, not invalid UTF-8
      {"a\xff\nok\n", 3, {}},                                       // a short invalid line still ends the reading
  };
  for (const Case& c : cases) EXPECT_EQ(reads(c.bytes, c.cap), c.expected) << testing::PrintToString(c.bytes);

  // The plain reading passes over such lines.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_FALSE(write_all(fds[1], "abcdefgh\nok\n").has_value());
  ::close(fds[1]);
  LineReader lines(process::UniqueFd(fds[0]), nullptr, 4);
  EXPECT_EQ(lines.next(), "ok");
  EXPECT_EQ(lines.next(), std::nullopt);
}

// ---------------------------------------------------------------------------------
// The queuing driver.

struct Queued : AgentDriver {
  using AgentDriver::AgentDriver;
  using AgentDriver::ask;
};

std::string kind_of(const Request& r) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, request::Prompt>) return "prompt " + v.text;
        else if constexpr (std::is_same_v<T, request::Steer>) return "steer " + v.text;
        else if constexpr (std::is_same_v<T, request::Cancel>) return "cancel";
        else if constexpr (std::is_same_v<T, request::Respond>) return "respond " + v.request_id + " " + v.option_id;
        else if constexpr (std::is_same_v<T, request::RespondUserInput>) return "answers " + v.request_id;
        else if constexpr (std::is_same_v<T, request::ApplyOptions>) return "options " + v.options.model.value_or("");
        else if constexpr (std::is_same_v<T, request::RefreshBackgroundWork>) return "refresh";
        else if constexpr (std::is_same_v<T, request::StopBackgroundWork>) return "stop " + v.control_id;
        else if constexpr (std::is_same_v<T, request::Shutdown>) return "shutdown";
        else return "other";
      },
      r.value);
}

TEST(AgentDriver, OperationsQueueInOrderAndTheModesAreKept) {
  auto [tx, rx] = make_channel<Request>();
  {
    Queued d(std::move(tx), InteractionMode::build, RuntimeMode::ask);
    EXPECT_TRUE(d.prompt("p"));
    EXPECT_TRUE(d.steer("s"));
    d.cancel();
    d.respond("r1", "allow");
    d.respond_user_input("q1", {UserInputAnswer{"Q", {"A"}}});
    d.refresh_background_work();
    d.stop_background_work(BackgroundWorkKey{BackgroundWorkKind::process, "t"}, "c1");
    SessionOptions same;
    same.model = "m";
    same.runtime_mode = RuntimeMode::ask;
    EXPECT_TRUE(d.apply_options(same));
    SessionOptions other_runtime = same;
    other_runtime.runtime_mode = RuntimeMode::full_access;
    EXPECT_FALSE(d.apply_options(other_runtime));
    SessionOptions other_interaction = same;
    other_interaction.interaction_mode = InteractionMode::plan;
    EXPECT_FALSE(d.apply_options(other_interaction));
    // The defaults of the interface stay: nothing to queue, nothing supported.
    d.cancel_computer_use();
    EXPECT_EQ(d.rollback(1).error().message(), "conversation rollback is not supported by this provider transport");
  }
  std::vector<std::string> got;
  while (auto r = rx.try_recv()) got.push_back(kind_of(*r));
  EXPECT_THAT(got, ElementsAre("prompt p", "steer s", "cancel", "respond r1 allow", "answers q1", "refresh", "stop c1",
                               "options m", "shutdown"));
  // The driver let go of the queue.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

TEST(AgentDriver, AfterTheWriterEndedRequestsAreDroppedAndOptionsAndPromptsRefused) {
  auto [tx, rx] = make_channel<Request>();
  Queued d(std::move(tx), InteractionMode::build, RuntimeMode::full_access);
  rx.reset();  // the writer is gone
  EXPECT_EQ(d.prompt("lost").error().message(), "The agent has exited");
  EXPECT_EQ(d.steer("lost").error().message(), "The agent has exited");
  EXPECT_FALSE(d.apply_options(SessionOptions{}));
}

TEST(AgentDriver, OnceTheAgentHasExitedPromptsAndSteersAreRefusedAndNotQueued) {
  auto [tx, rx] = make_channel<Request>();
  auto exited = std::make_shared<StopFlag>();
  Queued d(std::move(tx), InteractionMode::build, RuntimeMode::full_access);
  d.watch_agent_exit(exited);
  EXPECT_TRUE(d.prompt("before"));
  exited->set();
  EXPECT_EQ(d.prompt("after").error().message(), "The agent has exited");
  EXPECT_EQ(d.steer("after").error().message(), "The agent has exited");
  d.cancel();
  std::vector<std::string> got;
  while (auto r = rx.try_recv()) got.push_back(kind_of(*r));
  EXPECT_THAT(got, ElementsAre("prompt before", "cancel"));
}

TEST(AgentDriver, AskWaitsForOneReplyWithinItsLimit) {
  auto [tx, rx] = make_channel<Request>();
  Queued d(tx, InteractionMode::build, RuntimeMode::full_access);
  auto rollback = [](std::uint64_t turns) {
    return [turns](Sender<Result<std::optional<ProviderResumeCursor>>> reply) {
      return request::Rollback{turns, std::move(reply)};
    };
  };

  // A writer that answers.
  std::jthread writer([rx = rx]() mutable {
    auto r = rx.recv();
    ASSERT_TRUE(r);
    auto* rb = std::get_if<request::Rollback>(&r->value);
    ASSERT_TRUE(rb);
    (void)rb->reply.send(rb->turns == 2 ? Result<std::optional<ProviderResumeCursor>>(std::nullopt)
                                        : fail("no such turn"));
  });
  auto ok = d.ask<std::optional<ProviderResumeCursor>>(rollback(2), 5s, "stopped", "timed out waiting");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  writer.join();

  // Nobody answers in time; a reply dropped unsent fails the same way at once.
  auto late = d.ask<std::optional<ProviderResumeCursor>>(rollback(1), 20ms, "stopped", "timed out waiting");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "timed out waiting");
  (void)rx.try_recv();
  std::jthread dropper([rx = rx]() mutable { (void)rx.recv(); });
  auto dropped = d.ask<std::optional<ProviderResumeCursor>>(rollback(1), 5s, "stopped", "timed out waiting");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().message(), "timed out waiting");
  dropper.join();

  // The writer gone: refused at once.
  rx.reset();
  tx.reset();
  auto stopped = d.ask<std::optional<ProviderResumeCursor>>(rollback(1), 5s, "stopped", "timed out waiting");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "stopped");
}

// ---------------------------------------------------------------------------------
// The process.

process::Command piped(std::vector<std::string> steps) {
  process::Command cmd(fake("fake_agent.py").string(), std::move(steps));
  cmd.in = cmd.out = cmd.err = process::Stdio::pipe;
  return cmd;
}

TEST(AgentRunTest, SpawnFailureAndAStartGivenUpHalfWay) {
  process::Command missing("/nonexistent/agent");
  missing.in = missing.out = missing.err = process::Stdio::pipe;
  auto failed = AgentRun::spawn(missing, SpawnTexts::pipes_of("failed to start `agent`", "Agent"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("failed to start `agent`"));

  // A server that only pipes its standard error: nothing else is asked for or checked.
  process::Command server = piped({"err=listening"});
  server.in = server.out = process::Stdio::null;
  auto serving = AgentRun::spawn(server, SpawnTexts::pipes_of("x", "Server"));
  ASSERT_TRUE(serving.has_value()) << serving.error().message();
  EXPECT_FALSE(serving->take_stdin());
  EXPECT_FALSE(serving->take_stdout());
  EXPECT_TRUE(serving->take_stderr());

  // An agent that never ends by itself: giving the run up kills it, so the reader
  // already started sees its pipe end and the run's end does not hang.
  auto run = AgentRun::spawn(piped({"out=hello", "hang"}), SpawnTexts::pipes_of("x", "Agent"));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  auto [tx, rx] = make_channel<std::string>();
  ASSERT_TRUE(run->start_reader("orvo-test-reader", [fd = run->take_stdout(), tx = std::move(tx)]() mutable {
    read_child_text_lines(std::move(fd), std::move(tx));
  }));
  EXPECT_EQ(rx.recv_for(20s).value_or(""), "hello");
  auto started = std::chrono::steady_clock::now();
  run = fail("given up");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // only a guard against a hang
  EXPECT_EQ(rx.recv_for(30s).error(), RecvError::closed);
}

// A run of the fake agent with the usual threads: a reader, a writer that writes each
// request's kind until Shutdown, a collector reporting at the end, and the exit watcher.
struct StartedRun {
  Receiver<DriverEvent> events;
  Sender<Request> requests;
  pid_t pid = 0;

  // Every event until the last sender is gone (bounded).
  std::vector<DriverEvent> drain() {
    std::vector<DriverEvent> got;
    for (;;) {
      auto e = events.recv_for(20s);
      if (!e) {
        EXPECT_EQ(e.error(), RecvError::closed) << "the run did not end";
        return got;
      }
      got.push_back(std::move(*e));
    }
  }
};

StartedRun start_run(std::vector<std::string> steps, std::chrono::milliseconds grace = kInputEndGrace) {
  StartedRun started;
  auto run = AgentRun::spawn(piped(std::move(steps)), SpawnTexts::pipes_of("x", "Agent"));
  EXPECT_TRUE(run.has_value()) << run.error().message();
  if (!run) return started;
  started.pid = run->pid();
  auto [events_tx, events_rx] = event_channel();
  auto [requests_tx, requests_rx] = make_channel<Request>();
  started.events = std::move(events_rx);
  started.requests = std::move(requests_tx);
  auto detail = std::make_shared<StderrDetail>();
  EXPECT_TRUE(run->start_reader("orvo-test-reader", [fd = run->take_stdout(), events = events_tx]() mutable {
    read_agent_lines(std::move(fd), LineReader::kDefaultMaxLine, "Agent", events, [](std::string) {});
  }));
  EXPECT_TRUE(run->start_writer("orvo-test-writer", [fd = run->take_stdin(), rx = std::move(requests_rx)]() mutable {
    serve_requests(rx, [&](Request r) { return !write_all(fd.get(), kind_of(r) + "\n"); });
  }));
  EXPECT_TRUE(run->start_stderr("orvo-test-stderr", [fd = run->take_stderr(), detail, events = events_tx]() mutable {
    collect_stderr_at_end(std::move(fd), "Agent: ", detail, std::move(events));
  }));
  ExitWatch watch;
  watch.stderr_detail = detail;
  watch.events = std::move(events_tx);
  watch.provider = "Agent";
  watch.grace = grace;
  EXPECT_TRUE(run->watch_exit("orvo-test-process", std::move(watch)));
  run = fail("spent");  // the watcher owns the child now: nothing is killed
  return started;
}

TEST(AgentRunTest, ThreadsOfARunReportProcessExitedLast) {
  StartedRun run = start_run({"wait-stdin", "err=Error: boom", "exit=3"});
  (void)run.requests.send(Request{request::Shutdown{}});  // the writer closes the agent's input
  EXPECT_THAT(run.drain(),
              ElementsAre(DriverEvent(event::Error{"Agent: Error: boom"}), DriverEvent(event::ProcessExited{})));
}

// A start in a moment's shortage fails alone, saying what it could not make; the next
// start works.
TEST(AgentRunTest, AStartInAShortageFailsNamingWhatCouldNotBeMade) {
  {
    std::optional<Result<AgentRun>> refused;
    {
      test_support::DescriptorShortage shortage(0);
      ASSERT_TRUE(shortage.active());
      refused.emplace(AgentRun::spawn(piped({"hang"}), SpawnTexts::pipes_of("failed to start `agent`", "Agent")));
    }
    ASSERT_FALSE(*refused);
    EXPECT_THAT(
        refused->error().chain(),
        ElementsAre("failed to start `agent`", "could not create the stop flag's eventfd", os_error(EMFILE).message()));
  }

  // Each thread of a run in turn, the ones before it started as usual.
  const std::string_view refused_thread[] = {"reader", "writer", "standard-error", "exit watcher"};
  for (std::size_t stage = 0; stage < std::size(refused_thread); ++stage) {
    SCOPED_TRACE(refused_thread[stage]);
    auto run = AgentRun::spawn(piped({"hang"}), SpawnTexts::pipes_of("x", "Agent"));
    ASSERT_TRUE(run) << run.error().message();
    // The writer is detached: its id, to wait for its end.
    auto writer = std::make_shared<std::atomic<pid_t>>(0);
    auto [requests_tx, requests_rx] = make_channel<Request>();
    auto [events_tx, events_rx] = event_channel();
    std::vector<std::function<Result<void>()>> starts = {
        [&] {
          return run->start_reader("orvo-test-reader",
                                   [fd = run->take_stdout()]() mutable { LineReader(std::move(fd)).next(); });
        },
        [&] {
          return run->start_writer("orvo-test-writer", [rx = std::move(requests_rx), writer]() mutable {
            *writer = ::gettid();
            serve_requests(rx, [](Request) { return true; });
          });
        },
        [&] {
          return run->start_stderr("orvo-test-stderr",
                                   [fd = run->take_stderr()]() mutable { LineReader(std::move(fd)).next(); });
        },
        [&] {
          ExitWatch watch;
          watch.events = events_tx;
          return run->watch_exit("orvo-test-process", std::move(watch));
        },
    };
    for (std::size_t i = 0; i < stage; ++i) ASSERT_TRUE(starts[i]());
    Result<void> started;
    {
      test_support::ThreadShortage shortage;
      if (!shortage.active()) GTEST_SKIP() << "no shortage of threads could be made here";
      started = starts[stage]();
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "could not start the Agent " + std::string(refused_thread[stage]) + " thread");
    requests_tx.reset();
    // Gone before the next shortage: a stack it handed back then would end that shortage.
    if (stage > 1) {
      EXPECT_TRUE(driver_test::eventually([&] { return *writer != 0 && test_support::thread_ended(*writer); }));
    }
  }

  // After the shortage: a whole run.
  StartedRun ran = start_run({"wait-stdin", "exit=0"});
  (void)ran.requests.send(Request{request::Shutdown{}});
  EXPECT_THAT(ran.drain(), ElementsAre(DriverEvent(event::ProcessExited{})));
}

TEST(AgentRunTest, AnAgentEndsWithItsWholeGroupWhateverItDoesWithItsInput) {
  driver_test::TempDir dir;
  struct Case {
    std::string name;
    std::string last_step;
    std::chrono::milliseconds grace;
    std::vector<DriverEvent> events;
  };
  const Case cases[] = {
      // Ends at the end of its input, leaving a tool behind that holds its output open. The
      // grace is only a bound: an interpreter's exit on a loaded machine may take a while.
      {"exits", "wait-stdin", 10s, {event::ProcessExited{}}},
      // Ignores the end of its input: killed once the grace has passed.
      {"ignores", "hang", 200ms, {event::Error{"Agent exited with signal: 9 (SIGKILL)"}, event::ProcessExited{}}},
  };
  for (const Case& c : cases) {
    const fs::path helper_file = dir.path() / c.name;
    StartedRun run = start_run({"helper=" + helper_file.string(), c.last_step}, c.grace);
    EXPECT_EQ(::getpgid(run.pid), run.pid) << c.name << ": the agent leads its own group";
    ASSERT_TRUE(driver_test::eventually([&] { return fs::exists(helper_file); })) << c.name;
    const pid_t helper = std::stoi(driver_test::read_file(helper_file));
    (void)run.requests.send(Request{request::Shutdown{}});
    EXPECT_EQ(run.drain(), c.events) << c.name;
    EXPECT_TRUE(test_support::process_ended(run.pid)) << c.name;
    EXPECT_TRUE(driver_test::eventually([&] { return test_support::process_ended(helper); })) << c.name;
  }
}

}  // namespace
}  // namespace orvo::driver
