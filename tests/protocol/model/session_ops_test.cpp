/*
 * Exercises AgentSession's in-memory operations: the shown title, the list projection, truncating
 * after a turn, forking through a turn, counting provider turns, and migrate_legacy_state's
 * rewriting of older saved shapes. Small builders make messages, one-activity blocks and completed
 * turns. three_turns assembles a session whose seven messages sit at fixed positions: the turnless
 * system message at index 0, then turn k's user and assistant messages at 2k-1 and 2k. Most checks
 * count what survives an operation at those positions, so changing the fixture's layout shifts the
 * expected sizes below.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "fixtures.h"
#include "protocol/helpers.h"
#include "protocol/model/session.h"

namespace orvo::test {
namespace {

// Every built message starts with streaming set, so a test can see an operation clear it; content
// defaults to "m" and the time to 0.
Message message(MessageRole role, std::optional<Uuid> turn, std::string content = "m", std::uint64_t at = 0) {
  Message m;
  m.id = Uuid::new_v4();
  m.turn_id = turn;
  m.role = role;
  m.content = std::move(content);
  m.created_at = at;
  m.streaming = true;
  return m;
}

// Wraps one complete tool activity in a block placed at after_message, optionally owned by a turn.
TranscriptBlock block(std::uint64_t after, std::optional<Uuid> turn, std::string title = "Tool") {
  ActivityItem item = ActivityItem::new_(std::nullopt, ActivityKind::tool, std::move(title), std::nullopt, true);
  return TranscriptBlock{{item}, after, turn};
}

// Turns are always completed; only turn_count and provider_turn_started vary between callers.
AgentTurn turn(std::uint64_t count, bool started) {
  AgentTurn t;
  t.id = Uuid::new_v4();
  t.turn_count = count;
  t.status = TurnStatus::completed;
  t.provider_turn_started = started;
  return t;
}

// Three turns, each with a user and an assistant message and one block; one message and
// block belong to no turn; one prompt is queued.
AgentSession three_turns() {
  // The modes, workspace, cursors and usage are all set away from their defaults, so the
  // projection and fork tests can tell copied values from reset ones.
  AgentSession s;
  s.id = Uuid::new_v4();
  s.title = "Source";
  s.project_id = Uuid::new_v4();
  s.workspace = SessionWorkspace{workspace::Worktree{"/w", "b"}};
  s.provider = ProviderKind::claude;
  s.runtime_mode = RuntimeMode::ask;
  s.interaction_mode = InteractionMode::plan;
  s.status = SessionStatus::working;
  s.created_at = 1;
  s.updated_at = 2;
  s.provider_cursor = ProviderResumeCursor{cursor::Claude{"src", std::nullopt}};
  s.provider_session_id = "old";
  s.context_usage = ContextUsage{10, 100};
  s.runtime_event_cursor = RuntimeEventCursor{Uuid::new_v4(), Uuid::new_v4(), 42};
  s.messages.push_back(message(MessageRole::system, std::nullopt));
  for (std::uint64_t k = 1; k <= 3; ++k) {
    // Turn 2 alone is not marked as started at the provider, giving the pattern true, false, true
    // that ProviderTurnsAfter counts.
    s.turns.push_back(turn(k, k != 2));
    s.messages.push_back(message(MessageRole::user, s.turns.back().id));
    s.messages.push_back(message(MessageRole::assistant, s.turns.back().id));
    // Turn k's block sits at after_message 2k, giving 2, 4 and 6.
    s.transcript_blocks.push_back(block(2 * k, s.turns.back().id));
  }
  // The turnless block at 7 equals the full message count, so any truncation has to clamp it.
  s.transcript_blocks.push_back(block(7, std::nullopt));
  s.queued_messages.push_back(QueuedMessage{Uuid::new_v4(), "later", std::nullopt, {}, 0});
  return s;
}

TEST(SessionOps, DisplayTitle) {
  AgentSession s;
  // The cases show the rule: a title that is blank or exactly "New task" gives way to auto_title
  // when that is not blank. Neither text is trimmed in the result, so " x " and " a " keep their
  // spaces, and a blank auto_title falls back to "New task".
  const struct {
    std::string title;
    std::optional<std::string> auto_title;
    std::string shown;
  } cases[] = {
      {"New task", "Fix login", "Fix login"},
      {"   ", std::nullopt, "New task"},
      {" x ", "auto", " x "},
      {"", " a ", " a "},
      {"New task", "  ", "New task"},
  };
  for (const auto& c : cases) {
    s.title = c.title;
    s.auto_title = c.auto_title;
    EXPECT_EQ(s.display_title(), c.shown) << "'" << c.title << "'";
  }
}

TEST(SessionOps, ListProjection) {
  AgentSession s = three_turns();
  s.auto_title = "auto";
  s.model = "m";
  s.last_reply_at = 9;
  s.reasoning_effort = "high";
  s.available_commands.push_back({"c", ""});
  // The projection keeps the identity, titles, model, status and time stamps. It resets the
  // workspace to local and the modes to full_access and build, marks itself not hydrated, and
  // drops every collection and provider-side value.
  AgentSession p = s.list_projection();
  EXPECT_EQ(p.id, s.id);
  EXPECT_EQ(p.title, s.title);
  EXPECT_EQ(p.auto_title, "auto");
  EXPECT_EQ(p.project_id, s.project_id);
  EXPECT_EQ(p.model, "m");
  EXPECT_EQ(p.status, SessionStatus::working);
  EXPECT_EQ(p.created_at, 1u);
  EXPECT_EQ(p.updated_at, 2u);
  EXPECT_EQ(p.last_reply_at, 9u);
  EXPECT_TRUE(p.workspace.is_local());
  EXPECT_EQ(p.runtime_mode, RuntimeMode::full_access);
  EXPECT_EQ(p.interaction_mode, InteractionMode::build);
  EXPECT_FALSE(p.hydrated);
  EXPECT_FALSE(p.reasoning_effort || p.provider_cursor || p.context_usage || p.runtime_event_cursor ||
               p.provider_session_id);
  EXPECT_TRUE(p.messages.empty() && p.turns.empty() && p.transcript_blocks.empty() && p.queued_messages.empty() &&
              p.available_commands.empty());
}

TEST(SessionOps, TruncateAfterTurn) {
  AgentSession s = three_turns();
  // updated_at is in seconds, so the lower bound is taken in seconds before the call.
  const auto before = unix_time_millis() / 1000;
  // Keeping turns 1 and 2 leaves the system message plus four, 5 in all. Turn 3's block goes,
  // while the turnless block survives and its after_message 7 is cut to that count.
  s.truncate_after_turn(2);
  ASSERT_EQ(s.turns.size(), 2u);
  EXPECT_EQ(s.messages.size(), 5u);
  ASSERT_EQ(s.transcript_blocks.size(), 3u);
  EXPECT_EQ(s.transcript_blocks[0].after_message, 2u);
  EXPECT_EQ(s.transcript_blocks[1].after_message, 4u);
  EXPECT_EQ(s.transcript_blocks[2].after_message, 5u) << "clamped to the remaining messages";
  EXPECT_GE(s.updated_at, before);
  // Queued prompts and the session status are left as they were.
  EXPECT_EQ(s.queued_messages.size(), 1u);
  EXPECT_EQ(s.status, SessionStatus::working);

  // Zero removes every turn: only the turnless system message stays, and the turnless block is
  // clamped again, now to 1.
  s.truncate_after_turn(0);
  EXPECT_TRUE(s.turns.empty());
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].role, MessageRole::system);
  ASSERT_EQ(s.transcript_blocks.size(), 1u);
  EXPECT_EQ(s.transcript_blocks[0].after_message, 1u);

  // Past the end no turn goes, but messages of unknown turns do.
  AgentSession t = three_turns();
  // This message names a turn the session does not hold, making eight messages before the call.
  t.messages.push_back(message(MessageRole::user, Uuid::new_v4()));
  t.truncate_after_turn(10);
  EXPECT_EQ(t.turns.size(), 3u);
  EXPECT_EQ(t.messages.size(), 7u);
}

TEST(SessionOps, ForkThroughTurn) {
  const AgentSession s = three_turns();
  // Turn numbers outside 1 to the turn count, here 0 and 4 with three turns, give no fork.
  auto none = s.fork_through_turn(0, std::nullopt, "x");
  EXPECT_FALSE(none);
  EXPECT_FALSE(s.fork_through_turn(4, std::nullopt, "x"));

  const ProviderResumeCursor forked{cursor::Claude{"forked", std::nullopt}};
  // The fork starts as a fresh idle task. Its label goes to auto_title while title stays "New
  // task", the given cursor replaces the source's, and the session id, queue and event cursor are
  // not carried over.
  auto f = s.fork_through_turn(2, forked, "Fork of Source");
  ASSERT_TRUE(f);
  EXPECT_NE(f->id, s.id);
  EXPECT_EQ(f->title, "New task");
  EXPECT_EQ(f->auto_title, "Fork of Source");
  EXPECT_EQ(f->status, SessionStatus::idle);
  EXPECT_EQ(f->provider_cursor, forked);
  EXPECT_FALSE(f->provider_session_id);
  EXPECT_TRUE(f->queued_messages.empty());
  EXPECT_FALSE(f->runtime_event_cursor) << "the source's stream position is not the fork's";
  EXPECT_EQ(f->workspace, s.workspace);
  EXPECT_EQ(f->runtime_mode, s.runtime_mode);
  EXPECT_EQ(f->interaction_mode, s.interaction_mode);
  EXPECT_EQ(f->context_usage, s.context_usage);
  EXPECT_EQ(f->project_id, s.project_id);
  EXPECT_EQ(f->created_at, f->updated_at);
  EXPECT_TRUE(f->hydrated);

  ASSERT_EQ(f->turns.size(), 2u);
  ASSERT_EQ(f->messages.size(), 5u);
  ASSERT_EQ(f->transcript_blocks.size(), 3u);
  // Collects every source turn and message id, so the loop can show that each copy got a fresh
  // one.
  std::unordered_set<Uuid, UuidHash> old_ids;
  for (const auto& t : s.turns) old_ids.insert(t.id);
  for (const auto& m : s.messages) old_ids.insert(m.id);
  for (std::size_t k = 0; k < 2; ++k) {
    const AgentTurn& t = f->turns[k];
    EXPECT_FALSE(old_ids.contains(t.id));
    // Putting the old id back must make the copy equal the source turn.
    AgentTurn same = t;
    same.id = s.turns[k].id;
    EXPECT_EQ(same, s.turns[k]) << "every other field of a kept turn is copied";
    // Turn k holds messages 1 + 2k and 2 + 2k, and block k.
    EXPECT_EQ(f->messages[1 + 2 * k].turn_id, t.id);
    EXPECT_EQ(f->messages[2 + 2 * k].turn_id, t.id);
    EXPECT_EQ(f->transcript_blocks[k].turn_id, t.id);
    EXPECT_EQ(f->transcript_blocks[k].activities, s.transcript_blocks[k].activities);
  }
  EXPECT_FALSE(f->messages[0].turn_id);
  // Messages keep their order and content, but they get new ids and lose the streaming flag the
  // builder set.
  for (std::size_t i = 0; i < f->messages.size(); ++i) {
    EXPECT_FALSE(old_ids.contains(f->messages[i].id));
    EXPECT_FALSE(f->messages[i].streaming);
    EXPECT_EQ(f->messages[i].content, s.messages[i].content);
  }

  // Forking through the last turn copies all seven messages; a null cursor leaves the fork without
  // one rather than inheriting "src".
  auto all = s.fork_through_turn(3, std::nullopt, "all");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->turns.size(), 3u);
  EXPECT_EQ(all->messages.size(), 7u);
  EXPECT_FALSE(all->provider_cursor);
}

TEST(SessionOps, ProviderTurnsAfter) {
  AgentSession s = three_turns();  // started: true, false, true
  // Counts started turns after the given number: after 1 that is turn 3 alone, after 0 it is turns
  // 1 and 3, and past the end or in an empty session nothing is left.
  EXPECT_EQ(s.provider_turns_after(1), 1u);
  EXPECT_EQ(s.provider_turns_after(0), 2u);
  EXPECT_EQ(s.provider_turns_after(2), 1u);
  EXPECT_EQ(s.provider_turns_after(3), 0u);
  EXPECT_EQ(s.provider_turns_after(9), 0u);
  EXPECT_EQ(AgentSession{}.provider_turns_after(0), 0u);
}

TEST(LegacyMigration, ModesAndCursors) {
  AgentSession s;
  s.runtime_mode = RuntimeMode::plan;
  s.interaction_mode = InteractionMode::build;
  // The older runtime_mode plan becomes ask with interaction_mode plan.
  s.migrate_legacy_state();
  EXPECT_EQ(s.runtime_mode, RuntimeMode::ask);
  EXPECT_EQ(s.interaction_mode, InteractionMode::plan);

  const struct {
    ProviderKind provider;
    std::string cursor_json;
  } cases[] = {
      {ProviderKind::claude, "{'provider':'claude','sessionId':'abc'}"},
      {ProviderKind::codex, "{'provider':'codex','threadId':'abc'}"},
      {ProviderKind::amp, "{'provider':'amp','threadId':'abc'}"},
      {ProviderKind::pi, "{'provider':'pi','sessionId':'abc'}"},
      {ProviderKind::open_code, "{'provider':'openCode','sessionId':'abc'}"},
  };
  // A bare provider_session_id becomes a cursor for the session's provider, keyed sessionId or
  // threadId by provider, and the bare id is cleared.
  for (const auto& c : cases) {
    AgentSession t;
    t.provider = c.provider;
    t.provider_session_id = "abc";
    t.migrate_legacy_state();
    ASSERT_TRUE(t.provider_cursor);
    EXPECT_EQ(write(*t.provider_cursor), q(c.cursor_json));
    EXPECT_FALSE(t.provider_session_id);
  }
  AgentSession kept;
  kept.provider_cursor = ProviderResumeCursor{cursor::Claude{"x", "r"}};
  kept.provider_session_id = "abc";
  // When a cursor already exists, neither it nor the bare id is changed.
  kept.migrate_legacy_state();
  EXPECT_EQ(kept.provider_session_id, "abc");
  EXPECT_EQ(kept.provider_cursor, (ProviderResumeCursor{cursor::Claude{"x", "r"}}));
}

TEST(LegacyMigration, CodexCitations) {
  // The three marker sequences are used as given. The cases show that a run naming cite, with or
  // without a part, is removed together with its markers; other names, an unclosed run, or a name
  // that only starts with cite are left alone.
  const std::string open = "\xEE\x88\x80", close = "\xEE\x88\x81", part = "\xEE\x88\x82";
  const struct {
    std::string content, after;
  } cases[] = {
      {"See this " + open + "cite" + part + "turn0search0" + close + " now", "See this  now"},
      {"a" + open + "cite" + close + "b" + open + "cite" + part + "x" + close, "ab"},
      {"keep " + open + "image" + part + "x" + close + " it", "keep " + open + "image" + part + "x" + close + " it"},
      {"unclosed " + open + "cite" + part + "x", "unclosed " + open + "cite" + part + "x"},
      {open + "citex" + close, open + "citex" + close},
  };
  for (const auto& c : cases) {
    AgentSession s;
    s.provider = ProviderKind::codex;
    // An existing turn keeps migration from building turns out of these turnless messages.
    s.turns.push_back(turn(1, true));
    s.messages.push_back(message(MessageRole::assistant, std::nullopt, c.content));
    s.messages.push_back(message(MessageRole::user, std::nullopt, c.content));
    s.messages[0].display_content = c.content;
    // Only the content of assistant messages changes; display_content and the user message keep
    // the markers.
    s.migrate_legacy_state();
    EXPECT_EQ(s.messages[0].content, c.after);
    EXPECT_EQ(s.messages[0].display_content, c.content);
    EXPECT_EQ(s.messages[1].content, c.content) << "user messages are not touched";

    s.provider = ProviderKind::claude;
    s.messages[0].content = c.content;
    // Under another provider the same text is left as it is.
    s.migrate_legacy_state();
    EXPECT_EQ(s.messages[0].content, c.content) << "only Codex answers";
  }
}

TEST(LegacyMigration, BlocksAndActivities) {
  const Uuid t1 = Uuid::new_v4(), t2 = Uuid::new_v4();
  AgentSession s;
  s.turns.push_back(turn(1, true));  // turns exist: none are made
  // Neighbouring blocks merge when both after_message and turn_id match. So a and b join, c and d
  // stay apart by turn, and e and f join, leaving 4 blocks.
  s.transcript_blocks = {block(3, std::nullopt, "a"), block(3, std::nullopt, "b"), block(4, std::nullopt, "c"),
                         block(4, t1, "d"),           block(4, t2, "e"),           block(4, t2, "f")};
  s.migrate_legacy_state();
  ASSERT_EQ(s.transcript_blocks.size(), 4u);
  EXPECT_EQ(s.transcript_blocks[0].activities.size(), 2u);
  EXPECT_EQ(s.transcript_blocks[0].activities[1].title, "b");
  EXPECT_EQ(s.transcript_blocks[3].activities.size(), 2u);

  // Runs migration on a session holding just one activity and returns that activity as rewritten.
  auto migrated = [](ActivityKind kind, std::string title, std::optional<std::string> detail = std::nullopt,
                     bool failed = false) {
    AgentSession one;
    ActivityItem item;
    item.kind = kind;
    item.title = std::move(title);
    item.detail = std::move(detail);
    item.failed = failed;
    one.transcript_blocks.push_back(TranscriptBlock{{item}, 0, std::nullopt});
    one.migrate_legacy_state();
    return one.transcript_blocks[0].activities[0];
  };
  // A search whose title is only "Search for" after trimming gets a generic title; one with a
  // query keeps its title.
  EXPECT_EQ(migrated(ActivityKind::search, " Search for ").title, "Browsed the web");
  EXPECT_EQ(migrated(ActivityKind::search, "Search for cats").title, "Search for cats");
  // Known titles move a tool or file_change kind to a more specific one. A kind already specific,
  // or an unknown title, is kept.
  EXPECT_EQ(migrated(ActivityKind::tool, "Bash").kind, ActivityKind::command);
  EXPECT_EQ(migrated(ActivityKind::file_change, "Read").kind, ActivityKind::file_read);
  EXPECT_EQ(migrated(ActivityKind::file_read, "Bash").kind, ActivityKind::file_read) << "never re-kinded";
  EXPECT_EQ(migrated(ActivityKind::tool, "Custom").kind, ActivityKind::tool);

  // A detail that parses as JSON moves to arguments, and display_target is filled from its path.
  ActivityItem moved = migrated(ActivityKind::file_list, "List", "{\"path\":\"a\"}");
  EXPECT_EQ(moved.arguments, "{\"path\":\"a\"}");
  EXPECT_FALSE(moved.detail);
  EXPECT_EQ(moved.display_target, "a") << "the metadata is refreshed";
  // A failed activity keeps its detail as is, and so does text that is not JSON.
  ActivityItem failed = migrated(ActivityKind::file_list, "List", "{\"path\":\"a\"}", true);
  EXPECT_EQ(failed.detail, "{\"path\":\"a\"}");
  EXPECT_FALSE(failed.arguments);
  ActivityItem text = migrated(ActivityKind::file_list, "List", "not json");
  EXPECT_EQ(text.detail, "not json");
  EXPECT_FALSE(text.arguments);
}

TEST(LegacyMigration, TurnsFromMessages) {
  AgentSession s;
  s.messages = {
      message(MessageRole::assistant, std::nullopt, "intro", 1), message(MessageRole::user, std::nullopt, "q1", 10),
      message(MessageRole::assistant, std::nullopt, "a1", 15), message(MessageRole::user, std::nullopt, "q2", 20),
      message(MessageRole::assistant, std::nullopt, "a2", 18)};
  s.transcript_blocks = {block(1, std::nullopt), block(3, std::nullopt), block(4, Uuid::new_v4()),
                         block(5, std::nullopt)};
  // With no turns present, each user message opens a turn that runs until the next user message;
  // the leading assistant message stays turnless.
  s.migrate_legacy_state();
  ASSERT_EQ(s.turns.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const AgentTurn& t = s.turns[k];
    EXPECT_EQ(t.turn_count, k + 1);
    EXPECT_EQ(t.status, TurnStatus::completed);
    EXPECT_TRUE(t.provider_turn_started);
    EXPECT_FALSE(t.provider_resume_at || t.checkpoint);
  }
  EXPECT_NE(s.turns[0].id, s.turns[1].id);
  // started_at is the user message's time and completed_at the largest time in the turn's range,
  // so the 18 that follows 20 still yields 20.
  EXPECT_EQ(s.turns[0].started_at, 10u);
  EXPECT_EQ(s.turns[0].completed_at, 15u);
  EXPECT_EQ(s.turns[1].started_at, 20u);
  EXPECT_EQ(s.turns[1].completed_at, 20u) << "the largest time of the range";
  EXPECT_FALSE(s.messages[0].turn_id);
  EXPECT_EQ(s.messages[1].turn_id, s.turns[0].id);
  EXPECT_EQ(s.messages[2].turn_id, s.turns[0].id);
  EXPECT_EQ(s.messages[3].turn_id, s.turns[1].id);
  EXPECT_EQ(s.messages[4].turn_id, s.turns[1].id);
  // Blocks after messages 1..3 belong to turn 1 (positions 1-2), 4..5 to turn 2.
  EXPECT_FALSE(s.transcript_blocks[0].turn_id);
  EXPECT_EQ(s.transcript_blocks[1].turn_id, s.turns[0].id);
  EXPECT_EQ(s.transcript_blocks[2].turn_id, s.turns[1].id) << "an earlier value is replaced";
  EXPECT_EQ(s.transcript_blocks[3].turn_id, s.turns[1].id);

  // Without any user message, no turn is built.
  AgentSession answers;
  answers.messages = {message(MessageRole::assistant, std::nullopt), message(MessageRole::assistant, std::nullopt)};
  answers.migrate_legacy_state();
  EXPECT_TRUE(answers.turns.empty());
}

TEST(LegacyMigration, CheckpointTotals) {
  AgentSession s;
  s.turns.push_back(turn(1, true));
  s.turns[0].checkpoint = Checkpoint{1, "refs/x", CheckpointStatus::ready, {{"a", 3, 1}, {"b", 2, 0}}, 0, 0, 5};
  s.turns.push_back(turn(2, true));
  s.turns[1].checkpoint = Checkpoint{2, "refs/y", CheckpointStatus::ready, {}, 7, 7, 6};
  // Totals are recomputed from the file list: turn 1's files give 3 + 2 additions and 1 + 0
  // deletions, and turn 2's empty list turns the stored 7 and 7 into zero.
  s.migrate_legacy_state();
  EXPECT_EQ(s.turns[0].checkpoint->additions, 5u);
  EXPECT_EQ(s.turns[0].checkpoint->deletions, 1u);
  EXPECT_EQ(s.turns[1].checkpoint->additions, 0u);
  EXPECT_EQ(s.turns[1].checkpoint->deletions, 0u);
}

}  // namespace
}  // namespace orvo::test
