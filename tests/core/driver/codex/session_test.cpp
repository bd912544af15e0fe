// A Codex task against the fake app server: every line written, and what the reader,
// the stderr watcher and the exit watcher make of what comes back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "base/utf8.h"
#include "core/driver/codex/codex_fixture.h"

namespace orvo::driver::codex_test {
namespace {

using ::testing::ElementsAre;

// The exact first two lines every main session writes; the version in clientInfo must match what
// the driver sends.
const std::string kInitialize =
    R"({"method":"initialize","id":0,"params":{"clientInfo":{"name":"orvo","title":"Orvo","version":"0.0.4"},"capabilities":{"experimentalApi":true}}})";
const std::string kInitialized = R"({"method":"initialized","params":{}})";

// Builds the expected thread/start line in the driver's key order, cwd, then the policy, then
// serviceName and any extra keys, because lines are compared as text.
std::string thread_start(const CodexRun& run, std::string_view policy, std::string_view extra = "") {
  return R"({"method":"thread/start","id":1,"params":{"cwd":")" + run.cwd().string() + "\"," + std::string(policy) +
         R"(,"serviceName":"orvo")" + std::string(extra) + "}}";
}

// Model and service tier go on thread/start while reasoning effort does not, and the server is
// started with just "app-server --stdio" in the task's cwd; Connected carries the thread id thr-1
// that the fake answers with.
TEST(CodexSession, CommandLineAndSetUpLines) {
  CodexRun run;
  auto o = run.options();
  o.model = "gpt-fake";
  o.reasoning_effort = "high";
  o.service_tier = "fast";
  run.start(std::move(o));
  EXPECT_EQ(run.next(), DriverEvent(event::Connected{ProviderResumeCursor{cursor::Codex{"thr-1"}}}));
  EXPECT_THAT(
      run.lines(3),
      ElementsAre(kInitialize, kInitialized,
                  thread_start(run, R"("approvalPolicy":"untrusted","sandbox":"read-only","approvalsReviewer":"user")",
                               R"(,"model":"gpt-fake","serviceTier":"fast")")));
  json::Value record = run.record();
  EXPECT_EQ(json::to_string(*record.find("argv")), R"(["app-server","--stdio"])");
  EXPECT_EQ(record.find("cwd")->as_string(), run.cwd().string());
}

// Each mode pair gives its policy keys on thread/start, and an empty model is still sent as
// "model":"".
TEST(CodexSession, ThreadRequestByModesAndResume) {
  struct Case {
    InteractionMode interaction;
    RuntimeMode runtime;
    std::string policy;
  };
  const Case cases[] = {
      {InteractionMode::plan, RuntimeMode::ask,
       R"("approvalPolicy":"never","sandbox":"read-only","approvalsReviewer":"user")"},
      {InteractionMode::build, RuntimeMode::auto_,
       R"("approvalPolicy":"on-request","sandbox":"workspace-write","approvalsReviewer":"auto_review")"},
      {InteractionMode::build, RuntimeMode::full_access,
       R"("approvalPolicy":"never","sandbox":"danger-full-access","approvalsReviewer":"user")"},
  };
  for (const Case& c : cases) {
    CodexRun run;
    auto o = run.options();
    o.interaction_mode = c.interaction;
    o.runtime_mode = c.runtime;
    o.model = "";
    run.start(std::move(o));
    EXPECT_EQ(run.lines(3)[2], thread_start(run, c.policy, R"(,"model":"")"));
  }

  // A resumed thread: "threadId" first, no "serviceName"; a named thread's title comes
  // before connected.
  CodexRun run;
  // The fake's thread has turns t1, t2 and one entry without an id.
  run.config(R"({"main":{"thread":{"name":"Old name","turns":[{"id":"t1"},{"id":"t2"},{"x":1}]}}})");
  auto o = run.options();
  o.provider_cursor = ProviderResumeCursor{cursor::Codex{"thr-9"}};
  run.start(std::move(o));
  EXPECT_EQ(run.next(), DriverEvent(event::AutoTitleUpdated{"Old name"}));
  EXPECT_EQ(run.next(), DriverEvent(event::Connected{ProviderResumeCursor{cursor::Codex{"thr-9"}}}));
  EXPECT_EQ(run.lines(3)[2],
            R"({"method":"thread/resume","id":1,"params":{"threadId":"thr-9","cwd":")" + run.cwd().string() +
                R"(","approvalPolicy":"untrusted","sandbox":"read-only","approvalsReviewer":"user"}})");
  // The resumed thread's turns are known: a fork names the newest.
  auto forked = run.driver->fork(0);
  ASSERT_TRUE(forked) << forked.error().message();
  EXPECT_EQ(*forked, (ProviderResumeCursor{cursor::Codex{"thr-fork-t2"}}));
  EXPECT_EQ(run.lines(4)[3], R"({"method":"thread/fork","id":11,"params":{"threadId":"thr-9","lastTurnId":"t2"}})");
}

