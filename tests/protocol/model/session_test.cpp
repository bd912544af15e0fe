/*
 * Checks how AgentSession is read from and written to JSON, and how list sessions are built from
 * stored rows. Reads go through read_both, so both reader families must agree, and errors are
 * compared as message prefixes from the buffered and text readers. Writing follows a fixed key
 * order. Absent session-level options are left out, nested optional fields are written as null,
 * and legacy keys are read but never written. sessions_from_rows turns ten-column rows into
 * unhydrated list sessions, skips any row it cannot use, and records the accepted ids in the
 * caller's set.
 */
#include "protocol/model/session.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace orvo::test {
namespace {

// The eight required keys, ids given in other UUID forms.
const std::string kRequiredRaw =
    "{'updated_at':2,'created_at':1,'status':'idle','runtime_mode':'ask','provider':'codex',"
    "'project_id':'0B4F5A7E3C1D4E2F8A9B0C1D2E3F4A5B','title':'T','id':'{" +
    std::string(kU1) + "}'}";

// Splices extra in just before the closing brace, so extra must begin with a comma; repeating a
// key already present makes a duplicate.
std::string required_keys(std::string_view extra = "") {
  std::string raw = kRequiredRaw;
  raw.insert(raw.size() - 1, extra);
  return q(raw);
}

// The required keys with one piece of text replaced.
std::string required_replacing(std::string_view from, std::string_view to) {
  // Only the first occurrence of from is replaced.
  std::string raw = kRequiredRaw;
  raw.replace(raw.find(from), from.size(), to);
  return q(raw);
}

// The canonical write: ids in the kU1 and kU2 form whatever form they were read in, the default
// interaction_mode written out, provider_cursor as null and the three transcript arrays empty. The
// unset options, the local workspace and the empty command and queue lists are left out.
const std::string kRequiredWritten =
    "{'id':'" + std::string(kU1) + "','title':'T','project_id':'" + std::string(kU2) +
    "','provider':'codex','runtime_mode':'ask','interaction_mode':'build','status':'idle','created_at':1,"
    "'updated_at':2,'provider_cursor':null,'messages':[],'transcript_blocks':[],'turns':[]}";

TEST(AgentSessionJson, RequiredKeysOnly) {
  // Unlike a list projection or a stored row, a session read from JSON counts as hydrated.
  auto s = read_both<AgentSession>(required_keys());
  EXPECT_TRUE(s.hydrated);
  EXPECT_TRUE(s.workspace.is_local());
  EXPECT_EQ(s.interaction_mode, InteractionMode::build);
  EXPECT_FALSE(s.auto_title || s.model || s.reasoning_effort || s.service_tier || s.context_window || s.agent_preset ||
               s.last_reply_at || s.provider_cursor || s.context_usage || s.runtime_event_cursor ||
               s.provider_session_id);
  EXPECT_TRUE(s.available_commands.empty() && s.messages.empty() && s.transcript_blocks.empty() && s.turns.empty() &&
              s.queued_messages.empty());
  EXPECT_EQ(write(s), q(kRequiredWritten));

  // serialize appends to whatever out already holds.
  std::string out = "prefix:";
  ASSERT_TRUE(s.serialize(out).has_value());
  EXPECT_EQ(out, "prefix:" + q(kRequiredWritten));
  // The value tree prints the same text and reads back to an equal session.
  auto tree = s.to_value();
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(json::to_string(*tree), q(kRequiredWritten));
  auto back = AgentSession::deserialize(*tree);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  EXPECT_EQ(*AgentSession::deserialize_json(q(kRequiredWritten)), s);
}

TEST(AgentSessionJson, ReadErrors) {
  const std::string id = "'" + std::string(kU1) + "'";
  // Among the cases, a duplicate key is reported before its value is checked, as the second
  // provider 'Claude' shows. A negative integer and a float for created_at also give different
  // messages.
  struct Case {
    std::string text;
    std::string error;  // buffered family
  } cases[] = {
      {"{'id':" + id + ",'project_id':" + id +
           ",'provider':'codex','runtime_mode':'ask','status':'idle','created_at':1,"
           "'updated_at':1}",
       "missing field `title`"},
      {"{'project_id':" + id + ",'provider':'codex'}", "missing field `id`"},
      // Eight leading values of the array form stop before `status`.
      {"[" + id + ",'T',null," + id + ",{'kind':'local'},'codex',null,'ask']",
       "invalid length 13, expected struct AgentSession with 26 elements"},
      {"7", "invalid type: integer `7`, expected struct AgentSession with 26 elements"},
      {required_keys(",'status':'idle'"), "duplicate field `status`"},
      {required_replacing("'idle'", "'Idle'"),
       "unknown variant `Idle`, expected one of `idle`, `connecting`, `working`, `waiting`, `failed`"},
      {required_replacing("'ask'", "'Plan'"),
       "unknown variant `Plan`, expected one of `plan`, `ask`, `autoAcceptEdits`, `auto`, `fullAccess`"},
      {required_keys(",'interaction_mode':'ask'"), "unknown variant `ask`, expected `build` or `plan`"},
      {required_keys(",'interaction_mode':null"), "invalid type: null, expected string or map"},
      {required_keys(",'workspace':null"), "invalid type: null, expected internally tagged enum SessionWorkspace"},
      {required_keys(",'messages':null"), "invalid type: null, expected a sequence"},
      {required_keys(",'available_commands':null"), "invalid type: null, expected a sequence"},
      {required_keys(",'provider':'Claude'"), "duplicate field `provider`"},
      {required_replacing("'created_at':1", "'created_at':-5"), "invalid value: integer `-5`, expected u64"},
      {required_replacing("'created_at':1", "'created_at':1.5"), "invalid type: floating point `1.5`, expected u64"},
      {required_keys(",'last_reply_at':-1"), "invalid value: integer `-1`, expected u64"},
      {required_keys(",'available_commands':['a',5]"),
       "data did not match any variant of untagged enum ReportedCommandRepr"},
      {required_keys(",'available_commands':[{'description':'d'}]"),
       "data did not match any variant of untagged enum ReportedCommandRepr"},
      {required_keys(",'available_commands':[{'name':'n','description':null}]"),
       "data did not match any variant of untagged enum ReportedCommandRepr"},
      {required_keys(",'available_commands':[['n','d']]"),
       "data did not match any variant of untagged enum ReportedCommandRepr"},
      {required_keys(",'messages':[{'id':'x'}]"), "UUID parsing failed: "},
  };
  // Messages are matched as prefixes because the readers may add detail after them, as the UUID
  // case does and as the text family does with a position.
  for (const auto& c : cases) {
    const std::string text = q(c.text);
    std::string got = buffered_error<AgentSession>(text);
    EXPECT_TRUE(got.starts_with(c.error)) << text << "\n  got: " << got;
    if (c.error.ends_with("string or map")) continue;  // a syntax error in the text family
    EXPECT_TRUE(text_error<AgentSession>(text).starts_with(c.error)) << text;
  }
  // The text reader appends where in the input it stopped.
  EXPECT_EQ(text_error<AgentSession>(q("[" + id + ",'T',null," + id + ",{'kind':'local'},'codex',null,'ask']")),
            "invalid length 13, expected struct AgentSession with 26 elements at line 1 column 124");
}

TEST(AgentSessionJson, AvailableCommandsReadAnyFormAndWriteObjects) {
  auto s = read_both<AgentSession>(required_keys(
      ",'available_commands':['plain',{'name':'full','description':'does things','extra':1},{'name':'bare',"
      "'description':''}]"));
  // A plain string reads as a name with an empty description, and unknown keys inside an object
  // are ignored.
  ASSERT_EQ(s.available_commands.size(), 3u);
  EXPECT_EQ(s.available_commands[0], (ReportedCommand{"plain", ""}));
  EXPECT_EQ(s.available_commands[1], (ReportedCommand{"full", "does things"}));
  const std::string written = write(s);
  // Each command is written as an object right after provider_cursor, with the description left
  // out when it is empty.
  EXPECT_NE(written.find(q("'updated_at':2,'provider_cursor':null,'available_commands':[{'name':'plain'},"
                           "{'name':'full','description':'does things'},{'name':'bare'}],'messages':[]")),
            std::string::npos)
      << written;
}

TEST(AgentSessionJson, NullVersusOmitted) {
  // A task holding one of everything, each optional value absent.
  AgentSession s = *json::deserialize_json<AgentSession>(required_keys());
  s.messages.push_back(Message{uuid(kU3), std::nullopt, MessageRole::user, "hi", std::nullopt, {}, 5, false});
  ActivityItem row;
  row.id = uuid(kU3);
  row.title = "Run";
  row.complete = true;
  s.transcript_blocks.push_back(TranscriptBlock{{row}, 1, std::nullopt});
  s.turns.push_back(AgentTurn{uuid(kU3), 1, TurnStatus::running, false, std::nullopt, 4, std::nullopt, std::nullopt});
  s.provider_session_id = "old";  // never written

  const std::string u3 = std::string(kU3);
  // Inside nested records, unset options are written as null, except the message's two unset
  // fields after content, which are left out. Activities are wrapped as kind activities with a
  // data array.
  EXPECT_EQ(write(s),
            q("{'id':'" + std::string(kU1) + "','title':'T','project_id':'" + std::string(kU2) +
              "','provider':'codex','runtime_mode':'ask','interaction_mode':'build','status':'idle','created_at':1,"
              "'updated_at':2,'provider_cursor':null,"
              "'messages':[{'id':'" +
              u3 +
              "','turn_id':null,'role':'user','content':'hi','created_at':5,'streaming':false}],"
              "'transcript_blocks':[{'after_message':1,'turn_id':null,'content':{'kind':'activities','data':[{'id':'" +
              u3 +
              "','source_id':null,'kind':'tool','title':'Run','detail':null,'failed':false,'complete':true}]}}],"
              "'turns':[{'id':'" +
              u3 +
              "','turn_count':1,'status':'running','provider_turn_started':false,"
              "'started_at':4,'completed_at':null,'checkpoint':null}]}"));
}

TEST(AgentSessionJson, LegacyAndLocalKeys) {
  // A legacy provider_session_id is read, an explicit local workspace and a null cursor are
  // accepted, and the unknown key x is ignored.
  auto s = read_both<AgentSession>(
      required_keys(",'provider_session_id':'abc','workspace':{'kind':'local'},'provider_cursor':null,'x':[{}]"));
  EXPECT_EQ(s.provider_session_id, "abc");
  EXPECT_TRUE(s.workspace.is_local());
  // Writing gives back the canonical form, with the legacy id dropped.
  EXPECT_EQ(write(s), q(kRequiredWritten));

  // A workspace that is not local is written after the project; a cursor as its object.
  auto w = read_both<AgentSession>(
      required_keys(",'workspace':{'path':'/"
                    "w','kind':'worktree','branch':'b'},'provider_cursor':{'provider':'codex','threadId':'t'}"));
  // The worktree is written with kind first even though kind was read in the middle, and the
  // cursor is written as its provider object.
  const std::string written = write(w);
  EXPECT_NE(written.find(q("'project_id':'" + std::string(kU2) +
                           "','workspace':{'kind':'worktree','path':'/w','branch':'b'},'provider':'codex'")),
            std::string::npos);
  EXPECT_NE(written.find(q("'provider_cursor':{'provider':'codex','threadId':'t'},'messages'")), std::string::npos);

  // A path that is not UTF-8 cannot be written, and nothing is appended.
  w.workspace = SessionWorkspace{workspace::Worktree{std::string("/w/\xfe"), "b"}};
  std::string out = "x";
  // On failure serialize leaves out untouched, and to_value fails too.
  auto r = w.serialize(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "x");
  EXPECT_FALSE(w.to_value().has_value());
}

// The column order is id, project id, title, auto_title, provider, model, status, created_at,
// updated_at and last_reply_at, as the first row of the next test shows.
StoredRow session_row(std::string id, std::string provider, std::string status, StoredValue title = text("T"),
                      StoredValue created = integer(10)) {
  return {text(std::move(id)),     text(std::string(kU2)), std::move(title), null(), text(std::move(provider)), null(),
          text(std::move(status)), std::move(created),     integer(20),      null()};
}

TEST(SessionsFromRows, SkipsUnusableRowsAndFillsTheRest) {
  const std::string bad1 = "11111111-1111-4111-8111-111111111111";
  std::vector<StoredRow> rows = {
      StoredRow{text(std::string(kU1)), text(std::string(kU2)), text("First"), text(""), text("claude"), text("m"),
                text("working"), integer(1), integer(2), integer(3)},
      session_row(bad1, "Claude", "idle"),                         // not a wire spelling
      session_row(bad1, "codex", "Idle"),                          // status with a capital
      session_row(bad1, "codex", "paused"),                        // unknown status
      session_row("nope", "codex", "idle"),                        // id not a UUID
      session_row(bad1, "codex", "idle", null()),                  // title null
      session_row(bad1, "codex", "idle", text("T"), text("10")),   // created_at stored as text
      session_row(bad1, "codex", "idle", text("T"), integer(-1)),  // negative time stamp
      session_row(bad1, "codex", "idle", text("T\xff")),           // not UTF-8
      StoredRow{text(bad1), text("not-a-uuid"), text("T"), null(), text("codex"), null(), text("idle"), integer(1),
                integer(1), null()},  // project id not a UUID
      StoredRow{text(bad1)},          // missing columns
      session_row(std::string(kU3), "openCode", "failed"),
  };
  // kU3 is already in the set, yet its row is still returned; accepted ids are added, and rejected
  // rows add none.
  std::unordered_set<Uuid, UuidHash> ids{uuid(kU3)};
  auto out = sessions_from_rows(row_source(rows), ids);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(ids, (std::unordered_set<Uuid, UuidHash>{uuid(kU1), uuid(kU3)}));

  // Columns map one to one, and an empty auto_title stays an empty string rather than becoming
  // absent.
  const AgentSession& a = out[0];
  EXPECT_EQ(a.id, uuid(kU1));
  EXPECT_EQ(a.project_id, uuid(kU2));
  EXPECT_EQ(a.title, "First");
  EXPECT_EQ(a.auto_title, "");  // empty text stays text
  EXPECT_EQ(a.provider, ProviderKind::claude);
  EXPECT_EQ(a.model, "m");
  EXPECT_EQ(a.status, SessionStatus::working);
  EXPECT_EQ(a.created_at, 1u);
  EXPECT_EQ(a.updated_at, 2u);
  EXPECT_EQ(a.last_reply_at, 3u);

  const AgentSession& b = out[1];
  EXPECT_EQ(b.provider, ProviderKind::open_code);
  EXPECT_FALSE(b.auto_title || b.model || b.last_reply_at);
  // Everything not stored in a row takes the same defaults as a list projection.
  for (const AgentSession& s : out) {
    EXPECT_FALSE(s.hydrated);
    EXPECT_TRUE(s.workspace.is_local());
    EXPECT_EQ(s.runtime_mode, RuntimeMode::full_access);
    EXPECT_EQ(s.interaction_mode, InteractionMode::build);
    EXPECT_FALSE(s.reasoning_effort || s.service_tier || s.context_window || s.agent_preset || s.provider_session_id ||
                 s.provider_cursor || s.context_usage || s.runtime_event_cursor);
    EXPECT_TRUE(s.available_commands.empty() && s.messages.empty() && s.transcript_blocks.empty() && s.turns.empty() &&
                s.queued_messages.empty());
  }
}

TEST(SessionsFromRows, FailedFetchEndsTheListSilently) {
  std::vector<StoredRow> rows = {session_row(std::string(kU1), "codex", "idle"),
                                 session_row(std::string(kU2), "codex", "idle"),
                                 session_row(std::string(kU3), "codex", "idle")};
  std::unordered_set<Uuid, UuidHash> ids;
  // With the source built with 2, only the first two rows come out, kU3 is never recorded, and no
  // error reaches the caller.
  auto out = sessions_from_rows(row_source(rows, 2), ids);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_FALSE(ids.contains(uuid(kU3)));
}

TEST(StoredDetailValues, StatusAndInteractionModeMembers) {
  json::Value record = json::Value::object();
  record.push("runtime_mode", json::Value("ask"));
  // A key not yet present is appended after the existing members.
  value_insert_interaction_mode(record, InteractionMode::plan);
  value_insert_status(record, SessionStatus::waiting);
  EXPECT_EQ(json::to_string(record), q("{'runtime_mode':'ask','interaction_mode':'plan','status':'waiting'}"));
  // Inserting a key that is already present replaces its value in place, keeping the member order.
  value_insert_interaction_mode(record, InteractionMode::build);
  EXPECT_EQ(json::to_string(record), q("{'runtime_mode':'ask','interaction_mode':'build','status':'waiting'}"));
  const std::array<std::string_view, 5> texts = {"idle", "connecting", "working", "waiting", "failed"};
  // Status strings follow the enum's underlying order, idle at 0 through failed at 4.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(session_status_string(static_cast<SessionStatus>(i)), json::Value(texts[i]));
  }
}

}  // namespace
}  // namespace orvo::test
