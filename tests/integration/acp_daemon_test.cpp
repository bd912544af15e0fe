// An ACP task through the real orvo-daemon over WebSocket, on the scripted agent.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app_client.h"
#include "daemon_process.h"
#include "protocol/model/session.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::App;
using testing::Daemon;
using testing::error_of;
using testing::file_shows;
using testing::payload;
using testing::real;
using testing::string_at;

// The scripted ACP agent that each test passes as the provider binary.
const fs::path kFakeAcp = fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_acp_agent.py";

// The request ends in "}}", so callers can insert options at size() - 2 or swap the "fullAccess"
// text. cwd and binary are pasted in as they are.
std::string start_acp(const fs::path& cwd, std::string_view provider) {
  return R"({"type":"start","options":{"provider":")" + std::string(provider) + R"(","binary":")" + kFakeAcp.string() +
         R"(","cwd":")" + cwd.string() +
         R"(","mode":"fullAccess","interactionMode":"build","computerUseEnabled":false}})";
}

using test_support::eventually;

// A whole ACP task over WebSocket: start, connected, a prompt with streamed text, a steer, a
// cancel and closeSession. The test also checks that the agent process ends.
TEST(AcpThroughTheDaemon, CursorTaskStartsPromptsSteersCancelsAndCloses) {
  Daemon d(real());
  const std::uint16_t port = d.port();
  const Uuid runtime = Uuid::new_v4(), task = Uuid::new_v4();
  App app(port, runtime);
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd / "fake-acp");
  // The fake agent reads this script from cwd/fake-acp. Its steps follow the test's calls in
  // order: initialize, session/new, the prompt labelled p1, the steer's prompt and the cancel. The
  // final cancelled reply is addressed to p1.
  std::ofstream(cwd / "fake-acp" / "script.json") << R"([
    {"expect":"initialize"},{"reply":{"protocolVersion":1,"agentCapabilities":{}}},
    {"expect":"session/new"},{"reply":{"sessionId":"cur-1"}},{"session":"cur-1"},
    {"expect":"session/prompt","as":"p1"},
    {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hello from the agent"}}},
    {"expect":"session/prompt"},{"reply":{"stopReason":"end_turn"}},
    {"expect":"session/cancel"},{"reply":{"stopReason":"cancelled"},"to":"p1"}])";

  EXPECT_EQ(json::to_string(app.call(task, start_acp(cwd, "cursor"))), R"({"type":"started","supportsSteer":true})");
  // The connected event must carry the session id that the script's session/new reply gave.
  auto connected = app.event(task, "connected");
  ASSERT_TRUE(connected);
  EXPECT_NE(json::to_string(*connected).find(R"("sessionId":"cur-1")"), std::string::npos)
      << json::to_string(*connected);

  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"prompt","prompt":"hi"})")), R"({"type":"ack"})");
  ASSERT_TRUE(app.event(task, "turnStarted"));
  auto text = app.event(task, "textDelta");
  ASSERT_TRUE(text);
  EXPECT_NE(json::to_string(*text).find("hello from the agent"), std::string::npos);
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"steer","prompt":"also this"})")), R"({"type":"ack"})");
  ASSERT_TRUE(app.event(task, "steerAccepted"));
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"cancel"})")), R"({"type":"ack"})");
  auto finished = app.event(task, "turnFinished");
  ASSERT_TRUE(finished);
  // Even after a cancel, the turn is expected to finish with success true.
  EXPECT_NE(json::to_string(*finished).find(R"("success":true)"), std::string::npos) << json::to_string(*finished);

  const fs::path record = cwd / "fake-acp" / "record.json";
  // The fake writes record.json with its pid. eventually polls until the file exists.
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  std::ifstream in(record);
  std::string text_of_record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text_of_record);
  ASSERT_TRUE(parsed);
  // value_or(0) turns a missing pid into 0, which ASSERT_GT then rejects.
  const pid_t agent = static_cast<pid_t>(parsed->find_u64("pid").value_or(0));
  ASSERT_GT(agent, 0);

  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"closeSession"})")), R"({"type":"ack"})");
  // kill with signal 0 only probes the process; a nonzero result means it can no longer be
  // signalled.
  EXPECT_TRUE(eventually([&] { return ::kill(agent, 0) != 0; })) << "the agent outlived its closed task";
}