TEST(CodexSession, RefusedStarts) {
  // Each refusal happens before anything is spawned: a Claude cursor, Computer Use with no bundle
  // installed, and a binary that cannot be run.
  CodexRun run;
  auto o = run.options();
  o.provider_cursor = ProviderResumeCursor{cursor::Claude{"s", std::nullopt}};
  auto [tx, rx] = event_channel();
  auto refused = codex::start(std::move(o), tx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot resume Codex from a Claude Code cursor");
  o = run.options();
  o.computer_use_enabled = true;
  refused = codex::start(std::move(o), tx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Computer Use helper is missing from this Orvo build");
  o = run.options();
  o.binary = run.cwd() / "no-such-codex";
  refused = codex::start(std::move(o), tx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to start `codex app-server`");
  EXPECT_EQ(run.starts(), 0u) << "nothing was spawned";
}

TEST(CodexSession, PromptsSteersAndCancels) {
  CodexRun run;
  // The fake waits for two turn/start requests before sending turn/started, so the first prompt
  // never starts a turn.
  run.config(R"({"title":{"status":"failed"},"main":{"turn_started":false,"script":[
      {"await":"turn/start"},{"await":"turn/start"},
      {"out":{"method":"turn/started","params":{"threadId":"thr-1","turn":{"id":"turn-9"}}}},
      {"await":"turn/steer"},{"await":"turn/interrupt"},
      {"out":{"method":"turn/completed","params":{"threadId":"thr-1","turn":{"id":"turn-9"}}}}]}})");
  auto o = run.options();
  o.model = "gpt-fake";
  o.reasoning_effort = "high";
  o.service_tier = "fast";
  run.start(std::move(o));
  ASSERT_TRUE(run.next().get_if<event::Connected>());
  // A steer with no turn is accepted by the call but reported as SteerRejected, and the cancel
  // after it writes nothing, since no interrupt comes before the turns below.
  EXPECT_TRUE(run.driver->steer("too early"));
  EXPECT_EQ(run.next(), DriverEvent(event::SteerRejected{"too early", "Codex has no active turn to steer"}));
  run.driver->cancel();
  EXPECT_TRUE(run.driver->prompt("hi"));
  // Effort, context window and modes may change, but a new model is refused; the next turn carries
  // the changed effort only, with no model or tier.
  EXPECT_TRUE(run.driver->apply_options(SessionOptions{.reasoning_effort = "low",
                                                       .context_window = "1m",
                                                       .runtime_mode = RuntimeMode::ask,
                                                       .interaction_mode = InteractionMode::build}));
  EXPECT_FALSE(run.driver->apply_options(SessionOptions{
      .model = "other", .runtime_mode = RuntimeMode::auto_, .interaction_mode = InteractionMode::build}));
  EXPECT_TRUE(run.driver->prompt("second"));
  EXPECT_EQ(run.next(), DriverEvent(event::TurnStarted{}));
  EXPECT_TRUE(run.driver->steer("more"));
  EXPECT_EQ(run.next(), DriverEvent(event::SteerAccepted{"more"}));
  // cancel during the turn sends turn/interrupt with the turn's id, and the fake's turn/completed
  // then ends it.
  run.driver->cancel();
  EXPECT_EQ(run.next(), DriverEvent(event::TurnFinished{true, std::nullopt}));
  auto lines = run.lines(7);
  EXPECT_THAT(
      std::vector<std::string>(lines.begin() + 3, lines.end()),
      ElementsAre(
          R"({"method":"turn/start","id":11,"params":{"threadId":"thr-1","input":[{"type":"text","text":"hi"}],"approvalPolicy":"untrusted","approvalsReviewer":"user","sandboxPolicy":{"type":"readOnly"},"summary":"auto","model":"gpt-fake","effort":"high","serviceTier":"fast"}})",
          R"({"method":"turn/start","id":12,"params":{"threadId":"thr-1","input":[{"type":"text","text":"second"}],"approvalPolicy":"untrusted","approvalsReviewer":"user","sandboxPolicy":{"type":"readOnly"},"summary":"auto","effort":"low"}})",
          R"({"method":"turn/steer","id":13,"params":{"threadId":"thr-1","expectedTurnId":"turn-9","input":[{"type":"text","text":"more"}]}})",
          R"({"method":"turn/interrupt","id":14,"params":{"threadId":"thr-1","turnId":"turn-9"}})"));
}

TEST(CodexSession, ErrorRepliesToNoRequestOfOursAreReportedAndSettleNothing) {
  CodexRun run;
  // The answer to turn/steer is withheld, so the scripted replies below are the only ones the
  // driver sees.
  run.config(R"({"title":{"status":"failed"},"main":{"answers":{"turn/steer":null},"script":[
      {"await":"turn/start"},{"await":"turn/steer"},
      {"out":{"id":"12","error":{"code":-32600,"message":"no request \"12\""}}},
      {"out":{"id":99,"result":{"stray":true}}},
      {"out":{"id":98,"error":{"code":-32600}}},
      {"out":{"id":1,"error":{"code":-32603,"message":"thread/start again?"}}},
      {"out":{"id":12,"result":{}}}]}})");
  run.start();
  ASSERT_TRUE(run.next().get_if<event::Connected>());
  EXPECT_TRUE(run.driver->prompt("hi"));
  EXPECT_EQ(run.next(), DriverEvent(event::TurnStarted{}));
  EXPECT_TRUE(run.driver->steer("more"));
  // The text id "12" is not the steer's 12, and id 1 was answered already: neither
  // settles anything; a reply with no error message, or no error, says nothing.
  EXPECT_EQ(run.next(), DriverEvent(event::Error{"no request \"12\""}));
  EXPECT_EQ(run.next(), DriverEvent(event::Error{"thread/start again?"}));
  EXPECT_EQ(run.next(), DriverEvent(event::SteerAccepted{"more"}));
  // The steer's expected turn id is turn-1, the turn the fake started by default.
  EXPECT_EQ(
      run.lines(5)[4],
      R"({"method":"turn/steer","id":12,"params":{"threadId":"thr-1","expectedTurnId":"turn-1","input":[{"type":"text","text":"more"}]}})");
}

