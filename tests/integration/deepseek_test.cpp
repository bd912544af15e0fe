// DeepSeek Harness tasks through the real orvo-daemon over WebSocket, with the scripted
// `dsh web`: two tasks on one server, a turn with its text, tool rows, usage and an
// approval answered from the app, forks, the Harness's death, and its end with the last
// task or with the daemon; then the start, the session options and the commands as the
// Harness sees them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app_client.h"
#include "daemon_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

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
using testing::string_at;

// A `dsh` of its own in `home`, the fake behind a wrapper that names its folder.
fs::path harness(const fs::path& home, std::string_view script) {
  // Each fake keeps its script and its logs (servers.jsonl, requests.jsonl, signals.log) under
  // home/fake-dsh, so the start-failure test gives every case a home of its own to keep their logs
  // apart.
  const fs::path dir = home / "fake-dsh";
  fs::create_directories(dir);
  write_file(dir / "script.json", script);
  const fs::path binary = home / "bin" / "dsh";
  fs::create_directories(binary.parent_path());
  // The wrapper is a shell script that sets FAKE_DSH_DIR to that folder and execs python3 on
  // fake_dsh.py from the source tree, passing every argument through, so the daemon runs it as if
  // it were the real binary.
  write_file(binary, "#!/bin/sh\nFAKE_DSH_DIR='" + dir.string() + "' exec /usr/bin/python3 '" +
                         (fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_dsh.py").string() + "' \"$@\"\n");
  // owner_all includes the execute bit; without it the daemon could not run the wrapper.
  fs::permissions(binary, fs::perms::owner_all);
  return binary;
}

// Builds the start command as raw text; `extra` is spliced in just before the closing braces, so
// it must begin with a comma, as in R"(,"agentPreset":"coder")". The interaction mode is always
// build and computer use is off; only the permission mode varies.
std::string start(const fs::path& binary, const fs::path& cwd, std::string_view extra = "",
                  std::string_view mode = "ask") {
  return R"({"type":"start","options":{"provider":"deepSeek","binary":")" + binary.string() + R"(","cwd":")" +
         cwd.string() + R"(","mode":")" + std::string(mode) +
         R"(","interactionMode":"build","computerUseEnabled":false)" + std::string(extra) + "}}";
}

// Parses a JSON-lines file one line at a time; a line that does not parse is skipped rather than
// failing the read.
std::vector<json::Value> lines(const fs::path& p) {
  std::vector<json::Value> out;
  for (const std::string& line : test_support::file_lines(p))
    if (auto v = json::parse(line)) out.push_back(*v);
  return out;
}

// One record per server the fake started; the tests read its pid, ppid, port, argv and
// parent_argv.
std::vector<json::Value> servers(const fs::path& home) { return lines(home / "fake-dsh" / "servers.jsonl"); }

// Each request the Harness received as "METHOD BODY", where BODY is the payload of a
// client request exactly as sent (a request's payload is its last member) or the whole
// body of an answer ("respond").
std::vector<std::string> calls(const fs::path& home) {
  std::vector<std::string> out;
  for (const json::Value& r : lines(home / "fake-dsh" / "requests.jsonl")) {
    // Each record's "raw" field holds the HTTP request text as the fake received it.
    const std::string raw = *r.find_text("raw");
    const std::size_t api = raw.find(" /api/");
    // Only POSTs under /api/ count as calls, so the GET of the event stream is left out.
    if (api == std::string::npos || !raw.starts_with("POST")) continue;
    // The method runs from just after " /api/" (six characters) to the next space: "POST
    // /api/session.create HTTP/1.1" gives "session.create".
    const std::string method = raw.substr(api + 6, raw.find(' ', api + 6) - api - 6);
    // The body is everything after the blank line that ends the headers.
    std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
    // For `{"id":1,"payload":{"a":2}}` the cut starts eleven characters past `,"payload":` and
    // drops the final brace of the envelope, leaving `{"a":2}`; this works only because the
    // payload is the envelope's last member.
    if (const std::size_t at = body.find(R"(,"payload":)"); method != "respond" && at != std::string::npos)
      body = body.substr(at + 11, body.size() - at - 12);
    out.push_back(method + " " + body);
  }
  return out;
}

// The calls of one method, their bodies only.
std::vector<std::string> calls_of(const fs::path& home, std::string_view method) {
  std::vector<std::string> out;
  for (const std::string& c : calls(home))
    if (c.starts_with(std::string(method) + " ")) out.push_back(c.substr(method.size() + 1));
  return out;
}

// Waits until the Harness has received `n` calls of the method.
bool called(const fs::path& home, std::string_view method, std::size_t n = 1) {
  // Polls through eventually, since the daemon may send a call after the app's answer has already
  // arrived.
  return test_support::eventually([&] { return calls_of(home, method).size() >= n; });
}

// POSTs a test request to the fake's own port (its /fake/ endpoints).
// The fake's answer, head and body.
std::string post_fake(const fs::path& home, std::string_view path, const std::string& body) {
  // Uses the port of the first server recorded, so with several servers only the first one is
  // addressed.
  const auto port = static_cast<std::uint16_t>(*servers(home).at(0).find_u64("port"));
  int fd = testing::connect_tcp(port);
  const std::string request = "POST " + std::string(path) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  // A short write is recorded as a test failure, but the read still goes ahead.
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // The predicate never reports the answer complete, so the read runs until read_until stops of
  // its own accord, within 60 s at most, and everything received up to then is returned.
  const std::string answer = testing::read_until(fd, 60s, [](const std::string&) { return false; });
  // Any status other than 200 fails the test, but the answer is still returned to the caller.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  ::close(fd);
  return answer;
}

