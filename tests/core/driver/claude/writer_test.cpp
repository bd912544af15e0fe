/*
 * Checks the lines the Claude driver writes to the agent's stdin and the events that go with them.
 * Prompts and accepted steers go out as user messages. Cancel, model changes and task stops go out
 * as control requests numbered orvo-1, orvo-2 and so on, in the order they are written. Permission
 * and question answers go out as control responses. Each test starts the driver on the fake
 * through ClaudeRun, reads events with next, and compares the stdin lines the fake recorded; the
 * last tests cover a failed write and the errors reported when the agent exits.
 */
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/driver/claude/claude_fixture.h"

namespace orvo::driver::claude_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const DriverEvent kExited = event::ProcessExited{};

// Both helpers paste their arguments into the JSON text raw, so the request or body must already
// be JSON and the id must need no escaping.
std::string control(std::string_view id, std::string_view request) {
  return "{\"type\":\"control_request\",\"request_id\":\"" + std::string(id) +
         "\",\"request\":" + std::string(request) + "}";
}
std::string answer(std::string_view id, std::string_view body) {
  return "{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"" + std::string(id) +
         "\",\"response\":" + std::string(body) + "}}";
}
// The body for any answer other than the offered allow, carrying a fixed message.
const std::string kDeny = R"({"behavior":"deny","message":"The user denied this tool call."})";
const std::string kAllow = R"({"behavior":"allow"})";

// The stdin trace runs like this. The prompt comes first, then cancel as orvo-1. A model equal to
// the launch's, or to the last one sent, writes nothing. The 1m window is sent as "sonnet[1m]". A
// stop sends its second argument as task_id. A refused change writes nothing, so the final cancel
// takes orvo-5.
TEST(ClaudeWriter, PromptCancelAndRequestIdsInOrder) {
  ClaudeRun run;
  auto o = run.options();
  o.model = "sonnet";
  o.runtime_mode = RuntimeMode::ask;
  run.start(o, no_title_poll(run));
  run.next();  // connected

  EXPECT_TRUE(run.driver->prompt("hi"));
  EXPECT_EQ(run.next(), kTurnStarted);
  run.driver->cancel();

  // These modes match the launch's, so only the model and the window differ between calls.
  SessionOptions same_modes;
  same_modes.runtime_mode = RuntimeMode::ask;
  same_modes.interaction_mode = InteractionMode::build;
  auto with_model = [&](std::optional<std::string> model, std::optional<std::string> window) {
    SessionOptions s = same_modes;
    s.model = std::move(model);
    s.context_window = std::move(window);
    return s;
  };
  EXPECT_TRUE(run.driver->apply_options(with_model("sonnet", std::nullopt)));  // the launch's model: nothing
  EXPECT_TRUE(run.driver->apply_options(with_model("sonnet", "1m")));
  EXPECT_TRUE(run.driver->apply_options(with_model("sonnet", "1m")));  // the same again: nothing
  // The key is not written; only the task id "task-7" appears in the stop_task request.
  run.driver->stop_background_work(BackgroundWorkKey{BackgroundWorkKind::process, "bg-1"}, "task-7");
  // Returns true but writes nothing; because the model is forgotten, the next "sonnet" is written
  // again as orvo-4.
  EXPECT_TRUE(run.driver->apply_options(with_model(std::nullopt, std::nullopt)));  // forgets the model
  EXPECT_TRUE(run.driver->apply_options(with_model("sonnet", std::nullopt)));
  // A change of mode is refused while the task runs, and nothing is queued.
  auto other_mode = with_model("haiku", std::nullopt);
  other_mode.runtime_mode = RuntimeMode::full_access;
  EXPECT_FALSE(run.driver->apply_options(other_mode));
  auto other_interaction = with_model("haiku", std::nullopt);
  other_interaction.interaction_mode = InteractionMode::plan;
  EXPECT_FALSE(run.driver->apply_options(other_interaction));
  // Had either refused change queued anything, this interrupt would not be orvo-5.
  run.driver->cancel();

  EXPECT_THAT(
      run.stdin_lines(6),
      ElementsAre(
          R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"}]},"parent_tool_use_id":null})",
          control("orvo-1", R"({"subtype":"interrupt"})"),
          control("orvo-2", R"({"subtype":"set_model","model":"sonnet[1m]"})"),
          control("orvo-3", R"({"subtype":"stop_task","task_id":"task-7"})"),
          control("orvo-4", R"({"subtype":"set_model","model":"sonnet"})"),
          control("orvo-5", R"({"subtype":"interrupt"})")));
}