TEST(CodexSession, ApprovalsAndQuestionsAnswerWithTheIdCodexSent) {
  CodexRun run;
  // Requests arrive with both numeric and text ids, and the driver must answer each in the same
  // form.
  run.config(R"({"main":{"script":[{"await":"thread/start"},
      {"out":{"method":"item/commandExecution/requestApproval","id":42,"params":{"command":"rm -rf build"}}},
      {"out":{"method":"item/fileChange/requestApproval","id":"77","params":{}}},
      {"out":{"method":"item/tool/requestUserInput","id":"q-1","params":{"questions":[{"id":"color","question":"Color?","options":[{"label":"Red"}]}]}}},
      {"out":{"method":"item/tool/requestUserInput","id":5,"params":{"questions":[]}}},
      {"await_answer":42},{"await_answer":"77"},{"await_answer":"q-1"}]}})");
  run.start();
  ASSERT_TRUE(run.next().get_if<event::Connected>());
  auto command = run.next_of<event::Permission>();
  EXPECT_EQ(command.request_id, "42");
  EXPECT_EQ(command.title, "Command approval");
  EXPECT_EQ(command.detail, "rm -rf build");
  auto file = run.next_of<event::Permission>();
  EXPECT_EQ(file.request_id, "77");
  EXPECT_EQ(file.title, "File change approval");
  auto question = run.next_of<event::UserInputRequested>();
  EXPECT_EQ(question.request_id, "q-1");
  ASSERT_EQ(question.questions.size(), 1u);
  EXPECT_EQ(question.questions[0].id, "color");

  run.driver->respond("42", "decline");
  run.driver->respond("77", "accept");
  // Answers map each question id to a list wrapped as {"answers":[...]}, including "size", which
  // was never asked.
  run.driver->respond_user_input("q-1", {{"color", {"Red"}}, {"size", {"S", "M"}}});
  auto lines = run.lines(6);
  EXPECT_THAT(
      std::vector<std::string>(lines.begin() + 3, lines.end()),
      ElementsAre(R"({"id":42,"result":{"decision":"decline"}})", R"({"id":"77","result":{"decision":"accept"}})",
                  R"({"id":"q-1","result":{"answers":{"color":{"answers":["Red"]},"size":{"answers":["S","M"]}}}})"));
  // An id the driver never saw follows the text's own form.
  run.driver->respond("9", "accept");
  EXPECT_EQ(run.lines(7)[6], R"({"id":9,"result":{"decision":"accept"}})");
}

