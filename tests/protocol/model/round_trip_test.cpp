// Every record: reading its written form gives the same value (both reader families)
// and writing that again gives the same bytes (both writers).

#include <gtest/gtest.h>

#include "fixtures.h"
#include "protocol/fork_request.h"
#include "protocol/model/background.h"
#include "protocol/model/catalog.h"
#include "protocol/model/session.h"

namespace orvo::test {
namespace {

// The path holds non-ASCII letters, a space and double quotes, so escaping is exercised.
// `with_blob` switches the trailing optional blob reference on or off.
MessageAttachment attachment(bool with_blob) {
  return MessageAttachment{
      "/home/u/proj/ünï \"q\".png",
      "@img",
      "img.png",
      false,
      true,
      with_blob ? std::optional<std::string>("orvo-attachment:" + std::string(kU1) + "/img.png") : std::nullopt};
}

// The content holds a newline, a tab, a non-ASCII letter and a backslash, and both attachment
// forms appear, so every escape and the optional blob field round-trip.
Message message() {
  return Message{uuid(kU1),
                 uuid(kU2),
                 MessageRole::assistant,
                 "line\nnext \t\u00e9 \\",
                 "shown",
                 {attachment(true), attachment(false)},
                 1700000000123,
                 true};
}

// A checkpoint with two file entries, one of whose paths contains a directory and a space.
Checkpoint checkpoint() {
  return Checkpoint{2,
                    "refs/orvo/checkpoints/x/turn/2",
                    CheckpointStatus::ready,
                    {CheckpointFile{"a.txt", 3, 1}, CheckpointFile{"dir/b c.md", 0, 7}},
                    3,
                    8,
                    1700000000};
}

// Fills every field. `output` is an empty string rather than absent, and the second file change
// has every optional field empty, so both the written and omitted forms are covered.
ActivityItem activity() {
  ActivityItem a;
  a.id = uuid(kU3);
  a.source_id = "call_1";
  a.kind = ActivityKind::file_change;
  a.title = "Edited files";
  a.detail = "2 files";
  a.arguments = R"({"path":"a.txt"})";
  a.output = "";
  a.image_urls = {"https://x/1.png", "data:image/png;base64,AA=="};
  a.failed = true;
  a.complete = true;
  a.file_changes = {ActivityFileChange{"a.txt", 3, 1, FileChangeStatus::modified, "@@ -1 +1 @@"},
                    ActivityFileChange{"b.txt", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  a.display_target = "a.txt";
  a.display_description = "Edit";
  a.reasoning = ReasoningBlock{"why", 5, 6};
  return a;
}

// Sets every field of the session, including nested messages, transcript blocks, turns with and
// without checkpoints, and queued messages, so a single round trip covers all nested record types.
AgentSession full_session() {
  AgentSession s;
  s.id = uuid(kU1);
  s.title = "Fix the build";
  s.auto_title = "";
  s.project_id = uuid(kU2);
  s.workspace = SessionWorkspace{workspace::NewWorktree{"main"}};
  s.provider = ProviderKind::claude;
  s.model = "opus";
  s.runtime_mode = RuntimeMode::auto_accept_edits;
  s.interaction_mode = InteractionMode::plan;
  s.reasoning_effort = "high";
  s.service_tier = "fast";
  s.context_window = "1m";
  s.agent_preset = "reviewer";
  s.status = SessionStatus::waiting;
  s.created_at = 1700000000;
  s.updated_at = 1700000500;
  s.last_reply_at = 1700000400;
  s.provider_cursor = ProviderResumeCursor{cursor::Claude{"sess", "msg_9"}};
  s.available_commands = {ReportedCommand{"review", "Review the diff"}, ReportedCommand{"init", ""}};
  s.context_usage = ContextUsage{120000, 200000};
  s.runtime_event_cursor = RuntimeEventCursor{uuid(kU2), uuid(kU3), 42};
  s.messages = {message(), Message{uuid(kU3), std::nullopt, MessageRole::user, "go", std::nullopt, {}, 1, false}};
  s.transcript_blocks = {
      TranscriptBlock{{activity(), ActivityItem::from_reasoning(ReasoningBlock{"r", 1, 2}, false)}, 1, uuid(kU2)},
      TranscriptBlock{{}, 2, std::nullopt}};
  s.turns = {AgentTurn{uuid(kU2), 1, TurnStatus::completed, true, "resume-1", 10, 20, checkpoint()},
             AgentTurn{uuid(kU3), 2, TurnStatus::failed, false, std::nullopt, 30, std::nullopt, std::nullopt}};
  s.queued_messages = {QueuedMessage{uuid(kU3), "next", "Next", {attachment(false)}, 99},
                       QueuedMessage{uuid(kU2), "plain", std::nullopt, {}, 100}};
  return s;
}

// Covers attachments with and without the blob reference, messages with every optional field set
// or empty, and an empty attachment list.
TEST(RoundTrip, MessagesAndAttachments) {
  expect_round_trip(attachment(true));
  expect_round_trip(attachment(false));
  expect_round_trip(message());
  expect_round_trip(Message{uuid(kU1), std::nullopt, MessageRole::system, "", std::nullopt, {}, 0, false});
  expect_round_trip(QueuedMessage{uuid(kU3), "next", "Next", {attachment(true)}, 99});
  expect_round_trip(QueuedMessage{uuid(kU3), "c", std::nullopt, {}, 5});
  expect_round_trip(std::vector<MessageAttachment>{});
}

// Covers turns whose trailing optional fields are all set and all empty, and a checkpoint with no
// files.
TEST(RoundTrip, TurnsAndCheckpoints) {
  expect_round_trip(CheckpointFile{"a", 1, 2});
  expect_round_trip(checkpoint());
  expect_round_trip(Checkpoint{1, "r", CheckpointStatus::error, {}, 0, 0, 0});
  expect_round_trip(AgentTurn{uuid(kU2), 1, TurnStatus::interrupted, true, "r", 10, 20, checkpoint()});
  expect_round_trip(AgentTurn{uuid(kU2), 1, TurnStatus::running, false, std::nullopt, 10, std::nullopt, std::nullopt});
}

// A bare ActivityItem with only id and title set checks that its defaults survive writing and
// reading. Both the stored-block wrapper and its older content form are round-tripped too.
TEST(RoundTrip, TranscriptRecords) {
  expect_round_trip(ReasoningBlock{"x", 1, 2});
  expect_round_trip(ActivityFileChange{"a", 1, 0, FileChangeStatus::added, ""});
  expect_round_trip(activity());
  ActivityItem bare;
  bare.id = uuid(kU1);
  bare.title = "t";
  expect_round_trip(bare);
  expect_round_trip(TranscriptBlock{{activity()}, 4, uuid(kU1)});
  expect_round_trip(
      TranscriptBlockRepr{0, std::nullopt, StoredTranscriptBlockContent{std::vector<ActivityItem>{bare}}});
  expect_round_trip(StoredTranscriptBlockContent{ReasoningBlock{"old", 1, 2}});
}

TEST(RoundTrip, CursorsAndUsage) {
  expect_round_trip(ContextUsage{5, std::nullopt});
  expect_round_trip(ContextUsage{5, 10});
  // UINT64_MAX checks that the largest counter value comes back exactly, with no floating-point
  // loss.
  expect_round_trip(RuntimeEventCursor{uuid(kU1), uuid(kU2), UINT64_MAX});
  expect_round_trip(ReplayCursor{uuid(kU1), uuid(kU2), uuid(kU3), 0});
}

// The session is tried with both workspace forms, with a null branch, and with both resume-cursor
// forms, each paired with a different runtime mode.
TEST(RoundTrip, TaskRecord) {
  expect_round_trip(full_session());
  AgentSession other = full_session();
  other.workspace = SessionWorkspace{workspace::Worktree{"/w/t", "orvo/t"}};
  other.provider_cursor = ProviderResumeCursor{cursor::Pi{"s", std::filesystem::path("/h/.pi/s.jsonl")}};
  other.runtime_mode = RuntimeMode::auto_;
  expect_round_trip(other);
  other.workspace = SessionWorkspace{workspace::NewWorktree{std::nullopt}};
  other.runtime_mode = RuntimeMode::plan;
  expect_round_trip(other);
  // The second element is a default session written and read back, so that an almost empty task
  // also round-trips inside a list.
  expect_round_trip(std::vector<AgentSession>{full_session(), *AgentSession::deserialize_json(write(AgentSession{}))});

  // A save's tasks are read straight from the text: the same task as through a value.
  for (const AgentSession& s : {full_session(), other}) {
    const std::string text = write(s);
    // read_direct reads the session straight from the text without building a value tree first. It
    // must consume the whole text and write back the same bytes.
    json::Parser p(text);
    AgentSession direct;
    ASSERT_TRUE(json::AgentSessionCodec::read_direct(p, direct)) << text;
    EXPECT_EQ(p.offset(), text.size());
    EXPECT_EQ(write(direct), text);
  }
}

// The work item sets every field, including a negative number and every flag true. `create` builds
// the minimal form from four arguments.
TEST(RoundTrip, BackgroundAndCatalog) {
  expect_round_trip(BackgroundWorkKey{BackgroundWorkKind::subagent, "agent-1"});
  BackgroundWorkItem item{BackgroundWorkKey{BackgroundWorkKind::monitor, "m"},
                          "watch",
                          "d",
                          "tail -f",
                          "/tmp",
                          "out",
                          true,
                          1,
                          2,
                          3,
                          -9,
                          true,
                          true,
                          "ctl",
                          "act",
                          "role",
                          "model",
                          "parent",
                          BackgroundWorkStatus::lost};
  expect_round_trip(item);
  expect_round_trip(BackgroundWorkItem::create("1", "t", BackgroundWorkStatus::completed, 5));
  expect_round_trip(Project{uuid(kU1), "N", "/p/q", 12});
  expect_round_trip(ProviderModelOption{"high", "High", "Thinks longer"});
  expect_round_trip(ProviderModel{"m",
                                  "M",
                                  "sub",
                                  true,
                                  {ProviderModelOption{"low", "Low", std::nullopt}},
                                  "low",
                                  {ProviderModelOption{"fast", "Fast", "d"}},
                                  "fast",
                                  {},
                                  std::nullopt});
  expect_round_trip(ReportedCommand{"n", "d"});
}

}  // namespace
}  // namespace orvo::test
