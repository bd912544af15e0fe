// Whole turns on the fake `claude`: permission round trips, titles and resume points
// from the transcript, and background output that ends with the driver.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/driver/claude/claude_fixture.h"
#include "core/driver/claude/internal.h"

namespace orvo::driver::claude_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The end of a turn closed by a result line with is_error false, which carries no message.
const DriverEvent kTurnDone = event::TurnFinished{true, std::nullopt};

// The fake waits for its first, second and third stdin line before each step, the prompt being
// line one. So perm-2 is sent only once perm-1's answer is written, and the result only once
// perm-2 is answered.
TEST(ClaudeTurn, AskModePermissionIsAnsweredThroughTheWriter) {
  ClaudeRun run;
  run.script(R"([
    {"await_lines": 1},
    {"out": {"type":"control_request","request_id":"perm-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"make"}}}},
    {"await_lines": 2},
    {"out": {"type":"control_request","request_id":"perm-2","request":{"subtype":"can_use_tool","tool_name":"Read","input":{"file_path":"/x"}}}},
    {"await_lines": 3},
    {"out": {"type":"result","is_error":false}}
  ])");
  auto o = run.options();
  // In ask mode a can_use_tool request becomes a Permission event for the user instead of an
  // automatic answer.
  o.runtime_mode = RuntimeMode::ask;
  run.start(o, no_title_poll(run));
  run.next();
  EXPECT_TRUE(run.driver->prompt("build it"));
  EXPECT_EQ(run.next(), kTurnStarted);
  // Only the tool name, Bash, shapes the event; the input's command does not appear in it. Just
  // two options are offered, and only allow is flagged true.
  EXPECT_EQ(run.next(), DriverEvent(event::Permission{"perm-1",
                                                      "Run Bash?",
                                                      "The agent wants to run Bash",
                                                      {{"allow", "Allow once", true}, {"deny", "Deny", false}}}));
  run.driver->respond("perm-1", "deny");
  EXPECT_EQ(run.next_of<event::Permission>().request_id, "perm-2");
  run.driver->respond("perm-2", "allow");
  EXPECT_EQ(run.next(), kTurnDone);
  // Line zero is the prompt; the answers follow in the order respond was called, a deny with its
  // fixed message and an allow with only its behavior.
  auto lines = run.stdin_lines(3);
  EXPECT_EQ(
      lines[1],
      R"({"type":"control_response","response":{"subtype":"success","request_id":"perm-1","response":{"behavior":"deny","message":"The user denied this tool call."}}})");
  EXPECT_EQ(
      lines[2],
      R"({"type":"control_response","response":{"subtype":"success","request_id":"perm-2","response":{"behavior":"allow"}}})");
}

// With auto_accept_edits the driver answers allow itself and sends no prompt. The answer is
// therefore the fake's first stdin line, and the drained events hold no Permission.
TEST(ClaudeTurn, AutoModesAllowWithoutAsking) {
  ClaudeRun run;
  run.script(R"([
    {"out": {"type":"control_request","request_id":"perm-9","request":{"subtype":"can_use_tool","tool_name":"Write"}}}
  ])");
  auto o = run.options();
  o.runtime_mode = RuntimeMode::auto_accept_edits;
  run.start(o, no_title_poll(run));
  EXPECT_THAT(
      run.stdin_lines(1),
      ElementsAre(
          R"({"type":"control_response","response":{"subtype":"success","request_id":"perm-9","response":{"behavior":"allow"}}})"));
  run.driver.reset();
  auto events = run.drain();
  EXPECT_THAT(events,
              Not(Contains(::testing::Truly([](const DriverEvent& e) { return e.get_if<event::Permission>(); }))));
}