TEST(CodexSession, ItemsTextReasoningUsageAndTurns) {
  const std::string open = "\xEE\x88\x80", close = "\xEE\x88\x81", split = "\xEE\x88\x82";
  CodexRun run;
  run.config(R"x({"main":{"script":[{"await":"thread/start"},
      {"out":{"method":"turn/started","params":{"threadId":"thr-1","turn":{"id":"turn-1"}}}},
      {"out":{"method":"item/started","params":{"item":{"type":"commandExecution","id":"c1","command":"make","status":"inProgress"}}}},
      {"out":{"method":"item/commandExecution/outputDelta","params":{"itemId":"c1","delta":"building"}}},
      {"out":{"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c1","command":"make","exitCode":2,"aggregatedOutput":""}}}},
      {"out":{"method":"item/completed","params":{"item":{"type":"webSearch","id":"w","results":[{"ref_id":"R1","url":"https://x.test/a_(b)"}]}}}},
      {"out":{"method":"item/agentMessage/delta","params":{"delta":"See@CITE@"}}},
      {"out":{"method":"item/reasoning/summaryTextDelta","params":{"itemId":"r","summaryIndex":0,"delta":"a"}}},
      {"out":{"method":"item/reasoning/summaryTextDelta","params":{"itemId":"r","summaryIndex":1,"delta":"b"}}},
      {"out":{"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"totalTokens":0}}}}},
      {"out":{"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"totalTokens":120},"modelContextWindow":0}}}},
      {"out":{"method":"account/rateLimits/updated","params":{"rateLimits":{"primary":{"usedPercent":250,"windowDurationMins":300}}}}},
      {"out":{"method":"error","params":{"error":{"message":"nested trouble"}}}},
      {"out":{"method":"mcpServer/startupStatus/updated","params":{"name":"github","status":"failed","error":"no token"}}},
      {"out":{"method":"thread/name/updated","params":{"threadId":"other","threadName":"No"}}},
      {"out":{"method":"thread/name/updated","params":{"threadId":"thr-1","threadName":"Yes"}}},
      {"out":{"method":"turn/completed","params":{"threadId":"thr-1","turn":{"id":"turn-1"}}}},
      {"out":{"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"boom"}}}}}]}})x");
  // The citation markers are put in here: JSON text cannot carry them unescaped in a
  // raw string portably.
  std::string cfg = driver_test::read_file(run.fake_dir() / "config.json");
  cfg.replace(cfg.find("@CITE@"), 6, open + "cite" + split + "R1" + close);
  driver_test::write_file(run.fake_dir() / "config.json", cfg);
  run.start();
  ASSERT_TRUE(run.next().get_if<event::Connected>());
  EXPECT_EQ(run.next(), DriverEvent(event::TurnStarted{}));

  // For a command item, the background entry comes before the activity row.
  auto running = run.next_of<event::BackgroundWork>();
  const auto* upsert = std::get_if<BackgroundWorkItem>(&running.event.value);
  ASSERT_TRUE(upsert);
  EXPECT_EQ(upsert->status, BackgroundWorkStatus::running);
  auto started_row = run.next_of<event::RichActivity>();
  EXPECT_FALSE(started_row.item.complete);
  // Output deltas reach only the background entry, keyed by the item id.
  auto delta = run.next_of<event::BackgroundWork>();
  EXPECT_EQ(delta.event,
            (BackgroundWorkEvent{background::OutputDelta{{BackgroundWorkKind::process, "c1"}, "building"}}));
  auto failed = run.next_of<event::BackgroundWork>();
  ASSERT_TRUE(std::get_if<BackgroundWorkItem>(&failed.event.value));
  EXPECT_EQ(std::get<BackgroundWorkItem>(failed.event.value).status, BackgroundWorkStatus::failed);
  // The completed row shares its source_id with the started row but has a new id, so it is a
  // separate row.
  auto row = run.next_of<event::RichActivity>();
  EXPECT_EQ(row.item.output, "Exit code: 2");
  EXPECT_EQ(row.item.detail, "Exit code: 2");
  EXPECT_TRUE(row.item.failed);
  EXPECT_EQ(row.item.source_id, started_row.item.source_id);
  EXPECT_NE(row.item.id, started_row.item.id);

  // The citation resolves through the webSearch completed earlier in the same turn.
  EXPECT_EQ(run.next_of<event::TextDelta>().text, "See [1](https://x.test/a_\\(b\\))");
  EXPECT_EQ(run.next(), DriverEvent(event::ReasoningDelta{"a"}));
  // A new summaryIndex inserts a blank line before its text.
  EXPECT_EQ(run.next(), DriverEvent(event::ReasoningDelta{"\n\n"}));
  EXPECT_EQ(run.next(), DriverEvent(event::ReasoningDelta{"b"}));
  // The update with zero total tokens gives no event, and a zero context window is reported as
  // none.
  EXPECT_EQ(run.next(), DriverEvent(event::UsageUpdated{120, std::nullopt}));
  // 250 is clamped to 100; with no resetsAt and no planType there is neither a reset time nor a
  // label.
  EXPECT_EQ(run.next(),
            DriverEvent(event::PlanUsageUpdated{PlanUsage{std::nullopt, {{"5-hour limit", 100.0, std::nullopt}}}}));
  EXPECT_EQ(run.next(), DriverEvent(event::Error{"nested trouble"}));
  // A failed MCP server start is reported as its name, a colon, and its error.
  EXPECT_EQ(run.next(), DriverEvent(event::Error{"github: no token"}));
  // The rename for another thread is ignored, so only "Yes" appears.
  EXPECT_EQ(run.next(), DriverEvent(event::AutoTitleUpdated{"Yes"}));
  EXPECT_EQ(run.next(), DriverEvent(event::TurnFinished{true, std::nullopt}));
  // A failed turn/completed carries its error message, even without a threadId.
  EXPECT_EQ(run.next(), DriverEvent(event::TurnFinished{false, "boom"}));
}

TEST(CodexSession, StandardErrorAndExits) {
  {
    CodexRun run;
    run.config(
        R"({"main":{"script":[{"await":"thread/start"},{"out":"not json"},{"out":{"method":"turn/started","params":{"turn":{}}}},
        {"err":"\u001b[32m INFO\u001b[0m codex: ready"},{"err":"t ERROR core: boom"},{"exit":1}]}})");
    run.start();
    auto events = run.finish();
    // Standard output and standard error are read by two threads: their events
    // interleave, each in its own order.
    std::vector<DriverEvent> stdout_events, stderr_events;
    // Errors whose message starts with "Codex sent" come from the standard-output reader; all
    // others come from the stderr watcher.
    for (DriverEvent& e : events) {
      const auto* error = e.get_if<event::Error>();
      (error && !error->message.starts_with("Codex sent") ? stderr_events : stdout_events).push_back(std::move(e));
    }
    ASSERT_EQ(stdout_events.size(), 4u);
    EXPECT_TRUE(stdout_events[0].get_if<event::Connected>());
    EXPECT_EQ(stdout_events[1],
              DriverEvent(event::Error{"Codex sent invalid JSON: expected ident at line 1 column 2"}));
    EXPECT_EQ(stdout_events[2], DriverEvent(event::TurnStarted{})) << "reading goes on";
    EXPECT_EQ(stdout_events[3], DriverEvent(event::ProcessExited{}));
    // The INFO line gives nothing, and the exit with status 1 adds no error after the stderr
    // error.
    EXPECT_THAT(stderr_events, ElementsAre(DriverEvent(event::Error{"boom"}))) << "no exit-status error after it";
  }
  {
    CodexRun run;
    // Killed by signal 9, the server is reported with the signal's name just before ProcessExited.
    run.config(R"({"main":{"script":[{"await":"thread/start"},{"signal":9}]}})");
    run.start();
    auto events = run.finish();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], DriverEvent(event::Error{"Codex app-server exited with signal: 9 (SIGKILL)"}));
    EXPECT_EQ(events.back(), DriverEvent(event::ProcessExited{}));
  }
  {
    // Bytes that are not UTF-8 end the reading; a clean exit is reported alone.
    CodexRun run;
    // Output that is not UTF-8 ends the reading with an error; the clean exit after it adds only
    // ProcessExited.
    run.config(R"({"main":{"script":[{"await":"thread/start"},{"outhex":"ff0a"}]}})");
    run.start();
    auto events = run.finish();
    EXPECT_THAT(
        events,
        ElementsAre(DriverEvent(event::Connected{ProviderResumeCursor{cursor::Codex{"thr-1"}}}),
                    DriverEvent(event::Error{"Codex transport read failed: stream did not contain valid UTF-8"}),
                    DriverEvent(event::ProcessExited{})));
  }
}

