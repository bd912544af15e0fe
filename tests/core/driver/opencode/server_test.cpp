// Starting and stopping `opencode serve` (the fake) and sharing it through the pool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>

#include "base/base64.h"
#include "core/command_env/command_env.h"
#include "core/driver/opencode/opencode_fixture.h"
#include "core/driver/opencode/opencode_pool.h"
#include "core/driver/opencode/opencode_session.h"
#include "support/shortage.h"

namespace orvo::driver::opencode::server_test {
namespace {

using namespace std::chrono_literals;
using opencode_test::OpenCodeFolder;
using opencode_test::process_gone;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// The start-up limit stays the system's own minute: a start that succeeds never waits it
// out, and the fake may need seconds to start on a loaded machine.
ServerTiming fast() {
  ServerTiming t;
  t.stop_grace = 300ms;
  return t;
}

std::string start_error(const OpenCodeFolder& folder, ServerTiming timing = fast()) {
  auto s = start_server(folder.binary(), folder.cwd(), {}, timing);
  EXPECT_FALSE(s);
  return s ? std::string() : s.error().message();
}

TEST(OpenCodeServerStart, ServesOnThePortItChoseWithAFreshPasswordThatGuardsEveryRequest) {
  OpenCodeFolder folder;
  driver_test::ScopedEnv env;
  env.set("OPENCODE_SERVER_PASSWORD", "from-the-daemon");
  command_env::detail::set_shell_environment({{"OPENCODE_SERVER_PASSWORD", "from-the-shell"}});
  auto server = start_server(folder.binary(), folder.cwd(), {{"EXTRA_ONE", "1"}});
  command_env::detail::set_shell_environment({});
  ASSERT_TRUE(server) << server.error().message();
  const std::string port = std::to_string((*server)->port());

  // The server chose its port and said which; it runs under its guardian, which leads
  // the group.
  auto record = folder.servers().at(0);
  EXPECT_EQ(json::to_string(*record.find("argv")), R"(["serve","--hostname","127.0.0.1","--port","0"])");
  EXPECT_EQ(*record.find_u64("port"), (*server)->port());
  EXPECT_EQ(*record.find_u64("ppid"), static_cast<std::uint64_t>((*server)->pid()));
  EXPECT_EQ(*record.find_u64("pgid"), static_cast<std::uint64_t>((*server)->pid()));
  const json::Value& child_env = *record.find("env");
  EXPECT_EQ(*child_env.find_text("OPENCODE_SERVER_USERNAME"), "opencode");
  EXPECT_EQ(*child_env.find_text("EXTRA_ONE"), "1");
  const std::string password = *child_env.find_text("OPENCODE_SERVER_PASSWORD");
  EXPECT_GE(password.size(), 32u);
  EXPECT_NE(password, "from-the-daemon");
  EXPECT_NE(password, "from-the-shell");
  EXPECT_EQ((*server)->authorization(), "Basic " + base64::encode("opencode:" + password));

  // The health poll carried the password.
  EXPECT_EQ(folder.requests().at(0), "GET /global/health HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                         "\r\nAccept: application/json\r\nContent-Type: application/json\r\n"
                                         "Content-Length: 0\r\nAuthorization: " +
                                         (*server)->authorization() + "\r\nConnection: close\r\n\r\n");
  // Without it the server refuses, as the real one does.
  auto anonymous = http_request((*server)->port(), "GET", "/global/health", std::nullopt, 5);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message(), "OpenCode session request failed with HTTP 401: Unauthorized");
  EXPECT_TRUE(http_request((*server)->port(), "GET", "/global/health", std::nullopt, 5, (*server)->authorization()));

  // Each server has its own.
  OpenCodeFolder other("other");
  auto second = start_server(other.binary(), other.cwd(), {});
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->authorization(), (*server)->authorization());
}

