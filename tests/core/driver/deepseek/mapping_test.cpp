// DeepSeek Harness session events, projections, jobs and questions turned into driver
// events, without a server: each case feeds events to one stream state and reads what
// reached the app.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/backend/driver_events.h"
#include "core/driver/deepseek/deepseek.h"
#include "core/driver/deepseek/dsh_fixture.h"

namespace orvo::driver::deepseek {
namespace {

using deepseek_test::parse_json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Every event sent so far; rich activities as "rich <call id> <kind> <title> <state>"
// followed by their shown arguments (a command's own text, else the JSON) when they
// have some.
std::vector<std::string> drain(Receiver<DriverEvent>& rx) {
  // Rich activities are formatted by hand rather than serialised, so tests compare call id, kind,
  // title, state and arguments directly.
  std::vector<std::string> out;
  while (auto e = rx.try_recv()) {
    if (const auto* rich = e->get_if<event::RichActivity>()) {
      const ActivityItem& item = rich->item;
      std::string row = "rich " + item.source_id.value_or("-") + " " + *item.to_value().find_text("kind") + " " +
                        item.title + (item.complete ? " complete" : " running") + (item.failed ? " failed" : "");
      if (item.arguments) {
        // The arguments as shown, on one line.
        row += " ";
        // A newline is dropped together with the spaces that follow it, so an argument like "{\n
        // \"title\": \"Read notes\"\n}" appears as {"title": "Read notes"}.
        for (std::size_t i = 0; i < item.arguments->size(); ++i) {
          if ((*item.arguments)[i] != '\n') {
            row += (*item.arguments)[i];
            continue;
          }
          while (i + 1 < item.arguments->size() && (*item.arguments)[i + 1] == ' ') ++i;
        }
      }
      out.push_back(std::move(row));
      continue;
    }
    // A serialisation failure becomes an "ERROR: " row, so it shows up in the compared list
    // instead of vanishing.
    auto encoded = backend::serialize_driver_event(DriverEvent(*e));
    out.push_back(encoded ? encoded->kind + " " + json::to_string(encoded->payload)
                          : "ERROR: " + encoded.error().message());
  }
  return out;
}

class Mapping : public ::testing::Test {
 protected:
  // One channel per test, while state_ persists across every feed() call within the same test.
  Mapping() {
    auto [tx, rx] = event_channel();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  // Each line is an event, or an event and its view separated by " VIEW ".
  std::vector<std::string> feed(std::initializer_list<std::string_view> lines) {
    for (std::string_view line : lines) {
      // With no " VIEW ", cut is npos, substr keeps the whole line, and the view stays a default
      // Value.
      std::size_t cut = line.find(" VIEW ");
      json::Value view;
      if (cut != std::string_view::npos) view = parse_json(line.substr(cut + 6));
      handle_event(parse_json(line.substr(0, cut)), view, tx_, state_);
    }
    return drain(rx_);
  }
  std::vector<std::uint64_t> turn_ends() {
    // turn_ends is reached through a pointer and guarded by its own mutex, so the copy is taken
    // under that lock.
    std::lock_guard lock(state_.turn_ends->mu);
    return state_.turn_ends->seqs;
  }

  DeepSeekStreamState state_;
  DriverEventSender tx_;
  Receiver<DriverEvent> rx_;
};

struct TurnEndCase {
  // Inserted raw as the value of "reason", so its text must be valid JSON.
  const char* reason;  // the "reason" member, or "" for none
  bool active;
  std::vector<std::string> expected;
};

TEST_F(Mapping, TurnEndsReportTheirReason) {
  const std::vector<TurnEndCase> cases = {
      {R"({"kind":"completed"})", true, {R"(turnFinished {"success":true,"summary":null})"}},
      {R"({"kind":"max-tokens"})",
       true,
       {R"(turnFinished {"success":true,"summary":"DeepSeek Harness reached the model output limit"})"}},
      {R"({"kind":"aborted"})",
       true,
       {R"(error "DeepSeek Harness turn was cancelled")",
        R"(turnFinished {"success":false,"summary":"DeepSeek Harness turn was cancelled"})"}},
      {R"({"kind":"blocked"})",
       true,
       {R"(error "DeepSeek Harness blocked the turn")",
        R"(turnFinished {"success":false,"summary":"DeepSeek Harness blocked the turn"})"}},
      {R"({"kind":"interrupted"})",
       true,
       {R"(error "DeepSeek Harness recovered an interrupted turn")",
        R"(turnFinished {"success":false,"summary":"DeepSeek Harness recovered an interrupted turn"})"}},
      {R"({"kind":"error","error":{"message":"rate limited"}})",
       true,
       {R"(error "rate limited")", R"(turnFinished {"success":false,"summary":"rate limited"})"}},
      {R"({"kind":"error","error":{"message":7}})",
       true,
       {R"(error "DeepSeek Harness turn failed")",
        R"(turnFinished {"success":false,"summary":"DeepSeek Harness turn failed"})"}},
      {R"({"kind":"odd"})",
       true,
       {R"(error "DeepSeek Harness ended the turn: odd")",
        R"(turnFinished {"success":false,"summary":"DeepSeek Harness ended the turn: odd"})"}},
      {"",
       true,
       {R"(error "DeepSeek Harness ended the turn without a reason")",
        R"(turnFinished {"success":false,"summary":"DeepSeek Harness ended the turn without a reason"})"}},
      {R"({"kind":5})",
       true,
       {R"(error "DeepSeek Harness ended the turn without a reason")",
        R"(turnFinished {"success":false,"summary":"DeepSeek Harness ended the turn without a reason"})"}},
      // The app was told of no turn: the error still goes, no turnFinished.
      {R"({"kind":"aborted"})", false, {R"(error "DeepSeek Harness turn was cancelled")"}},
      {R"({"kind":"completed"})", false, {}},
  };
  // Each case uses a fresh state so turn_active and recorded ends do not leak between cases; the
  // shared channel is drained each time.
  for (const TurnEndCase& c : cases) {
    SCOPED_TRACE(std::string(c.reason) + (c.active ? " active" : " idle"));
    DeepSeekStreamState state;
    state.turn_active = c.active;
    // An empty reason yields data {} with no reason member at all, which is the "without a reason"
    // case. A non-string kind such as 5 is expected to read the same way.
    std::string data = *c.reason ? std::string(R"({"reason":)") + c.reason + "}" : "{}";
    handle_event(parse_json(R"({"seq":3,"type":"turn/end","data":)" + data + "}"), json::Value(), tx_, state);
    EXPECT_THAT(drain(rx_), ElementsAreArray(c.expected));
    EXPECT_FALSE(state.turn_active);
    // Seq 3 is recorded as a turn end whether or not the turn was active.
    EXPECT_THAT(state.turn_ends->seqs, ElementsAre(3u));
  }
}

TEST_F(Mapping, SequenceGuardDropsReplaysAndOldEvents) {
  auto delta = [](std::string seq, std::string text) {
    return R"({"seq":)" + seq + R"(,"type":"assistant/chunk","data":{"chunk":{"type":"text-delta","text":")" + text +
           R"("}}})";
  };
  // 41 passes. 40 is older and the second 41 is a replay. -1, "42" and 4.5 are not valid sequence
  // numbers, and the turn/start has no seq at all; none of these emit anything. 42 passes.
  std::vector<std::string> lines = {delta("41", "a"), delta("40", "old"), delta("41", "again"), delta("-1", "negative"),
                                    delta("\"42\"", "text"), delta("4.5", "fraction"), R"({"type":"turn/start"})",
                                    delta("42", "b"),
                                    // Past any signed count: handled, and everything after it counts as seen.
                                    delta("18446744073709551615", "huge"), delta("100", "late")};
  for (const std::string& l : lines) handle_event(parse_json(l), json::Value(), tx_, state_);
  EXPECT_THAT(drain(rx_), ElementsAre(R"(textDelta "a")", R"(textDelta "b")", R"(textDelta "huge")"));
  // The unsigned maximum saturates last_seq at INT64_MAX, so the later seq 100 counts as old and
  // is dropped.
  EXPECT_EQ(state_.last_seq, std::numeric_limits<std::int64_t>::max());
}

