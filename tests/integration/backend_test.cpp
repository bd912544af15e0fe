// The real orvo-daemon with its real backend, spoken to over WebSocket: task runtimes
// with the scripted `claude` and `codex`, the task store across restarts, and start-up's move of
// older projectless workspaces.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app_client.h"
#include "core/store/persistence.h"
#include "daemon_process.h"
#include "fakes/daemon_client.h"
#include "support/eventually.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using testing::App;
using testing::Daemon;
using testing::DaemonClient;
using testing::error_of;
using testing::file_shows;
using testing::kToken;
using testing::process_ends;
using testing::real;
using testing::request_json;
using testing::string_at;
using testing::TempHome;
using testing::type_of;

// Both fakes live in the test source tree. Tests pass their full paths as the start command's
// "binary", so the daemon runs them. The login-shell and fork tests instead link the codex fake
// under the bare name codex.
const fs::path kFakeClaude = fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_claude.py";
const fs::path kFakeCodex = fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_codex.py";

// Builds a start command for one session in ask mode with the build interaction. The provider
// defaults to "claude"; passing "Claude" lets a test see that spelling refused as an enum value.
// Strings are spliced in raw with no escaping, so cwd and provider must hold no quote or
// backslash.
std::string start_claude(const fs::path& cwd, std::string_view provider = "claude") {
  return R"({"type":"start","options":{"provider":")" + std::string(provider) + R"(","binary":")" +
         kFakeClaude.string() + R"(","cwd":")" + cwd.string() +
         R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false}})";
}

// Two App connections share one daemon as different runtimes, so the test can watch which runtime
// owns the session at each step.
TEST(Backend, ClaudeTaskRuntimeThroughTheDaemon) {
  Daemon d(real());
  const std::uint16_t port = d.port();
  // The task id serves as the session id for every session command below.
  const Uuid runtime_a = Uuid::new_v4(), runtime_b = Uuid::new_v4(), task = Uuid::new_v4();
  App a(port, runtime_a), b(port, runtime_b);
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);

  // Before any start, three things hold: a prompt is refused because nothing runs, a wrongly cased
  // provider is refused, and attachSession still answers with a null runtime and no steer support.
  EXPECT_EQ(error_of(a.call(task, R"({"type":"prompt","prompt":"hi"})")),
            "daemon session " + task.to_string() + " is not running");
  EXPECT_EQ(error_of(a.call(task, start_claude(cwd, "Claude"))), "invalid protocol enum value \"Claude\"");
  EXPECT_EQ(json::to_string(a.call(task, R"({"type":"attachSession"})")),
            R"({"type":"sessionRuntime","runtimeId":null,"supportsSteer":false})");

  EXPECT_EQ(json::to_string(a.call(task, start_claude(cwd))), R"({"type":"started","supportsSteer":true})");
  // connected must arrive before the record is read. file_shows then polls until record.json under
  // cwd/fake-claude shows a pid, so the parse below sees a complete record.
  ASSERT_TRUE(a.event(task, "connected"));
  const fs::path fake = cwd / "fake-claude";
  ASSERT_TRUE(file_shows(fake / "record.json", "\"pid\""));
  const auto record = json::parse(read_file(fake / "record.json"));
  ASSERT_TRUE(record);
  // The first agent's pid is kept so the replacing start further down can be checked to end it. A
  // record without a numeric pid yields 0.
  const pid_t first_pid = static_cast<pid_t>(record->find("pid")->number_u64().value_or(0));

  // b never started this session, so its prompt is refused with an error naming both the owner a
  // and the caller b.
  EXPECT_EQ(error_of(b.call(task, R"({"type":"prompt","prompt":"from b"})")),
            "daemon session " + task.to_string() + " belongs to runtime " + runtime_a.to_string() + ", not " +
                runtime_b.to_string());
  // a owns the session, so its prompt is acknowledged and a turnStarted event follows.
  EXPECT_EQ(json::to_string(a.call(task, R"({"type":"prompt","prompt":"hi"})")), R"({"type":"ack"})");
  ASSERT_TRUE(a.event(task, "turnStarted"));
  // Waits for a's prompt to reach the agent's stdin before comparing the whole file. The file must
  // hold exactly one user message line; a second line would mean b's refused prompt got through.
  ASSERT_TRUE(file_shows(fake / "stdin.jsonl", "\"hi\""));
  EXPECT_EQ(
      read_file(fake / "stdin.jsonl"),
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"}]},"parent_tool_use_id":null})"
      "\n")
      << "runtime b's prompt never reached the agent";

  // A second start replaces the first agent.
  EXPECT_EQ(json::to_string(b.call(task, start_claude(cwd))), R"({"type":"started","supportsSteer":true})");
  // b's start replaces the first agent, whose process must then end.
  EXPECT_TRUE(process_ends(first_pid));
  // Ownership moves with the latest start: attachSession now reports runtime b, even when a asks.
  EXPECT_EQ(string_at(a.call(task, R"({"type":"attachSession"})"), "/runtimeId"), runtime_b.to_string());
  // Once b, the current owner, closes the session, attachSession answers just as it did before any
  // start.
  EXPECT_EQ(json::to_string(b.call(task, R"({"type":"closeSession"})")), R"({"type":"ack"})");
  EXPECT_EQ(json::to_string(a.call(task, R"({"type":"attachSession"})")),
            R"({"type":"sessionRuntime","runtimeId":null,"supportsSteer":false})");
}

// The script has the fake wait for one stdin line and then exit with status 1, so the first prompt
// ends the agent.
TEST(Backend, APromptAfterTheAgentExitedIsRefusedAndNothingFollowsProcessExited) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const Uuid task = Uuid::new_v4();
  const fs::path cwd = d.home() / "work";
  test_support::write_file(cwd / "fake-claude" / "script.json", R"([{"await_lines":1},{"exit":1}])");
  EXPECT_EQ(json::to_string(app.call(task, start_claude(cwd))), R"({"type":"started","supportsSteer":true})");
  ASSERT_TRUE(app.event(task, "connected"));
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"prompt","prompt":"hi"})")), R"({"type":"ack"})");
  // forget drops the events still kept for the session, such as turnStarted, which arrived before
  // processExited was taken. After that, the counts below see only what the refused commands
  // caused.
  ASSERT_TRUE(app.event(task, "processExited"));
  app.forget(task);

  // Once the agent has exited, a prompt and a steer are refused with the same message.
  EXPECT_EQ(error_of(app.call(task, R"({"type":"prompt","prompt":"again"})")), "The agent has exited");
  EXPECT_EQ(error_of(app.call(task, R"({"type":"steer","prompt":"again"})")), "The agent has exited");
  // One more round trip: whatever the refused commands had caused would be here by now.
  EXPECT_EQ(string_at(app.call(task, R"({"type":"attachSession"})"), "/type"), "sessionRuntime");
  // call() keeps every non-response message it reads while waiting. So any event the refused
  // commands produced is now in the App's list, and each of these four counts must be zero.
  for (const char* kind : {"turnStarted", "error", "turnFinished", "processExited"})
    EXPECT_EQ(app.kept(task, kind), 0u) << kind;
  // The agent's stdin still holds only the first prompt; neither refused command was forwarded.
  EXPECT_EQ(test_support::file_lines(cwd / "fake-claude" / "stdin.jsonl").size(), 1u);
}