TEST(OpenCodeServerStart, Failures) {
  OpenCodeFolder folder;
  folder.script(R"({"exit_at_start":1})");
  // Its own exit status, through the guardian; with a start-up limit no run reaches, the
  // exit is noticed, not the limit waited out.
  ServerTiming patient = fast();
  patient.startup_limit = 600s;
  EXPECT_EQ(start_error(folder, patient), "OpenCode session server exited during startup (exit status: 1)");
  // However early it exits, every time: an exit the guardian missed would end the start
  // at its limit (a minute, for a loaded machine) as a time-out instead.
  folder.script(R"({"exit_at_start":3})");
  ServerTiming minute = fast();
  minute.startup_limit = 60s;
  for (int round = 0; round < 20; ++round)
    EXPECT_EQ(start_error(folder, minute), "OpenCode session server exited during startup (exit status: 3)")
        << "round " << round;

  auto missing = start_server(folder.cwd() / "no-such-opencode", folder.cwd(), {}, fast());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to start `opencode serve`");
}

TEST(OpenCodeServerStart, AServerThatNeverAnswersTimesOutAndIsKilled) {
  OpenCodeFolder folder;
  folder.script(R"({"never_answer":true})");
  ServerTiming timing = fast();
  timing.startup_limit = 5000ms;
  const auto started = Clock::now();
  EXPECT_EQ(start_error(folder, timing), "timed out starting the OpenCode session server");
  const auto took = Clock::now() - started;
  // The limit is checked after each failed request, and a request takes up to 1 s.
  EXPECT_GE(took, 5000ms);
  // Only a guard against a start that waits on past its limit: several times the 6 s
  // it can take at most, for a loaded machine.
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(process_gone(static_cast<pid_t>(*folder.servers().at(0).find_u64("pid"))));
}

TEST(OpenCodeServerStart, ASlowStartIsWaitedForUpToTheLimit) {
  // OpenCode needs seconds to start, several times that on a busy machine.
  EXPECT_EQ(ServerTiming{}.startup_limit, 60s);

  OpenCodeFolder folder;
  folder.script(R"({"start_delay_ms":1500})");
  ServerTiming impatient = fast();
  impatient.startup_limit = 300ms;
  EXPECT_EQ(start_error(folder, impatient), "timed out starting the OpenCode session server");
  // Its whole group was killed with the failed start: it never got to listen.
  EXPECT_TRUE(folder.servers().empty());

  auto server = start_server(folder.binary(), folder.cwd(), {}, ServerTiming{});
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_TRUE(http_request((*server)->port(), "GET", "/global/health", std::nullopt, 5, (*server)->authorization()));
}

TEST(OpenCodeServerStop, SigtermThenSigkillAfterTheGrace) {
  OpenCodeFolder folder;
  folder.script(R"({"ignore_term":true})");
  auto server = start_server(folder.binary(), folder.cwd(), {}, fast());
  ASSERT_TRUE(server);
  const auto started = Clock::now();
  (*server)->shutdown();
  EXPECT_GE(Clock::now() - started, 300ms);
  // The group's SIGTERM, and maybe its guardian's.
  EXPECT_THAT(folder.signals(), ::testing::StartsWith("TERM\n"));
  EXPECT_TRUE(process_gone(static_cast<pid_t>(*folder.servers().at(0).find_u64("pid"))));
  EXPECT_EQ((*server)->running(), false);
  EXPECT_TRUE(process_gone((*server)->pid()));
  EXPECT_EQ(ServerTiming{}.stop_grace, 5s);
}

// A server that ends the moment it is signalled ends its stop with it, every time: its
// guardian ends by itself, with the server's status, and is never the one killed once the
// grace (a minute here) has passed. How fast: bench/server_guardian_bench.
TEST(OpenCodeServerStop, AServerThatEndsAtItsSigtermStopsAtOnce) {
  OpenCodeFolder folder;
  folder.script(R"({"default_term":true})");
  ServerTiming timing = fast();
  timing.stop_grace = 60s;
  for (int round = 0; round < 12; ++round) {
    auto server = start_server(folder.binary(), folder.cwd(), {}, timing);
    ASSERT_TRUE(server) << server.error().message();
    (*server)->shutdown();
    auto guardian = (*server)->try_wait();
    ASSERT_TRUE(guardian && *guardian) << "round " << round;
    ASSERT_EQ((*guardian)->to_string(), "exit status: 143") << "round " << round;
    EXPECT_EQ((*server)->running(), false);
    EXPECT_TRUE(process_gone((*server)->pid()));
  }
}