TEST(CodexSession, ForksAndRollbacks) {
  CodexRun run;
  run.config(R"({"main":{"thread":{"id":"thr-1","turns":[{"id":"a"},{"id":"b"},{"id":"c"}]},
      "answers":{"thread/fork":null}}})");
  auto t = CodexRun::timing();
  // The fork answer is withheld, so reply_wait bounds how long fork waits.
  t.reply_wait = 300ms;
  run.start(run.options(), t);
  ASSERT_TRUE(run.next().get_if<event::Connected>());
  // rollback(0) writes nothing: the next line written is the rollback of one turn, with id 11.
  EXPECT_TRUE(run.driver->rollback(0).has_value());
  auto rolled = run.driver->rollback(1);
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_FALSE(*rolled);
  EXPECT_EQ(run.lines(4)[3], R"({"method":"thread/rollback","id":11,"params":{"threadId":"thr-1","numTurns":1}})");
  // Two turns are left: reaching back two is one too many, and nothing is written.
  auto too_far = run.driver->fork(2);
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error().message(), "Codex has no completed turn at that response.");
  // fork(1) is written but never answered, so it fails once reply_wait runs out.
  auto unanswered = run.driver->fork(1);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().message(), "timed out waiting for Codex conversation fork");
  EXPECT_EQ(run.lines(5)[4], R"({"method":"thread/fork","id":12,"params":{"threadId":"thr-1","lastTurnId":"a"}})");

  EXPECT_EQ(run.finish().back(), DriverEvent(event::ProcessExited{}));
}

// A fork answer whose thread has no id is an error, and a rollback error's message is passed
// through.
TEST(CodexSession, ForkAndRollbackErrorsFromCodex) {
  CodexRun run;
  run.config(R"({"main":{"thread":{"id":"thr-1","turns":[{"id":"a"}]},
      "answers":{"thread/fork":{"result":{"thread":{}}},"thread/rollback":{"error":{"code":1,"message":"cannot roll back"}}}}})");
  run.start();
  ASSERT_TRUE(run.next().get_if<event::Connected>());
  auto forked = run.driver->fork(0);
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error().message(), "Codex returned no forked thread ID.");
  auto rolled = run.driver->rollback(1);
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error().message(), "cannot roll back");
}

TEST(CodexSession, RollbackWhereCodexLacksThreadRollback) {
  driver_test::TempDir programs;
  // A program path of its own keeps the refusal, which the driver remembers per program, away from
  // other tests.
  const fs::path program = program_of_its_own(programs.path());
  // As Codex 0.177.3 answers: "thread/rollback" is an unknown variant.
  CodexRun run;
  run.config(R"({"main":{"unknown":["thread/rollback"],
      "thread":{"id":"thr-1","turns":[{"id":"a"},{"id":"b"},{"id":"c"}]}}})");
  auto o = run.options();
  o.binary = program;
  run.start(std::move(o));
  ASSERT_TRUE(run.next().get_if<event::Connected>());
  // The unknown-method answer to thread/rollback makes the driver fall back to thread/revert
  // before the oldest turn removed: of a, b and c, removing two leaves a, so the revert is before
  // b.
  auto rolled = run.driver->rollback(2);
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_FALSE(*rolled);
  auto lines = run.lines(5);
  EXPECT_EQ(lines[3], R"({"method":"thread/rollback","id":11,"params":{"threadId":"thr-1","numTurns":2}})");
  EXPECT_EQ(lines[4], R"({"method":"thread/revert","id":12,"params":{"threadId":"thr-1","beforeTurnId":"b"}})");
  // The two turns are gone from what the driver knows, and the refusal is remembered.
  ASSERT_TRUE(run.driver->fork(0));
  EXPECT_EQ(run.lines(6)[5], R"({"method":"thread/fork","id":13,"params":{"threadId":"thr-1","lastTurnId":"a"}})");
  // The refusal is remembered, so rollback(1) goes straight to a revert, before a.
  ASSERT_TRUE(run.driver->rollback(1));
  EXPECT_EQ(run.lines(7)[6], R"({"method":"thread/revert","id":14,"params":{"threadId":"thr-1","beforeTurnId":"a"}})");
  EXPECT_EQ(run.finish().back(), DriverEvent(event::ProcessExited{}));

  // A later task of the same program goes straight to the revert. A resumed thread
  // whose answer named none of its turns lists the newest first.
  CodexRun later;
  // The resumed thread's answer lists no turns, so the driver asks for as many turns as it must
  // remove, newest first; of x, y and z that gives z and y, and the revert is before y.
  later.config(R"({"main":{"unknown":["thread/rollback"],"history":["x","y","z"]}})");
  auto resumed = later.options();
  resumed.binary = program;
  resumed.provider_cursor = ProviderResumeCursor{cursor::Codex{"thr-5"}};
  later.start(std::move(resumed));
  ASSERT_TRUE(later.next().get_if<event::Connected>());
  ASSERT_TRUE(later.driver->rollback(2));
  auto later_lines = later.lines(5);
  EXPECT_EQ(
      later_lines[3],
      R"({"method":"thread/turns/list","id":11,"params":{"threadId":"thr-5","limit":2,"sortDirection":"desc","itemsView":"notLoaded"}})");
  EXPECT_EQ(later_lines[4], R"({"method":"thread/revert","id":12,"params":{"threadId":"thr-5","beforeTurnId":"y"}})");
  // Only "x" is left.
  auto too_far = later.driver->rollback(2);
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error().message(), "Codex has no completed turn at that response.");
  EXPECT_EQ(
      later.lines(6)[5],
      R"({"method":"thread/turns/list","id":13,"params":{"threadId":"thr-5","limit":2,"sortDirection":"desc","itemsView":"notLoaded"}})");
}

