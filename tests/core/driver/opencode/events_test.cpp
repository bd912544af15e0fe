// The event stream's lines turned into driver events, permission requests and their
// answers, and the pure helpers (context tokens, wildcard matching), without a server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/backend/driver_events.h"
#include "core/driver/opencode/opencode.h"
#include "core/driver/opencode/opencode_fixture.h"

namespace orvo::driver::opencode {
namespace {

using opencode_test::parse_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Passes a copy of the event to the serializer and renders the result as "kind payload"; a
// serialization failure becomes an "ERROR:" string, so it shows up as a mismatch in the
// expectation instead of aborting the test.
std::string event_wire(const DriverEvent& e) {
  auto encoded = backend::serialize_driver_event(DriverEvent(e));
  if (!encoded) return "ERROR: " + encoded.error().message();
  return encoded->kind + " " + json::to_string(encoded->payload);
}

// Only the request kinds the reader is expected to post get readable text; anything else becomes
// "other", which still fails an expectation that names a specific reply or cancel.
std::string command_text(const Request& c) {
  if (const auto* r = std::get_if<request::PermissionReply>(&c.value)) return "reply " + r->request_id + " " + r->reply;
  if (std::holds_alternative<request::CancelAgain>(c.value)) return "cancel again";
  if (std::holds_alternative<request::Cancel>(c.value)) return "cancel";
  return "other";
}

// Builds one reader for session "ses_1" and keeps the receiving ends of its event and request
// channels, so each test feeds raw lines in and then drains what the reader emitted and what it
// posted back.
class EventStream : public ::testing::Test {
 protected:
  EventStream() {
    auto [tx, rx] = event_channel();
    events_ = std::move(rx);
    auto [ctx, crx] = make_channel<Request>();
    commands_ = std::move(crx);
    // The usage, permission, stream and turn state sit behind shared pointers, so tests can seed
    // or inspect them through start_ after the reader is built. Tests rely on this, for example by
    // setting start_.turn->active or a context window before feeding lines.
    start_ = EventStreamStart{tx,
                              ctx,
                              "ses_1",
                              std::make_shared<UsageState>(),
                              std::make_shared<PermissionState>(),
                              std::make_shared<StreamHandle>(),
                              std::make_shared<TurnFlags>(),
                              0,
                              "",
                              false};
    // The reader is emplaced only after start_ has been filled in, so it is built from the
    // complete start values.
    reader_.emplace(start_);
  }

  // Lines are handled synchronously and in order, so anything they produce is already queued when
  // sent() or posted() runs.
  void lines(std::initializer_list<std::string_view> ls) {
    for (std::string_view l : ls) reader_->handle_line(l);
  }
  // Every event sent so far; rich activities as their row's title, kind and state.
  std::vector<std::string> sent() {
    // Draining with try_recv never blocks and empties the queue, so each call to sent() sees only
    // what arrived since the previous call; several tests depend on that reset.
    std::vector<std::string> out;
    while (auto e = events_.try_recv()) {
      // Rich activities are reduced to title, kind and completion state, so expectations can name
      // a tool row in a few words.
      if (const auto* rich = e->get_if<event::RichActivity>()) {
        out.push_back("richActivity " + rich->item.title + " " + *rich->item.to_value().find_text("kind") +
                      (rich->item.complete ? " complete" : " running") + (rich->item.failed ? " failed" : ""));
      } else {
        out.push_back(event_wire(*e));
      }
    }
    return out;
  }
  // Drains the requests the reader posted back on its own, such as automatic permission replies
  // and repeated cancels.
  std::vector<std::string> posted() {
    std::vector<std::string> out;
    while (auto c = commands_.try_recv()) out.push_back(command_text(*c));
    return out;
  }

