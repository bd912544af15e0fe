// The reader's handling of single stream-json lines, with the task's shared cells and
// channels but without a process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/driver/claude/claude.h"
#include "core/driver/claude/claude_fixture.h"

namespace orvo::driver::claude_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Test harness that wires a ReaderContext to fresh channels and shared cells, so that
// claude::handle_line can be driven one stream-json line at a time. Events the reader emits are
// read back from `events`, and answers the reader sends on its own are read back from `commands`.
struct Reader {
  // With auto_allow false, a can_use_tool request becomes a Permission event. With it true, the
  // reader sends an allow answer on `commands` itself. The ClaudeRequests tests check both modes.
  Reader(bool auto_allow = true) {
    // The sender half of each channel is moved into cx so the reader can emit into it, while the
    // harness keeps the receiver half.
    auto [tx, rx] = event_channel();
    events = std::move(rx);
    auto [ctx, crx] = make_channel<ClaudeCommand>();
    commands = std::move(crx);
    cx.events = std::move(tx);
    cx.commands = std::move(ctx);
    // The session id is part of the path where a process task's output file is looked up, as
    // ProcessOutputIsFollowedUntilTheTaskEnds builds it.
    cx.session_id = "6f1c1f0e-2b7a-4c55-9d3e-0a1b2c3d4e5f";
    // Each Reader gets its own pending stops, pending questions and turn flag, so no state leaks
    // between cases that build a new Reader in a loop.
    cx.pending_stops = std::make_shared<driver::Locked<claude::PendingStops>>();
    cx.pending_questions = std::make_shared<driver::Locked<claude::PendingQuestions>>();
    cx.active_turn = std::make_shared<driver::Locked<bool>>();
    cx.auto_allow = auto_allow;
    // Output followers started by task_started lines live here and are stopped in the destructor.
    cx.followers = std::make_shared<claude::FollowerStops>();
    // Task output files are looked up under the temporary directory. The 10 ms interval means
    // output written by a test reaches the events channel quickly.
    cx.timing.task_output_root = dir.path();
    cx.timing.task_output_interval = 10ms;
  }
  // The destructor body runs before any member is destroyed, so followers are stopped while dir
  // and the channels still exist.
  ~Reader() { cx.followers->stop_all(); }