// Waits until the daemon's event stream of the Harness is connected: the session's
// events go out on it only from then on.
bool stream_open(const fs::path& home) {
  // The GET only shows that the daemon asked for the stream, not that the fake is already pushing
  // on it.
  if (!file_shows(home / "fake-dsh" / "requests.jsonl", "GET /api/events.mux ")) return false;
  // The request is logged before the stream takes pushes: ask how many mux streams do.
  return test_support::eventually([&] {
    // Emitting an empty message list pushes nothing; the fake's reply reports how many mux streams
    // it is feeding, which makes it a safe probe.
    const std::string answer = post_fake(home, "/fake/emit", R"({"stream":"mux","messages":[]})");
    const std::size_t body = answer.find("\r\n\r\n");
    if (body == std::string::npos) return false;
    // A body that does not parse, or has no "streams" member, counts as no stream, and the probe
    // is tried again.
    const auto streams = json::parse(answer.substr(body + 4));
    return streams && streams->find_u64("streams").value_or(0) > 0;
  });
}

std::string session_of(const std::optional<json::Value>& connected) {
  // Returns "" when no connected event came, so a failed start compares unequal to any real
  // session id.
  return connected ? string_at(*connected, "/event/payload/sessionId") : "";
}

// A lowercase version-4 UUID: the version nibble is 4 and the variant nibble one of 8, 9, a or b;
// an uppercase id would not match.
const std::regex kLowerV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A turn as the Harness plays it: streamed text and then the same step whole, a tool
// call held up by an approval, its result, the usage and the end.
constexpr std::string_view kTurnScript = R"({"commands":[{"name":"review","description":"Review the changes"}],
  "prompts":{"hi":[
    {"event":{"type":"turn/start","data":{"turn":1}}},
    {"event":{"type":"assistant/chunk","data":{"turn":1,"step":0,"chunk":{"type":"text-delta","text":"Hel"}}}},
    {"event":{"type":"assistant/chunk","data":{"turn":1,"step":0,"chunk":{"type":"text-delta","text":"lo"}}}},
    {"event":{"type":"assistant/message","data":{"turn":1,"step":0,"message":{"content":[{"type":"text","text":"Hello"}]}}}},
    {"event":{"type":"tool/call","data":{"callId":"c1","name":"bash","arguments":"{\"command\":\"ls\"}"}},
     "view":{"view":{"title":"ls","card":"terminal"}}},
    {"request":{"method":"approval/requested","payload":{"approvalId":"ap-1","toolName":"bash","reason":"runs ls"}}},
    {"event":{"type":"tool/result","data":{"message":{"source":{"callId":"c1"},"content":[{"type":"text","text":"a.txt"}]}}}},
    {"event":{"type":"assistant/chunk","data":{"turn":1,"step":1,"chunk":{"type":"usage",
      "usage":{"inputTokens":1200,"outputTokens":80,"cacheReadTokens":4000}}}}},
    {"event":{"type":"turn/end","data":{"reason":{"kind":"completed"}}}}]}})";

