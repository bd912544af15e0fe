// The pure parts of the ACP driver: updates to events, turn outcomes, prompt-complete
// notifications and the standard-error memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/driver/acp/acp_fixture.h"

namespace orvo::driver::acp_test {
namespace {

class Updates : public ::testing::Test {
 protected:
  // The constructor splits one event channel: `sender` goes to every `handle_session_update` call,
  // and `events` is what `sent()` drains.
  Updates() {
    auto [tx, rx] = event_channel();
    sender = std::move(tx);
    events = std::move(rx);
  }
  // The update text is spliced into the params as raw JSON with session id "s", so `u` must be one
  // complete JSON value; the provider is cursor unless a test names another.
  void update(std::string_view u, ProviderKind provider = ProviderKind::cursor) {
    json::Value params = parse_json(R"({"sessionId":"s","update":)" + std::string(u) + "}");
    handle_session_update(&params, provider, replaying, state, sender);
  }
  // Takes only what is already queued: `sender` stays alive in the fixture, so the channel never
  // closes and the loop ends as soon as `try_recv` finds nothing.
  std::vector<DriverEvent> sent() {
    std::vector<DriverEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  DriverEventSender sender;
  Receiver<DriverEvent> events;
  // Passed to `handle_session_update` on every call; NothingWhileReplaying sets it to check that
  // replayed updates leave no trace.
  std::atomic<bool> replaying{false};
  // Shared by all updates of one test, so a `tool_call` and its later `tool_call_update` meet
  // here.
  AcpUpdateState state;
};

TEST_F(Updates, ChunksPassUnchangedAndFxNoticesBeforeOutputAreDropped) {
  update(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":" think "}})");
  update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a\n"}})");
  update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}})");
  // The image chunk gives no event, and the thought text keeps its surrounding spaces.
  EXPECT_EQ(sent(), (std::vector<DriverEvent>{event::ReasoningDelta{" think "}, event::TextDelta{"a\n"}}));

  struct Case {
    std::string text;
    bool dropped;
  };
  // "[context] " with its space counts as a notice but a bare "[context]" does not, so the match
  // needs the trailing space.
  const Case cases[] = {{"[context] loaded", true},
                        {"[context] ", true},
                        {"[context]", false},
                        {"skill discovery warning: x", true},
                        {"hello", false}};
  for (const Case& c : cases) {
    // A fresh state per case, so `agent_output_seen` set by an earlier case cannot let a later
    // notice through.
    AcpUpdateState fresh;
    json::Value params = json::Value::object();
    json::Value u = parse_json(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text"}})");
    // The text is pushed as a value rather than spliced into the JSON source, so no case needs
    // escaping.
    u.find("content")->push("text", c.text);
    params.push("update", u);
    handle_session_update(&params, ProviderKind::fx, replaying, fresh, sender);
    EXPECT_EQ(sent().empty(), c.dropped) << c.text;
    // A dropped notice leaves `agent_output_seen` false; any chunk that passes sets it.
    EXPECT_EQ(fresh.agent_output_seen, !c.dropped) << c.text;
    // Once output was seen, or for another agent, the notice passes.
    handle_session_update(&params, ProviderKind::fx, replaying, fresh, sender);
    handle_session_update(&params, ProviderKind::cursor, replaying, fresh, sender);
    // For a dropped case the second fx call is dropped again, since output is still unseen, and
    // the cursor call passes: 1 event. Otherwise both pass: 2 events.
    EXPECT_EQ(sent().size(), c.dropped ? 1u : 2u) << c.text;
  }
}

TEST_F(Updates, ToolCallUpdateWithOnlyAStatusKeepsTheKindAndTitleOfItsCall) {
  update(
      R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"execute","title":"List files","rawInput":{"command":"ls"}})");
  // This update carries only a status and output, yet the checks below expect the kind and title
  // remembered from t1's `tool_call`.
  update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":{"stdout":"a"}})");
  auto rows = sent();
  ASSERT_EQ(rows.size(), 2u);
  const auto* first = rows[0].get_if<event::RichActivity>();
  const auto* second = rows[1].get_if<event::RichActivity>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->item.kind, ActivityKind::command);
  EXPECT_EQ(second->item.title, first->item.title);
  EXPECT_EQ(second->item.title, "List files");
  EXPECT_TRUE(second->item.complete);
  EXPECT_FALSE(second->item.failed);
  EXPECT_FALSE(first->item.complete);
  EXPECT_EQ(second->item.source_id, std::optional<std::string>("t1"));
  // Each event gets its own id, while `source_id` carries the tool call id of both.
  EXPECT_NE(second->item.id, first->item.id);
  // The completed update removes t1 from the state, so finished calls do not accumulate.
  EXPECT_TRUE(state.tool_calls.empty());

  // A `tool_call` without a `toolCallId` still yields an activity, with no `source_id` and the
  // generic tool kind, and nothing is remembered.
  update(R"({"sessionUpdate":"tool_call","title":"x"})");
  // An update for a call never seen takes kind and title from itself: "edit" gives `file_change`,
  // and "failed" marks the item both failed and complete.
  update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"failed","kind":"edit","title":"Bash"})");
  rows = sent();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get_if<event::RichActivity>()->item.source_id, std::nullopt);
  EXPECT_EQ(rows[0].get_if<event::RichActivity>()->item.kind, ActivityKind::tool);
  EXPECT_EQ(rows[1].get_if<event::RichActivity>()->item.kind, ActivityKind::file_change);
  EXPECT_TRUE(rows[1].get_if<event::RichActivity>()->item.failed);
  EXPECT_TRUE(rows[1].get_if<event::RichActivity>()->item.complete);
  EXPECT_TRUE(state.tool_calls.empty());
}

