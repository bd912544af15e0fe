// Amp's output lines to events, one line at a time, and the title polls at a turn's end
// (against the fake `amp`).

#include <gtest/gtest.h>

#include <chrono>

#include "core/backend/driver_events.h"
#include "core/driver/amp/amp.h"
#include "core/driver/amp/amp_fixture.h"

namespace orvo::driver::amp {
namespace {

using namespace std::chrono_literals;
using amp_test::AmpFolder;

// Fixture that connects a StreamReader to an event channel, whose receiving end the tests drain,
// and to a title lookup aimed at the fake `amp` in a fresh temporary folder. Each test gets its
// own folder, turn flag, reader and channel.
class AmpReader : public ::testing::Test {
 protected:
  AmpReader() {
    auto [tx, rx] = event_channel();
    events_ = std::move(rx);
    TitleLookup lookup;
    lookup.binary = folder.binary();
    lookup.cwd = folder.cwd();
    // Two waits, 20 ms then 40 ms, so one turn end polls the thread list at most twice, which is
    // the count the polling tests expect.
    lookup.waits = {20ms, 40ms};
    // The shared title state is copied out before `lookup` is moved into the reader, so tests can
    // still watch it afterwards.
    title_state = lookup.state;
    // Built in the constructor body because it needs the sender, the turn flag and the lookup
    // prepared above, all taken by move except the shared turn flag.
    reader.emplace(std::move(tx), turn, std::move(lookup), std::nullopt);
  }

  // The events of these lines, as compact JSON, once the reader is done with them.
  std::vector<std::string> events_of(std::initializer_list<std::string_view> lines) {
    // Lines are fed one at a time on this thread, and `pending` then collects only what the reader
    // has already sent, without waiting for anything posted later by a background title poll.
    for (auto line : lines) reader->handle_line(line);
    return pending();
  }
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    while (auto e = events_.try_recv()) out.push_back(describe(*e));
    return out;
  }
  // Renders one event as a comparable string. Rich activity items get a short form: the source id
  // or '-', the numeric kind, the title, complete or incomplete, then an optional ' failed' and '
  // output=...'. For example, a running Bash call with id tu1 of kind 1 becomes 'richActivity tu1
  // 1 Bash incomplete'. Every other event goes through the backend serializer and comes out as
  // compact kind/payload JSON.
  static std::string describe(const DriverEvent& e) {
    if (const auto* a = e.get_if<event::RichActivity>()) {
      const ActivityItem& i = a->item;
      return "richActivity " + i.source_id.value_or("-") + " " + std::to_string(static_cast<int>(i.kind)) + " " +
             i.title + (i.complete ? " complete" : " incomplete") + (i.failed ? " failed" : "") +
             (i.output ? " output=" + *i.output : "");
    }
    auto encoded = backend::serialize_driver_event(DriverEvent(e));
    // A serialization failure becomes an 'ERROR:' string, so the comparison fails and shows the
    // message.
    if (!encoded) return "ERROR: " + encoded.error().message();
    return "{\"kind\":\"" + encoded->kind + "\",\"payload\":" + json::to_string(encoded->payload) + "}";
  }
  // Counts the fake's recorded calls whose JSON contains the quoted word "list", which means one
  // per `threads list` run.
  std::size_t list_calls() const {
    std::size_t n = 0;
    // The comparison result is a bool, so each matching call adds exactly 1.
    for (const auto& c : folder.calls()) n += c.find("\"list\"") != std::string::npos;
    return n;
  }