// Long messages from Codex are cut to 400 characters plus an ellipsis, counted as UTF-8
// characters, both in a failed rollback and in an error notification.
TEST(CodexSession, ErrorsFromCodexReachTheAppBounded) {
  // Codex without "thread/revert" either: its refusal lists every method it has.
  driver_test::TempDir programs;
  CodexRun run;
  const std::string long_text(5000, 'x');
  run.config(R"({"main":{"unknown":["thread/rollback","thread/revert"],"thread":{"id":"thr-1","turns":[{"id":"a"}]},
      "script":[{"await":"thread/revert"},{"out":{"method":"error","params":{"message":")" +
             long_text + R"("}}}]}})");
  auto o = run.options();
  o.binary = program_of_its_own(programs.path());
  run.start(std::move(o));
  ASSERT_TRUE(run.next().get_if<event::Connected>());
  auto rolled = run.driver->rollback(1);
  ASSERT_FALSE(rolled);
  const std::string shown = rolled.error().message();
  // The start of the fake's refusal, which lists the methods it accepts.
  const std::string head = "Invalid request: unknown variant `thread/revert`, expected one of `initialize`, ";
  EXPECT_EQ(shown.substr(0, head.size()), head);
  EXPECT_EQ(utf8::char_count(shown), 401u) << shown;
  EXPECT_TRUE(shown.ends_with("…")) << shown;
  EXPECT_EQ(run.next_of<event::Error>(), (event::Error{long_text.substr(0, 400) + "…"}));
}

TEST(CodexSession, BackgroundTerminals) {
  CodexRun run;
  // A listed entry without a processId is dropped, and a terminate answer of terminated false
  // becomes StopFailed.
  run.config(R"({"main":{"answers":{
      "thread/backgroundTerminals/list":{"result":{"data":[{"itemId":"i1","processId":"p1","command":"serve"},{"id":"x"}]}},
      "thread/backgroundTerminals/terminate":{"result":{"terminated":false}}}}})");
  run.start();
  ASSERT_TRUE(run.next().get_if<event::Connected>());
  run.driver->refresh_background_work();
  auto listed = run.next_of<event::BackgroundWork>();
  const auto* reconcile = std::get_if<background::ReconcileProcesses>(&listed.event.value);
  ASSERT_TRUE(reconcile);
  ASSERT_EQ(reconcile->items.size(), 1u);
  EXPECT_EQ(reconcile->items[0].control_id, "p1");
  const BackgroundWorkKey key{BackgroundWorkKind::process, "i1"};
  run.driver->stop_background_work(key, "p1");
  EXPECT_EQ(run.next_of<event::BackgroundWork>().event,
            (BackgroundWorkEvent{background::StopFailed{key, "The process is no longer running."}}));
  auto lines = run.lines(5);
  // The listing asks for the first page, with a null cursor, of up to 100 entries.
  EXPECT_EQ(
      lines[3],
      R"({"method":"thread/backgroundTerminals/list","id":11,"params":{"threadId":"thr-1","cursor":null,"limit":100}})");
  EXPECT_EQ(
      lines[4],
      R"({"method":"thread/backgroundTerminals/terminate","id":12,"params":{"threadId":"thr-1","processId":"p1"}})");

  // An app server without the listing is not asked again.
  CodexRun old;
  // The method-not-found answer makes the driver stop asking, so the second refresh writes nothing
  // and the next turn/start takes id 12, right after the listing's 11.
  old.config(
      R"({"main":{"answers":{"thread/backgroundTerminals/list":{"error":{"code":-32601,"message":"Method Not Found"}}},
      "script":[{"await":"thread/backgroundTerminals/list"},
                {"out":{"method":"turn/started","params":{"threadId":"thr-1","turn":{"id":"t"}}}}]}})");
  old.start();
  ASSERT_TRUE(old.next().get_if<event::Connected>());
  old.driver->refresh_background_work();
  // The turn start comes after the error answer: the answer has been read.
  EXPECT_EQ(old.next(), DriverEvent(event::TurnStarted{}));
  old.driver->refresh_background_work();
  EXPECT_TRUE(old.driver->prompt("after"));
  auto after = old.lines(5);
  EXPECT_TRUE(after[4].starts_with(R"({"method":"turn/start","id":12,)")) << after[4];
}

