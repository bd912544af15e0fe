// The driver thread's handling of commands and stream messages against a raw server:
// prompts and slash commands, steers, approvals and questions with their answers,
// stream recovery, jobs and the Harness's exit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/backend/driver_events.h"
#include "core/driver/deepseek/deepseek.h"
#include "core/driver/deepseek/dsh_fixture.h"

namespace orvo::driver::deepseek {
namespace {

using deepseek_test::calls;
using deepseek_test::parse_json;
using deepseek_test::Responder;
using deepseek_test::scripted;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Loop : public ::testing::Test {
 protected:
  // Points the context at the Responder's port with session "s", a fresh event channel and a mode
  // cell. command_names decides which slash prompts go to commands/execute: "/review now" does
  // below, while "/unknown thing" stays a prompt.
  void start(Responder& r, RuntimeMode mode = RuntimeMode::ask) {
    auto [tx, rx] = event_channel();
    rx_ = std::move(rx);
    ctx_.server = {r.server.port()};
    ctx_.session_id = "s";
    ctx_.events = tx;
    ctx_.runtime_mode = std::make_shared<RuntimeModeCell>(mode);
    ctx_.state.command_names = {"review", "plan"};
  }
  bool message(std::string_view text) { return handle_stream_message(parse_json(text), ctx_); }
  // Drains queued events without blocking and encodes each as "kind payload-json", or as "?" when
  // serialisation fails.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto e = rx_.try_recv()) {
      auto encoded = backend::serialize_driver_event(DriverEvent(*e));
      out.push_back(encoded ? encoded->kind + " " + json::to_string(encoded->payload) : "?");
    }
    return out;
  }

  DriverContext ctx_;
  Receiver<DriverEvent> rx_;
};

TEST_F(Loop, PromptsAndSlashCommands) {
  // session.prompt succeeds for its first three calls and fails from the fourth. The prompts "hi",
  // "/", "/unknown thing" and "again" are calls one to four, so only "again" meets "!busy".
  Responder r = scripted({{"commands/execute", {R"({"result":{"kind":"success","text":"Looks fine"}})"}},
                          {"session.prompt", {"{}", "{}", "{}", "!busy"}}});
  start(r);
  EXPECT_TRUE(handle_command({request::Prompt{"hi"}}, ctx_));
  EXPECT_THAT(sent(), ElementsAre("turnStarted null"));
  // A prompt that was accepted leaves the turn marked active.
  EXPECT_TRUE(ctx_.state.turn_active);

  // The flag is cleared by hand so the next prompt is handled as if no turn were running.
  ctx_.state.turn_active = false;
  handle_command({request::Prompt{"/review now"}}, ctx_);
  // Here a known slash command both starts and finishes the turn. The success text of
  // commands/execute becomes the summary, and turn_active ends false.
  EXPECT_THAT(sent(), ElementsAre("turnStarted null", R"(turnFinished {"success":true,"summary":"Looks fine"})"));
  EXPECT_FALSE(ctx_.state.turn_active);

  // "/" alone and names the session does not list go to the model.
  handle_command({request::Prompt{"/"}}, ctx_);
  // Neither "/" alone nor an unlisted name reaches commands/execute; both appear as session.prompt
  // calls in the list below.
  handle_command({request::Prompt{"/unknown thing"}}, ctx_);
  ctx_.state.turn_active = false;
  handle_command({request::Prompt{"again"}}, ctx_);
  EXPECT_THAT(
      sent(),
      ElementsAre(
          "turnStarted null", "turnStarted null",
          R"(error "DeepSeek Harness rejected the prompt: DeepSeek Harness session.prompt failed (invalid): busy")",
          R"(turnFinished {"success":false,"summary":"DeepSeek Harness could not start the turn"})"));
  EXPECT_FALSE(ctx_.state.turn_active);
  EXPECT_THAT(
      calls(r),
      ElementsAre(
          R"(session.prompt {"sessionId":"s","mode":"queue","content":[{"type":"text","text":"hi"}]})",
          R"(commands/execute {"args":{"agentId":"s","line":"/review now","images":[]}})",
          R"(session.prompt {"sessionId":"s","mode":"queue","content":[{"type":"text","text":"/"}]})",
          R"(session.prompt {"sessionId":"s","mode":"queue","content":[{"type":"text","text":"/unknown thing"}]})",
          R"(session.prompt {"sessionId":"s","mode":"queue","content":[{"type":"text","text":"again"}]})"));
  // Shutdown makes handle_command return false, where the prompt above returned true.
  EXPECT_FALSE(handle_command({request::Shutdown{}}, ctx_));
}