TEST(DeepSeekThroughTheDaemon, TwoTasksShareAServerRunATurnForkAndCloseIt) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);
  // The script's "commands" list is what later arrives as availableCommands, and the prompt "hi"
  // plays the turn in kTurnScript.
  const fs::path binary = harness(d.home(), kTurnScript);

  const Uuid first = Uuid::new_v4();
  const Uuid second = Uuid::new_v4();
  // The preset travels through `extra`; the answer reports that steering is supported.
  EXPECT_EQ(json::to_string(app.call(first, start(binary, cwd, R"(,"agentPreset":"coder")"))),
            R"({"type":"started","supportsSteer":true})");
  const std::string s1 = session_of(app.event(first, "connected"));
  // Waiting for the stream here keeps the prompt's events from being pushed before the daemon can
  // receive them.
  ASSERT_TRUE(stream_open(d.home()));
  EXPECT_TRUE(std::regex_match(s1, kLowerV4)) << s1;
  EXPECT_EQ(payload(app.event(first, "agentPresetSelected")), R"("coder")");
  EXPECT_EQ(payload(app.event(first, "availableCommands")),
            R"([{"name":"review","description":"Review the changes"}])");
  // The daemon chooses the session id and sends it in session.create together with cwd and the
  // preset.
  EXPECT_EQ(calls_of(d.home(), "session.create").at(0),
            R"({"cwd":")" + cwd.string() + R"(","sessionId":")" + s1 + R"(","agentPreset":"coder"})");

  // The second task starts the same binary and must get a different session on the already running
  // server.
  EXPECT_EQ(json::to_string(app.call(second, start(binary, cwd))), R"({"type":"started","supportsSteer":true})");
  const std::string s2 = session_of(app.event(second, "connected"));
  EXPECT_TRUE(std::regex_match(s2, kLowerV4)) << s2;
  EXPECT_NE(s1, s2);
  ASSERT_EQ(servers(d.home()).size(), 1u) << "one server for both tasks";
  // Port 0 lets the operating system pick a free port; the fake records the port it actually got,
  // and post_fake reads it from there.
  EXPECT_EQ(json::to_string(*servers(d.home())[0].find("argv")),
            R"(["web","--host","127.0.0.1","--port","0","--no-open"])");
  // The server's parent is a process whose argv[3] is orvo-dsh-guardian, so ppid is the guardian's
  // pid, which the close step checks later.
  EXPECT_EQ(string_at(servers(d.home())[0], "/parent_argv/3"), "orvo-dsh-guardian");
  const pid_t server = static_cast<pid_t>(*servers(d.home())[0].find_u64("pid"));
  const pid_t guardian = static_cast<pid_t>(*servers(d.home())[0].find_u64("ppid"));

  // The turn: the text once, the tool row, the approval, the usage and the end.
  EXPECT_EQ(json::to_string(app.call(first, R"({"type":"prompt","prompt":"hi"})")), R"({"type":"ack"})");
  ASSERT_TRUE(app.event(first, "turnStarted"));
  // Each text-delta chunk becomes one textDelta; the assistant/message for the same step carries
  // the whole "Hello" and must not be shown a second time.
  EXPECT_EQ(payload(app.event(first, "textDelta")), R"("Hel")");
  EXPECT_EQ(payload(app.event(first, "textDelta")), R"("lo")");
  // The tool/call becomes a row keyed by its callId; the kind "command" comes from the view's
  // "terminal" card, and the title from the view.
  auto call_row = app.event(first, "richActivity");
  ASSERT_TRUE(call_row);
  EXPECT_EQ(string_at(*call_row, "/event/payload/source_id"), "c1") << payload(call_row);
  EXPECT_EQ(string_at(*call_row, "/event/payload/kind"), "command") << "from the terminal card";
  EXPECT_EQ(string_at(*call_row, "/event/payload/title"), "ls");
  auto permission = app.event(first, "permission");
  ASSERT_TRUE(permission);
  // The title is built from toolName and the detail from reason; the choices are allow and reject.
  EXPECT_EQ(payload(permission), R"({"requestId":"dsh-rpc-1","title":"Allow bash?","detail":"runs ls","options":[)"
                                 R"({"id":"allow","label":"Allow once","allow":true},)"
                                 R"({"id":"reject","label":"Deny","allow":false}]})");
  // Answering "allow" reaches the Harness as the outcome allowed-once, together with the session
  // id and approvalId.
  EXPECT_EQ(json::to_string(app.call(first, R"({"type":"respond","requestId":"dsh-rpc-1","optionId":"allow"})")),
            R"({"type":"ack"})");
  auto result_row = app.event(first, "richActivity");
  ASSERT_TRUE(result_row);
  // The result row reuses the call's source_id, so it updates the same row and marks it complete.
  EXPECT_EQ(string_at(*result_row, "/event/payload/source_id"), "c1") << payload(result_row);
  EXPECT_EQ(string_at(*result_row, "/event/payload/output"), "a.txt");
  EXPECT_EQ(json::to_string(*json::pointer(*result_row, "/event/payload/complete")), "true");
  // contextTokens is the sum of input, output and cache-read tokens: 1200 + 80 + 4000 = 5280; the
  // usage chunk has no window, so contextWindow is null.
  EXPECT_EQ(payload(app.event(first, "usageUpdated")), R"({"contextTokens":5280,"contextWindow":null})");
  EXPECT_EQ(payload(app.event(first, "turnFinished")), R"({"success":true,"summary":null})");
  EXPECT_EQ(app.kept(first, "textDelta"), 0u) << "the whole step is not shown again";
  EXPECT_EQ(app.kept(second, "turnStarted"), 0u) << "the other task saw nothing";
  EXPECT_EQ(calls_of(d.home(), "respond").at(0),
            R"({"type":"client-response","rpcId":"dsh-rpc-1","result":{"ok":true,"value":{"sessionId":")" + s1 +
                R"(","approvalId":"ap-1","outcome":"allowed-once"}}})");
  // A plain prompt is sent in "queue" mode, with the text as one content item.
  EXPECT_EQ(calls_of(d.home(), "session.prompt").at(0),
            R"({"sessionId":")" + s1 + R"(","mode":"queue","content":[{"type":"text","text":"hi"}]})");

  // The turn ended at seq 8. A fork that keeps it forks there; one that keeps nothing is
  // a new session; more turns than the session has fail.
  EXPECT_EQ(json::to_string(app.call(first, R"({"type":"fork","turnsToRemove":0})")).substr(0, 48),
            R"({"type":"cursor","cursor":{"provider":"deepSeek")");
  // Keeping every turn forks the session at its last turn end.
  EXPECT_EQ(calls_of(d.home(), "session.fork").at(0), R"({"sessionId":")" + s1 + R"(","atSeq":8})");
  // Removing the only turn leaves nothing to fork, so a fresh session is made with session.create,
  // reusing the first task's cwd and preset.
  const json::Value fresh = app.call(first, R"({"type":"fork","turnsToRemove":1})");
  const std::string fresh_id = string_at(fresh, "/cursor/sessionId");
  EXPECT_TRUE(std::regex_match(fresh_id, kLowerV4)) << json::to_string(fresh);
  EXPECT_EQ(calls_of(d.home(), "session.create").back(),
            R"({"cwd":")" + cwd.string() + R"(","sessionId":")" + fresh_id + R"(","agentPreset":"coder"})");
  // Asking to remove more turns than exist fails, and the size check below shows that no
  // session.fork was sent.
  EXPECT_EQ(error_of(app.call(first, R"({"type":"fork","turnsToRemove":2})")),
            "cannot remove 2 turns from a 1-turn DeepSeek Harness session");
  EXPECT_EQ(calls_of(d.home(), "session.fork").size(), 1u);
  EXPECT_EQ(json::to_string(app.call(first, R"({"type":"rollback","turns":0})")), R"({"type":"cursor","cursor":null})");

  // Closing both tasks stops the server and its guardian.
  EXPECT_EQ(json::to_string(app.call(first, R"({"type":"closeSession"})")), R"({"type":"ack"})");
  // Signal 0 only tests whether the process exists; the server must outlive the first close while
  // the second task still holds a session on it.
  EXPECT_EQ(::kill(server, 0), 0) << "the second task still uses it";
  EXPECT_EQ(json::to_string(app.call(second, R"({"type":"closeSession"})")), R"({"type":"ack"})");
  // The last close stops both the server and its guardian.
  EXPECT_TRUE(process_ends(server));
  EXPECT_TRUE(process_ends(guardian));
  // Still one record: neither the forks nor the closes started a new server.
  EXPECT_EQ(servers(d.home()).size(), 1u);
}

