// OpenCode tasks through the real orvo-daemon over WebSocket, with the scripted
// `opencode serve`: two tasks of one folder share one password-protected server, a turn
// with a permission, a provider-native fork, and the server's end with the last task or
// with the daemon, even when the daemon is killed; a prompt after the server has ended.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_client.h"
#include "daemon_process.h"
#include "support/eventually.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;
using testing::App;
using testing::Daemon;
using testing::error_of;
using testing::file_shows;
using testing::payload;
using testing::process_ends;
using testing::real;

// The scripted fake is passed as the "binary" in start and fork requests, so the daemon launches
// it in place of a real OpenCode; each test reads what it logged under the task folder's
// fake-opencode directory.
const fs::path kFakeOpenCode = fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_opencode.py";

// The request is built by plain concatenation, so the mode and the paths go in as written. Keep
// the exact text "computerUseEnabled":false, because the Computer Use test finds and replaces that
// literal substring. The mode defaults to "ask".
std::string start_opencode(const fs::path& cwd, std::string_view mode = "ask") {
  return R"({"type":"start","options":{"provider":"openCode","binary":")" + kFakeOpenCode.string() + R"(","cwd":")" +
         cwd.string() + R"(","mode":")" + std::string(mode) +
         R"(","interactionMode":"build","computerUseEnabled":false,"model":"prov/model-a"}})";
}

// Each server the fake starts appends one JSON line to servers.jsonl in that folder, with its pid
// and ppid. Lines that do not parse are dropped. The tests use the count of lines to tell whether
// tasks shared a server or a fork started a new one.
std::vector<json::Value> opencode_servers(const fs::path& cwd) {
  std::vector<json::Value> out;
  for (const std::string& line : test_support::file_lines(cwd / "fake-opencode" / "servers.jsonl"))
    if (auto v = json::parse(line)) out.push_back(*v);
  return out;
}

// This builds one server event whose properties always carry the session id. A non-empty props
// fragment is appended after a comma. For example, ev("ses_1", "session.idle", "") gives
// {"type":"session.idle","properties":{"sessionID":"ses_1"}}.
std::string ev(std::string_view session, std::string_view type, std::string_view props) {
  return R"({"type":")" + std::string(type) + R"(","properties":{"sessionID":")" + std::string(session) + "\"" +
         (props.empty() ? "" : "," + std::string(props)) + "}}";
}