TEST_F(Mapping, TurnsTextUsageTitlesAndContext) {
  EXPECT_THAT(
      feed({
          R"({"seq":1,"type":"turn/start","data":{}})",
          R"({"seq":2,"type":"turn/start"})",
          // Step (1,0) streamed, then delivered whole: its text shows once.
          R"({"seq":3,"type":"assistant/chunk","data":{"turn":1,"step":0,"chunk":{"type":"reasoning-delta","text":"hm"}}})",
          R"({"seq":4,"type":"assistant/chunk","data":{"turn":1,"step":0,"chunk":{"type":"text-delta","text":"Hel"}}})",
          R"({"seq":5,"type":"assistant/chunk","data":{"turn":1,"step":0,"chunk":{"type":"text-delta","text":"lo"}}})",
          R"({"seq":6,"type":"assistant/chunk","data":{"turn":1,"step":0,"chunk":{"type":"text-delta"}}})",
          R"({"seq":7,"type":"assistant/chunk","data":{"turn":1,"step":0,"chunk":{"type":"usage","usage":)"
          R"({"inputTokens":1200,"outputTokens":80,"cacheReadTokens":4000,"cacheWriteTokens":"x"}}}})",
          R"({"seq":8,"type":"assistant/message","data":{"turn":1,"step":0,"message":{"content":)"
          R"([{"type":"reasoning","text":"hm"},{"type":"text","text":"Hello"}]},"usage":{"inputTokens":0}}})",
          // Step (1,1) only whole: its blocks in order, other kinds skipped.
          R"({"seq":9,"type":"assistant/message","data":{"turn":1,"step":1,"message":{"content":)"
          R"([{"type":"reasoning","text":"think"},{"type":"image","text":"no"},{"type":"text","text":"Done"},)"
          R"({"type":"text"}]},"usage":{"outputTokens":9}}})",
          R"({"seq":10,"type":"session/title","data":{"title":"  Fix login \n"}})",
          R"({"seq":11,"type":"session/title","data":{"title":"   "}})",
          R"({"seq":12,"type":"request/context","data":{"contextWindow":128000}})",
          R"({"seq":13,"type":"request/context","data":{"contextWindow":0}})",
          R"({"seq":14,"type":"something/else","data":{"contextWindow":1}})",
      }),
      ElementsAre("turnStarted null", R"(reasoningDelta "hm")", R"(textDelta "Hel")", R"(textDelta "lo")",
                  R"(usageUpdated {"contextTokens":5280,"contextWindow":null})", R"(reasoningDelta "think")",
                  R"(textDelta "Done")", R"(usageUpdated {"contextTokens":9,"contextWindow":null})",
                  R"(autoTitleUpdated "Fix login")", R"(autoTitleUpdated null)",
                  R"(usageUpdated {"contextTokens":null,"contextWindow":128000})"));
  EXPECT_TRUE(state_.turn_active);
  // A step's streamed marker is gone once its whole message arrives.
  EXPECT_TRUE(state_.streamed_steps.empty());
  EXPECT_EQ(state_.last_seq, 14);
}

