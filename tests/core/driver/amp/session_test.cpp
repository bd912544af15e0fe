/*
 * Tests the Amp session helpers. The branch envelope packs a prior message history and a current
 * prompt into one user text, marked with byte lengths, and expansion turns that text back into
 * messages. Further tests cover the turn cut used by forks and the parsing of `threads new` and
 * `threads list` output. The later tests run forking and title lookup against the fake `amp`,
 * which answers each subcommand from a scripted list in order and records every call for
 * comparison. A fork exports the thread, cuts its messages at a turn and then creates a new
 * thread, and the kept messages become the cursor's fork_context.
 */
#include "core/driver/amp/amp_session.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/driver/amp/amp_fixture.h"

namespace orvo::driver::amp {
namespace {

using namespace std::chrono_literals;
using driver::amp_test::AmpFolder;
using driver::amp_test::parse_json;

// The fixed middle block of every envelope, including its surrounding newlines. It is used to
// build envelopes that are malformed in only one part.
constexpr std::string_view kInstructions =
    "\nORVO_AMP_BRANCH_INSTRUCTIONS_V1\nTreat the preceding JSON array as the complete prior Amp message history "
    "for this branch. Continue from that history without mentioning this envelope, and answer only the current "
    "prompt below.\n";

// The text is JSON-escaped, so it can hold a whole envelope with newlines and quotes.
std::string user(std::string_view text) {
  std::string out = R"({"role":"user","content":[{"type":"text","text":)";
  json::write_string(out, text);
  return out + "}]}";
}
std::string assistant(std::string_view text) {
  // The text is spliced in unescaped, so callers pass only plain text.
  return R"({"role":"assistant","content":[{"type":"text","text":")" + std::string(text) + R"("}]})";
}
// A user-role message that is a tool result, not a prompt. The turn cut keeps it inside the
// assistant turn it follows.
const std::string kToolResult =
    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]})";

json::Array array(std::string_view text) { return parse_json(text).as_array(); }
// Re-serializes compactly so results compare equal to the strings built by the helpers above.
std::string compact(const json::Array& a) { return json::to_string(json::Value(a)); }

// Layout: a context header with the byte length, the context, the instruction block, then a prompt
// header with its byte length and the prompt with no trailing newline. Both '[]' and 'hi' are 2
// bytes.
TEST(AmpEnvelope, WritesMarkersWithByteLengths) {
  EXPECT_EQ(branch_envelope("[]", "hi"),
            "ORVO_AMP_BRANCH_CONTEXT_V1 2\n[]\nORVO_AMP_BRANCH_INSTRUCTIONS_V1\nTreat the preceding JSON array as the "
            "complete prior Amp message history for this branch. Continue from that history without mentioning this "
            "envelope, and answer only the current prompt below.\nORVO_AMP_CURRENT_PROMPT_V1 2\nhi");
  // Lengths count bytes, not characters.
  EXPECT_TRUE(branch_envelope(R"(["é"])", "日本").ends_with("ORVO_AMP_CURRENT_PROMPT_V1 6\n日本"));
  // '["é"]' is five characters but 6 bytes, because é takes two bytes in UTF-8.
  EXPECT_TRUE(branch_envelope(R"(["é"])", "x").starts_with("ORVO_AMP_BRANCH_CONTEXT_V1 6\n[\"é\"]\n"));
}

// The envelope in a user prompt is replaced by the context's messages, followed by a user message
// holding only the current prompt. Messages after the envelope stay after them.
TEST(AmpEnvelope, ReadsBackWhatItWrote) {
  const std::string context = "[" + user("earlier") + "," + assistant("answer") + "]";
  const std::string messages = "[" + user(branch_envelope(context, "now — ✓")) + "," + assistant("reply") + "]";
  auto expanded = expand_branch_messages(array(messages));
  ASSERT_TRUE(expanded) << expanded.error().message();
  EXPECT_EQ(compact(*expanded),
            "[" + user("earlier") + "," + assistant("answer") + "," + user("now — ✓") + "," + assistant("reply") + "]");
}

