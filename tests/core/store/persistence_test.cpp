/*
 * Tests StateStore, which keeps projects and agent sessions in an SQLite database in WAL mode and
 * applies tagged migrations when a connection opens. load reads the projects and one list row per
 * session, leaving every session unhydrated. hydrate fills a session from its session_details JSON
 * record and its message rows. save rewrites the project list when it changed and writes the
 * sessions named in dirty_session_ids inside one transaction, clearing that set on success.
 * StatementRecorder captures the SQL run on connections opened after it, so tests can count
 * writes.
 */
#include "core/store/persistence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/base64.h"
#include "platform/paths.h"
#include "support/result.h"
#include "task_store_fixture.h"

namespace orvo::persistence {
namespace {

namespace fs = std::filesystem;
using store_testing::count;
using store_testing::message;
using store_testing::sql_exec;
using store_testing::sql_rows;
using store_testing::StatementRecorder;
using store_testing::task;
using store_testing::texts;
using store_testing::uuid_n;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StoreTest : public store_testing::TaskStoreTest {
 protected:
  // A database with only the first migration applied and recorded.
  void make_database_at_init() {
    // Creates the migrations table, runs only the first migration's SQL and records its tag with
    // applied_at 1. Opening the store then has to apply the remaining migrations.
    fs::create_directories(db.parent_path());
    sql_exec(db, "CREATE TABLE migrations (tag TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);" +
                     std::string(migrations()[0].sql) + ";INSERT INTO migrations VALUES('0000_init', 1);");
  }
  std::vector<std::string> message_contents(const AgentSession& s) {
    std::vector<std::string> out;
    for (const auto& m : s.messages) out.push_back(m.content);
    return out;
  }
  // A new StateStore has no memory of earlier saves. It loads, hydrates and returns the session
  // with this id, failing the test if none is stored.
  AgentSession reload(const Uuid& id) {
    StateStore fresh(db);
    auto state = fresh.load();
    EXPECT_TRUE(state.has_value());
    for (auto& s : state->sessions) {
      if (s.id != id) continue;
      auto h = fresh.hydrate(s);
      ORVO_EXPECT_OK(h);
      return s;
    }
    ADD_FAILURE() << "task not stored";
    return {};
  }
};

// ---- location, schema and migrations ----

TEST_F(StoreTest, ConstructionTouchesNothingAndPlacesBlobsBesideTheDatabase) {
  // Blobs sit in the database's parent folder: "app.db" gives "blobs", while "" and "/" give
  // "./blobs". Constructing the store creates nothing on disk.
  const struct {
    fs::path db;
    fs::path blobs;
  } cases[] = {
      {dir / "a" / "app.db", dir / "a" / "blobs"},
      {"app.db", "blobs"},
      {"", "./blobs"},
      {"/", "./blobs"},
  };
  for (const auto& c : cases) {
    StateStore st(c.db);
    EXPECT_EQ(st.blob_store()->root(), c.blobs) << c.db;
  }
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST_F(StoreTest, FreshHomeCreatesTheDatabaseWithTablesAndMigrationTags) {
  // The first load creates the database under the data dir with five tables, three migration tags
  // and WAL journaling. applied_at is a real time, well above the 1 used by the hand-built
  // fixture.
  StateStore st(*platform::data_dir() / "app.db");
  auto state = st.load();
  ORVO_ASSERT_OK(state);
  EXPECT_TRUE(state->projects.empty() && state->sessions.empty());

  const fs::path file = dir / "Library/Application Support/Orvo/app.db";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_THAT(texts(sql_rows(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")),
              ElementsAre("messages", "migrations", "projects", "session_details", "sessions"));
  EXPECT_THAT(texts(sql_rows(file, "SELECT tag FROM migrations ORDER BY tag")),
              ElementsAre("0000_init", "0001_clear_sugar_man", "0002_cute_miracleman"));
  EXPECT_EQ(count(file, "SELECT count(*) FROM migrations WHERE applied_at > 1600000000"), 3);
  EXPECT_THAT(texts(sql_rows(file, "PRAGMA journal_mode")), ElementsAre("wal"));

  auto again = st.open_connection();
  ASSERT_TRUE(again.has_value());
  // A second run over a fully migrated database applies nothing.
  auto applied = apply_migrations(*again);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(*applied, 0u);
}

// On open, migration 0001 moves a real title ("Fix bug") into auto_title and resets the title to
// "New task". A blank title or "New task" gets a NULL auto_title. Existing messages get
// attachments "[]" and a NULL display_content.
TEST_F(StoreTest, MigrationFromInitMovesTitlesToGeneratedTitles) {
  make_database_at_init();
  sql_exec(db,
           "INSERT INTO sessions(id, project_id, title, provider, status, created_at, updated_at) VALUES"
           "('a', 'p', 'Fix bug', 'codex', 'idle', 1, 1), ('b', 'p', '  ', 'codex', 'idle', 1, 2),"
           "('c', 'p', 'New task', 'codex', 'idle', 1, 3);"
           "INSERT INTO messages(id, session_id, position, role, content, created_at, streaming)"
           " VALUES('m', 'a', 0, 'user', 'x', 1, 0);");
  StateStore st(db);
  ASSERT_TRUE(st.open_connection().has_value());
  const auto rows = sql_rows(db, "SELECT title, auto_title FROM sessions ORDER BY id");
  EXPECT_THAT(texts(rows, 0), ElementsAre("New task", "New task", "New task"));
  EXPECT_THAT(texts(rows, 1), ElementsAre("Fix bug", "<null>", "<null>"));
  const auto msg = sql_rows(db, "SELECT attachments, display_content FROM messages");
  EXPECT_THAT(texts(msg, 0), ElementsAre("[]"));
  EXPECT_THAT(texts(msg, 1), ElementsAre("<null>"));
}

// Adding auto_title by hand makes 0001 fail with SQLite's message prefixed by the tag. 0000 stays
// recorded and 0001 does not. Once the column is dropped, the next load applies both remaining
// migrations.
TEST_F(StoreTest, FailedMigrationKeepsEarlierOnesAndIsRetriedNextOpen) {
  make_database_at_init();
  sql_exec(db, "ALTER TABLE sessions ADD auto_title text;");
  StateStore st(db);
  auto failed = st.load();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "migration 0001_clear_sugar_man failed: duplicate column name: auto_title");
  EXPECT_THAT(texts(sql_rows(db, "SELECT tag FROM migrations")), ElementsAre("0000_init"));

  sql_exec(db, "ALTER TABLE sessions DROP COLUMN auto_title;");
  ASSERT_TRUE(st.load().has_value());
  EXPECT_EQ(count(db, "SELECT count(*) FROM migrations"), 3);
}

TEST_F(StoreTest, OpenFailuresAreReported) {
  // A file as parent folder makes opening fail; a file of 4096 junk bytes gives SQLite's "file is
  // not a database".
  store_testing::put(dir / "blocker", "a file");
  StateStore under_file(dir / "blocker" / "app.db");
  EXPECT_FALSE(under_file.load().has_value());

  store_testing::put(dir / "junk.db", std::string(4096, 'x'));
  StateStore junk(dir / "junk.db");
  auto r = junk.load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "file is not a database");
}

// ---- load ----

TEST_F(StoreTest, LoadSkipsUnusableRowsAndOrdersByUpdatedAt) {
  // The first load creates the schema. Projects come back ordered by their fourth column, and a
  // row whose id is not a UUID is dropped. Session rows with a wrong-case status, an unknown
  // provider, a non-UUID project id or a blob title are skipped. The rest come back in ascending
  // updated_at order: 20 before 50.
  StateStore st(db);
  ASSERT_TRUE(st.load().has_value());
  const std::string good = uuid_n(1).to_string(), early = uuid_n(2).to_string(), proj = uuid_n(9).to_string();
  sql_exec(
      db, "INSERT INTO projects VALUES('" + proj +
              "', 'second', '/p2', 1, 5), ('not-a-uuid', 'x', '/x', 0, 5),"
              "('" +
              uuid_n(8).to_string() +
              "', 'first', '/p1', 0, 6);"
              "INSERT INTO sessions(id, project_id, title, auto_title, provider, model, status, created_at, updated_at,"
              " last_reply_at) VALUES"
              "('" +
              good + "', '" + proj +
              "', 'Mine', 'auto', 'claude', 'm1', 'working', 1, 50, 49),"
              "('" +
              early + "', '" + proj +
              "', 'New task', NULL, 'deepSeek', NULL, 'idle', 1, 20, NULL),"
              "('" +
              uuid_n(3).to_string() + "', '" + proj +
              "', 't', NULL, 'codex', NULL, 'Idle', 1, 30, NULL),"
              "('" +
              uuid_n(4).to_string() + "', '" + proj +
              "', 't', NULL, 'gpt', NULL, 'idle', 1, 30, NULL),"
              "('" +
              uuid_n(5).to_string() +
              "', 'nope', 't', NULL, 'codex', NULL, 'idle', 1, 30, NULL),"
              "('" +
              uuid_n(6).to_string() + "', '" + proj + "', x'41', NULL, 'codex', NULL, 'idle', 1, 30, NULL);");
  auto state = st.load();
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->projects.size(), 2u);
  EXPECT_EQ(state->projects[0].name, "first");
  EXPECT_EQ(state->projects[1].path, "/p2");
  EXPECT_EQ(state->projects[1].created_at, 5u);

  ASSERT_EQ(state->sessions.size(), 2u);
  const AgentSession& a = state->sessions[0];
  const AgentSession& b = state->sessions[1];
  EXPECT_EQ(a.id, uuid_n(2));
  EXPECT_EQ(a.provider, ProviderKind::deep_seek);
  EXPECT_FALSE(a.model || a.auto_title || a.last_reply_at);
  EXPECT_EQ(b.id, uuid_n(1));
  EXPECT_EQ(b.title, "Mine");
  EXPECT_EQ(b.auto_title, "auto");
  EXPECT_EQ(b.model, "m1");
  EXPECT_EQ(b.status, SessionStatus::working);
  EXPECT_EQ(b.last_reply_at, 49u);
  for (const auto& s : state->sessions) {
    EXPECT_FALSE(s.hydrated);
    EXPECT_EQ(s.runtime_mode, RuntimeMode::full_access);
    EXPECT_EQ(s.interaction_mode, InteractionMode::build);
    EXPECT_TRUE(s.workspace.is_local());
    EXPECT_TRUE(s.messages.empty() && s.turns.empty());
  }
  EXPECT_TRUE(state->dirty_session_ids.empty());
}

// ---- save ----

class SaveTest : public StoreTest {
 protected:
  // Built on first use and kept, so repeated saves in a test go through one StateStore and
  // whatever it remembers between saves.
  std::optional<StateStore> store_;
  StateStore& store() {
    if (!store_) store_.emplace(db);
    return *store_;
  }
  PersistedState state;