TEST(CodexSession, GeneratedTitle) {
  // The first prompt starts a second app server in the title role; its reply is cleaned and then
  // set on the main thread with thread/name/set.
  CodexRun run;
  run.config(
      R"({"title":{"message":"Title: **Fix login redirect loop.**"},"main":{"script":[{"await":"thread/name/set"}]}})");
  run.start();
  ASSERT_TRUE(run.next().get_if<event::Connected>());
  EXPECT_TRUE(run.driver->prompt("the login page loops"));
  EXPECT_EQ(run.next_of<event::AutoTitleUpdated>(), (event::AutoTitleUpdated{"Fix login redirect loop"}));
  auto title_lines = run.lines(4, "title");
  // Only the first four title lines are compared; the record may hold more.
  title_lines.resize(4);
  EXPECT_THAT(
      title_lines,
      ElementsAre(
          R"({"method":"initialize","id":0,"params":{"clientInfo":{"name":"orvo-title","title":"Orvo Title","version":"0.0.4"},"capabilities":{"experimentalApi":true}}})",
          kInitialized,
          R"({"method":"thread/start","id":1,"params":{"cwd":")" + run.cwd().string() +
              R"(","approvalPolicy":"never","approvalsReviewer":"user","sandbox":"read-only","model":"gpt-5.6-luna","serviceName":"orvo-title","baseInstructions":"Generate a concise title for the user's coding task. Return only a plain title of at most six words. Do not use tools, quotes, markdown, labels, or ending punctuation.","developerInstructions":"Generate a concise title for the user's coding task. Return only a plain title of at most six words. Do not use tools, quotes, markdown, labels, or ending punctuation.","ephemeral":true}})",
          R"({"method":"turn/start","id":2,"params":{"threadId":"title-thr","input":[{"type":"text","text":"the login page loops"}],"approvalPolicy":"never","approvalsReviewer":"user","sandboxPolicy":{"type":"readOnly"},"effort":"low","summary":"none","outputSchema":{"type":"object","properties":{"title":{"type":"string","minLength":1,"maxLength":80}},"required":["title"],"additionalProperties":false}}})"));
  EXPECT_EQ(run.lines(5)[4],
            R"({"method":"thread/name/set","id":12,"params":{"threadId":"thr-1","name":"Fix login redirect loop"}})");
  // Only the first prompt is titled.
  EXPECT_TRUE(run.driver->prompt("again"));
  // Waiting for the sixth line makes sure the second prompt was handled before counting starts:
  // only the main server and one title server ran.
  run.lines(6);
  EXPECT_EQ(run.starts(), 2u);
}

// A resumed thread gets no title server, so only one start is counted.
TEST(CodexSession, NoTitleForAResumedThread) {
  CodexRun run;
  run.config(R"({"title":{"message":"Never"}})");
  auto o = run.options();
  o.provider_cursor = ProviderResumeCursor{cursor::Codex{"thr-5"}};
  run.start(std::move(o));
  ASSERT_TRUE(run.next().get_if<event::Connected>());
  EXPECT_TRUE(run.driver->prompt("hi"));
  EXPECT_EQ(run.next(), DriverEvent(event::TurnStarted{}));
  auto events = run.finish();
  EXPECT_TRUE(all_of<event::AutoTitleUpdated>(events).empty());
  EXPECT_EQ(run.starts(), 1u);
}

TEST(CodexSession, TheTitleServerEndsWithItsWholeGroup) {
  // The npm `codex` is a script whose child is the native server, and that server starts
  // helpers of its own. Whatever ends the title attempt ends all of them.
  struct Case {
    const char* name;
    const char* title;  // the title role of the fake
    bool close_task;    // the attempt is ended by closing the task
  };
  const Case cases[] = {
      {"the title turn completes",
       R"({"message":"Fix it","answers":{"thread/start":null},"script":[{"orphan":"@ORPHAN@"},{"await":"thread/start"},
           {"reply":"thread/start","result":{"thread":{"id":"title-thr","turns":[]}}}]})",
       false},
      {"the task closes while the title waits; a helper ignores SIGTERM",
       R"({"answers":{"thread/start":null},"script":[{"orphan":"@ORPHAN@","ignore_term":true}]})", true},
      {"the task closes; the server ignores SIGTERM and the end of its input",
       R"({"answers":{"thread/start":null},"ignore_term":true,"script":[{"orphan":"@ORPHAN@"},{"hang":true}]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodexRun run;
    const fs::path orphan = run.cwd() / "orphan.pid";
    std::string title = c.title;
    // The eight characters of "@ORPHAN@" are replaced by the path where the fake writes its
    // helper's pid.
    title.replace(title.find("@ORPHAN@"), 8, orphan.string());
    run.config(R"({"main":{"script":[{"await":"thread/name/set"}]},"title":)" + title + "}");
    auto o = run.options();
    o.binary = driver_test::fake("fake_codex_wrapper.py");
    auto t = CodexRun::timing();
    // A short stop grace keeps the cases where SIGTERM is ignored from waiting long.
    t.title_stop_grace = 300ms;
    run.start(std::move(o), t);
    ASSERT_TRUE(run.next().get_if<event::Connected>());
    EXPECT_TRUE(run.driver->prompt("name this"));
    // The title server runs in its own process group, and the helper started by the server must
    // belong to it, so ending the group ends the helper too.
    const pid_t group = run.title_group();
    ASSERT_GT(group, 0);
    ASSERT_TRUE(driver_test::eventually([&] { return !driver_test::read_file(orphan).empty(); }));
    const pid_t helper = static_cast<pid_t>(std::stol(driver_test::read_file(orphan)));
    EXPECT_EQ(::getpgid(helper), group);
    if (c.close_task) {
      run.finish();
    } else {
      EXPECT_EQ(run.next_of<event::AutoTitleUpdated>(), (event::AutoTitleUpdated{"Fix it"}));
    }
    // group_ended is polled for up to five seconds until no process of the group remains.
    EXPECT_TRUE(driver_test::eventually([&] { return group_ended(group); }, 5s))
        << "a process of the title server's group outlived the attempt";
  }
}