  // The events of one line.
  std::vector<DriverEvent> feed(std::string_view line) {
    // state is kept across calls, so a line's effect can depend on earlier lines, such as a
    // remembered tool call or a known task.
    claude::handle_line(parse_json(line), cx, state);
    // Only events already queued when handle_line returns are collected here; events a follower
    // thread sends later stay in `events` for recv_for.
    std::vector<DriverEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // The one event of one line, of kind E.
  template <class E>
  E one(std::string_view line) {
    auto out = feed(line);
    // On a count or kind mismatch the failure is recorded and a default E is returned, so the
    // calling test keeps running instead of reading a missing alternative.
    EXPECT_EQ(out.size(), 1u) << line;
    if (out.size() != 1 || !out[0].get_if<E>()) {
      ADD_FAILURE() << "not the expected event kind: " << line;
      return E{};
    }
    return *out[0].get_if<E>();
  }
  // Unwraps the BackgroundWorkEvent carried by a line's single BackgroundWork event.
  BackgroundWorkEvent background(std::string_view line) { return one<event::BackgroundWork>(line).event; }
  // Expects that event's value to hold a BackgroundWorkItem and returns a default item on
  // mismatch, so later field checks fail plainly.
  BackgroundWorkItem upsert(std::string_view line) {
    auto e = background(line);
    auto* item = std::get_if<BackgroundWorkItem>(&e.value);
    EXPECT_TRUE(item) << line;
    return item ? *item : BackgroundWorkItem{};
  }

  // dir is declared first so it is destroyed last, after everything that may still point into it.
  driver_test::TempDir dir;
  claude::ReaderContext cx;
  claude::ClaudeReaderState state;
  Receiver<DriverEvent> events;
  Receiver<ClaudeCommand> commands;
};

// ---------------------------------------------------------------------------------
// Tool calls and their results.

TEST(ClaudeReader, ToolUseThenResultShareTitleAndKind) {
  Reader r;
  // The command is trimmed ("  ls -la  " becomes "ls -la") and remembered under the tool_use id,
  // so the later result can reuse the title and kind.
  auto started = r.one<event::RichActivity>(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu-1","name":"Bash","input":{"command":"  ls -la  "}}]}})");
  EXPECT_EQ(started.item.source_id, "tu-1");
  EXPECT_EQ(started.item.kind, ActivityKind::command);
  EXPECT_EQ(started.item.title, "Bash");
  EXPECT_FALSE(started.item.complete);
  EXPECT_EQ(r.state.pending_tool_calls.at("tu-1").command, "ls -la");

  // Replays and subagent results are not ours.
  EXPECT_THAT(
      r.feed(R"({"type":"user","isReplay":true,"message":{"content":[{"type":"tool_result","tool_use_id":"tu-1"}]}})"),
      IsEmpty());
  // A parent_tool_use_id marks a subagent's line; like the replay above, it must not consume the
  // pending call.
  EXPECT_THAT(
      r.feed(
          R"({"type":"user","parent_tool_use_id":"x","message":{"content":[{"type":"tool_result","tool_use_id":"tu-1"}]}})"),
      IsEmpty());

  // is_error true makes the completed item failed, and the matching result removes the call from
  // pending_tool_calls.
  auto done = r.one<event::RichActivity>(
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu-1","is_error":true,"content":"no such dir"}]}})");
  EXPECT_EQ(done.item.source_id, "tu-1");
  EXPECT_EQ(done.item.kind, ActivityKind::command);
  EXPECT_EQ(done.item.title, "Bash");
  EXPECT_TRUE(done.item.complete);
  EXPECT_TRUE(done.item.failed);
  EXPECT_TRUE(r.state.pending_tool_calls.empty());
}

TEST(ClaudeReader, ToolUseWithoutIdIsNotRemembered) {
  Reader r;
  // A Task call is titled by its trimmed description; without an id it has no source_id and
  // nothing is remembered.
  auto started = r.one<event::RichActivity>(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Task","input":{"description":"  Explore the repo "}}]}})");
  EXPECT_EQ(started.item.title, "Explore the repo");
  EXPECT_EQ(started.item.source_id, std::nullopt);
  EXPECT_TRUE(r.state.pending_tool_calls.empty());
  // A result for an unknown call falls back to the title "Tool" and kind tool, and it is not
  // failed when is_error is absent.
  auto done = r.one<event::RichActivity>(
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"unknown","content":"ok"}]}})");
  EXPECT_EQ(done.item.title, "Tool");
  EXPECT_EQ(done.item.kind, ActivityKind::tool);
  EXPECT_FALSE(done.item.failed);
}

// ---------------------------------------------------------------------------------
// Usage.

TEST(ClaudeReader, UsageAndContextWindows) {
  // Each case pairs an optional assistant line with a result line; the events of both lines are
  // compared together.
  struct Case {
    std::string assistant;  // may be empty
    std::string result;
    std::vector<DriverEvent> events;  // of both lines
  };
  // In the first case only the last iteration counts: 3 input plus 4 output tokens give 7, and
  // both the earlier 100 and the top-level 999 are ignored. The second case shows that zero and
  // negative counts give no update at all.
  const Case cases[] = {
      {R"({"type":"assistant","message":{"usage":{"iterations":[{"input_tokens":100},{"input_tokens":3,"output_tokens":4}],"input_tokens":999}}})",
       R"({"type":"result"})",
       {event::UsageUpdated{7, std::nullopt}}},
      {R"({"type":"assistant","message":{"usage":{"input_tokens":0,"output_tokens":-1}}})", R"({"type":"result"})", {}},
      // Known model without an integer window: nothing at all.
      {R"({"type":"assistant","message":{"model":"m1","usage":{}}})",
       R"({"type":"result","modelUsage":{"m1":{"contextWindow":1.5},"m2":{"contextWindow":9}}})",
       {}},
      // Matched through the canonical name.
      {R"({"type":"assistant","message":{"model":"m1","usage":{}}})",
       R"({"type":"result","modelUsage":{"alias":{"canonicalModel":"m1","contextWindow":5},"m2":{"contextWindow":9}}})",
       {event::UsageUpdated{std::nullopt, 5}}},
      // No known model: the largest.
      {"",
       R"({"type":"result","modelUsage":{"a":{"contextWindow":200000},"b":{"contextWindow":1000000},"c":{}}})",
       {event::UsageUpdated{std::nullopt, 1000000}}},
      // A subagent's usage does not name the model.
      {R"({"type":"assistant","parent_tool_use_id":"p","message":{"model":"m1","usage":{"input_tokens":5}}})",
       R"({"type":"result","modelUsage":{"m1":{"contextWindow":5},"m2":{"contextWindow":9}}})",
       {event::UsageUpdated{std::nullopt, 9}}},
  };
  // A fresh Reader for each case keeps a model remembered in one case from deciding the window in
  // the next.
  for (const Case& c : cases) {
    Reader r;
    std::vector<DriverEvent> all;
    // An empty assistant line means no model is known, so the largest integer window is chosen.
    if (!c.assistant.empty())
      for (auto& e : r.feed(c.assistant)) all.push_back(e);
    for (auto& e : r.feed(c.result)) all.push_back(e);
    EXPECT_EQ(all, c.events) << c.assistant << " / " << c.result;
  }
}

