// Starting the fake Harness under its guardian, and sharing it through the pool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <limits>
#include <regex>

#include "core/driver/deepseek/deepseek_pool.h"
#include "core/driver/deepseek/dsh_fixture.h"
#include "support/shortage.h"

namespace orvo::driver::deepseek::pool_test {
namespace {

using namespace std::chrono_literals;
using deepseek_test::HarnessFolder;
using deepseek_test::process_gone;
using Clock = std::chrono::steady_clock;

// The probe's and the start's limits are only bounds: a probe or a start that ends never
// waits them out, and the fake may need seconds to start on a loaded machine. The tests
// of the limits set their own.
Timing fast() {
  Timing t;
  t.help_limit = 60s;
  t.startup_limit = 60s;
  t.startup_kill_grace = 300ms;
  t.stop_grace = 2000ms;
  t.reconnect_delay = 20ms;
  t.monitor_poll = 20ms;
  return t;
}

std::vector<std::string> strings(const json::Value& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const json::Value& v : list.as_array()) out.push_back(v.is_string() ? v.as_string() : json::to_string(v));
  return out;
}

// The process id a fake recorded. A missing record (a fake that started late or not at
// all) fails the test and gives an id no process has, never 0 or -1, which kill() would
// take for a whole group.
pid_t pid_of(const json::Value& record, std::string_view key = "pid") {
  const json::Value* field = record.find(key);
  const auto pid = field ? field->number_i64() : std::nullopt;
  if (!pid || *pid <= 1) {
    ADD_FAILURE() << "no " << key << " in the fake's record " << json::to_string(record);
    return std::numeric_limits<pid_t>::max();
  }
  return static_cast<pid_t>(*pid);
}

std::string fmt_hex(char c) {
  static const char* digits = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(c);
  return {digits[b >> 4], digits[b & 15]};
}

std::string launch_error(const HarnessFolder& folder, Timing timing = fast()) {
  auto s = launch(folder.binary(), timing);
  EXPECT_FALSE(s);
  return s ? std::string() : s.error().message();
}

TEST(DeepSeekLaunch, ReadyLineNamesThePort) {
  struct Case {
    std::string_view line;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"dsh web: http://127.0.0.1:4321/", 4321},
      {"  dsh web: http://127.0.0.1:4321/  ", 4321},
      {"dsh web: http://127.0.0.1:4321", 4321},
      {"dsh web: HTTP://127.0.0.1:8080/ui?x=1", 8080},
      {"dsh web: https://127.0.0.1:4321/", std::nullopt},
      {"dsh web: http://localhost:4321/", std::nullopt},
      {"dsh web: http://0.0.0.0:4321/", std::nullopt},
      {"dsh web: http://127.0.0.1/", std::nullopt},
      {"dsh web: http://127.0.0.1:80/", std::nullopt},
      {"dsh web: http://127.0.0.1:65536/", std::nullopt},
      {"dsh web: http://127.0.0.1:12ab/", std::nullopt},
      {"dsh web:http://127.0.0.1:4321/", std::nullopt},
      {"listening on http://127.0.0.1:4321/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::ready_port(c.line), c.port) << c.line;
  EXPECT_EQ(driver::guardian_script.size(), 515u);
}

TEST(DeepSeekLaunch, RunsTheHarnessUnderItsGuardianInItsOwnGroupWithNoOpenWhenHelpMentionsIt) {
  HarnessFolder folder;
  folder.script(R"({"help":"options:\n  --no-open   do not open a browser\n","help_status":2,
                    "stdout":["starting","","dsh web: https://127.0.0.1:1/"],
                    "ready":"  dsh web: http://127.0.0.1:{port}/  "})");
  auto server = launch(folder.binary(), fast());
  ASSERT_TRUE(server) << server.error().message();
  const json::Value record = folder.server();
  EXPECT_EQ((*server)->port(), *record.find("port")->number_i64());
  EXPECT_THAT(strings(*record.find("argv")),
              ::testing::ElementsAre("web", "--host", "127.0.0.1", "--port", "0", "--no-open"));
  EXPECT_THAT(
      strings(*record.find("parent_argv")),
      ::testing::ElementsAre("/bin/sh", "-c", std::string(driver::guardian_script), "orvo-dsh-guardian", "2000",
                             folder.binary().string(), "web", "--host", "127.0.0.1", "--port", "0", "--no-open"));
  EXPECT_EQ(pid_of(record, "ppid"), (*server)->pid());
  EXPECT_EQ(pid_of(record, "pgid"), (*server)->pid());
  EXPECT_THAT(strings(*folder.probes().at(0).find("argv")), ::testing::ElementsAre("web", "--help"));

  // Shutting down sends the group SIGTERM, and nothing of it is left.
  (*server)->shutdown();
  EXPECT_THAT(folder.signals(), ::testing::StartsWith("TERM\n"));
  EXPECT_TRUE(process_gone(pid_of(record)));
  EXPECT_TRUE(process_gone((*server)->pid()));
}

TEST(DeepSeekLaunch, NoOpenIsLeftOutWhenHelpLacksItOrHangs) {
  HarnessFolder folder;
  folder.script(R"({"help":"usage: dsh web [--port P]\n"})");
  {
    auto server = launch(folder.binary(), fast());
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_THAT(strings(*folder.server().find("argv")),
                ::testing::ElementsAre("web", "--host", "127.0.0.1", "--port", "0"));
  }
  // A probe that never ends is cut off (its group with it) and the start goes on.
  HarnessFolder hung("dsh-hung");
  hung.script(R"({"help_hang":true})");
  Timing t = fast();
  t.help_limit = 5000ms;  // room for the fake to start and record itself on a loaded machine
  auto server = launch(hung.binary(), t);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_THAT(strings(*hung.server().find("argv")),
              ::testing::ElementsAre("web", "--host", "127.0.0.1", "--port", "0"));
  ASSERT_TRUE(driver_test::eventually([&] { return !hung.probes().empty(); }));
  ASSERT_EQ(hung.probes().size(), 1u);
  EXPECT_TRUE(process_gone(pid_of(hung.probes().at(0))));
}

// A probe that cannot run for a moment's shortage never starts a Harness without the
// option that keeps it from opening a browser: that start fails alone with the shortage's
// error, and the next one asks again and passes the option.
TEST(DeepSeekLaunch, AStartWhoseProbeCannotRunFailsAloneAndTheNextPassesNoOpen) {
  HarnessFolder folder;
  folder.script(R"({"help":"options:\n  --no-open   do not open a browser\n"})");
  Result<std::unique_ptr<DeepSeekServer>> during;
  {
    test_support::DescriptorShortage shortage(0);
    ASSERT_TRUE(shortage.active());
    during = launch(folder.binary(), fast());
  }
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message(), "could not ask DeepSeek Harness for its options");
  EXPECT_EQ(during.error().root(), "Too many open files") << during.error().chain_text();
  EXPECT_TRUE(folder.servers().empty());
  auto server = launch(folder.binary(), fast());
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_THAT(strings(*folder.server().find("argv")),
              ::testing::ElementsAre("web", "--host", "127.0.0.1", "--port", "0", "--no-open"));
  EXPECT_EQ(folder.probes().size(), 1u);
}

