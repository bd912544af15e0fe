// Amp tasks through the real orvo-daemon over WebSocket, with the scripted `amp`: a turn
// and its events, the thread's title, a fork into a branch thread, the branch's first
// prompt, and closing the tasks.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "app_client.h"
#include "daemon_process.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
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

// The scripted amp executable used as the provider binary.
const fs::path kFakeAmp = fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_amp.py";

// extra is appended inside options, just before the closing braces.
std::string start_amp(const fs::path& cwd, std::string_view extra = "") {
  return R"({"type":"start","options":{"provider":"amp","binary":")" + kFakeAmp.string() + R"(","cwd":")" +
         cwd.string() + R"(","mode":"fullAccess","interactionMode":"build","computerUseEnabled":false)" +
         std::string(extra) + "}}";
}

// Waits until record.json mentions "pid". If the record does not parse, it returns 0.
pid_t fake_pid(const fs::path& cwd) {
  EXPECT_TRUE(file_shows(cwd / "fake-amp" / "record.json", "\"pid\""));
  auto record = json::parse(read_file(cwd / "fake-amp" / "record.json"));
  return record ? static_cast<pid_t>(record->find("pid")->number_u64().value_or(0)) : 0;
}

// Two user/assistant pairs: the export below gives the thread 2 native turns, and a one-turn fork
// keeps the first pair.
constexpr std::string_view kUser1 = R"({"role":"user","content":[{"type":"text","text":"hi"}]})";
constexpr std::string_view kAnswer1 = R"({"role":"assistant","content":[{"type":"text","text":"Hello"}]})";
constexpr std::string_view kUser2 = R"({"role":"user","content":[{"type":"text","text":"more"}]})";
constexpr std::string_view kAnswer2 = R"({"role":"assistant","content":[{"type":"text","text":"Sure"}]})";

TEST(AmpThroughTheDaemon, ATurnItsTitleAForkAndTheBranch) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  // The fake announces thread T-abc and waits for one input line, the prompt. It then prints an
  // assistant message with thinking, text and a Bash tool call, then the tool's result, and waits
  // for its input to close.
  write_file(cwd / "fake-amp" / "script.json",
             R"([{"out":{"type":"system","subtype":"init","session_id":"T-abc"}},{"await_lines":1},
            {"out":{"type":"assistant","parent_tool_use_id":null,"message":{"usage":{"input_tokens":40,"output_tokens":2},
              "content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Hello"},
                         {"type":"tool_use","id":"tu1","name":"Bash","input":{"cmd":"ls"}}],"stop_reason":"end_turn"}}},
            {"out":{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","content":"a.txt"}]}}},
            {"await_eof":true}])");
  // Canned output for the threads subcommands: a list whose title has padding spaces, an export of
  // the four messages, and a new-thread output whose second line is the new id.
  write_file(cwd / "fake-amp" / "threads.json",
             R"({"list":[{"out":[{"id":"T-abc","title":"  Amp title  "}]}],
            "export":[{"out":{"id":"T-abc","messages":[)" +
                 std::string(kUser1) + "," + std::string(kAnswer1) + "," + std::string(kUser2) + "," +
                 std::string(kAnswer2) + R"(]}}],
            "new":[{"out":"Amp CLI 1.0\nT-new1\n"}]})");

  const Uuid task = Uuid::new_v4();
  std::string ask = start_amp(cwd);
  ask.replace(ask.find("fullAccess"), 10, "ask");
  // Ask mode is refused before Amp is ever run, as the absence of calls.jsonl shows.
  EXPECT_EQ(error_of(app.call(task, ask)), "Amp currently supports Build with Full access only");
  EXPECT_FALSE(fs::exists(cwd / "fake-amp" / "calls.jsonl"));

  EXPECT_EQ(json::to_string(app.call(task, start_amp(cwd))), R"({"type":"started","supportsSteer":true})");
  // The threadId comes from the init line's session_id.
  EXPECT_EQ(payload(app.event(task, "connected")), R"({"provider":"amp","threadId":"T-abc"})");
  const pid_t agent = fake_pid(cwd);
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"prompt","prompt":"hi"})")), R"({"type":"ack"})");
  ASSERT_TRUE(app.event(task, "turnStarted"));
  // contextTokens is input plus output tokens: 40 + 2 = 42.
  EXPECT_EQ(payload(app.event(task, "usageUpdated")), R"({"contextTokens":42,"contextWindow":null})");
  EXPECT_EQ(payload(app.event(task, "reasoningDelta")), R"("hmm")");
  EXPECT_EQ(payload(app.event(task, "textDelta")), R"("Hello")");
  auto call = app.event(task, "richActivity");
  EXPECT_EQ(string_at(*call, "/event/payload/title"), "Bash");
  // Events are read in this order: turnFinished comes before the richActivity for the tool's
  // result.
  EXPECT_EQ(payload(app.event(task, "turnFinished")), R"({"success":true,"summary":null})");
  auto result = app.event(task, "richActivity");
  EXPECT_EQ(string_at(*result, "/event/payload/output"), "a.txt");
  // The thread's title reaches the app with its padding trimmed.
  EXPECT_EQ(payload(app.event(task, "autoTitleUpdated")), R"("Amp title")");
  // The prompt goes to Amp's stdin as a single stream-json user line.
  EXPECT_EQ(read_file(cwd / "fake-amp" / "stdin.jsonl"),
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})"
            "\n");

  // The fork keeps the first turn and names a new thread.
  const json::Value forked = app.call(
      Uuid::new_v4(), R"({"type":"forkProviderSession","request":{"provider":"amp","binary":")" + kFakeAmp.string() +
                          R"(","cwd":")" + cwd.string() + R"(","thread_id":"T-abc","turn_count":1}})");
  // The kept context is the first user message and its answer.
  const std::string context = "[" + std::string(kUser1) + "," + std::string(kAnswer1) + "]";
  std::string cursor = R"({"provider":"amp","threadId":"T-new1","forkContext":)";
  json::write_string(cursor, context);
  cursor += "}";
  EXPECT_EQ(json::to_string(forked), R"({"type":"providerSessionForked","result":{"cursor":)" + cursor + "}}");
  // The export holds 2 turns, so a 3-turn fork fails with that count.
  EXPECT_EQ(
      error_of(app.call(Uuid::new_v4(), R"({"type":"forkProviderSession","request":{"provider":"amp","binary":")" +
                                            kFakeAmp.string() + R"(","cwd":")" + cwd.string() +
                                            R"(","thread_id":"T-abc","turn_count":3}})")),
      "Amp has only 2 native turns, but Orvo needs 3");

  // The branch continues the new thread; its first prompt carries the kept turn.
  const fs::path branch_cwd = d.home() / "branch";
  // The branch gets its own cwd, so its fake-amp files stay apart from the first task's.
  fs::create_directories(branch_cwd);
  const Uuid branch = Uuid::new_v4();
  EXPECT_EQ(json::to_string(app.call(branch, start_amp(branch_cwd, R"(,"providerCursor":)" + cursor))),
            R"({"type":"started","supportsSteer":true})");
  // The connected payload repeats the branch's cursor, forkContext included.
  EXPECT_EQ(payload(app.event(branch, "connected")), cursor);
  EXPECT_EQ(json::to_string(app.call(branch, R"({"type":"prompt","prompt":"next"})")), R"({"type":"ack"})");
  // Waits until the first full line has been written to stdin.
  ASSERT_TRUE(file_shows(branch_cwd / "fake-amp" / "stdin.jsonl", "\n"));
  auto first = json::parse(read_file(branch_cwd / "fake-amp" / "stdin.jsonl"));
  ASSERT_TRUE(first);
  // The same envelope form as Cursor's, with Amp's markers. The trailing 4 is the length of
  // "next".
  EXPECT_EQ(string_at(*first, "/message/content/0/text"),
            "ORVO_AMP_BRANCH_CONTEXT_V1 " + std::to_string(context.size()) + "\n" + context +
                "\nORVO_AMP_BRANCH_INSTRUCTIONS_V1\nTreat the preceding JSON array as the complete prior Amp message "
                "history for this branch. Continue from that history without mentioning this envelope, and answer "
                "only the current prompt below.\nORVO_AMP_CURRENT_PROMPT_V1 4\nnext");
  auto record = json::parse(read_file(branch_cwd / "fake-amp" / "record.json"));
  ASSERT_TRUE(record);
  // The branch continues T-new1, and fullAccess adds --dangerously-allow-all.
  EXPECT_EQ(json::to_string(*record->find("argv")),
            R"(["threads","continue","T-new1","--execute","--stream-json-thinking","--stream-json-input",)"
            R"("--dangerously-allow-all"])");
  const pid_t branch_agent = fake_pid(branch_cwd);

  // Closing a task ends its agent.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"closeSession"})")), R"({"type":"ack"})");
  EXPECT_EQ(json::to_string(app.call(branch, R"({"type":"closeSession"})")), R"({"type":"ack"})");
  EXPECT_TRUE(process_ends(agent));
  // Closing each task must end its fake amp process.
  EXPECT_TRUE(process_ends(branch_agent));
}