// ---------------------------------------------------------------------------------
// Subagents.

TEST(ClaudeReader, SubagentMessagesBecomeOutputOfItsItem) {
  Reader r;
  // Before the task is known its messages go nowhere.
  EXPECT_THAT(
      r.feed(R"({"type":"assistant","parent_tool_use_id":"tu-9","message":{"content":[{"type":"text","text":"x"}]}})"),
      IsEmpty());
  // tool_use_id links task t-1 to call tu-9, so later lines with parent_tool_use_id tu-9 become
  // output of this task.
  auto item = r.upsert(
      R"({"type":"system","subtype":"task_started","task_id":"t-1","tool_use_id":"tu-9","task_type":"local_agent","description":"Look around"})");
  EXPECT_EQ(item.key, (BackgroundWorkKey{BackgroundWorkKind::subagent, "t-1"}));
  EXPECT_EQ(item.origin_activity_id, "tu-9");

  // Text blocks are trimmed and followed by a blank line, and whitespace-only text is dropped.
  // Each tool_use becomes a "›" line: its name, or "tool" when it has none, then " · " and the
  // file_path or trimmed title when present.
  auto delta = r.background(
      R"({"type":"assistant","parent_tool_use_id":"tu-9","message":{"content":[
        {"type":"text","text":"  Found it  "},
        {"type":"tool_use","name":"Read","input":{"file_path":"/src/a.cpp"}},
        {"type":"tool_use","input":{"title":"  Titled  "}},
        {"type":"tool_use","name":"Glob"},
        {"type":"text","text":"   "}]}})");
  const BackgroundWorkKey task{BackgroundWorkKind::subagent, "t-1"};
  const BackgroundWorkEvent expected{background::OutputDelta{
      task, "Found it\n\n\u203a Read \u00b7 /src/a.cpp\n\u203a tool \u00b7 Titled\n\u203a Glob\n"}};
  EXPECT_EQ(delta, expected);
  // streamed_tasks records that this task already produced output, which decides what the
  // notification below shows.
  EXPECT_TRUE(r.state.streamed_tasks.contains("t-1"));
  // Streamed output already shows its work: the summary is not repeated as output.
  auto finished = r.upsert(
      R"({"type":"system","subtype":"task_notification","task_id":"t-1","status":"completed","summary":"  All done  "})");
  EXPECT_EQ(finished.output, std::nullopt);
  EXPECT_EQ(finished.status, BackgroundWorkStatus::completed);
  // Completed work can no longer be stopped.
  EXPECT_FALSE(finished.can_stop);
}

// ---------------------------------------------------------------------------------
// Stop answers.