TEST_F(Updates, PlanTitleUsageAndCommands) {
  update(R"({"sessionUpdate":"plan","entries":[]})");
  update(R"({"sessionUpdate":"session_info_update","title":null})");
  update(R"({"sessionUpdate":"session_info_update","title":""})");
  update(R"({"sessionUpdate":"session_info_update","updatedAt":"x"})");
  update(
      R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"a"},{"x":1},{"name":"b","description":"d"}]})");
  update(R"({"sessionUpdate":"available_commands_update","availableCommands":[{"x":1}]})");
  update(R"({"sessionUpdate":"current_mode_update","currentModeId":"x"})");
  // An empty plan still yields the fixed "acp-plan" activity. A null title and an empty title both
  // pass through. A `session_info_update` without a title key, a command list in which no entry
  // has a name, and a mode change yield nothing. Entries without a name are skipped, and a missing
  // description becomes "".
  EXPECT_EQ(sent(), (std::vector<DriverEvent>{
                        event::Activity{"acp-plan", ActivityKind::plan, "Plan updated", std::nullopt, false},
                        event::AutoTitleUpdated{std::nullopt}, event::AutoTitleUpdated{""},
                        event::AvailableCommands{{{"a", ""}, {"b", "d"}}}}));

  struct Case {
    std::string update;
    std::optional<event::UsageUpdated> expected;
  };
  // Used 0 is reported as unknown, and 0 of 0 gives no event at all. A non-numeric max is ignored,
  // so size wins. A numeric max takes the place of size, and 0 becomes unknown. A negative used is
  // unknown, with `context_window` serving as the size. A fractional used with nothing else gives
  // no event.
  const Case cases[] = {
      {R"("used":0,"size":200000)", event::UsageUpdated{std::nullopt, 200000}},
      {R"("used":0,"size":0)", std::nullopt},
      {R"("used":5,"max":"x","size":1000)", event::UsageUpdated{5, 1000}},
      {R"("used":5,"max":0,"size":1000)", event::UsageUpdated{5, std::nullopt}},
      {R"("used":-3,"context_window":7)", event::UsageUpdated{std::nullopt, 7}},
      {R"("used":1.5)", std::nullopt},
  };
  for (const Case& c : cases) {
    update(R"({"sessionUpdate":"usage_update",)" + c.update + "}");
    auto got = sent();
    if (c.expected) EXPECT_EQ(got, std::vector<DriverEvent>{*c.expected}) << c.update;
    else EXPECT_TRUE(got.empty()) << c.update;
  }
}

TEST_F(Updates, NothingWhileReplaying) {
  replaying = true;
  // Replayed updates neither emit events nor change state: this tool call is not remembered, and
  // the chunk does not mark output as seen.
  update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"read"})");
  update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old"}})");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(state.tool_calls.empty());
  EXPECT_FALSE(state.agent_output_seen);
}

TEST(AcpClassify, ToolKinds) {
  const std::pair<std::string_view, ActivityKind> cases[] = {
      {"edit", ActivityKind::file_change}, {"move", ActivityKind::file_change}, {"delete", ActivityKind::file_change},
      {"read", ActivityKind::file_read},   {"search", ActivityKind::search},    {"fetch", ActivityKind::search},
      {"think", ActivityKind::reasoning},  {"execute", ActivityKind::command},  {"Execute", ActivityKind::tool},
      {"other", ActivityKind::tool}};
  // The match is case-sensitive: "Execute" falls through to the generic tool kind, as any unknown
  // kind does.
  for (const auto& [kind, expected] : cases) EXPECT_EQ(classify(kind), expected) << kind;
}