TEST(DeepSeekLaunch, AHarnessThatExitsAtStartFailsAtOnceWithItsDiagnostics) {
  HarnessFolder folder;
  folder.script(R"({"stderr":["","boom","  "],"stdout":["first",""],"exit_at_start":3})");
  // A start-up limit no run reaches: an error that names the exit, not a time-out,
  // shows that the launch did not wait for it.
  Timing t = fast();
  t.startup_limit = 600s;
  const std::string error = launch_error(folder, t);
  EXPECT_TRUE(std::regex_match(error, std::regex(R"(DeepSeek Harness exited during startup \(exit status: \d+\): )"
                                                 R"((boom\nfirst|first\nboom))")))
      << error;
  // Neither the guardian nor anything of its group is left, not even a zombie.
  const json::Value record = folder.server();
  EXPECT_TRUE(process_gone(pid_of(record, "ppid")));

  // However early it exits, every time: an exit the guardian missed would end the launch
  // at its limit (a minute, for a loaded machine) as a time-out instead.
  folder.script(R"({"exit_at_start":3})");
  t.startup_limit = 60s;
  for (int round = 0; round < 15; ++round)
    EXPECT_EQ(launch_error(folder, t), "DeepSeek Harness exited during startup (exit status: 3)") << "round " << round;
}