// After each result the driver reads the transcript the fake wrote. The title is trimmed and
// reported once. The resume point becomes the uuid of the last assistant entry, a-1 and then a-2,
// passing over the progress entry p-2 that follows a-2.
TEST(ClaudeTurn, TurnEndReportsTitleOnceAndTheResumePoint) {
  const std::string session = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";
  ClaudeRun run;
  run.script(R"([
    {"await_lines": 1},
    {"transcript": [
      {"type":"user","uuid":"u-1","parentUuid":null,"message":{"role":"user","content":"hi"}},
      {"type":"assistant","uuid":"a-1","parentUuid":"u-1","message":{"content":[]}},
      {"type":"ai-title","aiTitle":"  Greeting  "}]},
    {"out": {"type":"result","is_error":false}},
    {"await_lines": 2},
    {"transcript": [
      {"type":"user","uuid":"u-2","parentUuid":"a-1","message":{"role":"user","content":"again"}},
      {"type":"assistant","uuid":"a-2","parentUuid":"u-2","message":{"content":[]}},
      {"type":"progress","uuid":"p-2","parentUuid":"a-2"}], "append": true},
    {"out": {"type":"result","is_error":false}}
  ])");
  auto o = run.options();
  // A start with a cursor echoes it unchanged in the first Connected event, before any transcript
  // exists.
  o.provider_cursor = ProviderResumeCursor{cursor::Claude{session, "a-0"}};
  run.start(o, no_title_poll(run));
  EXPECT_EQ(run.next(), DriverEvent(event::Connected{ProviderResumeCursor{cursor::Claude{session, "a-0"}}}));

  EXPECT_TRUE(run.driver->prompt("hi"));
  // The title and the new resume point both arrive before TurnFinished.
  EXPECT_THAT(
      (std::vector<DriverEvent>{run.next(), run.next(), run.next(), run.next()}),
      ElementsAre(kTurnStarted, DriverEvent(event::AutoTitleUpdated{"Greeting"}),
                  DriverEvent(event::Connected{ProviderResumeCursor{cursor::Claude{session, "a-1"}}}), kTurnDone));
  EXPECT_TRUE(run.driver->prompt("again"));
  // The same title is not announced again.
  EXPECT_THAT(
      (std::vector<DriverEvent>{run.next(), run.next(), run.next()}),
      ElementsAre(kTurnStarted, DriverEvent(event::Connected{ProviderResumeCursor{cursor::Claude{session, "a-2"}}}),
                  kTurnDone));
}

// With a single 1 ms entry in title_waits the poll looks once. The fake writes " First " before
// the prompt; after cancel it rewrites the title to "Second", which must not be reported.
TEST(ClaudeTurn, TitlePollReportsOnceForTheDriversLife) {
  ClaudeRun run;
  run.script(R"([
    {"transcript": [{"type":"custom-title","customTitle":" First "}]},
    {"touch": "written"},
    {"await_lines": 2},
    {"transcript": [{"type":"custom-title","customTitle":"Second"}]},
    {"touch": "rewritten"}
  ])");
  Timing t = run.timing();
  t.title_waits = {std::chrono::milliseconds(1)};
  auto o = run.options();
  run.start(o, t);
  run.next();
  // Waiting for the marker puts the title in the transcript before the prompt, so the one look
  // finds it.
  ASSERT_TRUE(driver_test::eventually([&] { return fs::exists(run.fake_dir() / "written"); }));
  EXPECT_TRUE(run.driver->prompt("one"));
  EXPECT_EQ(run.next(), kTurnStarted);
  EXPECT_EQ(run.next(), DriverEvent(event::AutoTitleUpdated{"First"}));
  // The interrupt this writes is the fake's second stdin line, which its await_lines 2 step waits
  // for.
  run.driver->cancel();  // lets the fake change the title
  ASSERT_TRUE(driver_test::eventually([&] { return fs::exists(run.fake_dir() / "rewritten"); }));
  EXPECT_TRUE(run.driver->prompt("two"));
  run.driver.reset();
  // A second poll would have reported "Second" before the channel ended.
  EXPECT_THAT(run.drain(), ElementsAre(kTurnStarted, DriverEvent(event::ProcessExited{})));
}

// In both cases the title lands while the poll is still waiting. The poll must end without
// reporting it once Claude Code has exited or the driver is released.
TEST(ClaudeTurn, TitlePollsEndWithTheAgentAndTheTask) {
  // The transcript has its title only after the poll has begun to wait.
  struct Case {
    const char* name;
    const char* after_title;  // the fake's last step
    bool close_task;          // the task closes right after the prompt
    std::chrono::milliseconds wait;
  };
  // In the first case the fake exits right after the title, within the 3 s wait. In the second it
  // hangs, and the driver is released within the 1 s wait.
  for (const Case& c : {Case{"Claude Code exits after the turn", R"({"exit":0})", false, 3s},
                        Case{"the task closes while Claude Code lingers", R"({"hang":true})", true, 1s}}) {
    SCOPED_TRACE(c.name);
    ClaudeRun run;
    run.script(std::string(R"([{"await_lines":1},{"transcript":[{"type":"custom-title","customTitle":"Late"}]},)") +
               c.after_title + "]");
    Timing t = run.timing();
    t.title_waits = {c.wait};
    run.start(run.options(), t);
    run.next();
    EXPECT_TRUE(run.driver->prompt("go"));
    EXPECT_EQ(run.next(), kTurnStarted);
    // Only the exiting fake reports ProcessExited by itself; the hanging one is still running
    // here.
    if (!c.close_task) {
      EXPECT_EQ(run.next(), DriverEvent(event::ProcessExited{}));
    }
    // A Claude Code that lingers is killed after its grace.
    run.driver.reset();
    auto rest = run.drain();
    EXPECT_THAT(rest, Not(Contains(DriverEvent(event::AutoTitleUpdated{"Late"}))))
        << "a title was reported after Claude Code or the task had ended";
    // The release kills the hanging fake, and ProcessExited must still be the last event on the
    // channel.
    if (c.close_task) {
      ASSERT_FALSE(rest.empty());
      EXPECT_EQ(rest.back(), DriverEvent(event::ProcessExited{}));
    }
  }
}