  EventStreamStart start_;
  std::optional<EventReader> reader_;
  Receiver<DriverEvent> events_;
  Receiver<Request> commands_;
};

// Only lines whose payload is JSON and belongs to "ses_1", or names no session, become events.
// Whitespace around the payload is tolerated, and other SSE fields, comments, blank lines and
// unknown event types send nothing. The "ses_2" delta is dropped, while "a" and "b" come through.
TEST_F(EventStream, KeepsItsSessionsDataLinesOnly) {
  lines({R"(data: {"type":"message.part.delta","properties":{"sessionID":"ses_2","field":"text","delta":"no"}})",
         R"(data:{"type":"message.part.delta","properties":{"sessionID":"ses_1","field":"text","delta":"a"}})",
         R"(data:   {"type":"message.part.delta","properties":{"field":"text","delta":"b"}}  )", "data: not json",
         "event: message", ": comment", "", R"(id: {"type":"session.idle"})",
         R"(data: {"type":"unknown.kind","properties":{}})"});
  EXPECT_THAT(sent(), ElementsAre(R"(textDelta "a")", R"(textDelta "b")"));
}

// Part p1 first streams reasoning, so its later "text" delta is still reported as reasoning until
// the part update declares p1 a text part. The empty delta sends nothing. Of the titles, the
// default-looking one and the blank one send nothing, and "  Fix login  " arrives trimmed.
TEST_F(EventStream, TextReasoningAndTitles) {
  lines({R"(data: {"type":"message.part.delta","properties":{"partID":"p1","field":"reasoning","delta":"think"}})",
         R"(data: {"type":"message.part.delta","properties":{"partID":"p1","field":"text","delta":"more"}})",
         R"(data: {"type":"message.part.delta","properties":{"partID":"p1","field":"text","delta":""}})",
         R"(data: {"type":"message.part.updated","properties":{"part":{"id":"p1","type":"text"}}})",
         R"(data: {"type":"message.part.delta","properties":{"partID":"p1","field":"text","delta":"hi"}})",
         R"(data: {"type":"session.updated","properties":{"info":{"title":"New session - 2026-12-14T10:00"}}})",
         R"(data: {"type":"session.updated","properties":{"info":{"title":"   "}}})",
         R"(data: {"type":"session.updated","properties":{"info":{"title":"  Fix login  "}}})"});
  EXPECT_THAT(sent(), ElementsAre(R"(reasoningDelta "think")", R"(reasoningDelta "more")", R"(textDelta "hi")",
                                  R"(autoTitleUpdated "Fix login")"));
}

// The completed update for c1 carries no input, yet its row keeps the title "List files" from the
// running update. The bash tool maps to kind "command" and read to "fileRead". c2 has an error and
// no title, so its row is named after the tool and marked complete and failed.
TEST_F(EventStream, ToolPartsKeepTheirTitleAndReportFailures) {
  lines(
      {R"(data: {"type":"message.part.updated","properties":{"part":{"id":"prt","callID":"c1","type":"tool","tool":"bash",)"
       R"("state":{"status":"running","input":{"title":"List files","command":"ls"}}}}})",
       R"(data: {"type":"message.part.updated","properties":{"part":{"id":"prt","callID":"c1","type":"tool","tool":"bash",)"
       R"("state":{"status":"completed","output":"a.txt"}}}})",
       R"(data: {"type":"message.part.updated","properties":{"part":{"callID":"c2","type":"tool","tool":"read",)"
       R"("state":{"status":"completed","error":"no such file"}}}})"});
  EXPECT_THAT(sent(), ElementsAre("richActivity List files command running", "richActivity List files command complete",
                                  "richActivity read fileRead complete failed"));
}

// The user message is skipped. Because the assistant's total is 0, context tokens are computed as
// input 5 plus cache read 7, giving 12. The window 200000 comes from the entry keyed
// "prov/model-a". The last message has empty tokens and sends nothing.
TEST_F(EventStream, UsageFromAssistantMessagesWithTheKnownWindow) {
  start_.usage->context_windows["prov/model-a"] = 200000;
  lines(
      {R"(data: {"type":"message.updated","properties":{"info":{"role":"user","providerID":"prov","modelID":"model-a"}}})",
       R"(data: {"type":"message.updated","properties":{"info":{"role":"assistant","providerID":"prov","modelID":"model-a",)"
       R"("tokens":{"total":0,"input":5,"output":0,"cache":{"read":7,"write":0}}}}})",
       R"(data: {"type":"message.updated","properties":{"info":{"role":"assistant","tokens":{}}}})"});
  EXPECT_THAT(sent(), ElementsAre(R"(usageUpdated {"contextTokens":12,"contextWindow":200000})"));
  EXPECT_EQ(start_.usage->model_label, "prov/model-a");
}

// Traces the permission lifecycle: duplicate asks, an "always" grant that also answers pending
// requests it covers, automatic answers to later matches, freeing ids when the turn ends, and
// replies to unknown ids.
TEST_F(EventStream, PermissionsAreAskedOnceAndAlwaysGrantsAnswerLaterOnes) {
  start_.turn->active = true;
  const std::string bash =
      R"(data: {"type":"permission.asked","properties":{"id":"per_1","sessionID":"ses_1","permission":"bash",)"
      R"("patterns":["ls","pwd"],"always":["ls*","pwd"]}})";
  // The same request id delivered twice produces a single prompt. Its title joins the patterns,
  // and its detail names the permission.
  lines({bash, bash});
  EXPECT_THAT(sent(), ElementsAre(R"(permission {"requestId":"per_1","title":"ls, pwd",)"
                                  R"("detail":"The agent is asking for the bash permission","options":[)"
                                  R"({"id":"once","label":"Allow once","allow":true},)"
                                  R"({"id":"always","label":"Always allow","allow":true},)"
                                  R"({"id":"reject","label":"Deny","allow":false}]})"));
  // A second request waiting for the user that the grant will cover.
  lines({R"(data: {"type":"permission.asked","properties":{"id":"per_2","permission":"bash","patterns":["ls -l"]}})"});
  EXPECT_EQ(sent().size(), 1u);

  // The "always" answer goes to the server as "once" for per_1 and also answers the pending per_2,
  // because "ls -l" matches the granted "ls*".
  auto replies = permission_replies(*start_.permissions, "per_1", "always");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].request_id + " " + replies[0].reply, "per_1 once");
  EXPECT_EQ(replies[1].request_id + " " + replies[1].reply, "per_2 once");