TEST(DeepSeekThroughTheDaemon, AKilledHarnessEndsItsTasks) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);
  // "{}" gives a fake with no scripted prompts; this test only needs it to start and then die.
  const fs::path binary = harness(d.home(), "{}");
  const Uuid task = Uuid::new_v4();
  ASSERT_EQ(json::to_string(app.call(task, start(binary, cwd))), R"({"type":"started","supportsSteer":true})");
  ASSERT_TRUE(app.event(task, "connected"));

  ::kill(static_cast<pid_t>(*servers(d.home())[0].find_u64("pid")), SIGKILL);
  // After the SIGKILL the task gets an error whose bracketed part is left unchecked, followed by
  // processExited.
  auto error = app.event(task, "error");
  ASSERT_TRUE(error);
  const std::string text = string_at(*error, "/event/payload");
  EXPECT_TRUE(text.starts_with("DeepSeek Harness exited (") && text.ends_with(")")) << text;
  EXPECT_TRUE(app.event(task, "processExited"));
}

TEST(DeepSeekThroughTheDaemon, TheHarnessEndsSoonAfterAKilledDaemonEvenIfItIgnoresSigterm) {
  Daemon d(real());
  pid_t server = 0;
  pid_t guardian = 0;
  {
    // The app lives in its own scope, so its connection is gone before the daemon is killed.
    App app(d.port(), Uuid::new_v4());
    const fs::path cwd = d.home() / "work";
    fs::create_directories(cwd);
    // With ignore_term the fake ignores SIGTERM, so only the guardian's later SIGKILL can end it.
    const fs::path binary = harness(d.home(), R"({"ignore_term":true})");
    const Uuid task = Uuid::new_v4();
    ASSERT_EQ(json::to_string(app.call(task, start(binary, cwd))), R"({"type":"started","supportsSteer":true})");
    ASSERT_TRUE(app.event(task, "connected"));
    server = static_cast<pid_t>(*servers(d.home())[0].find_u64("pid"));
    guardian = static_cast<pid_t>(*servers(d.home())[0].find_u64("ppid"));
  }
  // The clock starts just before the kill, so the bound below covers the whole shutdown of server
  // and guardian.
  const auto killed = std::chrono::steady_clock::now();
  // SIGKILL gives the daemon no chance to clean up; only the guardian can stop the server.
  ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
  // Its guardian sees the daemon's end at once and sends SIGTERM, then SIGKILL once the
  // 5 s grace has passed. Only a guard against a Harness that is left until something
  // else ends it: several times that, for a loaded machine.
  EXPECT_TRUE(test_support::eventually([&] { return test_support::process_ended(server); }, 60s));
  EXPECT_TRUE(test_support::eventually([&] { return test_support::process_ended(guardian); }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 30s);
  // The fake logs each signal it receives; the first one must be TERM, sent before the SIGKILL.
  EXPECT_TRUE(read_file(d.home() / "fake-dsh" / "signals.log").starts_with("TERM\n"));
}

// Starts a task and waits for its session; "" when the start failed.
std::string started(App& app, const Uuid& task, const std::string& command) {
  const json::Value outcome = app.call(task, command);
  // A failed start is recorded here, but the wait for connected still runs, and its empty result
  // marks the failure.
  EXPECT_EQ(json::to_string(outcome), R"({"type":"started","supportsSteer":true})");
  return session_of(app.event(task, "connected"));
}

TEST(DeepSeekThroughTheDaemon, AResumedSessionReadsItsWholeHistoryPageByPage) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);
  // A fixed id for a stored session of the fake; it is passed as the cursor's sessionId to resume
  // that session.
  const std::string id = "5b6c8f0e-1d2a-4c3b-9e4f-a1b2c3d4e5f6";
  // Two entries a page, one of them twice, and a turn still running at the end.
  const fs::path binary = harness(d.home(), R"({"history_page":2,"sessions":{")" + id + R"(":{
      "agentPreset":"planner","projections":{"contextPressure":{"projectedTokens":900,"contextWindow":64000}},
      "events":[{"event":{"seq":1,"type":"turn/start","data":{}}},{"event":{"seq":2,"type":"turn/end","data":{}}},
                {"event":{"seq":2,"type":"turn/end","data":{}}},{"event":{"seq":3,"type":"turn/start","data":{}}},
                {"event":{"seq":4,"type":"assistant/chunk","data":{}}}]}}})");
  const Uuid task = Uuid::new_v4();
  // A resume keeps the cursor's id instead of choosing a new one.
  EXPECT_EQ(
      started(app, task,
              start(binary, cwd,
                    R"(,"agentPreset":"coder","providerCursor":{"provider":"deepSeek","sessionId":")" + id + "\"}")),
      id);
  // The stored session's preset, planner, wins over the coder that was asked for.
  EXPECT_EQ(payload(app.event(task, "agentPresetSelected")), R"("planner")");
  EXPECT_EQ(payload(app.event(task, "availableCommands")), "[]");
  // The usage comes from the contextPressure projection: 900 projected tokens in a 64000-token
  // window.
  EXPECT_EQ(payload(app.event(task, "usageUpdated")), R"({"contextTokens":900,"contextWindow":64000})");
  // Seq 3 starts a turn, and nothing after it ends that turn, so the task shows a turn as started.
  EXPECT_TRUE(app.event(task, "turnStarted")) << "the history's last turn is still running";
  // A resume sends session.create with the stored id but no preset, unlike a fresh start.
  EXPECT_EQ(calls_of(d.home(), "session.create"),
            std::vector<std::string>{R"({"cwd":")" + cwd.string() + R"(","sessionId":")" + id + R"("})"});
  const std::string first = R"({"sessionId":")" + id + R"(","maxMessages":200)";
  // With two entries a page read newest first, the pages end at seq 3 and then at seq 2, where the
  // duplicated seq 2 fills a page of its own; so the reads ask before seq 3, then before seq 2,
  // which reaches seq 1.
  const std::vector<std::string> read{first + "}", first + R"(,"beforeSeq":3})", first + R"(,"beforeSeq":2})"};
  std::vector<std::string> twice = read;
  twice.insert(twice.end(), read.begin(), read.end());
  EXPECT_EQ(calls_of(d.home(), "session.history"), twice) << "read, then read again after the options";

  // The history's turn ends are the fork points: one completed turn, at seq 2.
  EXPECT_EQ(error_of(app.call(task, R"({"type":"fork","turnsToRemove":2})")),
            "cannot remove 2 turns from a 1-turn DeepSeek Harness session");
  EXPECT_EQ(string_at(app.call(task, R"({"type":"fork","turnsToRemove":0})"), "/type"), "cursor");
  EXPECT_EQ(calls_of(d.home(), "session.fork").at(0), R"({"sessionId":")" + id + R"(","atSeq":2})");
}