// Waits until the file holds at least n lines and returns them.
std::vector<std::string> wait_lines(const fs::path& p, std::size_t n) {
  // lines is captured by reference and reassigned on each poll. If the wait times out, the last
  // read is returned even when it is shorter than n, which is why callers assert the size or use
  // at().
  std::vector<std::string> lines;
  (void)test_support::eventually([&] { return (lines = test_support::file_lines(p)).size() >= n; });
  return lines;
}

// Works like payload() in app_client.h, with one difference: when the payload is missing, the
// whole event is appended, so a failing expectation shows what did arrive.
std::string payload_of(const std::optional<json::Value>& event) {
  // An absent event, as event() returns when the connection ends, becomes "<no event>".
  if (!event) return "<no event>";
  const json::Value* payload = json::pointer(*event, "/event/payload");
  return payload ? json::to_string(*payload) : "<no payload> " + json::to_string(*event);
}

// config.json gives the codex fake a "title" answer and a "main" script. The main script awaits
// named requests and writes scripted messages, and the expectations below follow it step by step.
TEST(Backend, CodexTaskRuntimeThroughTheDaemon) {
  Daemon d(real());
  const Uuid runtime = Uuid::new_v4(), task = Uuid::new_v4();
  App app(d.port(), runtime);
  const fs::path cwd = d.home() / "codex-work";
  const fs::path fake = cwd / "fake-codex";
  fs::create_directories(fake);
  // Three opaque marker strings wrap "cite" and "R1" in the agent's text delta. The expected
  // textDelta shows the daemon rewriting that citation as the numbered link [1] to R1's URL from
  // the earlier webSearch item.
  const std::string open = "\xEE\x88\x80", close = "\xEE\x88\x81", split = "\xEE\x88\x82";
  // The x delimiter lets the raw string hold ")" sequences, such as the parenthesised URL.
  std::string config = R"x({"title":{"message":"Title: **Fix login redirect loop.**"},"main":{"script":[
      {"await":"turn/start"},
      {"out":{"method":"item/commandExecution/requestApproval","id":42,"params":{"command":"rm -rf build"}}},
      {"await_answer":42},
      {"out":{"method":"item/completed","params":{"item":{"type":"webSearch","id":"w","results":[{"ref_id":"R1","url":"https://x.test/a_(b)"}]}}}},
      {"out":{"method":"item/agentMessage/delta","params":{"delta":"See@CITE@"}}},
      {"out":{"method":"account/rateLimits/updated","params":{"rateLimits":{"primary":{"usedPercent":250,"windowDurationMins":300}}}}},
      {"await":"thread/name/set"},
      {"out":{"method":"turn/completed","params":{"threadId":"thr-1","turn":{"id":"@TURN@"}}}}]}})x";
  // "@CITE@" is six characters, so replace swaps exactly the placeholder for the marked citation.
  config.replace(config.find("@CITE@"), 6, open + "cite" + split + "R1" + close);
  std::ofstream(fake / "config.json") << config;

  // extra is spliced just before the closing braces of options, so it must begin with a comma or
  // be empty.
  auto start = [&](std::string_view extra) {
    return R"({"type":"start","options":{"provider":"codex","binary":")" + kFakeCodex.string() + R"(","cwd":")" +
           cwd.string() + R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false)" +
           std::string(extra) + "}}";
  };
  // A claude cursor cannot resume a codex session. The check runs before anything is spawned:
  // fake-codex/starts stays absent or empty.
  EXPECT_EQ(error_of(app.call(task, start(R"(,"providerCursor":{"provider":"claude","sessionId":"s-1"})"))),
            "cannot resume Codex from a Claude Code cursor");
  EXPECT_FALSE(fs::exists(fake / "starts") && !fs::is_empty(fake / "starts")) << "nothing was spawned";

  // The model, reasoning effort and service tier given here reappear in the thread/start and
  // turn/start lines on the fake's stdin.
  EXPECT_EQ(
      json::to_string(app.call(task, start(R"(,"model":"gpt-fake","reasoningEffort":"high","serviceTier":"fast")"))),
      R"({"type":"started","supportsSteer":true})");
  // thr-1 is the thread id that every later turn, rename and fork request must name.
  EXPECT_EQ(payload_of(app.event(task, "connected")), R"({"provider":"codex","threadId":"thr-1"})");
  // The first three stdin lines are the handshake, in order. initialize comes with id 0, then
  // initialized with no id, then thread/start with id 1. In ask mode thread/start asks for an
  // untrusted approval policy, user approvals and a read-only sandbox.
  const std::vector<std::string> set_up = wait_lines(fake / "main" / "stdin.jsonl", 3);
  ASSERT_EQ(set_up.size(), 3u);
  EXPECT_EQ(
      set_up[0],
      R"({"method":"initialize","id":0,"params":{"clientInfo":{"name":"orvo","title":"Orvo","version":"0.0.4"},"capabilities":{"experimentalApi":true}}})");
  EXPECT_EQ(set_up[1], R"({"method":"initialized","params":{}})");
  EXPECT_EQ(
      set_up[2],
      R"({"method":"thread/start","id":1,"params":{"cwd":")" + cwd.string() +
          R"(","approvalPolicy":"untrusted","sandbox":"read-only","approvalsReviewer":"user","serviceName":"orvo","model":"gpt-fake","serviceTier":"fast"}})");

  // The prompt becomes turn/start, the fourth stdin line, with id 11. The reasoningEffort "high"
  // given at start is sent as "effort", and the sandbox as a readOnly policy object.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"prompt","prompt":"hi"})")), R"({"type":"ack"})");
  ASSERT_TRUE(app.event(task, "turnStarted"));
  EXPECT_EQ(
      wait_lines(fake / "main" / "stdin.jsonl", 4).at(3),
      R"({"method":"turn/start","id":11,"params":{"threadId":"thr-1","input":[{"type":"text","text":"hi"}],"approvalPolicy":"untrusted","approvalsReviewer":"user","sandboxPolicy":{"type":"readOnly"},"summary":"auto","model":"gpt-fake","effort":"high","serviceTier":"fast"}})");
  // The scripted approval request, JSON id 42, surfaces as a permission event whose requestId is
  // the string "42". It offers three options, and only decline has allow false.
  EXPECT_EQ(
      payload_of(app.event(task, "permission")),
      R"({"requestId":"42","title":"Command approval","detail":"rm -rf build","options":[{"id":"accept","label":"Allow once","allow":true},{"id":"acceptForSession","label":"Allow for session","allow":true},{"id":"decline","label":"Deny","allow":false}]})");
  // Answering decline is acknowledged at once. The answer later reaches the fake as a result for
  // id 42, which releases the script's await_answer.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"respond","requestId":"42","optionId":"decline"})")),
            R"({"type":"ack"})");
  EXPECT_EQ(payload_of(app.event(task, "textDelta")), R"x("See [1](https://x.test/a_\\(b\\))")x");
  // usedPercent 250 over a 300-minute window is expected as "5-hour limit" at percent 100. The
  // window is named in hours (300 / 60 = 5), and the percent is capped at 100.
  const std::string plan = payload_of(app.event(task, "planUsageUpdated"));
  EXPECT_NE(plan.find(R"("label":"5-hour limit","percent":100)"), std::string::npos) << plan;
  // The title answer "Title: **Fix login redirect loop.**" arrives as "Fix login redirect loop":
  // the prefix, the bold markers and the final period are dropped.
  EXPECT_EQ(payload_of(app.event(task, "autoTitleUpdated")), R"("Fix login redirect loop")");
  // turn/completed for thr-1 ends the turn with success and a null summary.
  EXPECT_EQ(payload_of(app.event(task, "turnFinished")), R"({"success":true,"summary":null})");
  // The answer and the title race each other to the app server; both arrive.
  const std::vector<std::string> lines = wait_lines(fake / "main" / "stdin.jsonl", 6);
  // After the four lines above, exactly two more arrive: the decline answer and thread/name/set
  // with id 12. Their order is not fixed, hence UnorderedElementsAre.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(
      std::vector<std::string>(lines.begin() + 4, lines.end()),
      ::testing::UnorderedElementsAre(
          R"({"id":42,"result":{"decision":"decline"}})",
          R"({"method":"thread/name/set","id":12,"params":{"threadId":"thr-1","name":"Fix login redirect loop"}})"));

  // No turn is active any more, so the steer is acknowledged but then rejected by an event that
  // keeps the original message.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"steer","prompt":"late"})")), R"({"type":"ack"})");
  EXPECT_EQ(payload_of(app.event(task, "steerRejected")),
            R"({"message":"late","reason":"Codex has no active turn to steer"})");
  // Rolling back zero turns answers a null cursor and sends nothing to the app server.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"rollback","turns":0})")), R"({"type":"cursor","cursor":null})");
  // One turn removed would leave no completed turn to fork from, so the fork is refused.
  EXPECT_EQ(error_of(app.call(task, R"({"type":"fork","turnsToRemove":1})")),
            "Codex has no completed turn at that response.");
  // A fork with nothing removed asks the live app server for thread/fork of thr-1, and the fork's
  // thread becomes the answered cursor.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"fork","turnsToRemove":0})")),
            R"({"type":"cursor","cursor":{"provider":"codex","threadId":"thr-fork-turn-1"}})");
  // thread/fork is the seventh stdin line, with id 13, after turn/start 11 and thread/name/set 12.
  EXPECT_EQ(wait_lines(fake / "main" / "stdin.jsonl", 7).at(6),
            R"({"method":"thread/fork","id":13,"params":{"threadId":"thr-1","lastTurnId":"turn-1"}})");

  const auto record = json::parse(read_file(fake / "main" / "record.json"));
  ASSERT_TRUE(record);
  // The fake records the arguments it was run with; the daemon starts the binary as an app server
  // over stdio.
  EXPECT_EQ(json::to_string(*record->find("argv")), R"(["app-server","--stdio"])");
  const pid_t pid = static_cast<pid_t>(record->find("pid")->number_u64().value_or(0));
  // closeSession is acknowledged first. process_ends then polls until kill(pid, 0) fails, that is,
  // until the pid is gone.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"closeSession"})")), R"({"type":"ack"})");
  EXPECT_TRUE(process_ends(pid)) << "closing the session ends the app server";
}