// Runs poll_title directly, with two 1 ms waits, on a transcript under
// CLAUDE_CONFIG_DIR/projects/<folder>/<session>.jsonl. The state starts at 1. Here it ends as 0
// when there is no transcript or only a blank title, and as 2 with one AutoTitleUpdated once a
// title is found.
TEST(ClaudeTurn, TitlePollGivesUpOnBlankOrMissingTitles) {
  driver_test::TempDir dir;
  driver_test::ScopedEnv env;
  env.set("CLAUDE_CONFIG_DIR", dir.path().string());
  const std::string session = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";
  // Each call gets a fresh channel and state; both are read with try_recv right after poll_title
  // returns, so nothing waits for later events.
  auto poll = [&](std::uint8_t& state_after) {
    auto [tx, rx] = event_channel();
    auto state = std::make_shared<std::atomic<std::uint8_t>>(1);
    claude::detail::poll_title(std::move(tx), session, {1ms, 1ms}, state, std::make_shared<LookupLife>());
    state_after = state->load();
    std::vector<DriverEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  };
  std::uint8_t state = 9;
  EXPECT_THAT(poll(state), ::testing::IsEmpty());  // no transcript
  EXPECT_EQ(state, 0);
  // A title of spaces trims to nothing and counts as missing.
  driver_test::write_file(dir / "projects" / "p" / (session + ".jsonl"), R"({"type":"ai-title","aiTitle":"   "})"
                                                                         "\n");
  EXPECT_THAT(poll(state), ::testing::IsEmpty());
  EXPECT_EQ(state, 0);
  driver_test::write_file(dir / "projects" / "p" / (session + ".jsonl"), R"({"type":"ai-title","aiTitle":"Named"})"
                                                                         "\n");
  EXPECT_THAT(poll(state), ElementsAre(DriverEvent(event::AutoTitleUpdated{"Named"})));
  EXPECT_EQ(state, 2);
}

// The two task_started lines become BackgroundWork items, titled from description and keeping the
// command. The fake then writes bg-1's output under the run's temp folder, which the driver
// follows and reports as an OutputDelta.
TEST(ClaudeTurn, BackgroundOutputIsFollowedAndEndsWithTheDriver) {
  ClaudeRun run;
  const std::string root = run.tmp().string();
  run.script(R"([
    {"out": {"type":"system","subtype":"task_started","task_id":"bg-1","command":"npm run dev","description":"Dev server"}},
    {"out": {"type":"system","subtype":"task_started","task_id":"bg-2","command":"sleep 100"}},
    {"task_output": "ready\n", "task": "bg-1", "root": ")" +
             root + R"("}
  ])");
  run.start(run.options(), no_title_poll(run));
  run.next();
  auto first = run.next_of<event::BackgroundWork>();
  auto* item = std::get_if<BackgroundWorkItem>(&first.event.value);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->title, "Dev server");
  EXPECT_EQ(item->command, "npm run dev");
  // bg-2's item and bg-1's output, which its follower may send first.
  const BackgroundWorkKey bg1{BackgroundWorkKind::process, "bg-1"};
  std::vector<BackgroundWorkEvent> two = {run.next_of<event::BackgroundWork>().event,
                                          run.next_of<event::BackgroundWork>().event};
  const BackgroundWorkEvent bg1_output{background::OutputDelta{bg1, "ready\n"}};
  EXPECT_THAT(two, Contains(bg1_output));
  EXPECT_THAT(two, Contains(::testing::Truly([](const BackgroundWorkEvent& e) {
                auto* item = std::get_if<BackgroundWorkItem>(&e.value);
                return item && item->key.provider_id == "bg-2";
              })));
  // Neither task ended; releasing the driver ends both followers (bg-2's file never
  // appears), so the channel closes.
  run.driver.reset();
  EXPECT_THAT(run.drain(), ElementsAre(DriverEvent(event::ProcessExited{})));
}

}  // namespace
}  // namespace orvo::driver::claude_test