// A Harness that ends the moment it is signalled ends its stop with it, every time: its
// guardian ends by itself, with the Harness's status, and is never the one killed once the
// grace (a minute here) has passed. How fast: bench/server_guardian_bench.
TEST(DeepSeekLaunch, AHarnessThatEndsAtItsSigtermStopsAtOnce) {
  HarnessFolder folder;
  folder.script(R"({"default_term":true})");
  Timing t = fast();
  t.stop_grace = 60s;
  for (int round = 0; round < 10; ++round) {
    auto server = launch(folder.binary(), t);
    ASSERT_TRUE(server) << server.error().message();
    (*server)->shutdown();
    Result<std::optional<process::ExitStatus>> guardian;
    {
      std::lock_guard lock((*server)->process().mutex());
      guardian = (*server)->process().poll_locked();
    }
    ASSERT_TRUE(guardian && *guardian) << "round " << round;
    ASSERT_EQ((*guardian)->to_string(), "exit status: 143") << "round " << round;
    EXPECT_FALSE((*server)->alive());
    EXPECT_TRUE(process_gone(pid_of(folder.servers().back())));
  }
}

TEST(DeepSeekLaunch, OutputIsReadToTheEndRepairedAndCutIntoBoundedLines) {
  // Bytes that are not UTF-8, then a line of 100,000 bytes, then the last word: none of
  // it stops the reader, so the last word still arrives.
  HarnessFolder folder;
  const std::string long_line(100000, 'L');
  std::string hex =
      "6261"
      "ff"
      "0a";  // "ba", a stray byte, a line feed
  for (char c : long_line) hex += fmt_hex(c);
  hex +=
      "0a"
      "626f6f6d0d0a";  // "boom\r\n"
  folder.script(R"({"stderr_hex":[")" + hex + R"("],"exit_at_start":1})");
  const std::string error = launch_error(folder);
  EXPECT_NE(error.find("ba\xEF\xBF\xBD\n"), std::string::npos) << error.substr(0, 200);
  EXPECT_NE(error.find("\n" + std::string(65536, 'L') + "\n"), std::string::npos);
  EXPECT_EQ(error.find(std::string(65537, 'L')), std::string::npos);
  EXPECT_TRUE(error.ends_with("\nboom")) << error.substr(error.size() - 20);
}

TEST(DeepSeekLaunch, NoReadyLineTimesOutAndTerminatesTheGroup) {
  HarnessFolder folder;
  folder.script(R"({"stdout":["dsh web: https://127.0.0.1:4321/","","dsh web: http://10.0.0.1:4321/"],
                    "stderr":["warming up"],"silent":true,"ignore_term":true})");
  Timing t = fast();
  t.startup_limit = 3000ms;  // the fake has long set up its SIGTERM handler by then
  t.startup_kill_grace = 500ms;
  const auto before = Clock::now();
  const std::string error = launch_error(folder, t);
  EXPECT_GE(Clock::now() - before, 3500ms);
  EXPECT_TRUE(error.starts_with("timed out starting DeepSeek Harness: ")) << error;
  for (const char* line : {"dsh web: https://127.0.0.1:4321/", "dsh web: http://10.0.0.1:4321/", "warming up"})
    EXPECT_NE(error.find(line), std::string::npos) << line;
  EXPECT_EQ(error.find("\n\n"), std::string::npos);
  const json::Value record = folder.server();
  EXPECT_THAT(folder.signals(), ::testing::StartsWith("TERM\n"));  // ignored, then killed
  EXPECT_TRUE(process_gone(pid_of(record)));
  EXPECT_TRUE(process_gone(pid_of(record, "ppid")));
}

TEST(DeepSeekPool, ConcurrentAcquiresShareOneServerAndTheLastReleaseStopsIt) {
  HarnessFolder folder;
  HarnessFolder other("dsh-other");
  auto first = std::async(std::launch::async, [&] { return acquire(folder.binary(), fast()); });
  auto second = std::async(std::launch::async, [&] { return acquire(folder.binary(), fast()); });
  auto elsewhere = acquire(other.binary(), fast());
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b && elsewhere);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(folder.servers().size(), 1u);
  EXPECT_NE((*elsewhere)->server().port(), (*a)->server().port());

  // The same path written another way is the same server.
  auto again = acquire(folder.binary().parent_path() / "." / folder.binary().filename(), fast());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), a->get());
  again->reset();
  a->reset();
  const pid_t harness = pid_of(folder.server());
  EXPECT_EQ(::kill(harness, 0), 0);
  b->reset();  // the last lease
  EXPECT_THAT(folder.signals(), ::testing::StartsWith("TERM\n"));
  EXPECT_TRUE(process_gone(harness));

  auto fresh = acquire(folder.binary(), fast());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(folder.servers().size(), 2u);
}