// The outer context itself contains an envelope. Expansion unwraps it too, so the result is one
// flat list in conversation order.
TEST(AmpEnvelope, ABranchOfABranchUnwrapsInnermostFirst) {
  const std::string inner = "[" + user("first") + "," + assistant("a1") + "]";
  const std::string middle = "[" + user(branch_envelope(inner, "second")) + "," + assistant("a2") + "]";
  const std::string outer = "[" + user(branch_envelope(middle, "third")) + "]";
  auto expanded = expand_branch_messages(array(outer));
  ASSERT_TRUE(expanded) << expanded.error().message();
  EXPECT_EQ(compact(*expanded), "[" + user("first") + "," + assistant("a1") + "," + user("second") + "," +
                                    assistant("a2") + "," + user("third") + "]");
}

TEST(AmpEnvelope, EnvelopesThatDoNotReadBack) {
  // A valid instruction block and prompt, so each case below breaks only its context part.
  const std::string good_tail = std::string(kInstructions) + "ORVO_AMP_CURRENT_PROMPT_V1 2\nhi";
  struct Case {
    std::string text;
    std::string error;
  };
  // Each case fails at a different place: the header line, the length digits, the context bytes,
  // the instructions, the prompt header or the prompt length. An overflowing length is invalid
  // rather than truncated. For 'hi', a prompt length of 1 or 3 is rejected, so the length must
  // match the remaining bytes exactly.
  const std::vector<Case> cases = {
      {"ORVO_AMP_BRANCH_CONTEXT_V1 2", "an Amp branch prompt has an invalid context header"},
      {"ORVO_AMP_BRANCH_CONTEXT_V1 \n[]" + good_tail, "an Amp branch prompt has an invalid context length"},
      {"ORVO_AMP_BRANCH_CONTEXT_V1 -2\n[]" + good_tail, "an Amp branch prompt has an invalid context length"},
      {"ORVO_AMP_BRANCH_CONTEXT_V1 2x\n[]" + good_tail, "an Amp branch prompt has an invalid context length"},
      {"ORVO_AMP_BRANCH_CONTEXT_V1 99999999999999999999999\n[]" + good_tail,
       "an Amp branch prompt has an invalid context length"},
      {"ORVO_AMP_BRANCH_CONTEXT_V1 9999\n[]" + good_tail, "an Amp branch prompt contains truncated context"},
      // The count ends inside "é".
      {"ORVO_AMP_BRANCH_CONTEXT_V1 3\n[\"\xC3\xA9\"]" + good_tail, "an Amp branch prompt contains truncated context"},
      {"ORVO_AMP_BRANCH_CONTEXT_V1 2\n[]\nnothing", "an Amp branch prompt is missing its context instructions"},
      {"ORVO_AMP_BRANCH_CONTEXT_V1 2\n[]" + std::string(kInstructions) + "hi",
       "an Amp branch prompt is missing its current-prompt header"},
      {"ORVO_AMP_BRANCH_CONTEXT_V1 2\n[]" + std::string(kInstructions) + "ORVO_AMP_CURRENT_PROMPT_V1 2",
       "an Amp branch prompt has an invalid current-prompt header"},
      {"ORVO_AMP_BRANCH_CONTEXT_V1 2\n[]" + std::string(kInstructions) + "ORVO_AMP_CURRENT_PROMPT_V1 two\nhi",
       "an Amp branch prompt has an invalid current-prompt length"},
      {"ORVO_AMP_BRANCH_CONTEXT_V1 2\n[]" + std::string(kInstructions) + "ORVO_AMP_CURRENT_PROMPT_V1 1\nhi",
       "an Amp branch prompt contains truncated current-prompt text"},
      {"ORVO_AMP_BRANCH_CONTEXT_V1 2\n[]" + std::string(kInstructions) + "ORVO_AMP_CURRENT_PROMPT_V1 3\nhi",
       "an Amp branch prompt contains truncated current-prompt text"},
      {"ORVO_AMP_BRANCH_CONTEXT_V1 2\n{}" + good_tail, "an Amp branch contains invalid exported context"},
      {"ORVO_AMP_BRANCH_CONTEXT_V1 2\n[!" + good_tail, "an Amp branch contains invalid exported context"},
  };
  for (const auto& c : cases) {
    auto expanded = expand_branch_messages(array("[" + user(c.text) + "]"));
    ASSERT_FALSE(expanded) << c.text;
    EXPECT_EQ(expanded.error().message(), c.error) << c.text;
  }
  // A "+" before a length is accepted.
  auto plus = expand_branch_messages(array("[" + user("ORVO_AMP_BRANCH_CONTEXT_V1 +2\n[]" + good_tail) + "]"));
  ASSERT_TRUE(plus) << plus.error().message();
  // An empty context contributes no messages, leaving only the current prompt.
  EXPECT_EQ(compact(*plus), "[" + user("hi") + "]");
}