// The title app server is started through the wrapper and never answers thread/start. Stopping the
// daemon mid-request must end the wrapper, the server and the helper alike.
TEST(Backend, ADaemonStoppedWhileACodexTitleIsAskedForLeavesNoTitleServer) {
  // The title app server is the npm-shaped wrapper, its child the server, and the
  // server's own helper ignores SIGTERM; the title never comes.
  Daemon d(real());
  const Uuid task = Uuid::new_v4();
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "codex-title";
  const fs::path fake = cwd / "fake-codex";
  fs::create_directories(fake);
  // The script's orphan step writes the helper's pid to this file, outside the fake's folder.
  const fs::path helper_file = d.home() / "title-helper.pid";
  std::ofstream(fake / "config.json") << R"({"title":{"answers":{"thread/start":null},"script":[{"orphan":")" +
                                             helper_file.string() + R"(","ignore_term":true}]}})";
  const fs::path wrapper = fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_codex_wrapper.py";
  EXPECT_EQ(
      json::to_string(app.call(task, R"({"type":"start","options":{"provider":"codex","binary":")" + wrapper.string() +
                                         R"(","cwd":")" + cwd.string() +
                                         R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false}})")),
      R"({"type":"started","supportsSteer":true})");
  ASSERT_TRUE(app.event(task, "connected"));
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"prompt","prompt":"name this"})")), R"({"type":"ack"})");
  // The helper file must be non-empty before stoi reads it, since stoi throws on empty text.
  ASSERT_TRUE(test_support::eventually([&] { return !read_file(helper_file).empty(); }));
  ASSERT_TRUE(file_shows(fake / "title" / "record.json", "\"pid\""));
  const auto title = json::parse(read_file(fake / "title" / "record.json"));
  ASSERT_TRUE(title);
  // started first holds the title server's pid and the helper's pid; the wrapper's pid is found
  // next.
  std::vector<pid_t> started = {static_cast<pid_t>(title->find_u64("pid").value_or(0)),
                                static_cast<pid_t>(std::stoi(read_file(helper_file)))};
  pid_t wrapper_pid = 0;
  // Each wrapper writes a file under fake-codex/wrappers with its own pid and its child's pid. The
  // one whose child is the title server is the wrapper to watch. The error_code keeps the loop
  // polling while that folder does not exist yet.
  ASSERT_TRUE(test_support::eventually([&] {
    std::error_code ec;
    for (auto it = fs::directory_iterator(fake / "wrappers", ec); !ec && it != fs::directory_iterator(); ++it) {
      auto wrapped = json::parse(read_file(it->path()));
      if (wrapped && wrapped->find_u64("child") == title->find_u64("pid"))
        wrapper_pid = static_cast<pid_t>(wrapped->find_u64("pid").value_or(0));
    }
    return wrapper_pid > 0;
  })) << "no wrapper started the title server";
  started.push_back(wrapper_pid);

  // SIGTERM asks the daemon to shut down on its own. It gets up to 60 seconds, and its stderr so
  // far is printed if it does not exit.
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  auto ended = d.wait_exit(60s);
  ASSERT_TRUE(ended) << "the daemon did not exit by itself after SIGTERM: " << d.stderr_so_far();
  // Every collected process must end once the daemon has, including the helper that ignores
  // SIGTERM.
  for (pid_t pid : started) {
    EXPECT_TRUE(test_support::eventually([&] { return test_support::process_ended(pid); }))
        << "process " << pid << " of the title server outlived the daemon";
  }
}

