// The agent's output lines through a real driver on the fake `claude`.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/driver/claude/claude_fixture.h"
#include "support/eventually.h"

namespace orvo::driver::claude_test {
namespace {

using ::testing::ElementsAre;

DriverEvent text(std::string t) { return event::TextDelta{std::move(t)}; }
DriverEvent reasoning(std::string t) { return event::ReasoningDelta{std::move(t)}; }

TEST(ClaudeStream, StreamedTextIsNotRepeatedAndResultsCloseOneTurn) {
  ClaudeRun run;
  run.script(R"([
    {"await_lines": 1},
    {"out": {"type":"system","subtype":"init","slash_commands":["compact", 7, "review"]}},
    {"out": {"type":"stream_event","event":{"type":"message_start"}}},
    {"out": {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hmm"}}}},
    {"out": {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}}}},
    {"out": "  not json  "},
    {"out": {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}}}},
    {"out": {"type":"assistant","message":{"model":"claude-x","usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":2},
             "content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Hello"}]}}},
    {"out": {"type":"assistant","message":{"content":[{"type":"text","text":"Again"}]}}},
    {"out": {"type":"stream_event","event":{"type":"message_start"}}},
    {"out": {"type":"assistant","message":{"content":[{"type":"text","text":"Whole"}]}}},
    {"out": {"type":"result","is_error":false,"modelUsage":{"claude-x":{"contextWindow":200000},"other":{"contextWindow":1000000}}}},
    {"await_lines": 2},
    {"out": {"type":"result","is_error":true,"result":"Overloaded"}},
    {"out": {"type":"result","is_error":false,"result":"late"}}
  ])");
  run.start(run.options(), no_title_poll(run));
  run.next();  // connected
  EXPECT_TRUE(run.driver->prompt("hi"));
  std::vector<DriverEvent> events;
  for (int i = 0; i < 9; ++i) events.push_back(run.next());
  EXPECT_THAT(events,
              ElementsAre(kTurnStarted, DriverEvent(event::AvailableCommands{{{"compact", ""}, {"review", ""}}}),
                          reasoning("hmm"), text("Hel"), text("lo"), DriverEvent(event::UsageUpdated{17, std::nullopt}),
                          // a message with no streamed part comes whole
                          text("Whole"), DriverEvent(event::UsageUpdated{std::nullopt, 200000}),
                          DriverEvent(event::TurnFinished{true, std::nullopt})));

  EXPECT_TRUE(run.driver->prompt("more"));  // the fake waits for this second line
  EXPECT_EQ(run.next(), kTurnStarted);
  EXPECT_EQ(run.next(), DriverEvent(event::Error{"Overloaded"}));
  EXPECT_EQ(run.next(), DriverEvent(event::TurnFinished{false, std::nullopt}));
  // The second result line finds no turn open: nothing.
  run.driver.reset();
  EXPECT_THAT(run.drain(), ElementsAre(DriverEvent(event::ProcessExited{})));
}

// The peak resident memory of this test process, in bytes.
std::size_t peak_rss() {
  std::string status = driver_test::read_file("/proc/self/status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

TEST(ClaudeStream, AnOverlongLineIsReportedAndSkippedAndTheNextLineIsRead) {
  ClaudeRun run;
  constexpr std::size_t kLine = 200'000'000;  // well over the 64 MiB cap
  run.script(R"([
    {"long_line": 200000000},
    {"out": {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"after"}}}}
  ])");
  std::size_t before = peak_rss();
  auto started = std::chrono::steady_clock::now();
  run.start(run.options(), no_title_poll(run));
  run.next();  // connected
  EXPECT_EQ(run.next(),
            DriverEvent(event::Error{"Claude Code: agent output line exceeded 67108864 bytes and was skipped"}));
  EXPECT_EQ(run.next(), text("after"));
  // Only a guard against a reader that stalls on the line; 200 MB through a pipe is slow
  // on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // The line was never held: at most the cap (and a buffer's growth) more than before.
  EXPECT_LT(peak_rss() - before, kLine * 3 / 4);
}

TEST(ClaudeStream, AnAgentFarAheadOfItsTakenEventsIsHeldBackAtItsPipe) {
  // 100 text deltas of 256 KiB (25 MiB), taken one at a time only once the agent has run
  // as far ahead as it can: then the events not taken fill the queue to its bound, the
  // reader holds one more line, and the agent waits on its pipe. It never gets further
  // ahead than that, and every delta arrives.
  ClaudeRun run;
  constexpr int kDeltas = 100;
  constexpr std::size_t kBytes = 256 * 1024;
  run.script(R"([{"await_lines": 1}, {"deltas": 100, "bytes": 262144, "progress": "written"}])");
  auto written = [&] {
    const std::string text = driver_test::read_file(run.fake_dir() / "written");
    return text.empty() ? 0 : std::stoi(text);
  };
  run.start(run.options(), no_title_poll(run));
  run.next();  // connected
  EXPECT_TRUE(run.driver->prompt("go"));
  EXPECT_EQ(run.next(), kTurnStarted);
  // The queue takes deltas while it holds less than its bound; the reader holds the next.
  constexpr int kQueued = static_cast<int>(kEventQueueBytes / kBytes);
  for (int taken = 0; taken < kDeltas; ++taken) {
    ASSERT_TRUE(test_support::eventually([&] { return written() >= std::min(kDeltas, taken + kQueued); }))
        << "after " << taken << " deltas the agent wrote " << written();
    ASSERT_LE(written(), taken + kQueued + 2) << "after " << taken << " deltas";
    const DriverEvent next = run.next();
    const auto* delta = next.get_if<event::TextDelta>();
    ASSERT_TRUE(delta) << "delta " << taken;
    EXPECT_EQ(delta->text.size(), kBytes);
  }
}

}  // namespace
}  // namespace orvo::driver::claude_test