// The fake ends the turn after its second stdin line, the steer. A steer outside a turn returns
// true, writes nothing and is reported as SteerRejected. Inside a turn it goes out as a user
// message and is reported as SteerAccepted.
TEST(ClaudeWriter, SteerOnlyDuringATurn) {
  ClaudeRun run;
  run.script(R"([{"await_lines": 2},
                 {"out": {"type":"result","subtype":"success","is_error":false,"result":"done"}}])");
  run.start(run.options(), no_title_poll(run));
  run.next();  // connected

  const DriverEvent no_turn = event::SteerRejected{"early", "Claude has no active turn to steer"};
  EXPECT_TRUE(run.driver->steer("early"));
  EXPECT_EQ(run.next(), no_turn);

  EXPECT_TRUE(run.driver->prompt("do it"));
  EXPECT_EQ(run.next(), kTurnStarted);
  EXPECT_TRUE(run.driver->steer("also this"));
  // The fake ends the turn as soon as the steer arrives, so the two may come either way.
  std::vector<DriverEvent> two = {run.next(), run.next()};
  EXPECT_THAT(two, ::testing::UnorderedElementsAre(DriverEvent(event::SteerAccepted{"also this"}),
                                                   DriverEvent(event::TurnFinished{true, std::nullopt})));

  EXPECT_TRUE(run.driver->steer("late"));
  EXPECT_EQ(run.next(), DriverEvent(event::SteerRejected{"late", "Claude has no active turn to steer"}));
  // Nothing else was written, so this interrupt must be the third line, right after the accepted
  // steer.
  run.driver->cancel();  // a marker: the late steer wrote nothing
  auto lines = run.stdin_lines(3);
  EXPECT_EQ(
      lines[1],
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"also this"}]},"parent_tool_use_id":null})");
  EXPECT_EQ(lines[2], control("orvo-1", R"({"subtype":"interrupt"})"));
}

// The agent sent no request with these ids, yet each respond still writes an answer, in call
// order. Only the exact option id "allow" allows; any other string, the empty one included, gets
// the deny body.
TEST(ClaudeWriter, PermissionAnswersOnlyAllowTheOfferedAllow) {
  ClaudeRun run;
  run.start(run.options(), no_title_poll(run));
  run.next();
  run.driver->respond("r1", "deny");
  run.driver->respond("r2", "allow");
  // Not offered: refused, never allowed.
  run.driver->respond("r3", "deny-forever");
  run.driver->respond("r4", "allowAlways");
  run.driver->respond("r5", "");
  EXPECT_THAT(run.stdin_lines(5), ElementsAre(answer("r1", kDeny), answer("r2", kAllow), answer("r3", kDeny),
                                              answer("r4", kDeny), answer("r5", kDeny)));
}

// AskUserQuestion reaches the user even in full_access. A missing header becomes "Question" plus
// the question's 1-based position. A missing multiSelect reads as false, and a missing description
// as none.
TEST(ClaudeWriter, QuestionAnswersGoBackWithTheirQuestions) {
  ClaudeRun run;
  auto o = run.options();
  o.runtime_mode = RuntimeMode::full_access;  // questions are never answered by themselves
  run.script(R"([{"out": {"type":"control_request","request_id":"q-1","request":{"subtype":"can_use_tool",
      "tool_name":"AskUserQuestion","input":{"questions":[
        {"question":"Colours?","header":"Pick","multiSelect":true,"options":[{"label":"Red"},{"label":"Blue"}]},
        {"question":"Size?","options":[{"label":"S","description":"small"}]}]}}}}])");
  run.start(o, no_title_poll(run));
  run.next();
  auto asked = run.next_of<event::UserInputRequested>();
  EXPECT_EQ(asked.request_id, "q-1");
  ASSERT_EQ(asked.questions.size(), 2u);
  EXPECT_EQ(asked.questions[0],
            (UserInputQuestion{"Colours?", "Pick", "Colours?", {{"Red", std::nullopt}, {"Blue", std::nullopt}}, true}));
  EXPECT_EQ(asked.questions[1], (UserInputQuestion{"Size?", "Question 2", "Size?", {{"S", "small"}}, false}));

  // The answer echoes the original questions as updatedInput. A multiSelect question keeps its
  // picks as a list; any other key sends its first pick as a string, or "" when there is none.
  // Only the first answer for q-1 is written, and the final line count of two shows the repeat and
  // the unknown id wrote nothing.
  run.driver->respond_user_input("q-1", {{"Colours?", {"Red", "Blue"}}, {"Size?", {}}, {"Other", {"x", "y"}}});
  run.driver->respond_user_input("q-1", {{"Size?", {"S"}}});  // already answered: dropped
  run.driver->respond_user_input("nope", {{"Size?", {"S"}}});
  run.driver->cancel();
  auto lines = run.stdin_lines(2);
  EXPECT_EQ(
      lines[0],
      answer(
          "q-1",
          R"({"behavior":"allow","updatedInput":{"questions":[)"
          R"({"question":"Colours?","header":"Pick","multiSelect":true,"options":[{"label":"Red"},{"label":"Blue"}]},)"
          R"({"question":"Size?","options":[{"label":"S","description":"small"}]}],)"
          R"("answers":{"Colours?":["Red","Blue"],"Size?":"","Other":"x"}}})"));
  EXPECT_EQ(lines[1], control("orvo-1", R"({"subtype":"interrupt"})"));
  EXPECT_EQ(run.read_lines().size(), 2u);
}