TEST(DeepSeekThroughTheDaemon, StartFailuresComeBackWithTheirReason) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);
  // The fake answers session.history with ok false, so the start must fail after the server is
  // already up.
  const std::string fail_history =
      R"({"routes":{"session.history":[{"result":{"ok":false,"error":{"code":"io","message":"disk"}}}]}})";
  // A Harness that repeats its page with "hasMore" forever.
  const std::string same_page = R"({"routes":{"session.history":[{"result":{"ok":true,"value":{"hasMore":true,)"
                                R"("events":[{"event":{"seq":5,"type":"turn/end","data":{}}}]}}}]}})";
  // Each case names the subfolder its fake runs in, the fake's script, the text spliced into the
  // start command, the permission mode, and the start of the expected error; an empty error means
  // the start must succeed.
  struct Case {
    std::string name, script, extra, mode, error;
  } cases[] = {
      {"claude", "{}", R"(,"providerCursor":{"provider":"claude","sessionId":"s-1"})", "ask",
       "cannot resume DeepSeek Harness from a Claude Code cursor"},
      {"empty", "{}", R"(,"providerCursor":{"provider":"deepSeek","sessionId":""})", "ask",
       "cannot resume DeepSeek Harness from a DeepSeek Harness cursor"},
      {"other-id", R"({"create_session_id":"0c7d1f7e-0000-4000-8000-000000000000"})", "", "ask",
       "DeepSeek Harness returned a different session ID than requested"},
      {"history", fail_history, "", "ask", "could not read DeepSeek Harness session history"},
      {"plan", "{}", "", "plan", "could not configure the DeepSeek Harness session"},
      {"exit", R"({"stderr":["boom"],"exit_at_start":2})", "", "ask", "DeepSeek Harness exited during startup"},
      {"same-page", same_page, "", "ask", ""},
  };
  // All cases share one daemon and app; each gets a new task id and its own home, so its
  // servers.jsonl counts only its own server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path binary = harness(d.home() / c.name, c.script);
    const json::Value outcome = app.call(Uuid::new_v4(), start(binary, cwd, c.extra, c.mode));
    if (c.error.empty()) {
      EXPECT_EQ(json::to_string(outcome), R"({"type":"started","supportsSteer":true})");
      continue;
    }
    // Only the start of the message is fixed; more text may follow it.
    EXPECT_TRUE(error_of(outcome).starts_with(c.error)) << error_of(outcome);
    if (c.name == "claude" || c.name == "empty") {
      // A cursor from another provider, or one with an empty session id, is rejected before any
      // server is started.
      EXPECT_FALSE(fs::exists(d.home() / c.name / "fake-dsh" / "servers.jsonl")) << "nothing was started";
    } else {
      // The failed start let its server go.
      const auto all = servers(d.home() / c.name);
      ASSERT_EQ(all.size(), 1u);
      EXPECT_TRUE(process_ends(static_cast<pid_t>(*all[0].find_u64("pid"))));
    }
  }
  // Four calls in all: the read stops on a page that does not go further back, instead of
  // following hasMore forever.
  EXPECT_EQ(calls_of(d.home() / "same-page", "session.history").size(), 4u)
      << "a page that is no further back ends the read";
}

