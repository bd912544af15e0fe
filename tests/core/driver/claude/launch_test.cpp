/*
 * Tests how the Claude Code driver launches the fake `claude`. The command line is built from the
 * interaction and runtime modes, the model, the context window and the effort, and a run either
 * resumes a session or starts a new one. Other tests cover starts that are refused and shutdown
 * when the driver is released. Each case reads back the argv the fake recorded, plus the first
 * event the driver sent, which reports the session as connected.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "core/driver/claude/claude_fixture.h"

namespace orvo::driver::claude_test {
namespace {

using ::testing::ElementsAreArray;

// Flags shared by every launch, in this order. They end with --permission-mode, whose value comes
// first in each case's tail.
const std::vector<std::string> kCommonArgs = {"-p",
                                              "--input-format",
                                              "stream-json",
                                              "--output-format",
                                              "stream-json",
                                              "--verbose",
                                              "--include-partial-messages",
                                              "--thinking-display",
                                              "summarized",
                                              "--replay-user-messages",
                                              "--permission-prompt-tool",
                                              "stdio",
                                              "--permission-mode"};

// Appends a case's specific arguments to the shared flags to give the full expected argv.
std::vector<std::string> with(std::vector<std::string> tail) {
  std::vector<std::string> all = kCommonArgs;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

bool is_lower_uuid(const std::string& s) {
  // Accepts only a 36-character string that parses as a UUID and prints back unchanged through
  // Uuid::to_string.
  return s.size() == 36 && Uuid::parse(s).has_value() && Uuid::parse(s)->to_string() == s;
}

// Plan interaction overrides any runtime mode, and full access in build mode also adds the
// skip-permissions flag. A new session always ends the argv with --session-id and a fresh UUID.
TEST(ClaudeLaunch, NewSessionCommandLineByModes) {
  struct Case {
    InteractionMode interaction;
    RuntimeMode runtime;
    std::vector<std::string> mode_args;
  };
  const Case cases[] = {
      {InteractionMode::build, RuntimeMode::ask, {"default"}},
      {InteractionMode::build, RuntimeMode::plan, {"plan"}},
      {InteractionMode::build, RuntimeMode::auto_accept_edits, {"acceptEdits"}},
      {InteractionMode::build, RuntimeMode::auto_, {"auto"}},
      {InteractionMode::build, RuntimeMode::full_access, {"bypassPermissions", "--dangerously-skip-permissions"}},
      {InteractionMode::plan, RuntimeMode::full_access, {"plan"}},
      {InteractionMode::plan, RuntimeMode::ask, {"plan"}},
  };
  for (const Case& c : cases) {
    ClaudeRun run;
    auto o = run.options();
    o.interaction_mode = c.interaction;
    o.runtime_mode = c.runtime;
    run.start(std::move(o));
    auto argv = run.argv();
    ASSERT_GE(argv.size(), 2u);
    // The generated id is read from the end of argv, so the expected line can include it.
    std::string session = argv.back();
    EXPECT_TRUE(is_lower_uuid(session)) << session;
    auto expected = with(c.mode_args);
    expected.push_back("--session-id");
    expected.push_back(session);
    EXPECT_THAT(argv, ElementsAreArray(expected));

    // The app learns the session before anything else, without a resume point.
    auto first = run.next();
    EXPECT_EQ(first, DriverEvent(event::Connected{ProviderResumeCursor{cursor::Claude{session, std::nullopt}}}));
    // Started in the task's folder.
    EXPECT_EQ(run.record().find("cwd")->as_string(), run.cwd().string());
  }
}

// '1m' is added to the model as a bracket suffix unless it is already there. '200k' leaves the
// model bare, and without a model neither flag appears.
TEST(ClaudeLaunch, ModelContextWindowAndEffort) {
  struct Case {
    std::optional<std::string> model, window, effort;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"opus", "1m", std::nullopt, {"--model", "opus[1m]"}},
      {"opus[1m]", "1m", std::nullopt, {"--model", "opus[1m]"}},
      {"opus", "200k", "high", {"--model", "opus", "--effort", "high"}},
      {std::nullopt, "1m", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    ClaudeRun run;
    auto o = run.options();
    o.runtime_mode = RuntimeMode::ask;
    o.model = c.model;
    o.context_window = c.window;
    o.reasoning_effort = c.effort;
    run.start(std::move(o));
    auto argv = run.argv();
    std::vector<std::string> tail = {"default"};
    tail.insert(tail.end(), c.extra.begin(), c.extra.end());
    tail.push_back("--session-id");
    tail.push_back(argv.back());
    EXPECT_THAT(argv, ElementsAreArray(with(tail)));
  }
  EXPECT_EQ(claude::model_argument(std::nullopt, "1m"), std::nullopt);
  // A model with no window passes through unchanged, and no model means no model argument.
  EXPECT_EQ(claude::model_argument("m", std::nullopt), "m");
}

// A cursor with a session resumes it through --resume instead of --session-id. The connected event
// echoes the cursor, including its resume point msg-9.
TEST(ClaudeLaunch, ResumesTheCursorsSession) {
  const std::string session = "0b7e6d2c-5f4a-4e1b-9c3d-2a1f0e9d8c7b";
  ClaudeRun run;
  auto o = run.options();
  o.runtime_mode = RuntimeMode::auto_;
  o.provider_cursor = ProviderResumeCursor{cursor::Claude{session, "msg-9"}};
  run.start(std::move(o));
  EXPECT_THAT(run.argv(), ElementsAreArray(with({"auto", "--resume", session})));
  EXPECT_EQ(run.next(), DriverEvent(event::Connected{ProviderResumeCursor{cursor::Claude{session, "msg-9"}}}));
}

// An empty session id counts as no session, so a new UUID is made, while the resume point msg-1 is
// carried into the connected cursor.
TEST(ClaudeLaunch, EmptyCursorSessionStartsANewOneKeepingResumeAt) {
  ClaudeRun run;
  auto o = run.options();
  o.runtime_mode = RuntimeMode::ask;
  o.provider_cursor = ProviderResumeCursor{cursor::Claude{"", "msg-1"}};
  run.start(std::move(o));
  auto argv = run.argv();
  EXPECT_EQ(argv[argv.size() - 2], "--session-id");
  EXPECT_TRUE(is_lower_uuid(argv.back()));
  EXPECT_EQ(run.next(), DriverEvent(event::Connected{ProviderResumeCursor{cursor::Claude{argv.back(), "msg-1"}}}));
}

// Cursors from other providers, a session id that is not a UUID, and a binary that does not exist
// all fail before anything runs.
TEST(ClaudeLaunch, RefusedStartsStartNothing) {
  driver_test::TempDir dir;
  struct Case {
    std::optional<ProviderResumeCursor> cursor;
    std::filesystem::path binary;
    std::string message;
  };
  const Case cases[] = {
      {ProviderResumeCursor{cursor::Codex{"thread-1"}}, driver_test::fake("fake_claude.py"),
       "cannot resume Claude Code from a Codex CLI cursor"},
      {ProviderResumeCursor{cursor::OpenCode{"s"}}, driver_test::fake("fake_claude.py"),
       "cannot resume Claude Code from a OpenCode cursor"},
      // The id becomes an argument after --resume; only a UUID may go there.
      {ProviderResumeCursor{cursor::Claude{"--dangerously-skip-permissions", std::nullopt}},
       driver_test::fake("fake_claude.py"), "Claude returned an invalid session ID"},
      {std::nullopt, dir / "no-such-claude", "failed to start `claude` in streaming-input mode"},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = event_channel();
    DriverStartOptions o;
    o.binary = c.binary;
    o.cwd = dir.path();
    o.provider_cursor = c.cursor;
    auto started = claude::start(std::move(o), std::move(tx));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), c.message);
    // Nothing was reported and no sender is left.
    auto e = rx.recv_for(30s);
    ASSERT_FALSE(e.has_value());
    // The channel reports closed rather than timing out, because the failed start dropped its
    // sender.
    EXPECT_EQ(e.error(), RecvError::closed);
    // The fake writes its records in this folder when it runs, so its absence shows that no
    // process was launched.
    EXPECT_FALSE(std::filesystem::exists(dir / "fake-claude"));
  }
}

// Releasing the driver closes the agent's input, which lets the fake and every thread of the task
// finish.
TEST(ClaudeLaunch, ReleasingTheDriverEndsTheAgentAndEveryThread) {
  ClaudeRun run;
  run.start();
  run.next();  // connected
  run.driver.reset();
  // The fake exits 0 at the end of its input: only processExited, then the channel ends.
  auto rest = run.drain();
  EXPECT_THAT(rest, ElementsAreArray({DriverEvent(event::ProcessExited{})}));
}

}  // namespace
}  // namespace orvo::driver::claude_test