TEST(OpenCodeThroughTheDaemon, TwoTasksShareAServerTurnForkAndClose) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  // Routes map "METHOD path" to a list of replies, one per call. The two POST /session replies
  // give the first start ses_1 and the second ses_2. The prompt emits a text delta and then
  // permission per_1. Only the reply to per_1 emits session.idle, which finishes the turn. The
  // message list has three user messages, the native turn count the fork checks against.
  write_file(
      cwd / "fake-opencode" / "script.json",
      R"({"routes":{
          "POST /session":[{"body":{"id":"ses_1"}},{"body":{"id":"ses_2"}}],
          "POST /session/ses_1/prompt_async":[{"status":204,"events":[)" +
          ev("ses_1", "message.part.delta", R"("partID":"t1","field":"text","delta":"Hello")") + "," +
          ev("ses_1", "permission.asked", R"("id":"per_1","permission":"bash","patterns":["ls"],"always":["ls"])") +
          R"(]}],
          "POST /permission/per_1/reply":[{"events":[)" +
          ev("ses_1", "session.idle", "") + R"(]}],
          "GET /session/ses_1/message":[{"body":[
            {"info":{"id":"m0","role":"user"},"parts":[{"type":"text","text":"a"}]},
            {"info":{"id":"m1","role":"user"},"parts":[{"type":"text","text":"b"}]},
            {"info":{"id":"m2","role":"user"},"parts":[{"type":"text","text":"c"}]}]}],
          "POST /session/ses_1/fork":[{"body":{"id":"ses_fork"}}]}})");

  const Uuid first = Uuid::new_v4();
  const Uuid second = Uuid::new_v4();
  EXPECT_EQ(json::to_string(app.call(first, start_opencode(cwd))), R"({"type":"started","supportsSteer":true})");
  EXPECT_EQ(payload(app.event(first, "connected")), R"({"provider":"openCode","sessionId":"ses_1"})");
  EXPECT_EQ(json::to_string(app.call(second, start_opencode(cwd))), R"({"type":"started","supportsSteer":true})");
  EXPECT_EQ(payload(app.event(second, "connected")), R"({"provider":"openCode","sessionId":"ses_2"})");
  // Both tasks started in the same folder, so the daemon reuses one server rather than starting a
  // second one.
  ASSERT_EQ(opencode_servers(cwd).size(), 1u) << "one server for both tasks";
  const pid_t server = static_cast<pid_t>(*opencode_servers(cwd)[0].find_u64("pid"));

  EXPECT_EQ(json::to_string(app.call(first, R"({"type":"prompt","prompt":"hi"})")), R"({"type":"ack"})");
  ASSERT_TRUE(app.event(first, "turnStarted"));
  EXPECT_EQ(payload(app.event(first, "textDelta")), R"("Hello")");
  auto permission = app.event(first, "permission");
  // The permission's title shown to the app is its pattern, "ls".
  EXPECT_EQ(testing::string_at(*permission, "/event/payload/title"), "ls");
  // The answer "once" is forwarded as the reply body. The request log stores the raw HTTP request
  // JSON-escaped, so the search pattern is the escaped blank line after the headers followed by
  // the body.
  EXPECT_EQ(json::to_string(app.call(first, R"({"type":"respond","requestId":"per_1","optionId":"once"})")),
            R"({"type":"ack"})");
  EXPECT_EQ(payload(app.event(first, "turnFinished")), R"({"success":true,"summary":null})");
  EXPECT_TRUE(file_shows(cwd / "fake-opencode" / "requests.jsonl", R"(\r\n\r\n{\"reply\":\"once\"})"));

  // The fork of the whole session copies it all.
  const json::Value forked = app.call(Uuid::new_v4(),
                                      R"({"type":"forkProviderSession","request":{"provider":"openCode","binary":")" +
                                          kFakeOpenCode.string() + R"(","cwd":")" + cwd.string() +
                                          R"(","session_id":"ses_1","turn_count":3}})");
  EXPECT_EQ(json::to_string(forked),
            R"({"type":"providerSessionForked","result":{"cursor":{"provider":"openCode","sessionId":"ses_fork"}}})");
  EXPECT_TRUE(file_shows(cwd / "fake-opencode" / "requests.jsonl", R"(fork HTTP/1.1)"));
  EXPECT_NE(read_file(cwd / "fake-opencode" / "requests.jsonl").find(R"(\r\n\r\n{}")"), std::string::npos);
  // Asking for 4 turns when the session has 3 messages is refused, and the error names both
  // counts.
  EXPECT_EQ(
      error_of(app.call(Uuid::new_v4(), R"({"type":"forkProviderSession","request":{"provider":"openCode","binary":")" +
                                            kFakeOpenCode.string() + R"(","cwd":")" + cwd.string() +
                                            R"(","session_id":"ses_1","turn_count":4}})")),
      "OpenCode has only 3 native turns, but Orvo needs 4");
  EXPECT_EQ(opencode_servers(cwd).size(), 1u) << "the fork used the running server";

  // Closing both tasks stops the server.
  EXPECT_EQ(json::to_string(app.call(first, R"({"type":"closeSession"})")), R"({"type":"ack"})");
  // The first close leaves the server running because the second task still holds it, so no signal
  // has been logged yet.
  EXPECT_EQ(read_file(cwd / "fake-opencode" / "signals.log"), "") << "the second task still uses it";
  EXPECT_EQ(json::to_string(app.call(second, R"({"type":"closeSession"})")), R"({"type":"ack"})");
  // The last task's close stops the server, and TERM is the first signal it receives.
  EXPECT_TRUE(process_ends(server));
  EXPECT_TRUE(read_file(cwd / "fake-opencode" / "signals.log").starts_with("TERM\n"));
}

TEST(OpenCodeThroughTheDaemon, APromptAfterTheServerHasEndedIsRefused) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);
  const Uuid task = Uuid::new_v4();
  ASSERT_EQ(json::to_string(app.call(task, start_opencode(cwd))), R"({"type":"started","supportsSteer":true})");
  ASSERT_TRUE(app.event(task, "connected"));
  ::kill(static_cast<pid_t>(*opencode_servers(cwd)[0].find_u64("pid")), SIGKILL);
  ASSERT_TRUE(app.event(task, "processExited"));
  EXPECT_EQ(error_of(app.call(task, R"({"type":"prompt","prompt":"secret plans"})")), "The agent has exited");
  // The refused prompt never reached the server: its text is absent from the request log.
  EXPECT_EQ(read_file(cwd / "fake-opencode" / "requests.jsonl").find("secret plans"), std::string::npos);
}