TEST_F(Loop, SteersAndCancels) {
  // Steers travel as session.prompt calls. The first gets "{}" and is accepted, the second gets
  // the failure and is rejected with its reason. The failed cancel surfaces only as an error
  // event.
  Responder r = scripted({{"session.prompt", {"{}", "!turn is over"}}, {"session.cancel", {"!nothing to cancel"}}});
  start(r);
  handle_command({request::Steer{"faster"}}, ctx_);
  handle_command({request::Steer{"slower"}}, ctx_);
  handle_command({request::Cancel{}}, ctx_);
  EXPECT_THAT(
      sent(),
      ElementsAre(
          R"(steerAccepted {"message":"faster"})",
          R"(steerRejected {"message":"slower","reason":"DeepSeek Harness session.prompt failed (invalid): turn is over"})",
          R"(error "DeepSeek Harness could not cancel the turn: DeepSeek Harness session.cancel failed (invalid): nothing to cancel")"));
  // None of these commands set turn_active.
  EXPECT_FALSE(ctx_.state.turn_active);
}

TEST_F(Loop, ApprovalsInAskModeGoToTheUser) {
  Responder r = scripted({});
  start(r);
  // In ask mode each approval becomes a permission event whose requestId is the message's rpcId.
  // The third message has no rpcId and produces no event.
  message(R"({"type":"server-request","rpcId":"r1","payload":{"type":"approval/requested","approvalId":"a1",)"
          R"("toolName":"bash","reason":"runs ls"}})");
  // Without toolName or reason, the title falls back to "Allow tool?" and the detail to a default
  // sentence.
  message(R"({"type":"server-request","rpcId":"r2","payload":{"type":"approval/requested","approvalId":"a2"}})");
  message(R"({"type":"server-request","payload":{"type":"approval/requested","approvalId":"a3"}})");
  EXPECT_THAT(sent(), ElementsAre(R"(permission {"requestId":"r1","title":"Allow bash?","detail":"runs ls","options":[)"
                                  R"({"id":"allow","label":"Allow once","allow":true},)"
                                  R"({"id":"reject","label":"Deny","allow":false}]})",
                                  R"(permission {"requestId":"r2","title":"Allow tool?",)"
                                  R"("detail":"DeepSeek Harness is asking for permission to continue","options":[)"
                                  R"({"id":"allow","label":"Allow once","allow":true},)"
                                  R"({"id":"reject","label":"Deny","allow":false}]})"));
  // "allow" maps to allowed-once. "allowAlways", which is not among the offered options, is sent
  // as rejected. The repeated r1 answer sends nothing because the pending entry was consumed by
  // the first one.
  handle_command({request::Respond{"r1", "allow"}}, ctx_);
  handle_command({request::Respond{"r2", "allowAlways"}}, ctx_);
  handle_command({request::Respond{"r1", "allow"}}, ctx_);  // answered already
  EXPECT_THAT(calls(r),
              ElementsAre(R"(respond {"ok":true,"value":{"sessionId":"s","approvalId":"a1","outcome":"allowed-once"}})",
                          R"(respond {"ok":true,"value":{"sessionId":"s","approvalId":"a2","outcome":"rejected"}})"));
  EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(Loop, ApprovalsOutsideAskModeAreAnsweredAtOnce) {
  // The respond route accepts the first answer and refuses the second with "gone". These messages
  // carry no "type" member and are still handled.
  Responder r = scripted({{"respond", {"{}", "!gone"}}});
  start(r, RuntimeMode::auto_);
  message(R"({"rpcId":"r1","payload":{"type":"approval/requested","approvalId":"a1","toolName":"bash"}})");
  message(R"({"rpcId":"r2","payload":{"type":"approval/requested","approvalId":"a2"}})");
  EXPECT_THAT(
      calls(r),
      ElementsAre(R"(respond {"ok":true,"value":{"sessionId":"s","approvalId":"a1","outcome":"allowed-once"}})",
                  R"(respond {"ok":true,"value":{"sessionId":"s","approvalId":"a2","outcome":"allowed-once"}})"));
  // Only the refused automatic answer reaches the app, as an error; the accepted one emits
  // nothing.
  EXPECT_THAT(sent(),
              ElementsAre(::testing::StartsWith(R"(error "DeepSeek Harness rejected an automatic approval: )")));
  EXPECT_TRUE(ctx_.state.pending.empty());
}

// q2 holds only a blank question, so it is cancelled at once and sends no event. That is why only
// q1 and q3 reach the app, and why q2's cancel is the first call.
TEST_F(Loop, QuestionsAndTheirAnswers) {
  Responder r = scripted({});
  start(r);
  message(R"({"rpcId":"q1","payload":{"type":"question/requested","questions":[)"
          R"({"id":"lang","question":"Which?","options":[{"label":"C++"},{"label":"Rust"}]},)"
          R"({"id":"why","question":"Why?"}]}})");
  message(R"({"rpcId":"q2","payload":{"type":"question/requested","questions":[{"question":" "}]}})");
  message(R"({"rpcId":"q3","payload":{"type":"question/requested","questions":[{"question":"Sure?"}]}})");
  auto events = sent();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], ::testing::StartsWith(R"(userInputRequested {"requestId":"q1")"));

  // Labels that match q1's options (Rust, C++) become "selected" in the order given. The rest
  // (Zig, Nim) are joined with ", " into "custom". The unasked "other" id is dropped, and the
  // unanswered "why" gets an empty selection.
  handle_command({request::RespondUserInput{"q1", {{"lang", {"Rust", "Zig", "C++", "Nim"}}, {"other", {"x"}}}}}, ctx_);
  // A plain approval-style answer to a question is refused with a cancelled error.
  handle_command({request::Respond{"q3", "allow"}}, ctx_);
  EXPECT_THAT(
      calls(r),
      ElementsAre(
          R"(respond {"ok":false,"error":{"code":"cancelled","message":"the question request contained no questions","details":{}}})",
          R"(respond {"ok":true,"value":{"sessionId":"s","answer":{"answers":[)"
          R"({"id":"lang","selected":["Rust","C++"],"custom":"Zig, Nim"},{"id":"why","selected":[]}]}}})",
          R"(respond {"ok":false,"error":{"code":"cancelled","message":"a structured question requires a structured answer","details":{}}})"));
  EXPECT_TRUE(ctx_.state.pending.empty());
}

// A free-text answer to an approval is sent as rejected. The approval/resolved message removes a2
// from pending, so the later answer to r2 sends nothing.
TEST_F(Loop, FreeTextAnswersToAnApprovalRefuseIt) {
  Responder r = scripted({});
  start(r);
  message(R"({"rpcId":"r1","payload":{"type":"approval/requested","approvalId":"a1"}})");
  message(R"({"rpcId":"r2","payload":{"type":"approval/requested","approvalId":"a2"}})");
  message(R"({"payload":{"type":"approval/resolved","approvalId":"a2"}})");
  handle_command({request::RespondUserInput{"r1", {{"q", {"yes please"}}}}}, ctx_);
  handle_command({request::Respond{"r2", "allow"}}, ctx_);  // resolved by the Harness
  EXPECT_THAT(calls(r),
              ElementsAre(R"(respond {"ok":true,"value":{"sessionId":"s","approvalId":"a1","outcome":"rejected"}})"));
}

TEST_F(Loop, RecoveryMapsOnlyTheMissedEvents) {
  Responder r = scripted(
      {{"session.history",
        {R"({"hasMore":false,"projections":{"values":{"title":"T"}},"events":[)"
         R"({"event":{"seq":50,"type":"assistant/chunk","data":{"chunk":{"type":"text-delta","text":"old"}}}},)"
         R"({"event":{"seq":51,"type":"assistant/chunk","data":{"chunk":{"type":"text-delta","text":"new"}}}},)"
         R"({"event":{"seq":57,"type":"session/title","data":{"title":"Done"}}}]})"}}});
  start(r);
  // Events up to seq 50 are treated as already seen.
  ctx_.state.last_seq = 50;
  // A lastSeq equal to last_seq triggers no history fetch, and a lastSeq given as a string is
  // ignored, so no call happens yet.
  message(R"({"payload":{"type":"session/subscribed","lastSeq":50}})");
  message(R"({"payload":{"type":"session/subscribed","lastSeq":"57"}})");
  EXPECT_THAT(calls(r), IsEmpty());
  // 57 is ahead of 50, so the history is fetched. Event 50 is skipped as already seen, 51 and 57
  // are mapped, and the projection title "T" is applied after the events.
  message(R"({"payload":{"type":"session/subscribed","lastSeq":57}})");
  EXPECT_THAT(sent(), ElementsAre(R"(textDelta "new")", R"(autoTitleUpdated "Done")", R"(autoTitleUpdated "T")"));
  EXPECT_EQ(ctx_.state.last_seq, 57);
}

TEST_F(Loop, JobsProjectionsCommandsFailuresAndExit) {
  Responder r = scripted({{"commands/list", {R"([{"name":"compact","description":"Compact"}])"}}});
  start(r);
  // A mapped session/event returns true; only the process-exit message below returns false.
  EXPECT_TRUE(message(R"({"payload":{"type":"session/event","event":{"seq":1,"type":"turn/start"}}})"));
  message(R"({"payload":{"type":"session/jobs"}})");
  message(R"({"payload":{"type":"session/projection","key":"contextPressure","value":{"pressureTokens":12}}})");
  // A commands/change event refetches commands/list. The result is both sent as availableCommands
  // and written into command_names, replacing "review" and "plan".
  message(R"({"payload":{"type":"host/remote-event","event":"commands/change"}})");
  // An agent error with no message gets a generic text, a stream error reports its own message,
  // and an unknown type emits nothing.
  message(R"({"payload":{"type":"host/agent-error"}})");
  message(R"({"payload":{"type":"stream/error","error":{"message":"mux lost"}}})");
  message(R"({"payload":{"type":"unknown"}})");
  // Process exit emits the error and then processExited, and returns false so the caller stops.
  EXPECT_FALSE(
      message(R"j({"payload":{"type":"orvo/process-exited","message":"DeepSeek Harness exited (signal 9)"}})j"));
  EXPECT_THAT(sent(), ElementsAre("turnStarted null", ::testing::StartsWith("backgroundWork "),
                                  R"(usageUpdated {"contextTokens":12,"contextWindow":null})",
                                  R"(availableCommands [{"name":"compact","description":"Compact"}])",
                                  R"(error "DeepSeek Harness agent failed")", R"(error "mux lost")",
                                  R"j(error "DeepSeek Harness exited (signal 9)")j", "processExited null"));
  EXPECT_EQ(ctx_.state.command_names, std::set<std::string>{"compact"});
}

TEST(DeepSeekDriverLoop, WakesForEitherQueueAndEndsWhenEitherCloses) {
  // The test runs twice, ending the loop once by closing the command queue and once by closing the
  // stream queue.
  for (const bool close_commands : {true, false}) {
    SCOPED_TRACE(close_commands ? "command queue closed" : "stream queue closed");
    auto wake = process::EventFd::create();
    ASSERT_TRUE(wake);
    // Both channels' notify callbacks and the driver thread signal or wait on the same eventfd, so
    // it is shared through a shared_ptr.
    auto fd = std::make_shared<const process::EventFd>(std::move(*wake));
    auto notify = [fd] { fd->signal(); };
    auto [commands_tx, commands_rx] = make_channel<Request>(notify);
    auto [stream_tx, stream_rx] = make_channel<json::Value>(notify);
    auto [events, rx] = event_channel();
    // The cancel sent below is refused, and that refusal is the "error" event awaited afterwards.
    Responder r = scripted({{"session.cancel", {"!idle"}}});

    DriverThread t;
    t.ctx.server = {r.server.port()};
    t.ctx.session_id = "s";
    t.ctx.events = std::move(events);
    t.ctx.runtime_mode = std::make_shared<RuntimeModeCell>(RuntimeMode::ask);
    t.commands = std::move(commands_rx);
    t.stream = std::move(stream_rx);
    t.wake = fd;
    // t moves into the lambda and then into driver_loop, so the only event sender now belongs to
    // the loop.
    std::thread loop([t = std::move(t)]() mutable { driver_loop(std::move(t)); });

    // The thread sleeps on the eventfd: each queue wakes it.
    stream_tx.send(parse_json(R"({"payload":{"type":"session/event","event":{"seq":1,"type":"session/title",)"
                              R"("data":{"title":"T"}}}})"));
    auto kind_of_next = [&rx] {
      auto e = rx.recv_for(std::chrono::seconds(10));
      // On a timeout, fail() supplies an error whose message is returned in place of a kind, so
      // the mismatch shows in the expectation.
      auto encoded = e ? backend::serialize_driver_event(std::move(*e)) : fail("no event");
      return encoded ? encoded->kind : encoded.error().message();
    };
    EXPECT_EQ(kind_of_next(), "autoTitleUpdated");
    commands_tx.send(Request{request::Cancel{}});
    EXPECT_EQ(kind_of_next(), "error");

    // Dropping either sender ends driver_loop, which also drops the last event sender, so the
    // receiver then reports closed.
    if (close_commands) commands_tx.reset();
    else stream_tx.reset();
    loop.join();
    EXPECT_EQ(rx.recv_for(std::chrono::seconds(10)).error(), RecvError::closed);
  }
}

}  // namespace
}  // namespace orvo::driver::deepseek