TEST(ClaudeReader, StopAnswers) {
  Reader r;
  const BackgroundWorkKey key{BackgroundWorkKind::process, "bg-1"};
  // pending_stops maps a control request id to the work whose stop was asked for; it is a shared
  // cell, so it is written under its mutex.
  auto pend = [&](std::string id) {
    std::lock_guard lock(r.cx.pending_stops->mu);
    r.cx.pending_stops->value[id] = key;
  };
  // A response whose request id is not pending yields nothing.
  EXPECT_THAT(r.feed(R"({"type":"control_response","response":{"request_id":"orvo-9","subtype":"success"}})"),
              IsEmpty());

  pend("orvo-1");
  // A success response whose inner status is not_found still counts as a failed stop, with a fixed
  // message.
  EXPECT_EQ(
      r.background(
          R"({"type":"control_response","response":{"request_id":"orvo-1","subtype":"success","response":{"status":"not_found"}}})"),
      (BackgroundWorkEvent{background::StopFailed{key, "The process is no longer running."}}));
  pend("orvo-2");
  // An error response passes its error text through as the failure message.
  EXPECT_EQ(
      r.background(
          R"({"type":"control_response","response":{"request_id":"orvo-2","subtype":"error","error":"No task bg-1"}})"),
      (BackgroundWorkEvent{background::StopFailed{key, "No task bg-1"}}));
  pend("orvo-3");
  // Here request_id sits beside response at the top level instead of inside it, and is still
  // matched.
  auto stopped = r.upsert(R"({"type":"control_response","request_id":"orvo-3","response":{"subtype":"success"}})");
  EXPECT_EQ(stopped.key, key);
  // The stopped item carries only what the stop implies: an empty title, no control id, background
  // set and can_stop cleared.
  EXPECT_EQ(stopped.title, "");
  EXPECT_EQ(stopped.status, BackgroundWorkStatus::stopped);
  EXPECT_TRUE(stopped.background);
  EXPECT_FALSE(stopped.can_stop);
  EXPECT_EQ(stopped.control_id, std::nullopt);
  // The answered request is removed, which is why a repeat of the same response below yields
  // nothing.
  EXPECT_TRUE(r.cx.pending_stops->value.empty());
  // Answered once only.
  EXPECT_THAT(r.feed(R"({"type":"control_response","response":{"request_id":"orvo-3","subtype":"success"}})"),
              IsEmpty());
}

// ---------------------------------------------------------------------------------
// Permission and question requests.

std::string can_use_tool(std::string_view request_fields, std::string_view id = R"("req-1")") {
  // The id is spliced in as raw JSON, so callers can pass a non-string id such as 5.
  return R"({"type":"control_request","request_id":)" + std::string(id) + R"(,"request":{"subtype":"can_use_tool",)" +
         std::string(request_fields) + "}}";
}

TEST(ClaudeRequests, AskModeShowsThePermission) {
  struct Case {
    std::string fields;
    std::string title, detail;
  };
  // The title is "Run <name>?", with display_name preferred over tool_name; an input title
  // replaces it after trimming. The detail is the description when present (even when empty), else
  // the blocked path, else a generic sentence. A missing or non-string tool name reads as "a
  // tool".
  const Case cases[] = {
      {R"("tool_name":"Bash","input":{"command":"rm -rf build"})", "Run Bash?", "The agent wants to run Bash"},
      {R"("tool_name":"Bash","display_name":"Shell","description":"Delete the build","blocked_path":"/etc")",
       "Run Shell?", "Delete the build"},
      {R"("tool_name":"Write","blocked_path":"/etc/hosts","input":{"title":" Edit hosts "})", "Edit hosts",
       "Blocked path: /etc/hosts"},
      {R"("tool_name":7,"description":"")", "Run a tool?", ""},
      {R"("input":null)", "Run a tool?", "The agent wants to run a tool"},
  };
  for (const Case& c : cases) {
    // Ask mode: the request must surface as a Permission event, and no command may be sent.
    Reader r(false);
    auto p = r.one<event::Permission>(can_use_tool(c.fields));
    EXPECT_EQ(p,
              (event::Permission{"req-1", c.title, c.detail, {{"allow", "Allow once", true}, {"deny", "Deny", false}}}))
        << c.fields;
    EXPECT_FALSE(r.commands.try_recv().has_value());
  }
  // The event's wire form.
  Reader r(false);
  auto p = r.one<event::Permission>(can_use_tool(R"("tool_name":"Bash")"));
  // The event serializes with camelCase keys, and the options keep their order, allow first.
  EXPECT_EQ(*json::serialize(p),
            R"({"requestId":"req-1","title":"Run Bash?","detail":"The agent wants to run Bash","options":[)"
            R"({"id":"allow","label":"Allow once","allow":true},{"id":"deny","label":"Deny","allow":false}]})");
}