TEST(OpenCodePool, TasksOfOneFolderShareOneServerAndTheLastLeaseStopsIt) {
  OpenCodeFolder folder;
  auto a = std::async(std::launch::async, [&] { return opencode::acquire(folder.binary(), folder.cwd()); });
  auto b = std::async(std::launch::async,
                      [&] { return opencode::acquire(folder.binary(), folder.cwd().string() + "//"); });
  auto lease_a = a.get();
  auto lease_b = b.get();
  ASSERT_TRUE(lease_a && lease_b);
  EXPECT_EQ(lease_a->get(), lease_b->get());
  EXPECT_EQ(folder.servers().size(), 1u);

  OpenCodeFolder other("other");
  auto lease_c = opencode::acquire(other.binary(), other.cwd());
  ASSERT_TRUE(lease_c);
  EXPECT_NE(lease_c->get(), lease_a->get());

  const pid_t pid = (*lease_a)->server().pid();
  lease_a->reset();
  EXPECT_EQ(folder.signals(), "") << "a lease is still held";
  lease_b->reset();
  EXPECT_THAT(folder.signals(), ::testing::StartsWith("TERM\n"));
  EXPECT_TRUE(process_gone(pid));

  auto again = opencode::acquire(folder.binary(), folder.cwd());
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->server().pid(), pid);
  EXPECT_EQ(folder.servers().size(), 2u);
}

TEST(OpenCodePool, ACrashedServerIsReplacedAndAFailedStartIsRetriedByTheNextCaller) {
  OpenCodeFolder folder;
  auto old = opencode::acquire(folder.binary(), folder.cwd());
  ASSERT_TRUE(old);
  ::kill(static_cast<pid_t>(*folder.servers().at(0).find_u64("pid")), SIGKILL);
  ASSERT_TRUE(driver_test::eventually([&] { return (*old)->server().running() == false; }));
  auto fresh = opencode::acquire(folder.binary(), folder.cwd());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), old->get());
  EXPECT_EQ((*fresh)->server().running(), true);
  old->reset();
  EXPECT_EQ((*fresh)->server().running(), true) << "the old lease's release leaves the new server alone";
  fresh->reset();

  OpenCodeFolder failing("failing");
  failing.script(R"({"exit_at_start":3})");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lease = opencode::acquire(failing.binary(), failing.cwd());
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message(), "OpenCode session server exited during startup (exit status: 3)");
  }
  EXPECT_EQ(failing.servers().size(), 2u);
}

// A server whose check cannot be made for a moment is no dead one: the pool hands it out
// and starts no second server beside it.
TEST(OpenCodePool, AServerThatCannotBeCheckedKeepsItsSlot) {
  OpenCodeFolder folder;
  auto first = opencode::acquire(folder.binary(), folder.cwd());
  ASSERT_TRUE(first) << first.error().message();
  Result<opencode::Lease> during;
  {
    test_support::DescriptorShortage shortage(0);
    EXPECT_TRUE(shortage.active());
    during = opencode::acquire(folder.binary(), folder.cwd());
  }
  ASSERT_TRUE(during) << during.error().message();
  EXPECT_EQ(during->get(), first->get());
  auto after = opencode::acquire(folder.binary(), folder.cwd());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->get(), first->get());
  EXPECT_EQ(folder.servers().size(), 1u);
}

TEST(OpenCodePool, StopAllEndsEveryServerWhileLeasesRemain) {
  OpenCodeFolder folder;
  auto lease = opencode::acquire(folder.binary(), folder.cwd());
  ASSERT_TRUE(lease);
  opencode::stop_all();
  EXPECT_THAT(folder.signals(), ::testing::StartsWith("TERM\n"));
  EXPECT_EQ((*lease)->server().running(), false);
  lease->reset();
}

TEST(OpenCodeServerStart, ThePortComesFromTheServersListeningLine) {
  struct Case {
    std::string_view line;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"opencode server listening on http://127.0.0.1:4096", 4096},
      {"  opencode server listening on http://127.0.0.1:43075/  ", 43075},
      {"Warning: OPENCODE_SERVER_PASSWORD is not set; server is unsecured.", std::nullopt},
      {"opencode server listening on http://0.0.0.0:4096", std::nullopt},
      {"opencode server listening on http://127.0.0.1:0", std::nullopt},
      {"opencode server listening on http://127.0.0.1", std::nullopt},
      {"server listening on http://127.0.0.1:4096", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(listening_port(c.line), c.port) << c.line;
}

}  // namespace
}  // namespace orvo::driver::opencode::server_test