TEST(Backend, TheFirstStartFindsAndRunsItsAgentWithTheLoginShellsEnvironment) {
  // `codex` is only on the login shell's PATH, and the shell exports a variable of its
  // own; the start is the daemon's first command.
  TempHome home;
  // The symlink sits in a folder that only the fake login shell puts on PATH, and the start names
  // the binary just "codex". Finding it therefore needs the login shell's PATH.
  const fs::path tools = home.path() / "login-tools";
  fs::create_directories(tools);
  fs::create_symlink(kFakeCodex, tools / "codex");
  Daemon::Options options = real();
  options.home = home.path();
  // SHELL points at the fake login shell. The FAKE_EXPORT_ entries give it a PATH and
  // ORVO_LOGIN_MARK, and the record check further down expects that mark in the agent's
  // environment.
  options.env = {{"SHELL", (fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_login_shell.py").string()},
                 {"FAKE_EXPORT_PATH", tools.string() + ":/usr/bin:/bin"},
                 {"FAKE_EXPORT_ORVO_LOGIN_MARK", "from the login shell"}};
  Daemon d(options);
  const Uuid task = Uuid::new_v4();
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = home.path() / "work";
  fs::create_directories(cwd / "fake-codex");
  EXPECT_EQ(json::to_string(app.call(
                task, R"({"type":"start","options":{"provider":"codex","binary":"codex","cwd":")" + cwd.string() +
                          R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false}})")),
            R"({"type":"started","supportsSteer":true})");
  ASSERT_TRUE(app.event(task, "connected"));
  // The agent's recorded environment holds the login shell's mark. So even the daemon's first
  // command runs agents with that environment, not only the daemon's own.
  const auto record = json::parse(read_file(cwd / "fake-codex" / "main" / "record.json"));
  ASSERT_TRUE(record);
  const json::Value* mark = json::pointer(*record, "/env/ORVO_LOGIN_MARK");
  ASSERT_TRUE(mark && mark->is_string());
  EXPECT_EQ(mark->as_string(), "from the login shell");
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"closeSession"})")), R"({"type":"ack"})");
}

// The script waits for thread/start, writes one stderr line, and exits with status 1.
TEST(Backend, CodexStandardErrorAndExitThroughTheDaemon) {
  Daemon d(real());
  const Uuid task = Uuid::new_v4();
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "codex-exit";
  fs::create_directories(cwd / "fake-codex");
  std::ofstream(cwd / "fake-codex" / "config.json")
      << R"({"main":{"script":[{"await":"thread/start"},{"err":"t ERROR core: boom"},{"exit":1}]}})";
  EXPECT_EQ(
      json::to_string(app.call(
          task, R"({"type":"start","options":{"provider":"codex","binary":")" + kFakeCodex.string() + R"(","cwd":")" +
                    cwd.string() + R"(","mode":"fullAccess","interactionMode":"build","computerUseEnabled":false}})")),
      R"({"type":"started","supportsSteer":true})");
  // Of the stderr line "t ERROR core: boom", only the message "boom" reaches the error event;
  // processExited follows.
  EXPECT_EQ(payload_of(app.event(task, "error")), R"("boom")");
  ASSERT_TRUE(app.event(task, "processExited"));
}

// Serializes one stored session for saveTaskState. Its claude cursor "c-" + title and message
// "hello from " + title let a test tell the tasks apart after a restart. A serialize failure is
// recorded, but whatever was written is still returned.
std::string task_json(const Uuid& id, const Uuid& project, const std::string& title) {
  AgentSession s;
  s.id = id;
  s.project_id = project;
  s.title = title;
  s.created_at = 1;
  s.updated_at = 2;
  s.provider_cursor = ProviderResumeCursor{cursor::Claude{"c-" + title, std::nullopt}};
  Message m;
  m.id = Uuid::new_v4();
  m.content = "hello from " + title;
  s.messages.push_back(m);
  std::string out;
  EXPECT_TRUE(s.serialize(out));
  return out;
}

TEST(Backend, TaskStateSurvivesARestartAndRemovedTasksStayGone) {
  TempHome home;
  const Uuid project = Uuid::new_v4(), kept = Uuid::new_v4(), removed = Uuid::new_v4();
  // The project's id matches each task's project_id, and its path is the temporary home.
  const std::string projects = R"([{"id":")" + project.to_string() + R"(","name":"p","path":")" + home.path().string() +
                               R"(","created_at":3}])";
  const std::string save = R"({"type":"saveTaskState","projects":)" + projects +
                           R"(,"liveSessionIds":[],"sessions":[)" + task_json(kept, project, "kept") + "," +
                           task_json(removed, project, "removed") + "]}";
  Daemon::Options options = real();
  options.home = home.path();
  // listed keeps the first daemon's loadTaskState answer, so the entry after the restart can be
  // compared with it as text.
  std::string listed;
  {
    // The first daemon lives only in this block and is destroyed before the second starts on the
    // same home.
    Daemon d(options);
    App app(d.port(), Uuid::new_v4());
    // saveTaskState answers with the sessions it kept: both tasks, before any removal.
    EXPECT_EQ(app.call(Uuid::new_v4(), save).find("sessions")->as_array().size(), 2u);
    listed = json::to_string(app.call(Uuid::new_v4(), R"({"type":"loadTaskState"})"));
    // The task is removed, yet the next save still sends it. Only one session is kept, so the
    // removal outlasts the app's stale copy.
    EXPECT_EQ(json::to_string(app.call(removed, R"({"type":"removeSession"})")), R"({"type":"ack"})");
    // The app still sends the removed task: it does not come back.
    EXPECT_EQ(app.call(Uuid::new_v4(), save).find("sessions")->as_array().size(), 1u);
  }
  // A second daemon on the same home must load what the first stored.
  Daemon d(options);
  App app(d.port(), Uuid::new_v4());
  const json::Value state = app.call(Uuid::new_v4(), R"({"type":"loadTaskState"})");
  const auto& sessions = state.find("sessions")->as_array();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(string_at(sessions[0], "/id"), kept.to_string());
  // The entry after the restart must appear verbatim in the listing taken before it.
  EXPECT_NE(listed.find(json::to_string(sessions[0])), std::string::npos) << "the same entry as before the restart";
  const json::Value hydrated = app.call(Uuid::new_v4(),
                                        R"({"type":"hydrateSession","sessionId":")" + kept.to_string() + R"("})");
  // Hydrating returns the full session, with the message content and claude cursor written by
  // task_json.
  EXPECT_EQ(string_at(hydrated, "/session/messages/0/content"), "hello from kept");
  EXPECT_EQ(string_at(hydrated, "/session/provider_cursor/sessionId"), "c-kept") << json::to_string(hydrated);
}