  // per_3 is answered automatically by the grant. per_4 is shown because permission names are
  // compared case-sensitively. per_5 is read from a nested permission object with no patterns, so
  // it gets a generic title and detail. The numeric id 7 is ignored.
  lines({R"(data: {"type":"permission.asked","properties":{"id":"per_3","permission":"bash","patterns":["ls -la"]}})",
         R"(data: {"type":"permission.asked","properties":{"id":"per_4","permission":"Bash","patterns":["ls"]}})",
         R"(data: {"type":"permission.asked","properties":{"permission":{"id":"per_5","permission":"edit"}}})",
         R"(data: {"type":"permission.asked","properties":{"id":7,"permission":"bash"}})"});
  EXPECT_THAT(posted(), ElementsAre("reply per_3 once"));
  EXPECT_THAT(sent(), ElementsAre(R"(permission {"requestId":"per_4","title":"ls",)"
                                  R"("detail":"The agent is asking for the Bash permission","options":[)"
                                  R"({"id":"once","label":"Allow once","allow":true},)"
                                  R"({"id":"always","label":"Always allow","allow":true},)"
                                  R"({"id":"reject","label":"Deny","allow":false}]})",
                                  R"(permission {"requestId":"per_5","title":"Allow edit?",)"
                                  R"("detail":"The agent is asking for permission","options":[)"
                                  R"({"id":"once","label":"Allow once","allow":true},)"
                                  R"({"id":"always","label":"Always allow","allow":true},)"
                                  R"({"id":"reject","label":"Deny","allow":false}]})"));

  // A replied request and the turn's end free the ids; the grant stays.
  lines({R"(data: {"type":"permission.replied","properties":{"requestID":"per_4"}})"});
  EXPECT_FALSE(start_.permissions->pending.contains("per_4"));
  // Two idle events still yield a single turnFinished. Replaying per_1 after the turn ends is
  // answered automatically, because the ended turn freed its id and the two stored always rules
  // cover "ls" and "pwd".
  lines({R"(data: {"type":"session.idle","properties":{"sessionID":"ses_1"}})",
         R"(data: {"type":"session.idle","properties":{"sessionID":"ses_1"}})", bash});
  EXPECT_EQ(sent().front(), R"(turnFinished {"success":true,"summary":null})");
  EXPECT_THAT(posted(), ElementsAre("reply per_1 once")) << "the grant covers both patterns now";
  EXPECT_EQ(start_.permissions->always_rules.size(), 2u);

  // Even an id that was never asked about yields one reply and is recorded as answered.
  EXPECT_THAT(permission_replies(*start_.permissions, "per_9", "reject"), ::testing::SizeIs(1));
  EXPECT_TRUE(start_.permissions->answered.contains("per_9"));
}

// With approve_all set, the ask is answered at once with no prompt event. The later
// permission.updated for the same id does not post a second reply.
TEST_F(EventStream, ApproveAllAnswersWithoutAsking) {
  start_.approve_all = true;
  lines({R"(data: {"type":"permission.asked","properties":{"id":"per_1","permission":"bash","patterns":["rm"]}})",
         R"(data: {"type":"permission.updated","properties":{"id":"per_1","permission":"bash"}})"});
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_THAT(posted(), ElementsAre("reply per_1 once"));
}