TEST(CodexSession, ATitleAttemptEndsWhenCodexExits) {
  // Codex exits once the title server has started; the title server would answer later.
  CodexRun run;
  const fs::path answer = run.cwd() / "answer";
  // The main fake waits until the title server has written its record, then exits with status 0,
  // while the title fake waits for the answer file.
  run.config(R"({"main":{"script":[{"await":"turn/start"},{"await_path":")" +
             (run.fake_dir() / "title" / "record.json").string() + R"("},{"exit":0}]},
      "title":{"message":"Late","answers":{"thread/start":null},"script":[{"await_path":")" +
             answer.string() + R"("},{"reply":"thread/start","result":{"thread":{"id":"title-thr","turns":[]}}}]}})");
  auto t = CodexRun::timing();
  // With a ten-minute title limit, the attempt can end in time only because Codex exited.
  t.title_limit = std::chrono::minutes(10);
  run.start(run.options(), t);
  ASSERT_TRUE(run.next().get_if<event::Connected>());
  EXPECT_TRUE(run.driver->prompt("name this"));
  EXPECT_EQ(run.next_of<event::ProcessExited>(), event::ProcessExited{});
  const auto title_server = static_cast<pid_t>(run.record("title").find("pid")->number_u64().value_or(0));
  ASSERT_GT(title_server, 0);
  const bool ended = driver_test::eventually([&] { return group_ended(title_server); });
  EXPECT_TRUE(ended) << "the title server outlived Codex";
  // Writing the answer lets a surviving title server go on and exit, so a failure does not leave
  // it behind.
  driver_test::write_file(answer, "");
  if (!ended) {
    EXPECT_TRUE(driver_test::eventually([&] { return group_ended(title_server); }));
  }
  // finish returns no events, since nothing follows ProcessExited.
  EXPECT_THAT(run.finish(), ElementsAre()) << "nothing follows processExited";
}

TEST(CodexSession, ClosingTheTaskEndsATitleServerThatStoppedReading) {
  // The title server reads no more once its thread is open, and ignores SIGTERM; the
  // first prompt is larger than its input pipe holds, so the title thread's write waits.
  CodexRun run;
  run.config(R"({"title":{"stop_reading":"thread/start","ignore_term":true,"script":[{"hang":true}]}})");
  auto o = run.options();
  o.binary = driver_test::fake("fake_codex_wrapper.py");
  auto t = CodexRun::timing();
  // With a ten-minute grace, the group ending within 60 seconds shows that closing the task does
  // not wait out the grace while the title write is stuck.
  t.title_stop_grace = std::chrono::minutes(10);
  run.start(std::move(o), t);
  ASSERT_TRUE(run.next().get_if<event::Connected>());
  // A 1 MiB prompt is larger than the title server's input pipe holds, so the title thread's write
  // blocks.
  EXPECT_TRUE(run.driver->prompt(std::string(std::size_t{1} << 20, 'x')));
  const pid_t group = run.title_group();
  ASSERT_GT(group, 0);
  const bool stalled = driver_test::eventually([&] { return fs::exists(run.fake_dir() / "title" / "stalled"); }, 60s);
  EXPECT_TRUE(stalled) << "the title prompt never filled the title server's input";
  run.finish();
  const bool ended = driver_test::eventually([&] { return group_ended(group); }, 60s);
  EXPECT_TRUE(ended) << "the title server's group outlived the task";
  // A group that survived is killed so a failing run leaves no process behind.
  if (!ended) ::kill(-group, SIGKILL);
}

TEST(CodexSession, AfterTheWriterEnded) {
  CodexRun run;
  // The fake exits as soon as the thread is open, so every call below comes after the writer has
  // ended.
  run.config(R"({"main":{"script":[{"await":"thread/start"},{"exit":0}]}})");
  run.start();
  ASSERT_TRUE(run.next().get_if<event::Connected>());
  EXPECT_EQ(run.next_of<event::ProcessExited>(), event::ProcessExited{});
  // A prompt after the exit fails at once with "The agent has exited".
  EXPECT_EQ(run.driver->prompt("lost").error().message(), "The agent has exited");
  // Whatever else comes now ends the writer, and nothing follows processExited.
  run.driver->respond("1", "accept");
  SessionOptions same;
  same.runtime_mode = RuntimeMode::ask;
  // apply_options answers false once the queue is closed.
  ASSERT_TRUE(driver_test::eventually([&] { return !run.driver->apply_options(same); }));
  auto forked = run.driver->fork(0);
  ASSERT_FALSE(forked);
  // fork and rollback fail with their own "stopped" messages instead of waiting for a reply.
  EXPECT_EQ(forked.error().message(), "Codex driver stopped before forking");
  auto rolled = run.driver->rollback(1);
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error().message(), "Codex driver stopped before rollback");
  EXPECT_TRUE(run.finish().empty());
}

}  // namespace
}  // namespace orvo::driver::codex_test