TEST(ClaudeRequests, OtherModesAllowAtOnceButNeverAQuestion) {
  Reader r(true);
  // With auto_allow the reader answers at once with a Respond command choosing "allow", and it
  // emits no event.
  EXPECT_THAT(r.feed(can_use_tool(R"("tool_name":"Bash")")), IsEmpty());
  auto answer = r.commands.try_recv();
  ASSERT_TRUE(answer.has_value());
  auto* respond = std::get_if<claude::command::Respond>(&answer->value);
  ASSERT_TRUE(respond);
  EXPECT_EQ(respond->request_id, "req-1");
  EXPECT_EQ(respond->option_id, "allow");

  // Without a text id nothing is answered; other subtypes are not permission requests.
  EXPECT_THAT(r.feed(can_use_tool(R"("tool_name":"Bash")", "5")), IsEmpty());
  EXPECT_THAT(r.feed(R"({"type":"control_request","request_id":"x","request":{"subtype":"hook_callback"}})"),
              IsEmpty());
  EXPECT_FALSE(r.commands.try_recv().has_value());

  // AskUserQuestion is surfaced even with auto_allow. The blank question is dropped, and the blank
  // header becomes "Question 2", numbered by position in the original list, not in the kept one.
  auto asked = r.one<event::UserInputRequested>(can_use_tool(
      R"("tool_name":"AskUserQuestion","input":{"questions":[{"question":"  "},{"question":" Which? ","header":"  "}]})",
      R"("q-7")"));
  EXPECT_EQ(asked, (event::UserInputRequested{"q-7", {{"Which?", "Question 2", "Which?", {}, false}}}));
  EXPECT_FALSE(r.commands.try_recv().has_value());
  // The question's request id is kept in pending_questions while it waits for an answer.
  EXPECT_TRUE(r.cx.pending_questions->value.contains("q-7"));

  // A question request without a usable question is claimed and dropped.
  EXPECT_THAT(r.feed(can_use_tool(R"("tool_name":"AskUserQuestion","input":{"questions":[]})", R"("q-8")")), IsEmpty());
  EXPECT_FALSE(r.commands.try_recv().has_value());
  EXPECT_FALSE(r.cx.pending_questions->value.contains("q-8"));
}

// ---------------------------------------------------------------------------------
// Background tasks.

TEST(ClaudeBackground, KindsFromTypesAndToolCalls) {
  Reader r;
  // task_type is matched without regard to case, and a type containing workflow counts as a
  // subagent. Without a description, the title defaults to the kind's name.
  auto workflow = r.upsert(R"({"type":"system","subtype":"task_started","task_id":"w","task_type":"my_WORKFLOW"})");
  EXPECT_EQ(workflow.key.kind, BackgroundWorkKind::subagent);
  EXPECT_EQ(workflow.title, "Subagent");
  auto monitor = r.upsert(
      R"({"type":"system","subtype":"task_started","taskId":"m","taskType":"MoNiToR","description":"Watch logs"})");
  EXPECT_EQ(monitor.key.kind, BackgroundWorkKind::monitor);
  EXPECT_EQ(monitor.status, BackgroundWorkStatus::monitoring);
  EXPECT_EQ(monitor.title, "Watch logs");
  EXPECT_TRUE(monitor.can_stop);

  // A Monitor call is remembered under its id, so a task started by that call can take its kind
  // and command from it.
  r.one<event::RichActivity>(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu-m","name":"Monitor","input":{"command":" tail -f log "}}]}})");
  auto by_call = r.upsert(
      R"({"type":"system","subtype":"task_started","task":{"id":"m2"},"tool_use_id":"tu-m","is_backgrounded":true})");
  EXPECT_EQ(by_call.key, (BackgroundWorkKey{BackgroundWorkKind::monitor, "m2"}));
  EXPECT_EQ(by_call.command, "tail -f log");
  EXPECT_TRUE(by_call.background);

  // The first classification stands.
  auto later = r.upsert(
      R"({"type":"system","subtype":"task_progress","task_id":"w","task_type":"monitor","status":"Killed"})");
  EXPECT_EQ(later.key.kind, BackgroundWorkKind::subagent);
  EXPECT_EQ(later.status, BackgroundWorkStatus::stopped);
  EXPECT_EQ(later.title, "");

  // Lines without a text id and other subtypes are ignored.
  EXPECT_THAT(r.feed(R"({"type":"system","subtype":"task_started","task_id":5})"), IsEmpty());
  EXPECT_THAT(r.feed(R"({"type":"system","subtype":"status"})"), IsEmpty());
}