TEST(Backend, WhatTheDaemonStoresIsPrivateUnderAnOpenMask) {
  TempHome home, outside;
  const fs::path source = outside.path() / "notes";
  fs::create_directories(source / "sub");
  std::ofstream(source / "readme.txt") << "r";
  std::ofstream(source / "sub" / "run.sh") << "#!/bin/sh\n";
  // The source files are given 0644 and 0755 so their copies show what importing keeps: the
  // owner's execute bit, and no group or other bits.
  fs::permissions(source / "readme.txt", fs::perms(0644));
  fs::permissions(source / "sub" / "run.sh", fs::perms(0755));

  Daemon::Options options = real();
  options.home = home.path();
  // umask 022 applies only while the daemon starts, which inherits it, and is then restored. Even
  // under that open mask the daemon's folders must be 0700 and its files 0600.
  const mode_t old_mask = ::umask(022);  // the daemon inherits it
  Daemon d(options);
  ::umask(old_mask);
  App app(d.port(), Uuid::new_v4());
  const Uuid project = Uuid::new_v4(), task = Uuid::new_v4();
  const std::string projects = R"([{"id":")" + project.to_string() + R"(","name":"p","path":")" + home.path().string() +
                               R"(","created_at":3}])";
  // Each command from here on makes the daemon write under the home. Together they cover the
  // database, a blob, file and folder attachments, an imported path, composer drafts and settings.
  const json::Value saved = app.call(Uuid::new_v4(), R"({"type":"saveTaskState","projects":)" + projects +
                                                         R"(,"liveSessionIds":[],"sessions":[)" +
                                                         task_json(task, project, "t") + "]}");
  EXPECT_EQ(error_of(saved), "<ok>");
  EXPECT_EQ(type_of(app.call(Uuid::new_v4(), R"({"type":"storeBlob","mimeType":"image/png","bytes":"iVBORw0KGgo="})")),
            "blobStored");
  EXPECT_EQ(
      type_of(app.call(Uuid::new_v4(),
                       R"({"type":"importAttachment","name":"a.txt","upload":{"kind":"file","data_base64":"eA=="}})")),
      "attachmentStored");
  EXPECT_EQ(type_of(app.call(Uuid::new_v4(), R"({"type":"importAttachment","name":"d","upload":{"kind":"directory",)"
                                             R"("entries":[{"relativePath":"x/y.txt","dataBase64":"eQ=="}]}})")),
            "attachmentStored");
  EXPECT_EQ(type_of(app.call(Uuid::new_v4(), R"({"type":"importPathAttachment","path":")" + source.string() + "\"}")),
            "attachmentStored");
  EXPECT_EQ(json::to_string(app.call(Uuid::new_v4(), R"({"type":"saveComposerDrafts","drafts":{"sessions":{")" +
                                                         task.to_string() + R"(":{"text":"draft"}}},"generation":1})")),
            R"({"type":"ack"})");
  EXPECT_EQ(json::to_string(app.call(Uuid::new_v4(), R"({"type":"updateSettings","settings":{"theme":"dark"}})")),
            R"({"type":"ack"})");

  // Everything below the home was made by the daemon; the database's journal files
  // exist while its connection is open.
  const fs::path store = home.path() / "Library/Application Support/Orvo";
  // All four store files must exist for the permission walk to cover them.
  for (const char* name : {"app.db", "app.db-wal", "app.db-shm", "composer-drafts.json"}) {
    EXPECT_TRUE(fs::exists(store / name)) << name;
  }
  EXPECT_TRUE(fs::exists(home.path() / ".orvo/settings.json"));
  std::size_t files = 0, folders = 0;
  // lstat checks links as links. Every folder must be 0700, and every file 0600 except run.sh,
  // which was copied from a 0755 source and must be 0700.
  for (auto it = fs::recursive_directory_iterator(home.path()); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    const mode_t mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      ++folders;
      EXPECT_EQ(mode, 0700u) << it->path();
    } else {
      ++files;
      // A copied program keeps the owner's execute bit; nothing is left for others.
      const mode_t expected = it->path().filename() == "run.sh" ? 0700 : 0600;
      EXPECT_EQ(mode, expected) << it->path();
    }
  }
  // At least ten files and ten folders must have been checked, so the walk cannot pass by finding
  // almost nothing.
  EXPECT_GE(files, 10u);
  EXPECT_GE(folders, 10u);
}

TEST(Backend, ForkingAClaudeTaskCopiesItsTranscript) {
  TempHome home;
  // CLAUDE_CONFIG_DIR is set to home/claude further down, so the source transcript sits under its
  // projects folder.
  const fs::path projects = home.path() / "claude" / "projects";
  const std::string source = "2c0e9a64-8f41-4f7e-a3b5-6d2e1f0c9b8a";
  // Builds one transcript line whose uuid differs only in its final digit, n, from 1 to 4. Its
  // parentUuid is the previous entry's, which chains user 1, assistant 2, user 3, assistant 4.
  auto entry = [](int n, const char* role, std::optional<int> parent) {
    return R"({"type":")" + std::string(role) + R"(","uuid":"00000000-0000-4000-8000-00000000000)" + std::to_string(n) +
           R"(","parentUuid":)" +
           (parent ? R"("00000000-0000-4000-8000-00000000000)" + std::to_string(*parent) + "\"" : std::string("null")) +
           R"(,"message":{"role":")" + role + R"(","content":"text )" + std::to_string(n) + "\"}}\n";
  };
  fs::create_directories(projects / "p");
  std::ofstream(projects / "p" / (source + ".jsonl"))
      << entry(1, "user", std::nullopt) << entry(2, "assistant", 1) << entry(3, "user", 2) << entry(4, "assistant", 3);

  // The task has two completed turns, with one prompt each. Forking at turnCount 1 keeps turn 1,
  // so the copied transcript must end at entry 2.
  AgentSession task;
  task.id = Uuid::new_v4();
  task.project_id = Uuid::new_v4();
  task.title = "Fix login";
  task.provider_cursor = ProviderResumeCursor{cursor::Claude{source, std::nullopt}};
  for (std::uint64_t n = 1; n <= 2; ++n) {
    AgentTurn turn;
    turn.id = Uuid::new_v4();
    turn.turn_count = n;
    turn.status = TurnStatus::completed;
    turn.provider_turn_started = true;
    task.turns.push_back(turn);
    Message m;
    m.id = Uuid::new_v4();
    m.turn_id = turn.id;
    m.content = "prompt";
    task.messages.push_back(m);
  }
  std::string task_text;
  ASSERT_TRUE(task.serialize(task_text));
  fs::create_directories(home.path() / "repo");
  const std::string save = R"({"type":"saveTaskState","projects":[{"id":")" + task.project_id.to_string() +
                           R"(","name":"repo","path":")" + (home.path() / "repo").string() +
                           R"("}],"liveSessionIds":[],"sessions":[)" + task_text + "]}";

  Daemon::Options options = real();
  options.home = home.path();
  options.env.emplace_back("CLAUDE_CONFIG_DIR", (home.path() / "claude").string());
  Daemon d(options);
  App app(d.port(), Uuid::new_v4());
  // The save's answer goes unchecked here; the fork below relies on it.
  app.call(Uuid::new_v4(), save);
  const json::Value forked = app.call(task.id, R"({"type":"forkSessionFromResponse","turnCount":1})");
  ASSERT_EQ(type_of(forked), "sessionForked") << json::to_string(forked);
  // The fork's auto title is the source title with " (2)" added.
  EXPECT_EQ(string_at(forked, "/session/auto_title"), "Fix login (2)");
  const std::string copy = string_at(forked, "/session/provider_cursor/sessionId");
  // The fork gets a new transcript file under a new session id, in the same project folder as the
  // source.
  EXPECT_NE(copy, source);
  const fs::path copied = projects / "p" / (copy + ".jsonl");
  ASSERT_TRUE(fs::exists(copied));
  // The copy is readable and writable by its owner only.
  EXPECT_EQ(fs::status(copied).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The copy ends with turn 1's answer, under a new id that the fork resumes at.
  const std::string text = read_file(copied);
  EXPECT_NE(text.find("text 2"), std::string::npos);
  EXPECT_EQ(text.find("text 3"), std::string::npos);
  // resumeAt names the last kept entry under a new uuid, not entry 2's, and that uuid appears in
  // the copy.
  const std::string resume = string_at(forked, "/session/provider_cursor/resumeAt");
  EXPECT_FALSE(resume.empty());
  EXPECT_NE(resume, "00000000-0000-4000-8000-000000000002");
  EXPECT_NE(text.find(resume), std::string::npos);

  // turnCount 3 lies beyond the task's two turns, so the fork is refused.
  EXPECT_EQ(error_of(app.call(task.id, R"({"type":"forkSessionFromResponse","turnCount":3})")),
            "the selected response cannot be forked");
}