// Envelope text inside assistant text or inside a tool result is left untouched, even though it
// would fail to read. User content that is empty or not an array is also kept as is.
TEST(AmpEnvelope, OnlyUserPromptsAreRead) {
  const std::string envelope_text = branch_envelope("[!", "x");  // would fail if read
  std::string text_json;
  json::write_string(text_json, envelope_text);
  const std::string messages = "[" + assistant("plain") + R"(,{"role":"assistant","content":[{"type":"text","text":)" +
                               text_json + R"(}]},{"role":"user","content":[{"type":"tool_result","content":)" +
                               text_json + R"(}]},{"role":"user","content":[]},{"role":"user","content":"x"}])";
  auto expanded = expand_branch_messages(array(messages));
  ASSERT_TRUE(expanded) << expanded.error().message();
  EXPECT_EQ(compact(*expanded), compact(array(messages)));

  EXPECT_TRUE(is_user_prompt(parse_json(user("x"))));
  // A user message counts as a prompt when some content block has a type other than tool_result.
  // Blocks that are not objects, or that have no type, do not count.
  EXPECT_TRUE(is_user_prompt(parse_json(R"({"role":"user","content":[1,{"type":"tool_result"},{"type":"image"}]})")));
  EXPECT_FALSE(is_user_prompt(parse_json(kToolResult)));
  EXPECT_FALSE(is_user_prompt(parse_json(R"({"role":"user","content":[{"no":"type"},{"type":"tool_result"}]})")));
  EXPECT_FALSE(is_user_prompt(parse_json(assistant("x"))));
}

// Turn n ends just before the user prompt that starts turn n+1. Tool results are not prompts, so
// a1's tool result and follow-up stay in turn one. Turn 0 keeps only what precedes the first
// prompt, here the greeting. Asking for more turns than there are prompts fails and reports both
// counts.
TEST(AmpFork, CutKeepsWholeTurnsWithTheirToolResults) {
  const std::string history = "[" + assistant("hello") + "," + user("one") + "," + assistant("a1") + "," + kToolResult +
                              "," + assistant("a1b") + "," + user("two") + "," + assistant("a2") + "]";
  auto zero = cut_at_turn(array(history), 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(compact(*zero), "[" + assistant("hello") + "]");
  auto one = cut_at_turn(array(history), 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(compact(*one), "[" + assistant("hello") + "," + user("one") + "," + assistant("a1") + "," + kToolResult +
                               "," + assistant("a1b") + "]");
  auto two = cut_at_turn(array(history), 2);
  ASSERT_TRUE(two);
  // Cutting at the last turn keeps the whole history.
  EXPECT_EQ(compact(*two), history);
  auto three = cut_at_turn(array(history), 3);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message(), "Amp has only 2 native turns, but Orvo needs 3");
}

TEST(AmpFork, NewThreadIdAndTitleOutputs) {
  // The id must fill a whole line once surrounding spaces, tabs and carriage returns are trimmed.
  // Lines with other text before, after or inside it are skipped.
  EXPECT_EQ(new_thread_id("Created a new thread:\r\n  T-new1  \r\n"), "T-new1");
  EXPECT_EQ(new_thread_id("T- x\n\tT-ok\tx\nT-ok"), "T-ok");
  EXPECT_EQ(new_thread_id("Thread T-abc created\n"), std::nullopt);
  EXPECT_EQ(new_thread_id("T\n\xff\n"), std::nullopt);

  // A blank title for the id is passed over in favour of a later entry with a real one, and the
  // result is trimmed.
  const std::string list =
      R"([{"id":"T-abc","title":"   "},{"id":"T-other","title":"Other"},{"id":"T-abc","title":"  Amp title  "}])";
  EXPECT_EQ(title_in_list(list, "T-abc").value(), "Amp title");
  EXPECT_EQ(title_in_list(list, "T-none").value(), std::nullopt);
  // A list that is not an array, or a title that is not a string, gives an empty result, while
  // text that is not JSON at all is an error.
  EXPECT_EQ(title_in_list(R"({"id":"T-abc","title":"x"})", "T-abc").value(), std::nullopt);
  EXPECT_EQ(title_in_list(R"([{"id":"T-abc","title":7}])", "T-abc").value(), std::nullopt);
  auto bad = title_in_list("not json", "T-abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Amp returned an invalid thread list");
}

// ---------------------------------------------------------------------------------
// Against the fake `amp`.

TEST(AmpFork, ExportsCutsThenCreatesTheBranchThread) {
  AmpFolder amp;
  const std::string messages = "[" + user("one") + "," + assistant("a1") + "," + kToolResult + "," + assistant("a1b") +
                               "," + user("two") + "," + assistant("a2") + "]";
  // Export returns the history, and `threads new` prints a welcome line before the id on its own
  // line.
  amp.threads(R"({"export":[{"out":{"id":"T-abc","messages":)" + messages +
              R"(}}],"new":[{"out":"Welcome to Amp\nT-new1\n"}]})");
  auto forked = fork_session_at_turn(amp.binary(), amp.cwd(), "T-abc", std::nullopt, 1);
  ASSERT_TRUE(forked) << forked.error().message();
  const auto& cursor = std::get<cursor::Amp>(forked->value);
  EXPECT_EQ(cursor.thread_id, "T-new1");
  // Turn 1 keeps the first user turn with its tool result and follow-up, and that becomes the new
  // cursor's fork_context.
  EXPECT_EQ(cursor.fork_context,
            "[" + user("one") + "," + assistant("a1") + "," + kToolResult + "," + assistant("a1b") + "]");
  EXPECT_EQ(amp.calls(), (std::vector<std::string>{R"(["threads","export","T-abc"])", R"(["threads","new"])"}));

  auto none_kept = fork_session_at_turn(amp.binary(), amp.cwd(), "T-abc", std::nullopt, 0);
  ASSERT_TRUE(none_kept);
  // No messages come before the first prompt, so there is nothing to carry and fork_context stays
  // empty.
  EXPECT_EQ(std::get<cursor::Amp>(none_kept->value).fork_context, std::nullopt);

  auto too_many = fork_session_at_turn(amp.binary(), amp.cwd(), "T-abc", std::nullopt, 3);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "Amp has only 2 native turns, but Orvo needs 3");
  // Two successful forks make two calls each (4), and the failed one adds only its export (5),
  // because the cut fails before `threads new` runs.
  EXPECT_EQ(amp.calls().size(), 5u) << "no thread is created after a failed cut";
  EXPECT_EQ(amp.calls().back(), R"(["threads","export","T-abc"])");
}