TEST_F(Mapping, TurnEndsAreRecordedOnceEach) {
  feed({R"({"seq":12,"type":"turn/end","data":{"reason":{"kind":"completed"}}})",
        R"({"seq":40,"type":"turn/end","data":{"reason":{"kind":"completed"}}})"});
  // A replay after the state was reset (a recovered stream starts from the history's seq).
  state_.last_seq = 39;
  feed({R"({"seq":40,"type":"turn/end","data":{"reason":{"kind":"completed"}}})"});
  EXPECT_THAT(turn_ends(), ElementsAre(12u, 40u));
}

// A card of "terminal" maps to command, and the command's own text "ls" is shown as its arguments.
// read_file maps to fileRead by the tool's name. A call with no name or title is "tool", with its
// unparsed text shown as a JSON string. An "error" member or isError marks the result failed.
TEST_F(Mapping, ToolCallsAndResults) {
  EXPECT_THAT(
      feed({
          // Arguments as JSON text are parsed; the card names title and kind.
          R"({"seq":1,"type":"tool/call","data":{"callId":"c1","name":"bash","arguments":"{\"command\":\"ls\"}"}})"
          R"( VIEW {"view":{"title":"Run ls","card":"terminal"}})",
          R"({"seq":2,"type":"tool/result","data":{"message":{"source":{"callId":"c1"},"content":[{"type":"text","text":"a.txt"}]}}})",
          // No card: the arguments' own title, the kind by the tool's name.
          R"({"seq":3,"type":"tool/call","data":{"callId":"c2","name":"read_file","arguments":{"title":"Read notes"}}})",
          R"({"seq":4,"type":"tool/result","data":{"message":{"content":[{"toolCallId":"c2","isError":true}]}}})",
          // Neither name nor title: "tool"; arguments that are not JSON stay text.
          R"({"seq":5,"type":"tool/call","data":{"callId":"c3","arguments":"not json"}})",
          R"({"seq":6,"type":"tool/result","data":{"error":{"message":"x"},"message":{"source":{"callId":"c3"}}}})",
          // A result for a call never seen: complete, titled by its card, else "tool".
          R"({"seq":7,"type":"tool/result","data":{"message":{"source":{"callId":"zz"}}}})"
          R"( VIEW {"view":{"title":"Fetched","card":"web-fetch"}})",
          R"({"seq":8,"type":"tool/result","data":{}})",
          R"({"seq":9,"type":"tool/call","data":{"name":"bash"}})",
          R"({"seq":10,"type":"todo/write","data":{"todos":[{"content":"a","status":"pending"}]}})",
      }),
      ElementsAre("rich c1 command Run ls running ls", "rich c1 command Run ls complete ls",
                  R"(rich c2 fileRead Read notes running {"title": "Read notes"})",
                  R"(rich c2 fileRead Read notes complete failed {"title": "Read notes"})",
                  R"(rich c3 tool tool running "not json")", R"(rich c3 tool tool complete failed "not json")",
                  "rich zz search Fetched complete", "rich - tool tool complete",
                  "rich deepseek-todo-10 plan Plan updated complete"));
  // Each finished call is removed, so nothing is left tracked after its result.
  EXPECT_TRUE(state_.tool_calls.empty());
}