TEST(DeepSeekThroughTheDaemon, TheTaskOptionsReachTheSession) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);
  // reject_images makes the fake refuse commands/execute lines that carry "images"; the session
  // lists a plan command and reports deepseek-cloud/chat as its current model.
  const fs::path binary = harness(d.home(), R"({"reject_images":true,"commands":[{"name":"plan"}],
      "models":{"current":{"provider":"deepseek-cloud","model":"chat"}}})");
  const Uuid task = Uuid::new_v4();
  // "deepseek/chat-x" names its provider before the slash, and fullAccess is the permission mode.
  const std::string s = started(app, task, start(binary, cwd, R"(,"model":"deepseek/chat-x")", "fullAccess"));
  ASSERT_FALSE(s.empty());
  // With the provider already given, the session is not asked for its models.
  EXPECT_EQ(calls_of(d.home(), "session.models").size(), 0u);
  EXPECT_EQ(calls_of(d.home(), "session.selectModel"),
            std::vector<std::string>{R"({"sessionId":")" + s + R"(","provider":"deepseek","model":"chat-x"})"});
  // A Harness that does not know "images" gets the line again without it; Plan mode is
  // switched off, as the session lists /plan.
  const std::string agent = R"({"args":{"agentId":")" + s + R"(","line":)";
  // Each line is sent first with "images" and, once refused, again without it: first the
  // permission line for fullAccess, then "/plan off" for build mode, giving four calls.
  EXPECT_EQ(calls_of(d.home(), "commands/execute"),
            (std::vector<std::string>{agent + R"("/permission danger-full-access","images":[]}})",
                                      agent + R"("/permission danger-full-access"}})",
                                      agent + R"("/plan off","images":[]}})", agent + R"("/plan off"}})"}));

  // New options: the provider of a bare model id comes from the session; permissions
  // already as wanted are left alone.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"applyOptions","options":{"mode":"fullAccess",)"
                                           R"("interactionMode":"plan","model":"chat-y","reasoningEffort":"high"}})")),
            R"({"type":"optionsApplied","applied":true})");
  // The calls may come after optionsApplied, so the test waits for them.
  ASSERT_TRUE(called(d.home(), "session.selectModel", 2));
  EXPECT_EQ(calls_of(d.home(), "session.selectModel").at(1),
            R"({"sessionId":")" + s + R"(","provider":"deepseek-cloud","model":"chat-y","reasoningEffort":"high"})");
  // Asked once, to resolve the provider of the bare model id.
  EXPECT_EQ(calls_of(d.home(), "session.models"), std::vector<std::string>{R"({"sessionId":")" + s + R"("})"});
  // Six calls: the four from the start plus "/plan" with images and then without; there is no new
  // permission line.
  ASSERT_TRUE(called(d.home(), "commands/execute", 6));
  EXPECT_EQ(calls_of(d.home(), "commands/execute").at(4), agent + R"("/plan","images":[]}})");
  EXPECT_EQ(calls_of(d.home(), "commands/execute").size(), 6u);

  // Outside ask mode an approval is answered at once, without asking the user.
  ASSERT_TRUE(stream_open(d.home()));
  post_fake(d.home(), "/fake/play", R"({"sessionId":")" + s + R"(","steps":[
      {"request":{"method":"approval/requested","rpcId":"auto-1","payload":{"approvalId":"ap-2","toolName":"bash"}}},
      {"message":{"type":"session/projection","key":"title","value":"after"}}]})");
  // Waiting for the title, which is played after the approval, makes sure the approval was already
  // handled before the respond log is read.
  EXPECT_EQ(payload(app.event(task, "autoTitleUpdated")), R"("after")");
  EXPECT_EQ(calls_of(d.home(), "respond"),
            std::vector<std::string>{R"({"type":"client-response","rpcId":"auto-1","result":{"ok":true,"value":{)"
                                     R"("sessionId":")" +
                                     s + R"(","approvalId":"ap-2","outcome":"allowed-once"}}})"});
  // With fullAccess the approval is answered with allowed-once and never shown to the user.
  EXPECT_EQ(app.kept(task, "permission"), 0u);
}

// Turns the Harness plays for the commands test.
constexpr std::string_view kCommandsScript = R"({"commands":[{"name":"review"}],
  "command_results":{"review":{"result":{"kind":"success","text":"Looks good"}}},
  "prompts":{
    "busy":{"error":{"code":"busy","message":"a turn is running"}},
    "too late":{"error":{"code":"idle","message":"no turn is running"}},
    "ask":[{"event":{"type":"turn/start","data":{}}},
      {"request":{"method":"question/requested","rpcId":"q-rpc","payload":{"questions":[
        {"id":"q1","question":"Which one?","options":[{"label":"A"},{"label":"B","description":"the other"}]}]}}},
      {"event":{"type":"turn/end","data":{"reason":{"kind":"completed"}}}}],
    "hold":[{"event":{"type":"turn/start","data":{}}},
      {"request":{"method":"approval/requested","rpcId":"ap-rpc","payload":{"approvalId":"ap-9"}}},
      {"event":{"type":"turn/end","data":{"reason":{"kind":"max-tokens"}}}}],
    "wait":[{"event":{"type":"turn/start","data":{}}},
      {"request":{"method":"approval/requested","payload":{"approvalId":"ap-5","toolName":"edit"}}}]}})";

