/*
 * Saves and loads the app's projects and tasks in an SQLite database, with a per-process cache of
 * what was last committed so each save rewrites only what changed. load reads projects and session
 * rows and replaces the cache with a fresh connection. save works inside one transaction. It
 * rewrites the projects when their JSON changed and writes dirty or new tasks: a session row, a
 * detail record and the message rows whose fingerprint moved. It then deletes tasks no longer held
 * and updates the cache only after the commit. hydrate fills one task's details and messages on
 * demand.
 */
#include "core/store/persistence.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "core/store/atomic_file.h"

namespace orvo::persistence {

namespace fs = std::filesystem;

using MessageFingerprints = std::unordered_map<Uuid, std::uint64_t, UuidHash>;

// What the store takes the database to hold after its last commit: stored task ids, each fully
// written task's message fingerprints by message id, the projects' JSON fingerprint and the
// connection every later call uses.
struct StoreCache {
  SessionIdSet stored_session_ids;
  std::unordered_map<Uuid, MessageFingerprints, UuidHash> message_fingerprints;
  std::uint64_t projects_fingerprint = 0;
  sqlite::Connection connection;
};

namespace {

// ---- schema ----

constexpr std::string_view kInit =
    "CREATE TABLE `messages` (\n"
    "\t`id` text PRIMARY KEY NOT NULL,\n"
    "\t`session_id` text NOT NULL,\n"
    "\t`turn_id` text,\n"
    "\t`position` integer NOT NULL,\n"
    "\t`role` text NOT NULL,\n"
    "\t`content` text NOT NULL,\n"
    "\t`created_at` integer NOT NULL,\n"
    "\t`streaming` integer NOT NULL\n"
    ");\n"
    "--> statement-breakpoint\n"
    "CREATE INDEX `messages_by_session` ON `messages` (`session_id`,`position`);--> statement-breakpoint\n"
    "CREATE TABLE `projects` (\n"
    "\t`id` text PRIMARY KEY NOT NULL,\n"
    "\t`name` text NOT NULL,\n"
    "\t`path` text NOT NULL,\n"
    "\t`position` integer NOT NULL,\n"
    "\t`created_at` integer NOT NULL\n"
    ");\n"
    "--> statement-breakpoint\n"
    "CREATE TABLE `session_details` (\n"
    "\t`session_id` text PRIMARY KEY NOT NULL,\n"
    "\t`data` text NOT NULL\n"
    ");\n"
    "--> statement-breakpoint\n"
    "CREATE TABLE `sessions` (\n"
    "\t`id` text PRIMARY KEY NOT NULL,\n"
    "\t`project_id` text NOT NULL,\n"
    "\t`title` text NOT NULL,\n"
    "\t`provider` text NOT NULL,\n"
    "\t`model` text,\n"
    "\t`status` text NOT NULL,\n"
    "\t`created_at` integer NOT NULL,\n"
    "\t`updated_at` integer NOT NULL,\n"
    "\t`last_reply_at` integer\n"
    ");\n"
    "--> statement-breakpoint\n"
    "CREATE INDEX `sessions_by_project` ON `sessions` (`project_id`,`updated_at`);--> statement-breakpoint\n"
    "CREATE INDEX `sessions_by_updated_at` ON `sessions` (`updated_at`);--> statement-breakpoint\n"
    "CREATE INDEX `sessions_by_last_reply_at` ON `sessions` (`last_reply_at`);";

// Adds auto_title. For every existing task it takes a title that is neither blank nor 'New task'
// (otherwise NULL), then sets every title to 'New task'.
constexpr std::string_view kAutoTitle =
    "ALTER TABLE `sessions` ADD `auto_title` text;--> statement-breakpoint\n"
    "UPDATE `sessions`\n"
    "SET `auto_title` = CASE\n"
    "        WHEN trim(`title`) <> '' AND `title` <> 'New task' THEN `title`\n"
    "        ELSE NULL\n"
    "    END,\n"
    "    `title` = 'New task';";

constexpr std::string_view kMessageExtras =
    "ALTER TABLE `messages` ADD `display_content` text;--> statement-breakpoint\n"
    "ALTER TABLE `messages` ADD `attachments` text DEFAULT '[]' NOT NULL;";

// Applied in this order; each tag is recorded in the migrations table once applied and skipped
// after that. The "--> statement-breakpoint" markers start with "--", which SQL reads as a line
// comment, so each text runs as one batch.
constexpr std::array<Migration, 3> kMigrations = {{
    {"0000_init", kInit},
    {"0001_clear_sugar_man", kAutoTitle},
    {"0002_cute_miracleman", kMessageExtras},
}};

// ---- statements ----

constexpr std::string_view kProjectsQuery = "SELECT id, name, path, created_at FROM projects ORDER BY position";
constexpr std::string_view kSessionsQuery =
    "SELECT id, project_id, title, auto_title, provider, model, status,\n"
    "                        created_at, updated_at, last_reply_at\n"
    "                 FROM sessions ORDER BY updated_at";

constexpr std::string_view kUpsertProject =
    "INSERT INTO projects(id, name, path, position, created_at)\n"
    "     VALUES(?1, ?2, ?3, ?4, ?5)\n"
    "     ON CONFLICT(id) DO UPDATE SET\n"
    "         name       = excluded.name,\n"
    "         path       = excluded.path,\n"
    "         position   = excluded.position,\n"
    "         created_at = excluded.created_at";

constexpr std::string_view kUpsertSession =
    "INSERT INTO sessions(\n"
    "         id, project_id, title, auto_title, provider, model, status,\n"
    "         created_at, updated_at, last_reply_at\n"
    "     ) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "     ON CONFLICT(id) DO UPDATE SET\n"
    "         project_id    = excluded.project_id,\n"
    "         title         = excluded.title,\n"
    "         auto_title    = excluded.auto_title,\n"
    "         provider      = excluded.provider,\n"
    "         model         = excluded.model,\n"
    "         status        = excluded.status,\n"
    "         created_at    = excluded.created_at,\n"
    "         updated_at    = excluded.updated_at,\n"
    "         last_reply_at = excluded.last_reply_at";

constexpr std::string_view kUpsertDetail =
    "INSERT INTO session_details(session_id, data)\n"
    "     VALUES(?1, ?2)\n"
    "     ON CONFLICT(session_id) DO UPDATE SET data = excluded.data";

constexpr std::string_view kUpsertMessage =
    "INSERT INTO messages(\n"
    "         id, session_id, turn_id, position, role, content, display_content,\n"
    "         attachments, created_at, streaming\n"
    "     ) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "     ON CONFLICT(id) DO UPDATE SET\n"
    "         session_id = excluded.session_id,\n"
    "         turn_id    = excluded.turn_id,\n"
    "         position   = excluded.position,\n"
    "         role       = excluded.role,\n"
    "         content    = excluded.content,\n"
    "         display_content = excluded.display_content,\n"
    "         attachments = excluded.attachments,\n"
    "         created_at = excluded.created_at,\n"
    "         streaming  = excluded.streaming";

constexpr std::string_view kDeleteProjects = "DELETE FROM projects";
constexpr std::string_view kDeleteMessagesFrom = "DELETE FROM messages WHERE session_id = ?1 AND position >= ?2";
constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE id = ?1";
constexpr std::string_view kDeleteDetail = "DELETE FROM session_details WHERE session_id = ?1";
constexpr std::string_view kDeleteMessages = "DELETE FROM messages WHERE session_id = ?1";
// Rows of messages that left the list without their position being cut off.
constexpr std::string_view kDeleteMessageById = "DELETE FROM messages WHERE id = ?1 AND session_id = ?2";
// json_each turns the JSON array bound to ?2 into rows of `value`, so one statement keeps the
// listed ids however many there are.
constexpr std::string_view kDeleteMessagesNotListed =
    "DELETE FROM messages WHERE session_id = ?1 AND id NOT IN (SELECT value FROM json_each(?2))";

constexpr std::string_view kDetailQuery = "SELECT data FROM session_details WHERE session_id = ?1";
constexpr std::string_view kMessagesQuery =
    "SELECT id, turn_id, role, content, display_content, attachments,\n"
    "                        created_at, streaming\n"
    "                 FROM messages WHERE session_id = ?1 ORDER BY position";

// Moves the error of any failed Result into a new unexpected, so one helper serves results of
// every value type.
template <class T>
std::unexpected<Error> err(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// A JSON reading error as the store reports it: the reader's message and position.
std::unexpected<Error> parse_failure(const json::ParseError& e) { return std::unexpected(Error(e.to_string())); }

std::int64_t as_sql_int(std::uint64_t n) {
  // Stored times are milliseconds; a value past the signed range is clamped rather
  // than wrapped into a negative number the reader would refuse.
  return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

// An absent string is stored as SQL NULL, not as empty text.
sqlite::Param opt_text(const std::optional<std::string>& s) {
  if (s) return std::string_view(*s);
  return sqlite::Null{};
}

// Plain FNV-1a: the same bytes give the same value in every run.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Order-sensitive mixing of 64-bit words; only compared within one process run.
struct Hasher {
  std::uint64_t h = 0x84222325cbf29ce4ULL;
  void add(std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
  }
  void add(std::string_view s) {
    add(static_cast<std::uint64_t>(s.size()));
    add(static_cast<std::uint64_t>(std::hash<std::string_view>{}(s)));
  }
  void add(const std::optional<std::string>& s) {
    add(static_cast<std::uint64_t>(s.has_value()));
    if (s) add(std::string_view(*s));
  }
};

// Covers every stored column of a message plus its position, so a message that only moved also
// counts as changed and its row is rewritten.
std::uint64_t message_fingerprint(const Message& m, std::size_t position) {
  Hasher h;
  h.add(static_cast<std::uint64_t>(position));
  // The UUID's raw bytes rather than its text form.
  h.add(std::string_view(reinterpret_cast<const char*>(m.id.bytes().data()), m.id.bytes().size()));
  h.add(static_cast<std::uint64_t>(m.turn_id.has_value()));
  if (m.turn_id) h.add(std::string_view(reinterpret_cast<const char*>(m.turn_id->bytes().data()), 16));
  h.add(static_cast<std::uint64_t>(m.role));
  h.add(std::string_view(m.content));
  h.add(m.display_content);
  h.add(m.created_at);
  h.add(static_cast<std::uint64_t>(m.streaming));
  h.add(static_cast<std::uint64_t>(m.attachments.size()));
  for (const auto& a : m.attachments) {
    h.add(std::string_view(a.path.native()));
    h.add(std::string_view(a.mention));
    h.add(std::string_view(a.name));
    h.add(static_cast<std::uint64_t>(a.is_dir));
    h.add(static_cast<std::uint64_t>(a.is_image));
    h.add(a.blob_reference);
  }
  return h.h;
}

// The session's JSON form without "messages", whose place takes the last member. The
// messages are moved out while the value is built so they are not converted for
// nothing, and put back afterwards.
Result<std::string> detail_record(AgentSession& session) {
  // The moved-from vector is cleared, so the value is built from an empty list.
  std::vector<Message> messages = std::move(session.messages);
  session.messages.clear();
  auto value = session.to_value();
  session.messages = std::move(messages);
  if (!value) return err(value);
  if (auto* members = value->if_object()) {
    for (std::size_t i = 0; i < members->size(); ++i) {
      if ((*members)[i].key != "messages") continue;
      // The last member takes the removed one's slot, so later members change order: keys a,
      // messages, b, c become a, c, b.
      if (i + 1 != members->size()) (*members)[i] = std::move(members->back());
      members->pop_back();
      break;
    }
  }
  return json::to_string(*value);
}

// A row with a missing column or an id that is not a UUID gives nothing, and load skips it.
std::optional<Project> project_from_row(const StoredRow& row) {
  auto id = rows::text(row, 0);
  auto name = rows::text(row, 1);
  auto path = rows::text(row, 2);
  auto created_at = rows::unsigned_integer(row, 3);
  if (!id || !name || !path || !created_at) return std::nullopt;
  auto uuid = Uuid::parse(*id);
  if (!uuid) return std::nullopt;
  return Project{*uuid, std::move(*name), fs::path(std::move(*path)), *created_at};
}

std::int64_t unix_seconds_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0, not a negative time.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Replaces large inline images of the dirty tasks' activity rows by blob references.
void move_inline_images(PersistedState& state, const blob_store::BlobStore& blobs) {
  // Only tasks marked dirty are scanned; the others keep their URLs until they are marked again.
  if (state.sessions.empty() || state.dirty_session_ids.empty()) return;
  for (auto& session : state.sessions) {
    if (!state.dirty_session_ids.contains(session.id)) continue;
    for (auto& block : session.transcript_blocks) {
      for (auto& item : block.activities) {
        for (auto& url : item.image_urls) {
          if (url.starts_with(blob_store::kReferencePrefix)) continue;
          std::string stored = blobs.store_data_url(url);
          // The reference replaces the URL only when shorter; a failed store returns the URL
          // itself, of equal length, which stays in place.
          if (stored.size() < url.size()) url = std::move(stored);
        }
      }
    }
  }
}

// Everything a save changes in the cache, applied only after its commit.
struct SaveOutcome {
  // Set only when the projects were rewritten.
  std::optional<std::uint64_t> projects_fingerprint;
  // Tasks whose rows were written, full or row only; they join stored_session_ids.
  std::vector<Uuid> written;
  std::vector<Uuid> deleted;
  // New message fingerprints per fully written task, replacing the cached ones.
  std::vector<std::pair<Uuid, MessageFingerprints>> fingerprints;
};

// Compares the FNV-1a of the projects' JSON with the last committed one. On a change it deletes
// every project row and inserts the list again, each index becoming the position, so a list that
// became empty empties the table.
Result<void> write_projects(sqlite::Connection& db, const std::vector<Project>& projects, std::uint64_t previous,
                            SaveOutcome& out) {
  auto text = json::serialize(projects);
  if (!text) return err(text);
  const std::uint64_t fingerprint = fnv1a(*text);
  if (fingerprint == previous) return {};
  // Deleting first drops projects removed from the list, which upserts alone would keep.
  if (auto r = db.execute(kDeleteProjects); !r) return r;
  auto stmt = db.prepare_cached(kUpsertProject);
  if (!stmt) return err(stmt);
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const Project& p = projects[i];
    const std::string id = p.id.to_string();
    // The list's JSON form above already refused a path that is not UTF-8.
    if (auto r = stmt->run({std::string_view(id), std::string_view(p.name), std::string_view(p.path.native()),
                            static_cast<std::int64_t>(i), as_sql_int(p.created_at)});
        !r) {
      return r;
    }
  }
  // Recorded in the outcome, not the cache, so a rolled-back transaction keeps the old fingerprint
  // and the next save tries again.
  out.projects_fingerprint = fingerprint;
  return {};
}

// Upserts the sessions row only; the detail record and messages are not touched.
Result<void> write_session_row(sqlite::Connection& db, const AgentSession& s, const std::string& id) {
  const std::string project_id = s.project_id.to_string();
  sqlite::Param last_reply = sqlite::Null{};
  // Without a last reply the column gets NULL.
  if (s.last_reply_at) last_reply = as_sql_int(*s.last_reply_at);
  auto stmt = db.prepare_cached(kUpsertSession);
  if (!stmt) return err(stmt);
  return stmt->run({std::string_view(id), std::string_view(project_id), std::string_view(s.title),
                    opt_text(s.auto_title), json::enum_name(s.provider), opt_text(s.model), json::enum_name(s.status),
                    as_sql_int(s.created_at), as_sql_int(s.updated_at), last_reply});
}

// Writes a hydrated task whole: its row and its detail record first. Then come the messages whose
// fingerprint differs from `previous`, or all of them when `previous` is null. Last, rows of
// messages no longer listed are removed.
Result<void> write_session_full(sqlite::Connection& db, AgentSession& s, const MessageFingerprints* previous,
                                SaveOutcome& out) {
  const std::string id = s.id.to_string();
  auto record = detail_record(s);
  if (!record) return err(record);
  if (auto r = write_session_row(db, s, id); !r) return r;
  if (auto r = db.execute(kUpsertDetail, {std::string_view(id), std::string_view(*record)}); !r) return r;

  MessageFingerprints fingerprints;
  fingerprints.reserve(s.messages.size());
  std::string attachments;
  for (std::size_t position = 0; position < s.messages.size(); ++position) {
    const Message& m = s.messages[position];
    const std::uint64_t fp = message_fingerprint(m, position);
    fingerprints[m.id] = fp;
    if (previous != nullptr) {
      auto it = previous->find(m.id);
      // Same content at the same position: the row already matches what would be written.
      if (it != previous->end() && it->second == fp) continue;
    }
    attachments.clear();
    if (auto r = write_attachment_list(attachments, m.attachments); !r) return r;
    const std::string message_id = m.id.to_string();
    std::optional<std::string> turn_id;
    if (m.turn_id) turn_id = m.turn_id->to_string();
    auto stmt = db.prepare_cached(kUpsertMessage);
    if (!stmt) return err(stmt);
    if (auto r = stmt->run({std::string_view(message_id), std::string_view(id), opt_text(turn_id),
                            static_cast<std::int64_t>(position), json::enum_name(m.role), std::string_view(m.content),
                            opt_text(m.display_content), std::string_view(attachments), as_sql_int(m.created_at),
                            static_cast<std::int64_t>(m.streaming ? 1 : 0)});
        !r) {
      return r;
    }
  }
  // Removes rows at or past the list's length: a list shrinking from 5 messages to 3 loses
  // positions 3 and 4.
  if (auto r = db.execute(kDeleteMessagesFrom, {std::string_view(id), static_cast<std::int64_t>(s.messages.size())});
      !r) {
    return r;
  }
  // A message that left the list while another took its position keeps a row below
  // the cut-off; it must not come back at the next hydrate. Rows written through this
  // cache are known by id; otherwise (first full write in this run) the database may
  // hold rows of earlier runs, so everything not listed goes.
  if (previous != nullptr) {
    for (const auto& [message_id, fp] : *previous) {
      if (fingerprints.contains(message_id)) continue;
      const std::string text = message_id.to_string();
      if (auto r = db.execute(kDeleteMessageById, {std::string_view(text), std::string_view(id)}); !r) return r;
    }
  } else {
    // A JSON array of the listed ids for kDeleteMessagesNotListed; an empty list deletes all the
    // task's messages.
    json::Value ids = json::Value::array();
    for (const auto& m : s.messages) ids.push(json::Value(m.id.to_string()));
    const std::string listed = json::to_string(ids);
    if (auto r = db.execute(kDeleteMessagesNotListed, {std::string_view(id), std::string_view(listed)}); !r) return r;
  }
  // Kept in the outcome; the cache takes them only after the commit.
  out.fingerprints.emplace_back(s.id, std::move(fingerprints));
  out.written.push_back(s.id);
  return {};
}

// Runs inside the caller's transaction; any error returned leaves it to be rolled back and `out`
// to be dropped.
Result<void> write_state(StoreCache& cache, PersistedState& state, SaveOutcome& out) {
  sqlite::Connection& db = cache.connection;
  if (auto r = write_projects(db, state.projects, cache.projects_fingerprint, out); !r) return r;

  // An empty new task is never written.
  auto writable = [](const AgentSession& s) {
    // Hydrated with no turns, no messages and no provider cursor means a new task in which nothing
    // was done; an unhydrated task always counts as writable.
    return !(s.hydrated && s.turns.empty() && s.messages.empty() && !s.provider_cursor);
  };
  // Stored tasks the state still holds. When that is all of them, none was removed and the
  // stored ids need no walk (a state's task ids are unique).
  std::size_t still_held = 0;
  for (AgentSession& s : state.sessions) {
    if (!writable(s)) continue;
    const bool stored = cache.stored_session_ids.contains(s.id);
    still_held += stored ? 1 : 0;
    const bool dirty = state.dirty_session_ids.contains(s.id);
    // An unhydrated task holds only its summary in memory; a full write would replace its stored
    // detail and delete its messages, so only the row goes.
    if (!s.hydrated) {
      if (!dirty) continue;
      if (auto r = write_session_row(db, s, s.id.to_string()); !r) return r;
      out.written.push_back(s.id);
      continue;
    }
    // A clean task already stored needs no write; a task not yet stored is written even when
    // clean.
    if (!dirty && stored) continue;
    const auto it = cache.message_fingerprints.find(s.id);
    const MessageFingerprints* previous = it == cache.message_fingerprints.end() ? nullptr : &it->second;
    if (auto r = write_session_full(db, s, previous, out); !r) return r;
  }
  // With 4 stored ids and writable tasks for all 4 in the state, nothing was removed; with 3, the
  // walk below finds the missing one.
  if (still_held == cache.stored_session_ids.size()) return {};

  SessionIdSet seen;
  seen.reserve(state.sessions.size());
  for (const AgentSession& s : state.sessions) {
    if (writable(s)) seen.insert(s.id);
  }
  // Each stored id the state no longer holds, or holds only as an empty new task, loses its row,
  // detail and messages.
  for (const Uuid& id : cache.stored_session_ids) {
    if (seen.contains(id)) continue;
    const std::string text = id.to_string();
    for (std::string_view sql : {kDeleteSession, kDeleteDetail, kDeleteMessages}) {
      if (auto r = db.execute(sql, {std::string_view(text)}); !r) return r;
    }
    out.deleted.push_back(id);
  }
  return {};
}

// No stored ids, so no task is deleted before load fills them. No message fingerprints either, so
// the first full write of each task writes every message and takes the not-listed delete path.
std::unique_ptr<StoreCache> new_cache(sqlite::Connection connection) {
  return std::make_unique<StoreCache>(StoreCache{{}, {}, 0, std::move(connection)});
}

}  // namespace

// ---- PersistedState ----

void PersistedState::push_session(AgentSession session) {
  // A pushed task is marked dirty so the next save writes it.
  dirty_session_ids.insert(session.id);
  sessions.push_back(std::move(session));
}

// ---- migrations ----

std::span<const Migration> migrations() { return kMigrations; }

// Creates the migrations table when missing. Each unrecorded migration then runs together with its
// record in one transaction, so a failure keeps neither. Returns how many were applied in this
// call.
Result<std::size_t> apply_migrations(sqlite::Connection& db) {
  if (auto r = db.execute_batch(
          "CREATE TABLE IF NOT EXISTS migrations (tag TEXT PRIMARY KEY, applied_at INTEGER NOT NULL)");
      !r) {
    return err(r);
  }
  std::size_t applied = 0;
  for (const Migration& m : kMigrations) {
    {
      auto check = db.prepare_cached("SELECT EXISTS(SELECT 1 FROM migrations WHERE tag = ?1)");
      if (!check) return err(check);
      if (auto b = check->bind({m.tag}); !b) return err(b);
      auto row = check->step();
      if (!row) return err(row);
      if (*row) {
        const StoredValue v = check->column(0);
        // EXISTS yields 0 or 1; only a nonzero integer counts as already applied.
        if (v.type == StoredValue::Type::integer && v.integer != 0) continue;
      }
    }
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return err(tx);
    if (auto r = db.execute_batch(std::string(m.sql)); !r) {
      // Returning here ends the transaction without a commit, so neither the migration's partial
      // changes nor its record are kept.
      return fail("migration " + std::string(m.tag) + " failed: " + r.error().message());
    }
    if (auto r = db.execute("INSERT INTO migrations(tag, applied_at) VALUES(?1, ?2)", {m.tag, unix_seconds_now()});
        !r) {
      return err(r);
    }
    if (auto r = tx->commit(); !r) return err(r);
    ++applied;
  }
  return applied;
}

// ---- StateStore ----

StateStore::StateStore(fs::path path) : path_(std::move(path)) {
  // A path that is empty or only a root has no parent at all: then the current folder.
  // A bare file name has the empty parent, which is the current folder too.
  const fs::path folder = path_.relative_path().empty() ? fs::path(".") : path_.parent_path();
  // The blobs folder lies beside the database file: "/data/app.db" gives "/data/blobs", and
  // "app.db" gives "blobs" in the current folder.
  blob_store_ = std::make_shared<blob_store::BlobStore>(folder / "blobs");
}

StateStore::~StateStore() = default;

// Creates the parent folder privately and makes the database file 0600 if absent. It then opens
// the database, switches to WAL with synchronous NORMAL, and brings the schema up to date before
// anything else uses the connection.
Result<sqlite::Connection> StateStore::open_connection() const {
  const fs::path parent = path_.parent_path();
  if (!parent.empty()) {
    if (auto r = atomic_file::create_private_dirs(parent); !r) return err(r);
  }
  // SQLite would create the database 0644 less the mask; its journal files take the
  // database's mode, so one private file keeps all of them private.
  if (auto r = atomic_file::ensure_private_file(path_); !r) return err(r);
  auto db = sqlite::Connection::open(path_, sqlite::OpenMode::read_write_create);
  if (!db) return db;
  if (auto r = db->execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !r) return err(r);
  if (auto r = apply_migrations(*db); !r) return err(r);
  return db;
}

// Reads projects and session rows before taking the lock, then swaps in a new cache on this
// connection. Its fingerprints start empty, so the next full write of each task writes every
// message.
Result<PersistedState> StateStore::load() const {
  auto db = open_connection();
  if (!db) return err(db);
  PersistedState state = PersistedState::empty();
  SessionIdSet ids;
  {
    auto projects = db->prepare_cached(kProjectsQuery);
    if (!projects) return err(projects);
    for (;;) {
      auto more = projects->step();
      // A failed step is not reported; the projects read so far are kept.
      if (!more || !*more) break;  // a failed step ends the list
      if (auto p = project_from_row(projects->row())) state.projects.push_back(std::move(*p));
    }
    auto sessions = db->prepare_cached(kSessionsQuery);
    if (!sessions) return err(sessions);
    // The ids gathered here become the cache's stored set below.
    state.sessions = sessions_from_rows(sessions->rows(), ids);
  }
  std::lock_guard lock(mutex_);
  auto cache = new_cache(std::move(*db));
  cache->stored_session_ids = std::move(ids);
  cache_ = std::move(cache);
  return state;
}

Result<void> StateStore::save(PersistedState& state) const {
  // Done before the store's lock is taken; the blob store serialises its own writers.
  move_inline_images(state, *blob_store_);

  std::lock_guard lock(mutex_);
  if (!cache_) {
    auto db = open_connection();
    if (!db) return err(db);
    cache_ = new_cache(std::move(*db));
  }
  StoreCache& cache = *cache_;
  SaveOutcome outcome;
  {
    auto tx = sqlite::Transaction::begin(cache.connection);
    if (!tx) return err(tx);
    if (auto r = write_state(cache, state, outcome); !r) return r;  // the guard rolls back
    if (auto r = tx->commit(); !r) return r;
  }

  // Applied only after the commit succeeded, so the cache never counts rows that a rolled-back
  // transaction dropped.
  if (outcome.projects_fingerprint) cache.projects_fingerprint = *outcome.projects_fingerprint;
  for (const Uuid& id : outcome.written) cache.stored_session_ids.insert(id);
  for (const Uuid& id : outcome.deleted) {
    cache.stored_session_ids.erase(id);
    cache.message_fingerprints.erase(id);
  }
  for (auto& [id, fingerprints] : outcome.fingerprints) cache.message_fingerprints[id] = std::move(fingerprints);
  // Cleared only on success; after a failure the same tasks stay dirty for the next save.
  state.dirty_session_ids.clear();
  return {};
}

// Loads one task's detail record and messages into `session`; a task already hydrated returns at
// once, without the lock.
Result<void> StateStore::hydrate(AgentSession& session) const {
  if (session.hydrated) return {};
  std::lock_guard lock(mutex_);
  if (!cache_) {
    auto db = open_connection();
    if (!db) return err(db);
    cache_ = new_cache(std::move(*db));
  }
  sqlite::Connection& db = cache_->connection;
  const std::string id = session.id.to_string();

  std::optional<std::string> data;
  {
    auto detail = db.prepare_cached(kDetailQuery);
    if (!detail) return err(detail);
    if (auto b = detail->bind({std::string_view(id)}); !b) return err(b);
    auto row = detail->step();
    if (!row) return err(row);
    if (*row) {
      StoredValue v = detail->column(0);
      if (v.type == StoredValue::Type::text) {
        data = std::move(v.bytes);
      } else if (v.type != StoredValue::Type::null) {
        return fail("invalid column type at index 0, name data");
      }
    }
  }
  // A task with no detail row is marked hydrated with its fields unchanged, so it is not looked up
  // again.
  if (!data) {
    session.hydrated = true;
    return {};
  }
  auto parsed = AgentSession::deserialize_json(*data);
  if (!parsed) return parse_failure(parsed.error());

  // Read the messages before touching the task, so that a failure leaves it as it was.
  std::vector<Message> messages;
  {
    auto query = db.prepare_cached(kMessagesQuery);
    if (!query) return err(query);
    if (auto b = query->bind({std::string_view(id)}); !b) return err(b);
    std::optional<Error> failure;
    RowSource rows = query->rows();
    // Wraps the row source to record an error it reports, since messages_from_rows returns only a
    // list; that error is then returned and the task is left untouched.
    RowSource watched = [&]() -> Result<std::optional<StoredRow>> {
      auto r = rows();
      if (!r) failure = r.error();
      return r;
    };
    messages = messages_from_rows(watched);
    if (failure) return std::unexpected(std::move(*failure));
  }

  AgentSession& from = *parsed;
  // Only the fields listed here come from the detail record; the fields read from the session row
  // by load stay as they are.
  session.transcript_blocks = std::move(from.transcript_blocks);
  session.turns = std::move(from.turns);
  session.queued_messages = std::move(from.queued_messages);
  session.workspace = std::move(from.workspace);
  session.provider_cursor = std::move(from.provider_cursor);
  session.runtime_mode = from.runtime_mode;
  session.interaction_mode = from.interaction_mode;
  session.reasoning_effort = std::move(from.reasoning_effort);
  session.service_tier = std::move(from.service_tier);
  session.context_window = std::move(from.context_window);
  session.runtime_event_cursor = std::move(from.runtime_event_cursor);
  session.context_usage = std::move(from.context_usage);
  session.messages = std::move(messages);
  session.hydrated = true;
  return {};
}

// The sweep context of this database, with the blob root this store writes to.
BlobSweepContext StateStore::blob_sweep() const {
  BlobSweepContext context = BlobSweepContext::for_database(path_);
  context.blob_root = blob_store_->root();
  return context;
}

}  // namespace orvo::persistence