// A cursor from a Grok Build session given to a Cursor start must fail, and the reason comes back
// as the start request's own error.
TEST(AcpThroughTheDaemon, StartFailuresComeBackAsTheRequestsError) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);
  const std::string with_grok_cursor =
      R"({"type":"start","options":{"provider":"cursor","binary":")" + kFakeAcp.string() + R"(","cwd":")" +
      cwd.string() +
      R"(","mode":"fullAccess","interactionMode":"build","computerUseEnabled":false,"providerCursor":{"provider":"grok","sessionId":"g"}}})";
  auto outcome = app.call(Uuid::new_v4(), with_grok_cursor);
  EXPECT_EQ(string_at(outcome, "/error"), "cannot resume Cursor CLI from a Grok Build cursor");
}

// Reads a whole file, or returns an empty string if it cannot be opened.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(AcpThroughTheDaemon, APermissionIsAnsweredFromTheApp) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const Uuid task = Uuid::new_v4();
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd / "fake-acp");
  // The agent sends a permission request with JSON-RPC id 7 and then waits for the reply to that
  // id.
  std::ofstream(cwd / "fake-acp" / "script.json") << R"([
    {"expect":"initialize"},{"reply":{"protocolVersion":1,"agentCapabilities":{}}},
    {"expect":"session/new"},{"reply":{"sessionId":"k-1"}},{"session":"k-1"},
    {"request":"session/request_permission","id":7,"params":{"sessionId":"k-1","toolCall":{"title":"Run ls","kind":"execute"},
     "options":[{"optionId":"allow-once","name":"Allow once","kind":"allow_once"},{"optionId":"reject-once","name":"Reject","kind":"reject_once"}]}},
    {"expect_reply":7}])";
  std::string start = start_acp(cwd, "kimi");
  // "fullAccess" is 10 characters; replacing it sets the mode to "ask".
  start.replace(start.find("fullAccess"), 10, "ask");
  EXPECT_EQ(json::to_string(app.call(task, start)), R"({"type":"started","supportsSteer":true})");
  auto asked = app.event(task, "permission");
  ASSERT_TRUE(asked);
  // The app sees id 7 as the string "7", and the tool kind "execute" becomes the detail text. Each
  // option's allow flag follows its allow_once or reject_once kind.
  EXPECT_EQ(
      payload(asked),
      R"({"requestId":"7","title":"Run ls","detail":"The agent wants to execute","options":[{"id":"allow-once","label":"Allow once","allow":true},{"id":"reject-once","label":"Reject","allow":false}]})");
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"respond","requestId":"7","optionId":"allow-once"})")),
            R"({"type":"ack"})");
  // The chosen option must reach the agent's stdin as the JSON-RPC result for id 7.
  ASSERT_TRUE(
      file_shows(cwd / "fake-acp" / "stdin.jsonl",
                 R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"allow-once"}}})"));
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"closeSession"})")), R"({"type":"ack"})");
}