  void SetUp() override {
    StoreTest::SetUp();
    state.projects.push_back(Project{uuid_n(200), "proj", "/work/proj", 7});
  }
  void save_ok() {
    auto r = store().save(state);
    ORVO_ASSERT_OK(r);
  }
  std::vector<std::string> stored_contents(const Uuid& id) {
    return texts(
        sql_rows(db, "SELECT content FROM messages WHERE session_id = '" + id.to_string() + "' ORDER BY position"));
  }
  // Counts the recorded statements that start with prefix, such as one INSERT per rewritten
  // message.
  static std::size_t count_prefix(const std::vector<std::string>& statements, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(statements.begin(), statements.end(),
                                                  [&](const std::string& s) { return s.starts_with(prefix); }));
  }
};

// After a full save from the reopened store clears the dirty set, a save with nothing dirty and
// the same projects runs only BEGIN DEFERRED and COMMIT.
TEST_F(SaveTest, UnchangedStateRunsOnlyBeginAndCommit) {
  state.push_session(task(uuid_n(1), 3));
  state.push_session(task(uuid_n(2), 2));
  save_ok();

  StatementRecorder recorder;  // traces connections opened from here on
  StateStore reopened(db);
  auto loaded = reopened.load();
  ASSERT_TRUE(loaded.has_value());
  for (auto& s : loaded->sessions) ASSERT_TRUE(reopened.hydrate(s).has_value());
  loaded->dirty_session_ids.insert(loaded->sessions[0].id);
  ASSERT_TRUE(reopened.save(*loaded).has_value());
  recorder.take();
  ASSERT_TRUE(reopened.save(*loaded).has_value());
  EXPECT_THAT(recorder.take(), ElementsAre("BEGIN DEFERRED", "COMMIT"));
}

// A new store knows no message fingerprints, so its first full write inserts all five rows. Later
// full writes insert only messages whose content or position changed: one after the edit, two
// after the swap.
TEST_F(SaveTest, FullWritesRewriteOnlyChangedMessages) {
  state.push_session(task(uuid_n(1), 5));
  save_ok();
  StatementRecorder recorder;
  StateStore traced(db);
  auto loaded = traced.load();
  ASSERT_TRUE(loaded.has_value());
  AgentSession& s = loaded->sessions[0];
  ASSERT_TRUE(traced.hydrate(s).has_value());
  loaded->dirty_session_ids.insert(s.id);
  ASSERT_TRUE(traced.save(*loaded).has_value());  // first full write of this run: all five
  EXPECT_EQ(count_prefix(recorder.take(), "INSERT INTO messages"), 5u);

  s.messages[2].content = "changed";
  loaded->dirty_session_ids.insert(s.id);
  ASSERT_TRUE(traced.save(*loaded).has_value());
  EXPECT_EQ(count_prefix(recorder.take(), "INSERT INTO messages"), 1u);

  std::swap(s.messages[0], s.messages[1]);  // the position is part of the fingerprint
  loaded->dirty_session_ids.insert(s.id);
  ASSERT_TRUE(traced.save(*loaded).has_value());
  EXPECT_EQ(count_prefix(recorder.take(), "INSERT INTO messages"), 2u);
  EXPECT_THAT(stored_contents(s.id), ElementsAre("message 1", "message 0", "changed", "message 3", "message 4"));
}

// Shrinking to three messages deletes positions 3 and 4. A new message at position 1 replaces the
// old row instead of leaving it beside it. A fresh store deleting the first message shifts the
// rest down. Clearing every message, while a turn keeps the task stored, removes all message rows.
TEST_F(SaveTest, ShorteningAndReplacingMessagesLeavesNoStaleRows) {
  state.push_session(task(uuid_n(1), 5));
  save_ok();
  AgentSession& s = state.sessions[0];
  s.messages.resize(3);
  state.dirty_session_ids.insert(s.id);
  save_ok();
  EXPECT_EQ(count(db, "SELECT count(*) FROM messages"), 3);
  EXPECT_EQ(count(db, "SELECT max(position) FROM messages"), 2);

  // A removed message whose place another takes must not come back.
  s.messages[1] = message("replacement");
  state.dirty_session_ids.insert(s.id);
  save_ok();
  EXPECT_THAT(stored_contents(s.id), ElementsAre("message 0", "replacement", "message 2"));

  // The same after a restart, where the store knows nothing of the rows it wrote.
  AgentSession again = reload(s.id);
  ASSERT_EQ(again.messages.size(), 3u);
  StateStore other(db);
  auto loaded = other.load();
  ASSERT_TRUE(loaded.has_value());
  AgentSession& t = loaded->sessions[0];
  ASSERT_TRUE(other.hydrate(t).has_value());
  t.messages.erase(t.messages.begin());
  loaded->dirty_session_ids.insert(t.id);
  ASSERT_TRUE(other.save(*loaded).has_value());
  EXPECT_THAT(stored_contents(s.id), ElementsAre("replacement", "message 2"));

  t.messages.clear();
  t.turns.push_back(AgentTurn{});  // keeps the task from counting as empty
  loaded->dirty_session_ids.insert(t.id);
  ASSERT_TRUE(other.save(*loaded).has_value());
  EXPECT_EQ(count(db, "SELECT count(*) FROM messages"), 0);
}

// A task with no messages is never written. When a stored task becomes empty, its rows leave all
// three tables, and a task dropped from state.sessions loses its rows even though it was not
// marked dirty.
TEST_F(SaveTest, EmptyNewTasksAreNotStoredAndRemovedTasksLoseTheirRows) {
  state.push_session(task(uuid_n(1)));  // empty new task
  state.push_session(task(uuid_n(2), 2));
  save_ok();
  EXPECT_THAT(texts(sql_rows(db, "SELECT id FROM sessions")), ElementsAre(uuid_n(2).to_string()));

  state.sessions[1].messages.clear();  // now empty too: stale
  state.dirty_session_ids.insert(uuid_n(2));
  save_ok();
  for (const char* table : {"sessions", "session_details", "messages"}) {
    EXPECT_EQ(count(db, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }

  state.sessions = {task(uuid_n(3), 1)};
  state.dirty_session_ids.insert(uuid_n(3));
  save_ok();
  state.sessions.clear();
  save_ok();
  EXPECT_EQ(count(db, "SELECT count(*) FROM sessions"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM messages"), 0);
}

// The loaded session was never hydrated, so a dirty save rewrites only its sessions row. Its
// messages and detail record stay as they were.
TEST_F(SaveTest, DirtySummaryRewritesOnlyItsListRow) {
  state.push_session(task(uuid_n(1), 2));
  save_ok();
  StateStore other(db);
  auto loaded = other.load();
  ASSERT_TRUE(loaded.has_value());
  loaded->sessions[0].title = "Renamed";
  loaded->dirty_session_ids.insert(uuid_n(1));
  ASSERT_TRUE(other.save(*loaded).has_value());
  EXPECT_THAT(texts(sql_rows(db, "SELECT title FROM sessions")), ElementsAre("Renamed"));
  EXPECT_EQ(count(db, "SELECT count(*) FROM messages"), 2);
  EXPECT_EQ(count(db, "SELECT count(*) FROM session_details"), 1);
  EXPECT_TRUE(loaded->dirty_session_ids.empty());
}

// A save with the same project list writes nothing, so the direct edit survives. Adding a project
// rewrites the list in order, and clearing it deletes every row.
TEST_F(SaveTest, ProjectListIsRewrittenOnlyWhenItChanges) {
  save_ok();
  EXPECT_EQ(count(db, "SELECT count(*) FROM projects"), 1);
  sql_exec(db, "UPDATE projects SET name = 'edited elsewhere'");
  save_ok();  // same list: not touched
  EXPECT_THAT(texts(sql_rows(db, "SELECT name FROM projects")), ElementsAre("edited elsewhere"));
  state.projects.push_back(Project{uuid_n(201), "two", "/two", 8});
  save_ok();
  EXPECT_THAT(texts(sql_rows(db, "SELECT name FROM projects ORDER BY position")), ElementsAre("proj", "two"));
  state.projects.clear();
  save_ok();
  EXPECT_EQ(count(db, "SELECT count(*) FROM projects"), 0);
}

// The detail JSON has this fixed key order, and provider_cursor is written as null. Once a queued
// message exists, the record ends with queued_messages, transcript_blocks, turns.
TEST_F(SaveTest, DetailRecordOfAMinimalTask) {
  AgentSession s = task(uuid_n(1), 1);
  state.push_session(s);
  save_ok();
  auto rows = sql_rows(db, "SELECT data FROM session_details");
  ASSERT_EQ(rows.size(), 1u);
  auto value = json::parse(rows[0][0].bytes);
  ASSERT_TRUE(value.has_value());
  std::vector<std::string> keys;
  for (const auto& m : value->as_object()) keys.push_back(m.key);
  EXPECT_THAT(keys, ElementsAre("id", "title", "project_id", "provider", "runtime_mode", "interaction_mode", "status",
                                "created_at", "updated_at", "provider_cursor", "turns", "transcript_blocks"));
  EXPECT_TRUE(value->find("provider_cursor")->is_null());

  state.sessions[0].queued_messages.push_back(QueuedMessage{Uuid::new_v4(), "later", {}, {}, 3});
  state.dirty_session_ids.insert(uuid_n(1));
  save_ok();
  rows = sql_rows(db, "SELECT data FROM session_details");
  value = json::parse(rows[0][0].bytes);
  const auto& members = value->as_object();
  ASSERT_GE(members.size(), 3u);
  EXPECT_EQ(members[members.size() - 3].key, "queued_messages");
  EXPECT_EQ(members[members.size() - 2].key, "transcript_blocks");
  EXPECT_EQ(members.back().key, "turns");
}

TEST_F(SaveTest, LargeInlineImagesOfDirtyTasksMoveToBlobs) {
  // url(n) is a PNG data URL carrying n raw bytes. Saving a dirty task replaces the 8192-byte
  // image in the state itself with a blob reference and keeps the 8191-byte one inline.
  const auto url = [](std::size_t n) { return "data:image/png;base64," + base64::encode(std::string(n, '\x7f')); };
  AgentSession s = task(uuid_n(1), 1);
  TranscriptBlock block;
  ActivityItem item;
  item.id = Uuid::new_v4();
  item.image_urls = {url(8192), url(8191)};
  block.activities.push_back(item);
  s.transcript_blocks.push_back(block);
  state.push_session(s);
  save_ok();

  const auto& urls = state.sessions[0].transcript_blocks[0].activities[0].image_urls;
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_THAT(urls[0], ::testing::MatchesRegex("orvo-blob:[0-9a-f]{16}\\.png"));
  EXPECT_EQ(urls[1], url(8191));
  EXPECT_TRUE(fs::exists(*store().blob_store()->path_for(urls[0])));
  EXPECT_THAT(sql_rows(db, "SELECT data FROM session_details")[0][0].bytes, HasSubstr(urls[0]));

  // A task that is not dirty is left alone.
  state.sessions[0].transcript_blocks[0].activities[0].image_urls[0] = url(9000);
  save_ok();
  EXPECT_EQ(state.sessions[0].transcript_blocks[0].activities[0].image_urls[0], url(9000));
}

TEST_F(SaveTest, FailedSaveKeepsTheDirtySetAndWritesNothing) {
  // The byte 0xff makes the path invalid UTF-8. The save fails before anything is written and
  // keeps the dirty set, so the retry writes the session and both messages.
  state.projects[0].path = fs::path(std::string("/bad\xff"));
  state.push_session(task(uuid_n(1), 2));
  auto r = store().save(state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(state.dirty_session_ids.size(), 1u);
  EXPECT_EQ(count(db, "SELECT count(*) FROM sessions"), 0);

  state.projects[0].path = "/good";
  save_ok();
  EXPECT_EQ(count(db, "SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM messages"), 2);
}

// ---- hydrate ----

TEST_F(SaveTest, HydrateRestoresTheTaskButKeepsListFieldsFromTheRow) {
  // Title, model and status come from the sessions row, even after an edit made directly in the
  // database. agent_preset set in memory survives hydrate, and available_commands is not stored at
  // all.
  AgentSession s = task(uuid_n(1), 3);
  s.messages[1].role = MessageRole::assistant;
  s.messages[1].display_content = "shown";
  s.messages[1].turn_id = Uuid::new_v4();
  s.messages[2].attachments.push_back(MessageAttachment{"/a.png", "@a", "a.png", false, true, "orvo-blob:ab.png"});
  s.runtime_mode = RuntimeMode::plan;
  s.interaction_mode = InteractionMode::plan;
  s.reasoning_effort = "high";
  s.model = "m";
  s.agent_preset = "preset";
  s.available_commands.push_back(ReportedCommand{"review", "a review"});
  s.provider_cursor = ProviderResumeCursor{cursor::Codex{"thread"}};
  s.turns.push_back(AgentTurn{Uuid::new_v4(), 1, TurnStatus::completed, true, std::nullopt, 5, 6, std::nullopt});
  state.push_session(s);
  save_ok();
  sql_exec(db, "UPDATE sessions SET title = 'From row', model = 'row model', status = 'failed'");

  StateStore other(db);
  auto loaded = other.load();
  ASSERT_TRUE(loaded.has_value());
  AgentSession& h = loaded->sessions[0];
  h.agent_preset = "kept";
  ASSERT_TRUE(other.hydrate(h).has_value());
  EXPECT_TRUE(h.hydrated);
  EXPECT_EQ(h.messages, s.messages);
  EXPECT_EQ(h.turns, s.turns);
  EXPECT_EQ(h.provider_cursor, s.provider_cursor);
  EXPECT_EQ(h.runtime_mode, RuntimeMode::plan);
  EXPECT_EQ(h.interaction_mode, InteractionMode::plan);
  EXPECT_EQ(h.reasoning_effort, "high");
  EXPECT_EQ(h.title, "From row");
  EXPECT_EQ(h.model, "row model");
  EXPECT_EQ(h.status, SessionStatus::failed);
  EXPECT_EQ(h.agent_preset, "kept");
  EXPECT_TRUE(h.available_commands.empty());
}

TEST_F(SaveTest, HydrateSkipsDamagedMessageRows) {
  state.push_session(task(uuid_n(1), 2));
  save_ok();
  const std::string id = uuid_n(1).to_string();
  // Rows with role 'robot', a non-UUID id or a negative created_at are skipped. The row at
  // position -1 is kept and sorted first; its unreadable attachments become empty and streaming is
  // kept.
  sql_exec(db,
           "INSERT INTO messages(id, session_id, position, role, content, created_at, streaming, attachments) VALUES"
           "('" +
               Uuid::new_v4().to_string() + "', '" + id +
               "', 5, 'robot', 'r', 1, 0, '[]'),"
               "('not-a-uuid', '" +
               id +
               "', 6, 'user', 'u', 1, 0, '[]'),"
               "('" +
               Uuid::new_v4().to_string() + "', '" + id +
               "', -1, 'system', 'first', 1, 1, 'nonsense'),"
               "('" +
               Uuid::new_v4().to_string() + "', '" + id + "', 7, 'user', 'neg', -5, 0, '[]');");
  AgentSession h = reload(uuid_n(1));
  EXPECT_THAT(message_contents(h), ElementsAre("first", "message 0", "message 1"));
  EXPECT_TRUE(h.messages[0].attachments.empty());
  EXPECT_TRUE(h.messages[0].streaming);
}

// Without a detail record the session is still marked hydrated, but no message rows are read.
TEST_F(SaveTest, HydrateWithoutDetailRowReadsNoMessages) {
  state.push_session(task(uuid_n(1), 2));
  save_ok();
  sql_exec(db, "DELETE FROM session_details");
  AgentSession h = reload(uuid_n(1));
  EXPECT_TRUE(h.hydrated);
  EXPECT_TRUE(h.messages.empty());
}

TEST_F(SaveTest, FailedHydrateLeavesTheTaskUntouched) {
  state.push_session(task(uuid_n(1), 2));
  save_ok();
  StateStore other(db);
  auto loaded = other.load();
  ASSERT_TRUE(loaded.has_value());
  const AgentSession before = loaded->sessions[0];

  // A record with a wrong field type fails with a position, and the session is unchanged.
  sql_exec(db, "UPDATE session_details SET data = '{\"id\": 5}'");
  auto bad = other.hydrate(loaded->sessions[0]);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr(" at line 1 column"));
  EXPECT_EQ(loaded->sessions[0], before);

  // A good record but the message table gone: the database's error, nothing half-filled.
  StateStore writer(db);
  PersistedState again;
  AgentSession s = task(uuid_n(1), 1);
  s.runtime_mode = RuntimeMode::ask;
  again.push_session(s);
  ASSERT_TRUE(writer.save(again).has_value());
  sql_exec(db, "DROP TABLE messages");
  auto failed = other.hydrate(loaded->sessions[0]);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no such table: messages");
  EXPECT_EQ(loaded->sessions[0], before);
  EXPECT_FALSE(loaded->sessions[0].hydrated);
}

// hydrate returns at once for a session already hydrated, so even a store whose database cannot
// open succeeds. An unhydrated session needs the database and fails.
TEST_F(StoreTest, HydrateOfAHydratedTaskTouchesNoDatabase) {
  store_testing::put(dir / "blocker", "x");
  StateStore st(dir / "blocker" / "app.db");  // could not even be opened
  AgentSession s = task(uuid_n(1), 1);
  EXPECT_TRUE(st.hydrate(s).has_value());
  s.hydrated = false;
  EXPECT_FALSE(st.hydrate(s).has_value());
}

TEST_F(StoreTest, SweepContextNamesTheFoldersBesideTheDatabase) {
  // The sweep context lists the database and the blob, attachment and draft locations beside it.
  StateStore st(db);
  const BlobSweepContext c = st.blob_sweep();
  EXPECT_EQ(c.database_path, db);
  EXPECT_EQ(c.blob_root, db.parent_path() / "blobs");
  EXPECT_EQ(c.attachments_root, db.parent_path() / "attachments");
  EXPECT_EQ(c.composer_drafts_path, db.parent_path() / "composer-drafts.json");
}

}  // namespace
}  // namespace orvo::persistence