TEST(OpenCodeThroughTheDaemon, ComputerUseIsRefusedAndTheDaemonStopsItsServersOnShutdown) {
  Daemon d(real({"--parent-pid", std::to_string(::getpid())}));
  // Its own scope: an open connection would hold up the daemon's exit.
  const std::uint16_t port = d.port();
  std::optional<App> app(std::in_place, port, Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);

  std::string computer = start_opencode(cwd);
  // 26 is the length of "computerUseEnabled":false (a quoted 18-letter key gives 20 characters,
  // plus the colon and the 5 letters of false). The slice is swapped for the true form.
  computer.replace(computer.find(R"("computerUseEnabled":false)"), 26, R"("computerUseEnabled":true)");
  EXPECT_EQ(error_of(app->call(Uuid::new_v4(), computer)), "Computer Use helper is missing from this Orvo build");

  const Uuid task = Uuid::new_v4();
  EXPECT_EQ(json::to_string(app->call(task, start_opencode(cwd, "fullAccess"))),
            R"({"type":"started","supportsSteer":true})");
  ASSERT_TRUE(app->event(task, "connected"));
  const pid_t server = static_cast<pid_t>(*opencode_servers(cwd)[0].find_u64("pid"));

  app.reset();
  // Shutdown goes over a separate token-authenticated client, because the app's connection was
  // closed first.
  auto c = testing::DaemonClient::open(port, testing::kToken);
  ASSERT_TRUE(c && c->send(R"({"type":"shutdown"})"));
  ASSERT_TRUE(d.wait_exit());
  // Stopped and reaped before the daemon returned, not left to whoever adopts it.
  EXPECT_NE(::kill(server, 0), 0);
  EXPECT_TRUE(read_file(cwd / "fake-opencode" / "signals.log").starts_with("TERM\n"));
}

TEST(OpenCodeThroughTheDaemon, ItsServerEndsWhenTheDaemonIsKilledEvenIfItIgnoresSigterm) {
  Daemon d(real());
  const fs::path cwd = d.home() / "work";
  // ignore_term makes the fake ignore SIGTERM, so only the later SIGKILL can end it.
  write_file(cwd / "fake-opencode" / "script.json", R"({"ignore_term":true})");
  pid_t server = 0;
  pid_t guardian = 0;
  {
    App app(d.port(), Uuid::new_v4());
    const Uuid task = Uuid::new_v4();
    ASSERT_EQ(json::to_string(app.call(task, start_opencode(cwd))), R"({"type":"started","supportsSteer":true})");
    ASSERT_TRUE(app.event(task, "connected"));
    server = static_cast<pid_t>(*opencode_servers(cwd)[0].find_u64("pid"));
    // The server's parent is recorded as its guardian, a process between the daemon and the
    // server. It must end too once it has dealt with the server.
    guardian = static_cast<pid_t>(*opencode_servers(cwd)[0].find_u64("ppid"));
  }
  // SIGKILL leaves the daemon no chance to run its own shutdown, so the cleanup has to come from
  // the guardian.
  ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
  // Nobody stops it but its guardian, which sees the daemon's end: SIGTERM, and SIGKILL
  // once the 5 s grace has passed. A bound for a loaded machine, not a timing.
  EXPECT_TRUE(test_support::eventually([&] { return test_support::process_ended(server); }, 60s));
  EXPECT_TRUE(test_support::eventually([&] { return test_support::process_ended(guardian); }, 60s));
  EXPECT_TRUE(read_file(cwd / "fake-opencode" / "signals.log").starts_with("TERM\n"));
}

// A killed daemon's servers get their whole grace: a server that takes a second to end
// after its SIGTERM ends by itself, never killed, however the daemon's sweeper and the
// guardian's reader of the closed pipe meet. Two servers a round, a few rounds.
TEST(OpenCodeThroughTheDaemon, AKilledDaemonsServersEndWithinTheirGraceByThemselves) {
  // The order in which the daemon's sweeper and the guardian react varies from run to run, so a
  // fresh daemon is started and killed three times to meet different orderings.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Daemon d(real());
    std::vector<fs::path> folders = {d.home() / "a", d.home() / "b"};
    std::vector<pid_t> servers;
    {
      App app(d.port(), Uuid::new_v4());
      for (const fs::path& cwd : folders) {
        // term_exit_ms makes each fake exit one second after its SIGTERM, inside the grace. A log
        // that ends in EXIT therefore shows the server ended by itself and was not killed.
        write_file(cwd / "fake-opencode" / "script.json", R"({"term_exit_ms":1000})");
        const Uuid task = Uuid::new_v4();
        ASSERT_EQ(json::to_string(app.call(task, start_opencode(cwd))), R"({"type":"started","supportsSteer":true})");
        ASSERT_TRUE(app.event(task, "connected"));
        servers.push_back(static_cast<pid_t>(*opencode_servers(cwd)[0].find_u64("pid")));
      }
    }
    ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
    for (std::size_t i = 0; i < servers.size(); ++i) {
      EXPECT_TRUE(test_support::eventually([&] { return test_support::process_ended(servers[i]); }, 60s));
      const std::string signals = read_file(folders[i] / "fake-opencode" / "signals.log");
      EXPECT_TRUE(signals.starts_with("TERM\n") && signals.ends_with("EXIT\n")) << folders[i] << ": " << signals;
    }
  }
}

}  // namespace
}  // namespace orvo