TEST(DeepSeekThroughTheDaemon, PromptsSlashCommandsSteersQuestionsAndCancel) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);
  const fs::path binary = harness(d.home(), kCommandsScript);
  const Uuid task = Uuid::new_v4();
  const std::string s = started(app, task, start(binary, cwd));
  ASSERT_FALSE(s.empty());
  ASSERT_TRUE(stream_open(d.home()));
  // Clears the task's start-up events, so the counts and reads below see only the prompts' events.
  app.forget(task);
  // The text is JSON-encoded, so quotes or slashes in a prompt stay valid in the command.
  auto prompt = [&](std::string_view text) {
    EXPECT_EQ(
        json::to_string(app.call(task, R"({"type":"prompt","prompt":)" + json::to_string(json::Value(text)) + "}")),
        R"({"type":"ack"})");
  };

  // A listed slash command runs as a command and ends the turn with its outcome.
  prompt("/review now");
  // The command's result has no turn events of its own, yet the task still gets a turnStarted, and
  // its text "Looks good" becomes the turn's summary.
  EXPECT_TRUE(app.event(task, "turnStarted"));
  EXPECT_EQ(payload(app.event(task, "turnFinished")), R"({"success":true,"summary":"Looks good"})");
  // The whole line, arguments included, is sent; this fake accepts images, so it is sent once.
  EXPECT_EQ(calls_of(d.home(), "commands/execute").back(),
            R"({"args":{"agentId":")" + s + R"(","line":"/review now","images":[]}})");
  // Unknown names and a bare "/" are prompts.
  for (std::string_view text : {"/unknown thing", "/"}) {
    // "/unknown" is not in the session's command list, and "/" names no command, so both go out
    // through session.prompt.
    prompt(text);
    EXPECT_TRUE(app.event(task, "turnStarted"));
    EXPECT_EQ(payload(app.event(task, "turnFinished")), R"({"success":true,"summary":null})");
    EXPECT_EQ(calls_of(d.home(), "session.prompt").back(), R"({"sessionId":")" + s +
                                                               R"(","mode":"queue","content":[{"type":"text","text":)" +
                                                               json::to_string(json::Value(text)) + "}]}");
  }
  // A refused prompt.
  prompt("busy");
  // A refused prompt still yields turnStarted, then an error that carries the Harness's code and
  // message, then a failed turnFinished.
  EXPECT_TRUE(app.event(task, "turnStarted"));
  EXPECT_EQ(payload(app.event(task, "error")), R"("DeepSeek Harness rejected the prompt: DeepSeek Harness )"
                                               R"(session.prompt failed (busy): a turn is running")");
  EXPECT_EQ(payload(app.event(task, "turnFinished")),
            R"({"success":false,"summary":"DeepSeek Harness could not start the turn"})");

  // A question, answered with a label and a text of the user's own.
  prompt("ask");
  // The question's requestId is the rpcId of the Harness request, q-rpc.
  auto asked = app.event(task, "userInputRequested");
  ASSERT_TRUE(asked);
  EXPECT_EQ(string_at(*asked, "/event/payload/requestId"), "q-rpc");
  // A steer during the open question goes out through session.prompt in "steer" mode.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"steer","prompt":"and B?"})")), R"({"type":"ack"})");
  EXPECT_EQ(payload(app.event(task, "steerAccepted")), R"({"message":"and B?"})");
  EXPECT_EQ(calls_of(d.home(), "session.prompt").back(),
            R"({"sessionId":")" + s + R"(","mode":"steer","content":[{"type":"text","text":"and B?"}]})");
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"steer","prompt":"too late"})")), R"({"type":"ack"})");
  // The fake refuses "too late" with an idle error; the app still gets an ack, and the refusal
  // arrives as steerRejected with the Harness's reason.
  EXPECT_EQ(payload(app.event(task, "steerRejected")),
            R"({"message":"too late","reason":"DeepSeek Harness session.prompt failed (idle): no turn is running"})");
  // "A" matches an option label and goes into selected; "mine" matches none and is sent as the
  // custom text.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"respondUserInput","requestId":"q-rpc","answers":[)"
                                           R"({"questionId":"q1","answers":["A","mine"]}]})")),
            R"({"type":"ack"})");
  EXPECT_EQ(payload(app.event(task, "turnFinished")), R"({"success":true,"summary":null})");
  EXPECT_EQ(calls_of(d.home(), "respond").back(),
            R"({"type":"client-response","rpcId":"q-rpc","result":{"ok":true,"value":{"sessionId":")" + s +
                R"(","answer":{"answers":[{"id":"q1","selected":["A"],"custom":"mine"}]}}}})");

  // An approval answered through the question path is rejected, not left waiting.
  prompt("hold");
  ASSERT_TRUE(app.event(task, "permission"));
  // The requestId belongs to an approval, so this answer reaches the Harness as a rejection with
  // the approval's id, ap-9.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"respondUserInput","requestId":"ap-rpc","answers":[]})")),
            R"({"type":"ack"})");
  // A max-tokens end counts as success, with a summary about the output limit.
  EXPECT_EQ(payload(app.event(task, "turnFinished")),
            R"({"success":true,"summary":"DeepSeek Harness reached the model output limit"})");
  EXPECT_EQ(calls_of(d.home(), "respond").back(),
            R"({"type":"client-response","rpcId":"ap-rpc","result":{"ok":true,"value":{"sessionId":")" + s +
                R"(","approvalId":"ap-9","outcome":"rejected"}}})");
  EXPECT_EQ(app.kept(task, "error"), 0u) << "the output limit is no error";

  // A question answered with an option id is declined.
  post_fake(d.home(), "/fake/play", R"({"sessionId":")" + s + R"(","steps":[
      {"request":{"method":"question/requested","rpcId":"q-2","payload":{"questions":[{"question":"Sure?"}]}}}]})");
  // This question is played outside any turn, straight into the session.
  ASSERT_TRUE(app.event(task, "userInputRequested"));
  // An option id cannot answer a structured question, so the Harness gets a cancelled error in
  // place of an answer.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"respond","requestId":"q-2","optionId":"allow"})")),
            R"({"type":"ack"})");
  // The answer is sent after the ack, so the test waits for the third respond.
  ASSERT_TRUE(called(d.home(), "respond", 3));
  EXPECT_EQ(calls_of(d.home(), "respond").back(),
            R"({"type":"client-response","rpcId":"q-2","result":{"ok":false,"error":{"code":"cancelled",)"
            R"("message":"a structured question requires a structured answer","details":{}}}})");

  // Cancel: the Harness ends the turn as aborted.
  prompt("wait");
  // The "wait" turn stops at its approval and never ends on its own.
  ASSERT_TRUE(app.event(task, "permission"));
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"cancel"})")), R"({"type":"ack"})");
  // The cancelled turn gives both an error and a failed turnFinished, with the same text.
  EXPECT_EQ(payload(app.event(task, "error")), R"("DeepSeek Harness turn was cancelled")");
  EXPECT_EQ(payload(app.event(task, "turnFinished")),
            R"({"success":false,"summary":"DeepSeek Harness turn was cancelled"})");
  // Exactly one cancel call was sent, for this session.
  EXPECT_EQ(calls_of(d.home(), "session.cancel"), std::vector<std::string>{R"({"sessionId":")" + s + R"("})"});
}