TEST(DeepSeekCards, KindsByCard) {
  const std::vector<std::pair<const char*, std::optional<ActivityKind>>> cases = {
      {R"({"card":"terminal"})", ActivityKind::command},
      {R"({"card":"diff"})", ActivityKind::file_change},
      {R"({"card":"read"})", ActivityKind::file_read},
      {R"({"card":"search-matches"})", ActivityKind::file_search},
      {R"({"card":"web-search"})", ActivityKind::search},
      {R"({"card":"generic","kind":"execute"})", ActivityKind::command},
      {R"({"card":"generic","kind":"move"})", ActivityKind::file_change},
      {R"({"card":"generic","kind":"search"})", ActivityKind::file_search},
      {R"({"card":"generic","kind":"fetch"})", ActivityKind::search},
      {R"({"card":"generic","kind":"think"})", ActivityKind::tool},
      {R"({"card":"generic"})", ActivityKind::tool},
      {R"({"card":"chart"})", std::nullopt},
      {R"({"title":"x"})", std::nullopt},
      {R"("terminal")", std::nullopt},
  };
  // A "generic" card takes its kind from the "kind" member, defaulting to tool. An unknown card, a
  // view with no card, or a view that is not an object maps to nothing.
  for (const auto& [view, kind] : cases) EXPECT_EQ(card_kind(parse_json(view)), kind) << view;
}

TEST(DeepSeekProjections, ContextPressureAndTitle) {
  auto [tx, rx] = event_channel();
  // projectedTokens 900 wins over pressureTokens 5, the title is trimmed to "Plan", and "other" is
  // ignored.
  apply_context_pressure(parse_json(R"({"contextPressure":{"projectedTokens":900,"pressureTokens":5,)"
                                    R"("contextWindow":64000},"title":" Plan ","other":1})"),
                         tx);
  apply_projection("contextPressure", parse_json(R"({"pressureTokens":70})"), tx);
  // A projected count that is no count leaves the pressure count unread.
  apply_projection("contextPressure", parse_json(R"({"projectedTokens":"x","pressureTokens":70,"contextWindow":8})"),
                   tx);
  // With a non-numeric projected count and no window, nothing is emitted at all. The number 3 as a
  // title is sent as null, and a non-object snapshot emits nothing.
  apply_projection("contextPressure", parse_json(R"({"projectedTokens":"x","pressureTokens":70})"), tx);
  apply_projection("title", json::Value(3), tx);
  apply_context_pressure(parse_json("[1]"), tx);
  EXPECT_THAT(drain(rx),
              ElementsAre(R"(usageUpdated {"contextTokens":900,"contextWindow":64000})", R"(autoTitleUpdated "Plan")",
                          R"(usageUpdated {"contextTokens":70,"contextWindow":null})",
                          R"(usageUpdated {"contextTokens":null,"contextWindow":8})", R"(autoTitleUpdated null)"));
}