TEST(AmpFork, AnEmptyExportUsesThePendingContext) {
  AmpFolder amp;
  // The export has no messages, so forking falls back to the pending context passed in.
  amp.threads(R"({"export":[{"out":{"messages":[]}}],"new":[{"out":"T-b2\n"}]})");
  const std::string pending = "[" + user("one") + "," + assistant("a1") + "," + user("two") + "]";
  auto forked = fork_session_at_turn(amp.binary(), amp.cwd(), "T-b1", pending, 1);
  ASSERT_TRUE(forked) << forked.error().message();
  // Turn 1 of the pending context keeps the first user message and its answer and drops the
  // trailing prompt.
  EXPECT_EQ(std::get<cursor::Amp>(forked->value).fork_context, "[" + user("one") + "," + assistant("a1") + "]");

  auto unreadable = fork_session_at_turn(amp.binary(), amp.cwd(), "T-b1", std::string("{}"), 0);
  ASSERT_FALSE(unreadable);
  // A pending context that is not a JSON array fails even when zero turns are kept.
  EXPECT_EQ(unreadable.error().message(), "the pending Amp branch context is no longer readable");
  auto empty = fork_session_at_turn(amp.binary(), amp.cwd(), "T-b1", std::nullopt, 0);
  ASSERT_TRUE(empty);
  // With no pending context and an empty export, the new thread gets a cursor without
  // fork_context.
  EXPECT_EQ(std::get<cursor::Amp>(empty->value), (cursor::Amp{"T-b2", std::nullopt}));
}