// A stored Codex task "Fix login" on thread "thr-7" with two completed turns, a prompt each.
AgentSession codex_task() {
  // Both turns share the completed status and provider_turn_started flag, so either can be a fork
  // point.
  AgentSession task;
  task.id = Uuid::new_v4();
  task.project_id = Uuid::new_v4();
  task.title = "Fix login";
  task.provider = ProviderKind::codex;
  task.provider_cursor = ProviderResumeCursor{cursor::Codex{"thr-7"}};
  for (std::uint64_t n = 1; n <= 2; ++n) {
    AgentTurn turn;
    turn.id = Uuid::new_v4();
    turn.turn_count = n;
    turn.status = TurnStatus::completed;
    turn.provider_turn_started = true;
    task.turns.push_back(turn);
    Message m;
    m.id = Uuid::new_v4();
    m.turn_id = turn.id;
    m.content = "prompt";
    task.messages.push_back(m);
  }
  return task;
}

// saveTaskState of the task in a project "repo" at `path`.
std::string save_task_command(const AgentSession& task, const fs::path& path) {
  std::string task_text;
  // A serialize failure is recorded, but the command is still built from whatever was written.
  EXPECT_TRUE(task.serialize(task_text));
  return R"({"type":"saveTaskState","projects":[{"id":")" + task.project_id.to_string() +
         R"(","name":"repo","path":")" + path.string() + R"("}],"liveSessionIds":[],"sessions":[)" + task_text + "]}";
}

TEST(Backend, ForkingACodexTaskAsksAShortLivedAppServer) {
  TempHome home;
  // The daemon finds `codex` on its PATH: the fake under that name.
  const fs::path tools = home.path() / "tools";
  fs::create_directories(tools);
  fs::create_symlink(kFakeCodex, tools / "codex");
  const fs::path repo = home.path() / "repo";
  fs::create_directories(repo / "fake-codex");
  // The main config lists turns t1 and t2. A fork at turnCount 1 names t1 as lastTurnId and is
  // expected to yield thr-fork-t1.
  std::ofstream(repo / "fake-codex" / "config.json") << R"({"main":{"thread":{"turns":[{"id":"t1"},{"id":"t2"}]}}})";

  const AgentSession task = codex_task();
  const std::string save = save_task_command(task, repo);
  Daemon::Options options = real();
  options.home = home.path();
  // tools goes before the inherited PATH, so the daemon finds the codex symlink first.
  options.env.emplace_back("PATH", tools.string() + ":" + std::getenv("PATH"));
  Daemon d(options);
  App app(d.port(), Uuid::new_v4());
  // No session is started for this task, so the daemon must run an app server of its own for the
  // fork.
  app.call(Uuid::new_v4(), save);
  const json::Value forked = app.call(task.id, R"({"type":"forkSessionFromResponse","turnCount":1})");
  ASSERT_EQ(type_of(forked), "sessionForked") << json::to_string(forked);
  EXPECT_EQ(string_at(forked, "/session/provider_cursor/threadId"), "thr-fork-t1");
  const std::vector<std::string> lines = wait_lines(repo / "fake-codex" / "main" / "stdin.jsonl", 4);
  ASSERT_EQ(lines.size(), 4u);
  // That server resumes thr-7 with id 1 after the two handshake lines, then forks at t1 with id
  // 11.
  EXPECT_TRUE(lines[2].starts_with(R"({"method":"thread/resume","id":1,"params":{"threadId":"thr-7",)")) << lines[2];
  EXPECT_EQ(lines[3], R"({"method":"thread/fork","id":11,"params":{"threadId":"thr-7","lastTurnId":"t1"}})");
}

TEST(Backend, AForkThatWaitsOnItsAgentHoldsUpNoOtherTask) {
  // Task A's live app server sits on a fork until the test lets it answer; meanwhile
  // another task starts and is looked up, and a save that reads every live task is
  // answered. Then A's fork completes with the held answer.
  TempHome home;
  const fs::path repo = home.path() / "repo", other = home.path() / "other";
  const fs::path release = home.path() / "answer-the-fork";
  fs::create_directories(repo / "fake-codex");
  fs::create_directories(other / "fake-codex");
  // The main server holds its thread/fork reply until the release file exists, then answers with
  // thread thr-held-fork.
  std::ofstream(repo / "fake-codex" / "config.json")
      << R"({"main":{"thread":{"turns":[{"id":"t1"},{"id":"t2"}]},"answers":{"thread/fork":null},"script":[)"
      << R"({"await":"thread/fork"},{"await_path":")" << release.string() << R"("},)"
      << R"({"reply":"thread/fork","result":{"thread":{"id":"thr-held-fork","turns":[]}}}]}})";

  const AgentSession task = codex_task();
  Daemon::Options options = real();
  options.home = home.path();
  Daemon d(options);
  const std::uint16_t port = d.port();
  const Uuid runtime_a = Uuid::new_v4(), runtime_b = Uuid::new_v4(), task_b = Uuid::new_v4();
  App a(port, runtime_a), b(port, runtime_b);
  a.call(Uuid::new_v4(), save_task_command(task, repo));
  auto start = [](const fs::path& cwd, std::string_view extra) {
    return R"({"type":"start","options":{"provider":"codex","binary":")" + kFakeCodex.string() + R"(","cwd":")" +
           cwd.string() + R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false)" +
           std::string(extra) + "}}";
  };
  // a starts the task on thr-7, so its fork goes to this live app server.
  ASSERT_EQ(type_of(a.call(task.id, start(repo, R"(,"providerCursor":{"provider":"codex","threadId":"thr-7"})"))),
            "started");

  // The fork's own connection waits for its answer as long as the test lets it.
  net::websocket::Client::Options patient;
  // The fork's own connection outwaits the App's limit, since the fork stays held while b's
  // commands run.
  patient.timeout = 60s;
  auto forker = DaemonClient::connect(port, patient);
  // The hello and its reply come first; a request sent before them gets no answer.
  ASSERT_TRUE(forker && forker->send(testing::hello_json(kToken)) && forker->next());
  json::Value forked;
  std::atomic<bool> fork_answered = false;
  // The thread sends the fork on its own connection as runtime a and reads until that response
  // arrives. forked is read only after join; fork_answered is atomic because the main thread reads
  // it while this thread runs.
  std::jthread fork([&] {
    const Uuid request = Uuid::new_v4();
    forker->send(request_json(request, task.id, runtime_a, R"({"type":"forkSessionFromResponse","turnCount":1})"));
    while (auto message = forker->next()) {
      if (type_of(*message) == "response" && string_at(*message, "/requestId") == request.to_string()) {
        if (const json::Value* payload = json::pointer(*message, "/outcome/payload")) forked = *payload;
        break;
      }
    }
    fork_answered = true;
  });
  // The fork must have reached the app server before b acts, so b's commands overlap the held
  // fork.
  ASSERT_TRUE(file_shows(repo / "fake-codex" / "main" / "stdin.jsonl", R"("method":"thread/fork")"));

  // b's start, lookup and save must all be answered while a's fork still waits.
  EXPECT_EQ(type_of(b.call(task_b, start(other, ""))), "started");
  EXPECT_EQ(string_at(b.call(task_b, R"({"type":"attachSession"})"), "/runtimeId"), runtime_b.to_string());
  EXPECT_EQ(
      type_of(b.call(Uuid::new_v4(), R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[]})")),
      "taskStateSaved");
  // fork_answered still false shows that the daemon answered b without waiting for a's fork.
  EXPECT_FALSE(fork_answered) << "the fork was answered before its agent was let answer";

  // Writing the release file lets the fake reply; join then waits for the fork thread to finish.
  std::ofstream(release) << "go";
  fork.join();
  ASSERT_EQ(type_of(forked), "sessionForked") << json::to_string(forked);
  EXPECT_EQ(string_at(forked, "/session/provider_cursor/threadId"), "thr-held-fork");
  EXPECT_EQ(json::to_string(b.call(task_b, R"({"type":"closeSession"})")), R"({"type":"ack"})");
}