TEST(DeepSeekJobs, JobsBecomeBackgroundItems) {
  // duration is finishedAt minus startedAt, 4000 - 1000 = 3000, and updated_at_ms takes
  // finishedAt. A killed bash job maps to stopped, uses its label as the command, and cannot be
  // stopped.
  auto killed = background_job_item(
      parse_json(
          R"({"id":"j1","kind":"bash","label":"npm test","status":"killed","startedAt":1000,"finishedAt":4000})"),
      9000);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->key.kind, BackgroundWorkKind::process);
  EXPECT_EQ(killed->key.provider_id, "j1");
  EXPECT_EQ(killed->status, BackgroundWorkStatus::stopped);
  EXPECT_EQ(killed->title, "npm test");
  EXPECT_EQ(killed->command, "npm test");
  EXPECT_EQ(killed->started_at_ms, 1000u);
  EXPECT_EQ(killed->updated_at_ms, 4000u);
  EXPECT_EQ(killed->duration_ms, 3000u);
  EXPECT_TRUE(killed->background);
  EXPECT_FALSE(killed->can_stop);

  // With no label the title falls back to the kind. With no times, both timestamps take the
  // supplied now (9000) and there is no duration.
  auto running = background_job_item(parse_json(R"({"id":"j2","kind":"subagent-task","detail":"d"})"), 9000);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->key.kind, BackgroundWorkKind::subagent);
  EXPECT_EQ(running->title, "subagent-task");
  EXPECT_EQ(running->status, BackgroundWorkStatus::running);
  EXPECT_EQ(running->detail, "d");
  EXPECT_FALSE(running->command);
  EXPECT_EQ(running->started_at_ms, 9000u);
  EXPECT_EQ(running->updated_at_ms, 9000u);
  EXPECT_FALSE(running->duration_ms);

  // finishedAt 4000 comes before startedAt 5000, and the duration is expected to be 0 rather than
  // a wrapped-around value.
  auto clock_skew = background_job_item(
      parse_json(R"({"id":"j3","kind":"monitor","status":"stopping","startedAt":5000,"finishedAt":4000})"), 9000);
  ASSERT_TRUE(clock_skew);
  EXPECT_EQ(clock_skew->key.kind, BackgroundWorkKind::monitor);
  EXPECT_EQ(clock_skew->status, BackgroundWorkStatus::stopping);
  EXPECT_EQ(clock_skew->duration_ms, 0u);

  // A non-string kind gives the title "process". A non-string id or a non-object job yields no
  // item.
  auto plain = background_job_item(parse_json(R"({"id":"j4","kind":7,"status":"failed"})"), 1);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->title, "process");
  EXPECT_EQ(plain->status, BackgroundWorkStatus::failed);
  EXPECT_FALSE(background_job_item(parse_json(R"({"id":5})"), 1));
  EXPECT_FALSE(background_job_item(parse_json(R"("j")"), 1));
}

TEST(DeepSeekQuestions, SkippedQuestionsStillCount) {
  // The blank second question is skipped but keeps its slot: the third gets id "question-2" (its
  // zero-based index) and header "Question 3" (one-based). A non-blank header is kept untrimmed.
  // The question and detail are trimmed and joined by a blank line. Options with blank labels are
  // dropped. A description wins over detail, and a blank description leaves none even when detail
  // is present. Labels are kept sorted. Non-array options and a non-boolean multiSelect count as
  // empty and false. Input that is not an array yields no questions.
  ParsedQuestions parsed = parse_questions(parse_json(R"([
      {"id":"lang","header":"  Language ","question":" Which one? ","detail":" pick one ","multiSelect":true,
       "options":[{"label":" C++ ","description":" fast "},{"label":"  "},{"label":"Rust","detail":"safe"},
                  {"label":"Go","description":"  ","detail":"ignored"}]},
      {"id":"empty","question":"   "},
      {"id":"","header":" ","question":"Why?","options":"none","multiSelect":"yes"}
  ])"));
  ASSERT_EQ(parsed.questions.size(), 2u);
  const UserInputQuestion& first = parsed.questions[0];
  EXPECT_EQ(first.id, "lang");
  EXPECT_EQ(first.header, "  Language ");
  EXPECT_EQ(first.question, "Which one?\n\npick one");
  EXPECT_TRUE(first.multi_select);
  EXPECT_THAT(first.options, ElementsAre(UserInputOption{"C++", "fast"}, UserInputOption{"Rust", "safe"},
                                         UserInputOption{"Go", std::nullopt}));
  const UserInputQuestion& third = parsed.questions[1];
  EXPECT_EQ(third.id, "question-2");
  EXPECT_EQ(third.header, "Question 3");
  EXPECT_EQ(third.question, "Why?");
  EXPECT_FALSE(third.multi_select);
  EXPECT_THAT(third.options, IsEmpty());
  ASSERT_EQ(parsed.labels.size(), 2u);
  EXPECT_EQ(parsed.labels[0].first, "lang");
  EXPECT_THAT(parsed.labels[0].second, ElementsAre("C++", "Go", "Rust"));
  EXPECT_EQ(parsed.labels[1].first, "question-2");
  EXPECT_THAT(parse_questions(parse_json("{}")).questions, IsEmpty());
}

}  // namespace
}  // namespace orvo::driver::deepseek