TEST(AcpTurnOutcome, StopReasonsAndErrors) {
  struct Case {
    std::string reply;  // a whole response line
    std::vector<DriverEvent> events;
    bool success;
  };
  // Only `end_turn` and `cancelled` count as success. Other stop reasons end the turn
  // unsuccessfully with a message, and `max_turn_requests` is named in it. An RPC error sends an
  // Error before an unsuccessful TurnFinished without a message. The error's data is appended,
  // pretty-printed, after its message, and an empty message falls back to the code.
  const Case cases[] = {
      {R"({"id":"1","result":{"stopReason":"end_turn"}})", {event::TurnFinished{true, std::nullopt}}, true},
      {R"({"id":"1","result":{"stopReason":"cancelled"}})", {event::TurnFinished{true, std::nullopt}}, true},
      {R"({"id":"1","result":{"stopReason":"max_tokens"}})",
       {event::TurnFinished{false, "The agent ran out of context for this turn"}},
       false},
      {R"({"id":"1","result":{"stopReason":"max_turn_requests"}})",
       {event::TurnFinished{false, "The agent stopped: max_turn_requests"}},
       false},
      {R"({"id":"1","result":{"stopReason":"refusal"}})",
       {event::TurnFinished{false, "The agent declined this turn"}},
       false},
      {R"({"id":"1","error":{"code":-32000,"message":"quota exceeded","data":{"x":1}}})",
       {event::Error{"quota exceeded: {\n  \"x\": 1\n}"}, event::TurnFinished{false, std::nullopt}},
       false},
      {R"({"id":"1","error":{"code":-32000,"message":""}})",
       {event::Error{"-32000"}, event::TurnFinished{false, std::nullopt}},
       false},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = event_channel();
    auto decoded = rpc::decode(c.reply);
    // `decode` gives a nested result; both levels must hold before the variant is read as a
    // Response.
    ASSERT_TRUE(decoded && *decoded);
    Result<rpc::Response> reply = std::get<rpc::Response>(**decoded);
    EXPECT_EQ(report_prompt_outcome(reply, std::nullopt, tx), c.success) << c.reply;
    std::vector<DriverEvent> got;
    while (auto e = rx.try_recv()) got.push_back(std::move(*e));
    EXPECT_EQ(got, c.events) << c.reply;
  }
}

TEST(AcpTurnOutcome, PromptCompleteEndsTheMatchingPromptOnce) {
  auto [tx, rx] = event_channel();
  PendingPrompts prompts;
  // Two prompts pending on session "s", p1 the older, with request ids r1 and r2.
  prompts.list = {{"s", "p1", json::Value("r1")}, {"s", "p2", json::Value("r2")}};
  auto params = [](std::string_view text) { return parse_json(text); };
  json::Value unknown = params(R"({"sessionId":"s","promptId":"zz"})");
  EXPECT_EQ(finish_xai_prompt_complete(&unknown, prompts, tx), std::nullopt);
  json::Value no_session = params(R"({"promptId":"p1"})");
  EXPECT_EQ(finish_xai_prompt_complete(&no_session, prompts, tx), std::nullopt);
  // An unknown prompt id and a missing session id both return nothing and leave both prompts
  // pending.
  EXPECT_EQ(prompts.list.size(), 2u);
  json::Value second = params(R"({"sessionId":"s","promptId":"p2"})");
  EXPECT_EQ(finish_xai_prompt_complete(&second, prompts, tx), std::nullopt);  // p1 still runs
  json::Value oldest = params(R"({"sessionId":"s","stopReason":"weird"})");
  // Without a prompt id, the oldest prompt of the session is ended. An unknown stop reason still
  // counts as success, and the session id is returned.
  EXPECT_EQ(finish_xai_prompt_complete(&oldest, prompts, tx), std::optional<std::string>("s"));
  EXPECT_EQ(rx.try_recv(), DriverEvent(event::TurnFinished{true, std::nullopt}));
  // Exactly one TurnFinished is sent for the whole sequence.
  EXPECT_FALSE(rx.try_recv().has_value());
  // The reply that follows finds nothing.
  EXPECT_FALSE(remove_pending_prompt(prompts, json::Value("r1")));
}

TEST(AcpStderr, KeepsTheLast128NonBlankLines) {
  RecentStderr recent;
  record_stderr_line(recent, "   ", 2);
  record_stderr_line(recent, "", 2);
  record_stderr_line(recent, "\t\u3000", 2);
  record_stderr_line(recent, "from standard output", 1);
  for (int i = 1; i <= 129; ++i) record_stderr_line(recent, " line " + std::to_string(i), 2);
  auto lines = recent.lines();
  ASSERT_EQ(lines.size(), 128u);
  EXPECT_EQ(lines.front(), " line 2");
  EXPECT_EQ(lines.back(), " line 129");
}

}  // namespace
}  // namespace orvo::driver::acp_test