TEST(Backend, ServiceCommandsAnswerThroughTheDaemon) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path plain = d.home() / "plain";
  fs::create_directories(plain);
  // This folder is plain, so inspectBranches answers with a null snapshot.
  EXPECT_EQ(
      json::to_string(app.call(Uuid::new_v4(), R"({"type":"workspace","operation":{"type":"inspectBranches","cwd":")" +
                                                   plain.string() + R"("}})")),
      R"({"type":"workspace","result":{"type":"branches","snapshot":null}})");
  // pi has no plan usage fetcher.
  EXPECT_EQ(error_of(app.call(Uuid::new_v4(), R"({"type":"fetchPlanUsage","provider":"pi"})")),
            "provider has no plan usage fetcher");
  const Uuid terminal = Uuid::new_v4();
  // Writing to a terminal that is not running is refused, while closing it is acknowledged anyway.
  EXPECT_EQ(error_of(app.call(terminal, R"({"type":"writeTerminal","data":"bHM="})")),
            "daemon terminal " + terminal.to_string() + " is not running");
  EXPECT_EQ(json::to_string(app.call(terminal, R"({"type":"closeTerminal"})")), R"({"type":"ack"})");
  const json::Value stored = app.call(Uuid::new_v4(),
                                      R"({"type":"storeBlob","mimeType":"image/png","bytes":"iVBORw0KGgo="})");
  // storeBlob answers a reference starting "orvo-blob:", and readBlob returns the same base64
  // bytes. A reference with the attachment prefix is refused.
  const std::string reference = string_at(stored, "/reference");
  EXPECT_TRUE(reference.starts_with("orvo-blob:")) << json::to_string(stored);
  EXPECT_EQ(string_at(app.call(Uuid::new_v4(), R"({"type":"readBlob","reference":")" + reference + R"("})"), "/bytes"),
            "iVBORw0KGgo=");
  EXPECT_EQ(error_of(app.call(Uuid::new_v4(), R"({"type":"readBlob","reference":"orvo-attachment:x"})")),
            "invalid blob reference");
}

TEST(Backend, PathsWithANulByteAreRefusedNotCutShort) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  // Each path or reference names an existing file up to the NUL byte: read short, the
  // command would act on that file.
  const fs::path folder = d.home() / "project";
  fs::create_directories(folder);
  std::ofstream(folder / "plain.txt") << "text";
  // A real blob and attachment come first, so each embedded path below is valid up to its NUL.
  const std::string blob = string_at(
      app.call(Uuid::new_v4(), R"({"type":"storeBlob","mimeType":"image/png","bytes":"iVBORw0KGgo="})"), "/reference");
  const json::Value attachment = app.call(
      Uuid::new_v4(), R"({"type":"importAttachment","name":"a.txt","upload":{"kind":"file","data_base64":"eA=="}})");
  const std::string reference = string_at(attachment, "/attachment/reference");
  const std::string stored = string_at(attachment, "/attachment/path");
  ASSERT_FALSE(blob.empty());
  ASSERT_FALSE(reference.empty()) << json::to_string(attachment);

  const std::string commands[] = {
      R"({"type":"readBlob","reference":")" + blob + R"(\u0000.txt"})",
      R"({"type":"readAttachment","reference":")" + reference + R"(","path":")" + stored + R"(\u0000x"})",
      R"({"type":"importPathAttachment","path":")" + folder.string() + R"(\u0000/etc"})",
      R"({"type":"importAttachment","name":"b.txt\u0000.png","upload":{"kind":"file","data_base64":"eA=="}})",
      R"({"type":"importAttachment","name":"d","upload":{"kind":"directory",)"
      R"("entries":[{"relativePath":"x.txt\u0000/y","dataBase64":"eQ=="}]}})",
      R"({"type":"workspace","operation":{"type":"readTextFile","root":")" + folder.string() +
          R"(","relative_path":"plain.txt\u0000.png"}})",
      R"({"type":"workspace","operation":{"type":"readTextFile","root":")" + folder.string() +
          R"(\u0000/x","relative_path":"plain.txt"}})",
  };
  for (const std::string& command : commands) {
    EXPECT_EQ(error_of(app.call(Uuid::new_v4(), command)), "path contains a NUL byte") << command;
  }
  // Nothing was imported by the refused imports: one attachment folder only.
  std::size_t imported = 0;
  // The refused imports left nothing behind: only the one successful import made an attachment
  // folder.
  for (const auto& entry : fs::directory_iterator(d.home() / "Library/Application Support/Orvo/attachments")) {
    (void)entry;
    ++imported;
  }
  EXPECT_EQ(imported, 1u);
}

TEST(Backend, SettingsKeepIntegersBeyond64BitsAcrossARestart) {
  TempHome home;
  Daemon::Options options = real();
  options.home = home.path();
  // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value. -9223372036854775809
  // is one below the smallest signed 64-bit value.
  const std::string kept = R"("big":18446744073709551616,"list":[-9223372036854775809,1.5,7])";
  // getSettings puts the default keys before the stored ones, and the big integers come back digit
  // for digit.
  const std::string expected = R"({"type":"settings","settings":{"computer_use_enabled":false,)"
                               R"("computer_use_allowed_apps":[],"disabled_providers":[],)" +
                               kept + "}}";
  {
    Daemon d(options);
    App app(d.port(), Uuid::new_v4());
    EXPECT_EQ(json::to_string(app.call(Uuid::new_v4(), R"({"type":"updateSettings","settings":{)" + kept + "}}")),
              R"({"type":"ack"})");
    EXPECT_EQ(json::to_string(app.call(Uuid::new_v4(), R"({"type":"getSettings"})")), expected);
  }
  // The settings file is pretty-printed ("key": value), and the big integer is written as plain
  // digits.
  EXPECT_NE(read_file(home.path() / ".orvo/settings.json").find("\"big\": 18446744073709551616,"), std::string::npos);
  Daemon d(options);
  App app(d.port(), Uuid::new_v4());
  EXPECT_EQ(json::to_string(app.call(Uuid::new_v4(), R"({"type":"getSettings"})")), expected);
}