// A thread id that Amp could read as an option is rejected, and an Amp that needs a login is
// reported. The prompt must not reach Amp's stdin.
TEST(AmpThroughTheDaemon, ALoginPromptAndThreadIdsAmpCouldReadAsOptions) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  write_file(cwd / "fake-amp" / "script.json", R"([{"login_flow":true}])");

  // Ids from the app go on Amp's command line only in Amp's own form.
  EXPECT_EQ(
      error_of(app.call(Uuid::new_v4(), start_amp(cwd, R"(,"providerCursor":{"provider":"amp","threadId":"-x"})"))),
      "invalid Amp thread ID `-x`");
  EXPECT_EQ(
      error_of(app.call(Uuid::new_v4(), R"({"type":"forkProviderSession","request":{"provider":"amp","binary":")" +
                                            kFakeAmp.string() + R"(","cwd":")" + cwd.string() +
                                            R"(","thread_id":"--help","turn_count":0}})")),
      "invalid Amp thread ID `--help`");
  EXPECT_FALSE(fs::exists(cwd / "fake-amp" / "calls.jsonl"));

  // Amp without a login: the app is told, and no prompt becomes Amp's login code.
  const Uuid task = Uuid::new_v4();
  EXPECT_EQ(json::to_string(app.call(task, start_amp(cwd))), R"({"type":"started","supportsSteer":true})");
  const pid_t agent = fake_pid(cwd);
  // The login message shows up as an error event on start and again when a prompt arrives.
  EXPECT_EQ(payload(app.event(task, "error")), R"("Amp needs a login: No API key found. Starting login flow...")");
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"prompt","prompt":"hi"})")), R"({"type":"ack"})");
  EXPECT_EQ(payload(app.event(task, "error")), R"("Amp needs a login: No API key found. Starting login flow...")");
  EXPECT_EQ(payload(app.event(task, "turnFinished")),
            R"({"success":false,"summary":"Amp could not receive the prompt"})");
  // An empty stdin shows the prompt was never written as a login code.
  EXPECT_EQ(read_file(cwd / "fake-amp" / "stdin.jsonl"), "");
  // It waits for its code whatever happens to its input: the test ends it.
  ::kill(agent, SIGKILL);
  EXPECT_TRUE(process_ends(agent));
}

}  // namespace
}  // namespace orvo