// For que_1, the question id is built from its index 0 and a lowercase, hyphenated form of its
// text. The blank option label is dropped. que_2 has no questions and sends nothing. Error text
// comes from error.message, then from a top-level message, then falls back to a fixed text when
// the message is not a string.
TEST_F(EventStream, QuestionsErrorsAndTheTurnsEnd) {
  lines({R"(data: {"type":"question.asked","properties":{"id":"que_1","questions":[{"question":"Pick a DB?",)"
         R"("header":"Pick a DB","options":[{"label":"SQLite","description":"file"},{"label":"  "}]}]}})",
         R"(data: {"type":"question.asked","properties":{"id":"que_2","questions":[]}})",
         R"(data: {"type":"session.error","properties":{"error":{"name":"X","data":{},"message":"quota"}}})",
         R"(data: {"type":"session.error","properties":{"message":"plain"}})",
         R"(data: {"type":"session.error","properties":{"error":{"message":3}}})",
         R"(data: {"type":"session.idle","properties":{}})"});
  EXPECT_THAT(sent(),
              ElementsAre(R"(userInputRequested {"requestId":"que_1","questions":[{"id":"question-0-pick-a-db",)"
                          R"("header":"Pick a DB","question":"Pick a DB?","options":[{"label":"SQLite",)"
                          R"("description":"file"}],"multiSelect":false}]})",
                          R"(error "quota")", R"(error "plain")", R"(error "OpenCode reported an error")"))
      << "no turnFinished while no turn is active";
}

// unrecorded counts prompts OpenCode has not yet reported, to_cancel counts the ones cancelled,
// and recancels counts the cancels re-sent once such a prompt appears.
TEST_F(EventStream, ATurnACancelEndedWaitsForThePromptsOpenCodeHasNotRecordedYet) {
  TurnFlags& turn = *start_.turn;
  auto user = [](std::string_view id) {
    return R"(data: {"type":"message.updated","properties":{"sessionID":"ses_1","info":{"id":")" + std::string(id) +
           R"(","role":"user"}}})";
  };
  const std::string idle = R"(data: {"type":"session.idle","properties":{"sessionID":"ses_1"}})";
  // A prompt accepted and then cancelled before OpenCode recorded it.
  turn.active = true;
  turn.unrecorded = turn.to_cancel = 1;
  // With a cancelled prompt still unrecorded, idle does not end the turn and instead leaves the
  // reader due, waiting for a grace period.
  lines({idle});
  EXPECT_THAT(sent(), IsEmpty());
  ASSERT_TRUE(reader_->due());
  // The repeated user message for msg_1 triggers only one "cancel again", moving the count from
  // unrecorded 1 to recancels 1.
  lines({user("msg_1"), user("msg_1")});
  EXPECT_THAT(posted(), ElementsAre("cancel again")) << "once per prompt";
  EXPECT_EQ(turn.unrecorded, 0u);
  EXPECT_EQ(turn.recancels, 1u);
  // Its cancel is still under way (the command loop ends the turn once it is through).
  lines({idle});
  reader_->expire();
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_TRUE(turn.active);

  // A prompt that never comes: the turn ends once the grace has passed, and only once.
  turn.recancels = 0;
  turn.unrecorded = turn.to_cancel = 1;
  // Here the prompt never shows up. The first idle only starts the wait, and an idle after
  // expire() ends the turn.
  lines({idle});
  EXPECT_THAT(sent(), IsEmpty());
  reader_->expire();
  lines({idle});
  EXPECT_THAT(sent(), ElementsAre(R"(turnFinished {"success":true,"summary":null})"));
  EXPECT_FALSE(turn.active);

  // Without a cancel, an idle session ends the turn as always.
  turn.active = true;
  // Only unrecorded is set here, and the idle ends the turn immediately.
  turn.unrecorded = 1;
  lines({idle});
  EXPECT_THAT(sent(), ElementsAre(R"(turnFinished {"success":true,"summary":null})"));
}

// A nonzero total wins (40). A zero or missing total falls back to summing input, output and cache
// counts. Negative or fractional counts are skipped, so only the cache write of 3 counts. The sum
// saturates at the largest 64-bit value instead of wrapping. Missing or empty tokens give nullopt.
TEST(OpenCodeHelpers, ContextTokens) {
  EXPECT_EQ(context_tokens(parse_json(R"({"tokens":{"total":0,"input":5,"cache":{"read":7}}})")), 12u);
  EXPECT_EQ(context_tokens(parse_json(R"({"tokens":{"total":40,"input":5}})")), 40u);
  EXPECT_EQ(context_tokens(parse_json(R"({"tokens":{}})")), std::nullopt);
  EXPECT_EQ(context_tokens(parse_json(R"({"tokens":{"input":-5,"output":2.5,"cache":{"write":3}}})")), 3u);
  EXPECT_EQ(context_tokens(parse_json(R"({"tokens":{"input":18446744073709551615,"output":9}})")),
            18446744073709551615u);
  EXPECT_EQ(context_tokens(parse_json(R"({"role":"assistant"})")), std::nullopt);
}