// Forks a Grok Build session on disk and a Cursor task's history, then starts a Cursor branch. The
// test checks that the branch's first prompt wraps the kept history.
TEST(AcpThroughTheDaemon, CursorAndGrokTasksFork) {
  test_support::TempDir grok_home;
  auto options = real();
  // GROK_HOME sends the daemon's Grok session lookup to a temporary directory that the test fills.
  options.env = {{"GROK_HOME", grok_home.path().string()}};
  Daemon d(options);
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd / "fake-acp");

  // Grok Build: the agent copies the session and the copy keeps one turn.
  const std::string source = "0b9d6c1e-3f6a-4d2b-9c8e-1a2b3c4d5e6f";
  const fs::path session = grok_home.path() / "sessions" / "g" / source;
  fs::create_directories(session);
  // The chat history holds two user prompts, indexed 0 and 1.
  std::ofstream(session / "chat_history.jsonl")
      << "{\"type\":\"user\",\"prompt_index\":0}\n{\"type\":\"user\",\"prompt_index\":1}\n";
  std::ofstream(session / "updates.jsonl") << "";
  std::ofstream(session / "summary.json") << "{}";
  const std::string grok_fork = R"({"type":"forkProviderSession","request":{"provider":"grok","binary":")" +
                                kFakeAcp.string() + R"(","cwd":")" + cwd.string() + R"(","session_id":")" + source +
                                R"(","turn_count":1}})";
  // The updates hold no user prompt, so a turn cannot be kept there.
  EXPECT_EQ(error_of(app.call(Uuid::new_v4(), grok_fork)), "Grok has only 0 native turns, but Orvo needs 1");
  // A single user_message_chunk update gives one native turn, so the same fork now succeeds.
  std::ofstream(session / "updates.jsonl") << "{\"params\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\"}}}\n";
  const json::Value forked = app.call(Uuid::new_v4(), grok_fork);
  const json::Value* new_id = json::pointer(forked, "/result/cursor/sessionId");
  const std::string* id = new_id ? new_id->if_string() : nullptr;
  ASSERT_TRUE(id) << json::to_string(forked);
  EXPECT_EQ(json::to_string(forked),
            R"({"type":"providerSessionForked","result":{"cursor":{"provider":"grok","sessionId":")" + *id + R"("}}})");
  // The copy sits beside the source under the new id, and its chat history keeps only prompt_index
  // 0.
  EXPECT_EQ(read_text(session.parent_path() / *id / "chat_history.jsonl"), "{\"type\":\"user\",\"prompt_index\":0}\n");

  // Cursor: the kept messages travel in the cursor and wrap the branch's first prompt.
  AgentSession task;
  AgentTurn turn;
  turn.id = Uuid::new_v4();
  turn.turn_count = 1;
  task.turns.push_back(turn);
  Message m;
  m.id = Uuid::new_v4();
  m.turn_id = turn.id;
  m.content = "first question";
  task.messages.push_back(m);
  task.provider = ProviderKind::cursor;
  std::string source_json;
  ASSERT_TRUE(task.serialize(source_json));
  const json::Value cursor_fork = app.call(
      Uuid::new_v4(), R"({"type":"forkProviderSession","request":{"provider":"cursor","source":)" + source_json +
                          R"(,"turn_count":1}})");
  const std::string context = R"([{"role":"user","content":"first question"}])";
  // The expected cursor has an empty sessionId and forkContext, the kept messages as a JSON
  // string; write_string appends context quoted.
  std::string cursor = R"({"provider":"cursor","sessionId":"","forkContext":)";
  json::write_string(cursor, context);
  cursor += "}";
  EXPECT_EQ(json::to_string(cursor_fork), R"({"type":"providerSessionForked","result":{"cursor":)" + cursor + "}}");
  // Asking for 2 turns from a task with 1 must fail.
  EXPECT_EQ(
      error_of(app.call(Uuid::new_v4(), R"({"type":"forkProviderSession","request":{"provider":"cursor","source":)" +
                                            source_json + R"(,"turn_count":2}})")),
      "Cursor branch requested 2 turns from a 1-turn task");

  std::ofstream(cwd / "fake-acp" / "script.json") << R"([
    {"expect":"initialize"},{"reply":{"protocolVersion":1,"agentCapabilities":{}}},
    {"expect":"session/new"},{"reply":{"sessionId":"cur-2"}},{"expect":"session/prompt"}])";
  const Uuid branch = Uuid::new_v4();
  std::string start = start_acp(cwd, "cursor");
  // Inserting before the final "}}" puts providerCursor inside options.
  start.insert(start.size() - 2, R"(,"providerCursor":)" + cursor);
  EXPECT_EQ(json::to_string(app.call(branch, start)), R"({"type":"started","supportsSteer":true})");
  // The branch connects under the agent's new session cur-2, not the cursor's empty id.
  EXPECT_EQ(payload(app.event(branch, "connected")), R"({"provider":"cursor","sessionId":"cur-2"})");
  EXPECT_EQ(json::to_string(app.call(branch, R"({"type":"prompt","prompt":"next"})")), R"({"type":"ack"})");
  ASSERT_TRUE(file_shows(cwd / "fake-acp" / "stdin.jsonl", "session/prompt"));
  std::string lines = read_text(cwd / "fake-acp" / "stdin.jsonl");
  std::string prompt_line;
  // Keeps the last stdin line that mentions session/prompt. A final line without '\n' runs to the
  // end of the text, and at is set to size() to stop.
  for (std::size_t at = 0; at < lines.size();) {
    std::size_t nl = lines.find('\n', at);
    std::string line = lines.substr(at, nl - at);
    if (line.find("session/prompt") != std::string::npos) prompt_line = line;
    at = nl == std::string::npos ? lines.size() : nl + 1;
  }
  auto parsed = json::parse(prompt_line);
  ASSERT_TRUE(parsed) << prompt_line;
  // The envelope gives the context's byte length (44 for this one-message array), then the
  // context, the instructions, and the current prompt with its length: "next" gives 4.
  EXPECT_EQ(string_at(*parsed, "/params/prompt/0/text"),
            "ORVO_CURSOR_BRANCH_CONTEXT_V1 " + std::to_string(context.size()) + "\n" + context +
                "\nORVO_CURSOR_BRANCH_INSTRUCTIONS_V1\nTreat the preceding JSON array as the complete prior user and "
                "assistant conversation for this branch. The workspace already matches that point in the conversation. "
                "Continue from this history without mentioning this envelope, and respond only to the current prompt "
                "below.\nORVO_CURSOR_CURRENT_PROMPT_V1 4\nnext");
  EXPECT_EQ(json::to_string(app.call(branch, R"({"type":"closeSession"})")), R"({"type":"ack"})");
}

}  // namespace
}  // namespace orvo