TEST(Backend, AnAnswerThatCannotBeWrittenBecomesAnErrorAndTheConnectionLives) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path folder = d.home() / "odd";
  fs::create_directories(folder);
  // The byte 0xff never occurs in UTF-8, so the name cannot go into a JSON answer. The listing
  // must fail with an error, and the connection must still answer the next command.
  std::ofstream(folder / std::string("bad-\xff-name")) << "x";
  EXPECT_EQ(error_of(app.call(Uuid::new_v4(), R"({"type":"workspace","operation":{"type":"listTree","root":")" +
                                                  folder.string() + R"(","expanded_paths":[]}})")),
            "path contains invalid UTF-8 characters");
  EXPECT_EQ(type_of(app.call(Uuid::new_v4(), R"({"type":"loadTaskState"})")), "taskState");
}

TEST(Backend, StartUpMovesOlderProjectlessWorkspaces) {
  TempHome home;
  const fs::path legacy = home.path() / ".orvo" / "2026-01-02" / "fix-it";
  fs::create_directories(legacy);
  std::ofstream(legacy / "notes.txt") << "kept\n";
  const fs::path database = home.path() / "Library/Application Support/Orvo/app.db";
  {
    // The StateStore is opened directly on the daemon's database path. It closes when the block
    // ends, before the daemon starts.
    persistence::StateStore store(database);
    auto state = store.load();
    ASSERT_TRUE(state);
    // The project's path lies directly under .orvo. At start-up the daemon moves it under
    // .orvo/projects, keeping its subfolders, and names it "No project".
    state->projects.push_back(Project{Uuid::new_v4(), "fix-it", legacy, 1});
    ASSERT_TRUE(store.save(*state));
  }
  Daemon::Options options = real();
  options.home = home.path();
  Daemon d(options);
  App app(d.port(), Uuid::new_v4());
  const json::Value state = app.call(Uuid::new_v4(), R"({"type":"loadTaskState"})");
  const fs::path moved = home.path() / ".orvo" / "projects" / "2026-01-02" / "fix-it";
  EXPECT_EQ(string_at(state, "/projects/0/name"), "No project");
  EXPECT_EQ(string_at(state, "/projects/0/path"), moved.string());
  EXPECT_EQ(read_file(moved / "notes.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(string_at(state, "/projectlessRoot"), (home.path() / ".orvo" / "projects").string());
}

}  // namespace
TEST(Backend, PiTaskPromptsAndForksThroughTheDaemon) {
  TempHome home;
  const fs::path repo = home.path() / "repo";
  fs::create_directories(repo / "fake-pi");
  // The script sets the current session file, a session name, and the events the fake emits on a
  // prompt.
  std::ofstream(repo / "fake-pi" / "script.json") << R"({"current":"/s/old.jsonl","sessions":{"/s/old.jsonl":"old"},
    "sessionName":"Fix tests","on":{"prompt":[{"type":"agent_start"},
      {"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hello"}},
      {"type":"agent_settled"}]}})";

  AgentSession task;
  task.id = Uuid::new_v4();
  task.project_id = Uuid::new_v4();
  task.title = "Fix tests";
  task.provider = ProviderKind::pi;
  // A pi cursor pairs the session id with its session file.
  task.provider_cursor = ProviderResumeCursor{cursor::Pi{"old", fs::path("/s/old.jsonl")}};
  AgentTurn turn;
  turn.id = Uuid::new_v4();
  turn.turn_count = 1;
  turn.status = TurnStatus::completed;
  turn.provider_turn_started = true;
  task.turns.push_back(turn);
  std::string task_text;
  ASSERT_TRUE(task.serialize(task_text));

  Daemon::Options options = real();
  options.home = home.path();
  Daemon d(options);
  App app(d.port(), Uuid::new_v4());
  app.call(Uuid::new_v4(), R"({"type":"saveTaskState","projects":[{"id":")" + task.project_id.to_string() +
                               R"(","name":"repo","path":")" + repo.string() +
                               R"("}],"liveSessionIds":[],"sessions":[)" + task_text + "]}");

  auto start = [&](std::string_view mode) {
    return R"({"type":"start","options":{"provider":"pi","binary":")" + testing::kFakePi.string() + R"(","cwd":")" +
           repo.string() + R"(","mode":")" + std::string(mode) +
           R"(","interactionMode":"build","computerUseEnabled":false,"model":"anthropic/claude-x",)"
           R"("providerCursor":{"provider":"pi","sessionId":"old","sessionFile":"/s/old.jsonl"}}})";
  };
  // auto mode is refused before spawning, as the absent argv.json shows.
  EXPECT_EQ(error_of(app.call(task.id, start("auto"))), "Pi currently supports Build with Full access only");
  EXPECT_FALSE(fs::exists(repo / "fake-pi" / "argv.json"));
  EXPECT_EQ(json::to_string(app.call(task.id, start("fullAccess"))), R"({"type":"started","supportsSteer":true})");
  auto connected = app.event(task.id, "connected");
  ASSERT_TRUE(connected);
  // The connected event carries the resumed session id and file from the start's cursor.
  EXPECT_NE(json::to_string(*connected).find(R"("sessionId":"old","sessionFile":"/s/old.jsonl")"), std::string::npos)
      << json::to_string(*connected);
  // The fake's session name arrives as an auto title.
  ASSERT_TRUE(app.event(task.id, "autoTitleUpdated"));

  EXPECT_EQ(json::to_string(app.call(task.id, R"({"type":"prompt","prompt":"hi"})")), R"({"type":"ack"})");
  ASSERT_TRUE(app.event(task.id, "turnStarted"));
  auto text = app.event(task.id, "textDelta");
  ASSERT_TRUE(text);
  EXPECT_NE(json::to_string(*text).find("Hello"), std::string::npos);
  ASSERT_TRUE(app.event(task.id, "turnFinished"));
  // The prompt reaches the fake's stdin as a prompt command carrying a request id.
  ASSERT_TRUE(file_shows(repo / "fake-pi" / "stdin.jsonl", R"({"type":"prompt","message":"hi","id":"orvo-6"})"));

  // Forking at turn 1 answers the fork's session id and file. The live agent is then switched back
  // to the original session file.
  const json::Value forked = app.call(task.id, R"({"type":"forkSessionFromResponse","turnCount":1})");
  ASSERT_EQ(type_of(forked), "sessionForked") << json::to_string(forked);
  EXPECT_EQ(string_at(forked, "/session/provider_cursor/sessionId"), "fork-1");
  EXPECT_EQ(string_at(forked, "/session/provider_cursor/sessionFile"), "/s/fork-1.jsonl");
  ASSERT_TRUE(file_shows(repo / "fake-pi" / "stdin.jsonl",
                         R"({"type":"switch_session","sessionPath":"/s/old.jsonl","id":"orvo-10"})"));

  // The fake's recorded pid must end once closeSession is acknowledged.
  const auto pid = json::parse(read_file(repo / "fake-pi" / "pid.json"));
  ASSERT_TRUE(pid && pid->number_u64());
  EXPECT_EQ(json::to_string(app.call(task.id, R"({"type":"closeSession"})")), R"({"type":"ack"})");
  EXPECT_TRUE(process_ends(static_cast<pid_t>(*pid->number_u64())));
}

}  // namespace orvo