TEST(OpenCodeHelpers, WildcardMatch) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"dir", "dir/*", true},
      {"a/b/c", "a*", true},
      {"", "*", true},
      {"", "", true},
      {"ab", "a?c", false},
      {"", "?", false},
      {"src/a.rs", "src/*", true},
      {"src\\b.rs", "src/*", true},
      {"Edit", "edit", false},
      {"git status", "git *", true},
      {"é", "?", true},
      {"abc", "a?c", true},
      {"abc", "", false},
      {"x/y", "x?y", true},
  };
  // The streamed message names the failing text and pattern.
  for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST(OpenCodeHelpers, PromptBodyAndRules) {
  // The model string is split at its first "/", so "prov/model-a/x" becomes provider "prov" and
  // model "model-a/x". A model with no "/", or no model at all, omits the model object, while the
  // agent field is always present, even when empty.
  EXPECT_EQ(
      json::to_string(prompt_body("hi", "prov/model-a/x", "build")),
      R"({"agent":"build","parts":[{"type":"text","text":"hi"}],"model":{"providerID":"prov","modelID":"model-a/x"}})");
  EXPECT_EQ(json::to_string(prompt_body("hi", "nomodel", "")), R"({"agent":"","parts":[{"type":"text","text":"hi"}]})");
  EXPECT_EQ(json::to_string(prompt_body("hi", std::nullopt, "plan")),
            R"({"agent":"plan","parts":[{"type":"text","text":"hi"}]})");

  struct Case {
    RuntimeMode runtime;
    InteractionMode interaction;
    const char* rules;
  };
  // In these cases the plan agent is chosen whenever either mode is plan, and it carries only a
  // bash rule, which allows only under full_access. The build agent asks for bash and edit under
  // ask, allows edits under auto_accept_edits, and allows everything under auto_ and full_access.
  const Case cases[] = {
      {RuntimeMode::plan, InteractionMode::build, R"(plan [{"permission":"bash","pattern":"*","action":"ask"}])"},
      {RuntimeMode::ask, InteractionMode::build,
       R"(build [{"permission":"bash","pattern":"*","action":"ask"},{"permission":"edit","pattern":"*","action":"ask"}])"},
      {RuntimeMode::auto_accept_edits, InteractionMode::build,
       R"(build [{"permission":"bash","pattern":"*","action":"ask"},{"permission":"edit","pattern":"*","action":"allow"}])"},
      {RuntimeMode::auto_, InteractionMode::build, R"(build [{"permission":"*","pattern":"*","action":"allow"}])"},
      {RuntimeMode::full_access, InteractionMode::build,
       R"(build [{"permission":"*","pattern":"*","action":"allow"}])"},
      {RuntimeMode::ask, InteractionMode::plan, R"(plan [{"permission":"bash","pattern":"*","action":"ask"}])"},
      {RuntimeMode::full_access, InteractionMode::plan,
       R"(plan [{"permission":"bash","pattern":"*","action":"allow"}])"},
  };
  for (const Case& c : cases) {
    std::string_view agent = agent_for(c.runtime, c.interaction);
    EXPECT_EQ(std::string(agent) + " " + json::to_string(permission_rules(c.runtime, agent)), c.rules);
  }
}

// Only user messages with a string id and at least one non-synthetic text part count: m1 and m5.
// m2 is an assistant message, m3 has only a synthetic text part, m4 has no text part, and the last
// has a numeric id. Text content itself is not required.
TEST(OpenCodeHelpers, TurnMessageIds) {
  const json::Value messages = parse_json(R"([
    {"info":{"id":"m1","role":"user"},"parts":[{"type":"text","text":"a"}]},
    {"info":{"id":"m2","role":"assistant"},"parts":[{"type":"text","text":"b"}]},
    {"info":{"id":"m3","role":"user"},"parts":[{"type":"text","text":"c","synthetic":true}]},
    {"info":{"id":"m4","role":"user"},"parts":[{"type":"file"}]},
    {"info":{"id":"m5","role":"user"},"parts":[{"type":"text","synthetic":true},{"type":"text","synthetic":false}]},
    {"info":{"id":6,"role":"user"},"parts":[{"type":"text"}]}
  ])");
  std::vector<std::string> ids;
  for (const json::Value& m : messages.as_array())
    if (auto id = opencode::turn_message_id(m)) ids.push_back(*id);
  EXPECT_THAT(ids, ElementsAre("m1", "m5"));
}

}  // namespace
}  // namespace orvo::driver::opencode