TEST(DeepSeekThroughTheDaemon, JobsTitlesAndAReconnectedStreamCatchUp) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);
  // With subscribed_on_connect the fake sends session/subscribed each time a stream connects,
  // which the catch-up below relies on.
  const fs::path binary = harness(d.home(), R"({"subscribed_on_connect":true})");
  const Uuid task = Uuid::new_v4();
  const std::string s = started(app, task, start(binary, cwd));
  ASSERT_FALSE(s.empty());
  ASSERT_TRUE(stream_open(d.home()));
  app.forget(task);

  post_fake(d.home(), "/fake/play", R"({"sessionId":")" + s + R"(","steps":[
      {"message":{"type":"session/jobs","jobs":[{"id":"j1","kind":"bash","label":"npm test","status":"killed",
        "startedAt":1000,"finishedAt":4000}]}},
      {"message":{"type":"session/projection","key":"title","value":"  Fix the build "}}]})");
  auto jobs = app.event(task, "backgroundWork");
  ASSERT_TRUE(jobs);
  // The job's "killed" status is shown as "stopped", and its label becomes the command.
  EXPECT_EQ(string_at(*jobs, "/event/payload/items/0/status"), "stopped");
  EXPECT_EQ(string_at(*jobs, "/event/payload/items/0/command"), "npm test");
  // The duration is finishedAt minus startedAt: 4000 - 1000 = 3000 ms.
  EXPECT_EQ(testing::u64_at(*jobs, "/event/payload/items/0/durationMs"), 3000u);
  // The title arrives with its surrounding spaces trimmed.
  EXPECT_EQ(payload(app.event(task, "autoTitleUpdated")), R"("Fix the build")");

  // A turn the stream lost: the reconnected stream's session/subscribed brings it back
  // from the history, and what was shown before is not shown again.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"prompt","prompt":"hi"})")), R"({"type":"ack"})");
  EXPECT_EQ(payload(app.event(task, "turnFinished")), R"({"success":true,"summary":null})");
  // Clears the first turn's events, so the checks below can only be met by the caught-up turn.
  app.forget(task);
  // Hidden steps go into the session's history but are not pushed on the stream, so the daemon
  // misses this turn.
  post_fake(d.home(), "/fake/play", R"({"sessionId":")" + s + R"(","steps":[
      {"event":{"type":"turn/start","data":{}},"hidden":true},
      {"event":{"type":"assistant/chunk","data":{"chunk":{"type":"text-delta","text":"lost words"}}},"hidden":true},
      {"event":{"type":"turn/end","data":{"reason":{"kind":"completed"}}},"hidden":true}]})");
  // Dropping the mux stream makes the daemon reconnect; the session/subscribed on the new stream
  // leads it to the history, which holds the lost turn.
  post_fake(d.home(), "/fake/drop", R"({"stream":"mux"})");
  EXPECT_TRUE(app.event(task, "turnStarted"));
  EXPECT_EQ(payload(app.event(task, "textDelta")), R"("lost words")");
  EXPECT_EQ(payload(app.event(task, "turnFinished")), R"({"success":true,"summary":null})");
  // Nothing is left over: every caught-up event arrived once, and the earlier turn was not
  // replayed.
  EXPECT_EQ(app.kept(task, "turnStarted") + app.kept(task, "textDelta") + app.kept(task, "turnFinished"), 0u);

  // An event older than one already handled is dropped.
  auto text_event = [&](int seq, std::string_view text) {
    // A raw mux message with an explicit seq, so the order of the seqs can be chosen.
    return R"({"type":"event","payload":{"type":"session/event","sessionId":")" + s + R"(","event":{"seq":)" +
           std::to_string(seq) + R"(,"type":"assistant/chunk","data":{"chunk":{"type":"text-delta","text":")" +
           std::string(text) + R"("}}}}})";
  };
  // Seq 40 arrives after 41 has been handled, so only b and c are shown.
  post_fake(d.home(), "/fake/emit",
            R"({"stream":"mux","messages":[)" + text_event(41, "b") + "," + text_event(40, "a") + "," +
                text_event(42, "c") + "]}");
  EXPECT_EQ(payload(app.event(task, "textDelta")), R"("b")");
  EXPECT_EQ(payload(app.event(task, "textDelta")), R"("c")");
  EXPECT_EQ(app.kept(task, "textDelta"), 0u);
}

TEST(DeepSeekThroughTheDaemon, AForkAnsweredWithoutASessionIdFails) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);
  // The fake answers session.fork with an empty session id.
  const fs::path binary = harness(d.home(), R"({"fork_session_id":""})");
  const Uuid task = Uuid::new_v4();
  ASSERT_FALSE(started(app, task, start(binary, cwd)).empty());
  ASSERT_TRUE(stream_open(d.home()));
  // The finished turn gives the session a turn end to fork at, so the fork gets as far as the
  // Harness's answer.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"prompt","prompt":"hi"})")), R"({"type":"ack"})");
  EXPECT_EQ(payload(app.event(task, "turnFinished")), R"({"success":true,"summary":null})");
  EXPECT_EQ(error_of(app.call(task, R"({"type":"fork","turnsToRemove":0})")),
            "DeepSeek Harness returned no fork session ID");
}

}  // namespace
}  // namespace orvo