TEST(DeepSeekPool, AnAcquireDuringTheLastReleaseWaitsAndStartsANewServer) {
  HarnessFolder folder;
  folder.script(R"({"ignore_term":true})");
  Timing t = fast();
  t.stop_grace = 500ms;
  auto lease = acquire(folder.binary(), t);
  ASSERT_TRUE(lease);
  const std::uint16_t old_port = (*lease)->server().port();
  std::thread releaser([&] { lease->reset(); });
  ASSERT_TRUE(driver_test::eventually([&] { return folder.signals().starts_with("TERM\n"); }));
  auto next = acquire(folder.binary(), t);
  releaser.join();
  ASSERT_TRUE(next);
  EXPECT_NE((*next)->server().port(), old_port);
  EXPECT_EQ(folder.servers().size(), 2u);
}

TEST(DeepSeekPool, AKilledHarnessIsReportedToEverySubscriberAndReplacedWithoutHarmFromTheOldLease) {
  HarnessFolder folder;
  auto old = acquire(folder.binary(), fast());
  ASSERT_TRUE(old);
  auto a = (*old)->server().router().subscribe("a");
  auto b = (*old)->server().router().subscribe("b");
  const pid_t harness = pid_of(folder.server());
  ASSERT_EQ(::kill(harness, SIGKILL), 0);
  for (auto* rx : {&a, &b}) {
    std::optional<json::Value> exit;
    while (auto m = rx->recv_for(60s)) {
      if (*m->find_text("method") == "orvo/process-exited") {
        exit = *m;
        break;
      }
    }
    ASSERT_TRUE(exit);
    const std::string message = json::pointer(*exit, "/payload/message")->as_string();
    EXPECT_TRUE(message.starts_with("DeepSeek Harness exited (")) << message;
  }

  auto fresh = acquire(folder.binary(), fast());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), old->get());
  const pid_t replacement = pid_of(folder.server(1));
  old->reset();
  EXPECT_EQ(::kill(replacement, 0), 0);
  EXPECT_TRUE((*fresh)->server().alive());
}

// The Harness's end counts at once, before its guardian has seen it (stopped here, as a
// guardian that is not scheduled for a while on a loaded machine is): the next acquire
// starts a new server.
TEST(DeepSeekPool, AKilledHarnessIsNotHandedOutBeforeItsGuardianHasSeenItsEnd) {
  HarnessFolder folder;
  auto old = acquire(folder.binary(), fast());
  ASSERT_TRUE(old);
  const pid_t guardian = pid_of(folder.server(), "ppid");
  ASSERT_EQ(::kill(guardian, SIGSTOP), 0);
  ASSERT_EQ(::kill(pid_of(folder.server()), SIGKILL), 0);
  EXPECT_TRUE(driver_test::eventually([&] { return !(*old)->server().alive(); }));
  auto fresh = acquire(folder.binary(), fast());
  ::kill(guardian, SIGCONT);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(fresh->get(), old->get());
}

// A Harness whose check cannot be made for a moment is no dead one: the pool hands it out
// and starts no second server beside it.
TEST(DeepSeekPool, AHarnessThatCannotBeCheckedKeepsItsSlot) {
  HarnessFolder folder;
  auto first = acquire(folder.binary(), fast());
  ASSERT_TRUE(first) << first.error().message();
  Result<Lease> during;
  {
    test_support::DescriptorShortage shortage(0);
    EXPECT_TRUE(shortage.active());
    during = acquire(folder.binary(), fast());
  }
  ASSERT_TRUE(during) << during.error().message();
  EXPECT_EQ(during->get(), first->get());
  auto after = acquire(folder.binary(), fast());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->get(), first->get());
  EXPECT_EQ(folder.servers().size(), 1u);
}

TEST(DeepSeekPool, AFailedStartIsReturnedAndTheNextAcquireTriesAgain) {
  HarnessFolder folder;
  folder.script(R"({"stderr":["no config"],"exit_at_start":1})");
  auto failed = acquire(folder.binary(), fast());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("exited during startup"), std::string::npos);
  folder.script("{}");
  auto ok = acquire(folder.binary(), fast());
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST(DeepSeekPool, TheHarnessEndsWithALeaseHolderKilledOutright) {
  HarnessFolder folder;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    auto lease = acquire(folder.binary(), fast());
    const char c = lease ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  const json::Value record = folder.server();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(process_gone(pid_of(record)));
}

}  // namespace
}  // namespace orvo::driver::deepseek::pool_test