// The fake closes its stdin, touches closed and hangs, so the prompt's write fails with a broken
// pipe. The turn is reported started, then an Error, then a failed TurnFinished, and from then on
// the writer is gone.
TEST(ClaudeWriter, WriteFailureEndsTheTurnAndTheWriter) {
  ClaudeRun run;
  run.script(R"([{"close_stdin": true}, {"touch": "closed"}, {"hang": true}])");
  run.start(run.options(), no_title_poll(run));
  auto pid = static_cast<pid_t>(run.record().find("pid")->as_u64());
  run.next();  // connected
  // Waiting for the marker makes sure the prompt is written only after the fake has closed its end
  // of the pipe.
  ASSERT_TRUE(driver_test::eventually([&] { return fs::exists(run.fake_dir() / "closed"); }));

  EXPECT_TRUE(run.driver->prompt("hi"));
  EXPECT_EQ(run.next(), kTurnStarted);
  EXPECT_EQ(run.next(), DriverEvent(event::Error{"Claude transport write failed: Broken pipe"}));
  EXPECT_EQ(run.next(), DriverEvent(event::TurnFinished{false, "Claude could not receive the prompt"}));

  // The writer is gone: prompts are refused, other commands dropped, and nothing more
  // comes from it.
  EXPECT_EQ(run.driver->prompt("again").error().message(), "The agent has exited");
  EXPECT_EQ(run.driver->steer("steer").error().message(), "The agent has exited");
  SessionOptions same;
  same.runtime_mode = RuntimeMode::full_access;
  EXPECT_FALSE(run.driver->apply_options(same));
  ::kill(pid, SIGKILL);
  EXPECT_THAT(run.drain(),
              ElementsAre(DriverEvent(event::Error{"Claude Code exited with signal: 9 (SIGKILL)"}), kExited));
}

// The cases show that stderr counts only from the first line containing error, in either case.
// Those lines are trimmed and joined by newlines. With no such line, a non-zero exit reports its
// status and exit 0 reports nothing.
TEST(ClaudeExit, StderrErrorOrExitStatusThenProcessExited) {
  struct Case {
    std::string script;
    std::vector<DriverEvent> after_connected;
  };
  const Case cases[] = {
      {R"([{"err": "Error: bad key"}, {"exit": 1}])", {event::Error{"Claude Code: Error: bad key"}, kExited}},
      {R"([{"exit": 1}])", {event::Error{"Claude Code exited with exit status: 1"}, kExited}},
      {R"([{"err": "   "}, {"err": ""}, {"exit": 3}])",
       {event::Error{"Claude Code exited with exit status: 3"}, kExited}},
      {R"([{"err": "warming up"}, {"err": "config error in line 3"}, {"err": "  see docs  "}, {"exit": 0}])",
       {event::Error{"Claude Code: config error in line 3\nsee docs"}, kExited}},
      {R"([{"err": "all fine"}, {"exit": 0}])", {kExited}},
  };
  for (const Case& c : cases) {
    ClaudeRun run;
    run.script(c.script);
    run.start();
    EXPECT_TRUE(run.next().get_if<event::Connected>());
    std::vector<DriverEvent> reported;
    for (std::size_t i = 0; i < c.after_connected.size(); ++i) reported.push_back(run.next());
    EXPECT_THAT(reported, ElementsAreArray(c.after_connected)) << c.script;
    // processExited was the last: once the driver is released the channel ends.
    run.driver.reset();
    EXPECT_THAT(run.drain(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace orvo::driver::claude_test