  AmpFolder folder;
  // Shared with the reader. Tests open it before a turn ends, and the reader closes it on
  // end_turn.
  std::shared_ptr<TurnFlag> turn = std::make_shared<TurnFlag>();
  std::shared_ptr<std::atomic<TitleState>> title_state;
  std::optional<StreamReader> reader;
  Receiver<DriverEvent> events_;
};

// Each line is blank, not JSON, not an object with a string type, of an unknown type, or of a
// known type but missing what the reader needs: array content, non-empty text, a string error, a
// boolean true is_error, or a session id. None of these produces an event.
TEST_F(AmpReader, LinesThatAreNotEventsAreSkipped) {
  EXPECT_TRUE(events_of({"", "   ", "not json", "[1,2]", R"({"no":"type"})", R"({"type":7})", R"({"type":"other"})",
                         R"({"type":"assistant","message":{"content":"x"}})",
                         R"({"type":"assistant","message":{"content":[1,{"type":"image"},{"type":"text","text":""}]}})",
                         R"({"type":"system","subtype":"init"})", R"({"type":"system","subtype":"x","error":5})",
                         R"({"type":"result","is_error":false,"error":"x"})",
                         R"({"type":"result","is_error":"true","error":"x"})",
                         R"({"type":"user","message":{"content":[{"type":"text","text":"x"}]}})"})
                  .empty());
}

// A system line yields connected when it carries a session id, and error when it carries a string
// error, even an empty one. A result line with is_error true yields error, using a fixed message
// when its error is not a string. A second init replaces the stored thread id.
TEST_F(AmpReader, SystemAndResultLines) {
  EXPECT_EQ(
      events_of({R"({"type":"system","subtype":"init","session_id":"T-abc"})",
                 R"({"type":"system","subtype":"warning","error":""})", R"({"type":"system","error":"rate limited"})",
                 R"({"type":"result","is_error":true,"error":{"code":5}})",
                 R"({"type":"result","is_error":true,"error":42})",
                 R"({"type":"result","is_error":true,"error":"quota"})",
                 R"({"type":"system","subtype":"init","session_id":"T-def"})"}),
      (std::vector<std::string>{
          R"({"kind":"connected","payload":{"provider":"amp","threadId":"T-abc"}})", R"({"kind":"error","payload":""})",
          R"({"kind":"error","payload":"rate limited"})", R"({"kind":"error","payload":"Amp reported an error"})",
          R"({"kind":"error","payload":"Amp reported an error"})", R"({"kind":"error","payload":"quota"})",
          R"({"kind":"connected","payload":{"provider":"amp","threadId":"T-def"}})"}));
  EXPECT_EQ(reader->thread_id(), "T-def");
}

TEST_F(AmpReader, AnAssistantTurnInOrder) {
  // The turn must be open, or end_turn would not report turnFinished.
  turn->open();
  // The first line is unpacked in order. Usage comes first, as input plus output (10+5=15) with no
  // known window. Thinking, text and the tool call follow, and end_turn comes last and closes the
  // turn. The second line still yields its text but no second turnFinished, because the turn is
  // already closed.
  EXPECT_EQ(
      events_of(
          {R"({"type":"assistant","parent_tool_use_id":null,"message":{"usage":{"input_tokens":10,"output_tokens":5},)"
           R"("content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Hello"},)"
           R"({"type":"tool_use","id":"tu1","name":"Bash","input":{"cmd":"ls"}}],"stop_reason":"end_turn"}})",
           R"({"type":"assistant","message":{"content":[{"type":"text","text":"again"}],"stop_reason":"end_turn"}})"}),
      (std::vector<std::string>{R"({"kind":"usageUpdated","payload":{"contextTokens":15,"contextWindow":null}})",
                                R"({"kind":"reasoningDelta","payload":"hmm"})",
                                R"({"kind":"textDelta","payload":"Hello"})", "richActivity tu1 1 Bash incomplete",
                                R"({"kind":"turnFinished","payload":{"success":true,"summary":null}})",
                                R"({"kind":"textDelta","payload":"again"})"}));
  EXPECT_FALSE(turn->is_open());
}

// The usage of a line that has a parent tool use id yields no event, though its text still does.
// All-zero usage also yields nothing. With iterations present, the reported 7 comes from the
// iteration alone, not 1 + 7.
TEST_F(AmpReader, SubagentMessagesAndUsage) {
  EXPECT_EQ(
      events_of({R"({"type":"assistant","parent_tool_use_id":"tu1","message":{"usage":{"input_tokens":10},)"
                 R"("content":[{"type":"text","text":"sub"}]}})",
                 R"({"type":"assistant","message":{"usage":{"input_tokens":0,"output_tokens":0}}})",
                 R"({"type":"assistant","message":{"usage":{"input_tokens":1,"iterations":[{"output_tokens":7}]}}})"}),
      (std::vector<std::string>{R"({"kind":"textDelta","payload":"sub"})",
                                R"({"kind":"usageUpdated","payload":{"contextTokens":7,"contextWindow":null}})"}));
}

// Read maps to kind 3, and an unnamed tool maps to kind 8 with the title 'Tool' or its trimmed
// input title. A result matches its call only while that call is unresolved. The first r1 result
// completes Read as failed. The second r1 result, an unknown id and a missing id each fall back to
// a generic Tool item. A string is_error does not mark a failure.
TEST_F(AmpReader, ToolCallsAndTheirResults) {
  EXPECT_EQ(events_of({R"({"type":"assistant","message":{"content":[)"
                       R"({"type":"tool_use","id":"r1","name":"Read","input":{"path":"a.txt"}},)"
                       R"({"type":"tool_use","id":"n1","input":{}},)"
                       R"({"type":"tool_use","id":"n2","input":{"title":"  Check it  "}}]}})",
                       R"({"type":"user","message":{"content":[)"
                       R"({"type":"tool_result","tool_use_id":"r1","is_error":true,"content":"denied"},)"
                       R"({"type":"tool_result","tool_use_id":"r1","content":"again"},)"
                       R"({"type":"tool_result","tool_use_id":"zz","is_error":"yes","content":"x"},)"
                       R"({"type":"tool_result","content":"no id"},)"
                       R"({"type":"tool_result","tool_use_id":"n2","content":"done"}]}})"}),
            (std::vector<std::string>{
                "richActivity r1 3 Read incomplete", "richActivity n1 8 Tool incomplete",
                "richActivity n2 8 Check it incomplete", "richActivity r1 3 Read complete failed output=denied",
                "richActivity r1 8 Tool complete output=again", "richActivity zz 8 Tool complete output=x",
                "richActivity - 8 Tool complete output=no id", "richActivity n2 8 Check it complete output=done"}));
}

// An assistant line with only the end_turn stop reason. It ends an open turn and, once a thread id
// is known, starts a title poll.
constexpr std::string_view kEndTurn = R"({"type":"assistant","message":{"stop_reason":"end_turn"}})";

// The fake's first list answer has the thread untitled and its second has a padded title. The poll
// runs in the background, so its events are awaited with a timeout rather than drained.
TEST_F(AmpReader, TitleFoundOnTheSecondLookupEndsThePolling) {
  folder.threads(R"({"list":[{"out":[{"id":"T-abc"}]},{"out":[{"id":"T-abc","title":"  Amp title  "}]}]})");
  turn->open();
  events_of({kEndTurn});  // no thread known yet: no lookup
  reader->handle_line(R"({"type":"system","subtype":"init","session_id":"T-abc"})");
  // The previous end_turn closed the turn, so it is reopened before the next one.
  turn->open();
  reader->handle_line(kEndTurn);
  // The connected event from the init line was never drained, so it arrives first, ahead of
  // turnFinished and then the title.
  auto title = events_.recv_for(10s);
  ASSERT_TRUE(title);
  EXPECT_EQ(describe(*title), R"({"kind":"connected","payload":{"provider":"amp","threadId":"T-abc"}})");
  title = events_.recv_for(10s);
  ASSERT_TRUE(title && title->get_if<event::TurnFinished>());
  title = events_.recv_for(10s);
  ASSERT_TRUE(title);
  // The title is trimmed of its surrounding spaces.
  EXPECT_EQ(describe(*title), R"({"kind":"autoTitleUpdated","payload":"Amp title"})");
  EXPECT_EQ(title_state->load(), TitleState::found);
  // One lookup found no title and the second found it, and polling stops there.
  EXPECT_EQ(list_calls(), 2u);
  turn->open();
  // Only turnFinished: once the title is found, later turn ends do not poll.
  EXPECT_EQ(events_of({kEndTurn}).size(), 1u);
  EXPECT_EQ(title_state->load(), TitleState::found) << "no further poll";
}

TEST_F(AmpReader, NoTitleLetsTheNextTurnEndPollAgain) {
  // List answers: an empty list, a non-array, a blank title, then a failing exit. Each turn end
  // spends both waits without finding a title.
  folder.threads(R"({"list":[{"out":[]},{"out":"broken"},{"out":[{"id":"T-abc","title":"   "}]},{"exit":1}]})");
  reader->handle_line(R"({"type":"system","subtype":"init","session_id":"T-abc"})");
  turn->open();
  reader->handle_line(kEndTurn);
  // Returning to idle after two lookups is what allows the next turn end to start a new poll.
  ASSERT_TRUE(driver_test::eventually([&] { return title_state->load() == TitleState::idle && list_calls() == 2; }));
  turn->open();
  reader->handle_line(kEndTurn);
  ASSERT_TRUE(driver_test::eventually([&] { return title_state->load() == TitleState::idle && list_calls() == 4; }));
  // Failed or empty lookups send nothing, so only the events of the init line and the two turn
  // ends remain.
  std::vector<std::string> seen = pending();
  EXPECT_EQ(seen.size(), 3u) << "connected and two turn ends, no title";
}

}  // namespace
}  // namespace orvo::driver::amp