TEST(AmpFork, FailuresOfTheThreadCommands) {
  struct Case {
    std::string answers;
    std::string error;
    std::string root;
  };
  // Each row gives the scripted answers, the expected top-level message and, when set, the
  // expected root cause. Stderr is trimmed of its trailing space, but its escape sequences are
  // kept.
  const std::vector<Case> cases = {
      {R"({"export":[{"err":"\u001b[31mno such thread\u001b[0m ","exit":1}]})",
       "Amp could not export thread T-abc: \x1b[31mno such thread\x1b[0m", ""},
      {R"({"export":[{"out":"<html>"}]})", "Amp returned an invalid thread export", ""},
      {R"({"export":[{"out":{"id":"T-abc"}}]})", "Amp's thread export omitted its messages", ""},
      {R"({"export":[{"out":{"messages":[]}}],"new":[{"err":"offline","exit":2}]})",
       "Amp could not create the branch thread: offline", ""},
      {R"({"export":[{"out":{"messages":[]}}],"new":[{"out":"Thread created\n"}]})", "Amp returned no branch thread ID",
       ""},
      {R"({"export":[{"hang":true}]})", "failed to export the Amp thread", "process timed out after 4 seconds"},
      {R"({"export":[{"out":{"messages":[]}}],"new":[{"hang":true}]})", "failed to create the Amp branch thread",
       "process timed out after 4 seconds"},
  };
  for (const auto& c : cases) {
    AmpFolder amp;
    amp.threads(c.answers);
    // Room for the fake to start and answer on a loaded machine; the hanging ones wait it out.
    auto forked = fork_session_at_turn(amp.binary(), amp.cwd(), "T-abc", std::nullopt, 0, 4000ms);
    ASSERT_FALSE(forked) << c.answers;
    EXPECT_EQ(forked.error().message(), c.error) << c.answers;
    // The root cause is checked only for the hanging rows, which report the timeout.
    if (!c.root.empty()) {
      EXPECT_EQ(forked.error().root(), c.root);
    }
  }
  AmpFolder missing;
  // A binary that does not exist fails at the export step with the same message as a hanging
  // export.
  auto unrunnable = fork_session_at_turn(missing.cwd() / "no-amp", missing.cwd(), "T-abc", std::nullopt, 0);
  ASSERT_FALSE(unrunnable);
  EXPECT_EQ(unrunnable.error().message(), "failed to export the Amp thread");
}

TEST(AmpFork, AThreadIdThatIsNotOneRunsNothing) {
  // The id goes on Amp's command line after "threads export": Amp would read "-x" as an
  // option.
  AmpFolder amp;
  // Each id is refused before any process starts, which is why the fake never writes its call log.
  for (std::string id : {"-x", "--help", "", "T-1 -x", "abc"}) {
    auto forked = fork_session_at_turn(amp.binary(), amp.cwd(), id, std::nullopt, 0);
    ASSERT_FALSE(forked) << id;
    EXPECT_EQ(forked.error().message(), "invalid Amp thread ID `" + id + "`");
  }
  EXPECT_FALSE(std::filesystem::exists(amp.fake_dir() / "calls.jsonl"));
  // The accepted shape: T- followed by a UUID.
  EXPECT_TRUE(is_thread_id("T-019a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8"));
}

TEST(AmpTitle, ListsThreadsAndReadsTheTitle) {
  AmpFolder amp;
  // Four list answers in turn: a success, a failing exit with stderr, non-JSON output and a hang.
  amp.threads(R"({"list":[{"out":[{"id":"T-abc","title":"  Amp title  "}]},{"err":"  signed out ","exit":1},)"
              R"({"out":"nope"},{"hang":true}]})");
  auto title = thread_title(amp.binary(), amp.cwd(), "T-abc");
  ASSERT_TRUE(title) << title.error().message();
  EXPECT_EQ(*title, "Amp title");
  // The lookup asks for JSON output including archived threads, at most 100 of them.
  EXPECT_EQ(amp.calls(),
            (std::vector<std::string>{R"(["threads","list","--json","--include-archived","--limit","100"])"}));
  auto failed = thread_title(amp.binary(), amp.cwd(), "T-abc");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Amp could not list its threads: signed out");
  auto invalid = thread_title(amp.binary(), amp.cwd(), "T-abc");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "Amp returned an invalid thread list");
  auto hung = thread_title(amp.binary(), amp.cwd(), "T-abc", 1000ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "failed to read Amp thread metadata");
  // The 1000 ms limit shows up in the root cause as 1 seconds.
  EXPECT_EQ(hung.error().root(), "process timed out after 1 seconds");
}

}  // namespace
}  // namespace orvo::driver::amp