TEST(ClaudeBackground, DetailFollowsDescriptionsAndProgress) {
  Reader r;
  auto started = r.upsert(
      R"({"type":"system","subtype":"task_started","task_id":"t","task_type":"local_agent","description":"Refactor","prompt":"  do the thing  ","last_tool_name":"Edit"})");
  EXPECT_EQ(started.detail, "Edit");
  EXPECT_EQ(started.command, "do the thing");
  auto same = r.upsert(
      R"({"type":"system","subtype":"task_progress","task_id":"t","description":"Refactor","last_tool_name":"Grep"})");
  EXPECT_EQ(same.detail, "Grep");
  auto fresh = r.upsert(
      R"({"type":"system","subtype":"task_progress","task_id":"t","description":"\n  Now testing\nmore","lastToolName":"Bash"})");
  EXPECT_EQ(fresh.detail, "Now testing");
  auto summary = r.upsert(
      R"({"type":"system","subtype":"task_updated","task_id":"t","summary":"Halfway\nthere","patch":{"description":"New label"},"usage":{"duration_ms":1200}})");
  EXPECT_EQ(summary.detail, "Halfway");
  EXPECT_EQ(summary.title, "New label");
  EXPECT_EQ(summary.duration_ms, 1200u);
  EXPECT_EQ(r.state.task_labels.at("t"), "New label");
  auto note = r.upsert(
      R"({"type":"system","subtype":"task_notification","task_id":"t","status":"failed","summary":"  Gave up  ","error":"boom"})");
  EXPECT_EQ(note.output, "Gave up");
  EXPECT_EQ(note.detail, "boom");
  EXPECT_EQ(note.status, BackgroundWorkStatus::failed);
}

TEST(ClaudeBackground, ListLinesReconcileKnownAndDescribedTasks) {
  Reader r;
  // The string entry "known" is resolved through this earlier classification as a monitor.
  r.upsert(R"({"type":"system","subtype":"task_started","task_id":"known","task_type":"monitor"})");
  auto e = r.background(
      R"({"type":"system","subtype":"background_tasks_changed","tasks":["known","unknown",{"task_id":"rec","task_type":"remote"},{"id":"no"},3]})");
  auto* live = std::get_if<background::ReconcileLive>(&e.value);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->items.size(), 2u);
  EXPECT_EQ(live->items[0].key, (BackgroundWorkKey{BackgroundWorkKind::monitor, "known"}));
  EXPECT_EQ(live->items[0].status, BackgroundWorkStatus::monitoring);
  EXPECT_EQ(live->items[0].title, "Monitor");
  EXPECT_EQ(live->items[1].key, (BackgroundWorkKey{BackgroundWorkKind::subagent, "rec"}));
  EXPECT_TRUE(live->items[1].can_stop && live->items[1].background);
  EXPECT_EQ(live->items[1].control_id, "rec");

  // A line without a tasks array still yields a ReconcileLive, with no items.
  auto empty = r.background(R"({"type":"system","subtype":"background_tasks_changed"})");
  EXPECT_EQ(empty, (BackgroundWorkEvent{background::ReconcileLive{}}));
}

TEST(ClaudeBackground, ProcessOutputIsFollowedUntilTheTaskEnds) {
  Reader r;
  const std::string session = r.cx.session_id;
  // The output file lies under task_output_root at claude-<euid>/p/<session>/tasks/<task
  // id>.output.
  auto file = r.dir / ("claude-" + std::to_string(::geteuid())) / "p" / session / "tasks" / "bg-1.output";
  // A task with a command and no type is a process, and its start begins following its output
  // file.
  auto item = r.upsert(R"({"type":"system","subtype":"task_started","task_id":"bg-1","command":"npm run dev"})");
  EXPECT_EQ(item.key, (BackgroundWorkKey{BackgroundWorkKind::process, "bg-1"}));
  EXPECT_EQ(item.title, "Process");
  ASSERT_TRUE(r.state.output_followers.contains("bg-1"));
  driver_test::write_file(file, "line one\n");

  // The delta comes from the follower thread, not from handle_line, so it is awaited with a
  // timeout.
  auto delta = r.events.recv_for(10s);
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(*delta,
            DriverEvent(event::BackgroundWork{BackgroundWorkEvent{background::OutputDelta{item.key, "line one\n"}}}));

  // The follower's flag is copied out before the notification removes its entry from
  // output_followers.
  auto flag = r.state.output_followers.at("bg-1");
  auto done = r.upsert(R"({"type":"system","subtype":"task_notification","task_id":"bg-1","status":"completed"})");
  EXPECT_FALSE(done.can_stop);
  EXPECT_TRUE(flag->is_set());
  EXPECT_FALSE(r.state.output_followers.contains("bg-1"));
}

}  // namespace
}  // namespace orvo::driver::claude_test
