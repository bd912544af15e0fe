#pragma once
// The task store: projects and tasks in the SQLite database app.db. Load reads the
// project list and one summary per task; a task's messages and details are read when
// it is hydrated; save writes back, in one transaction, only what changed since the
// last save through the same store. The message search reads through a read-only
// connection of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/uuid.h"
#include "core/store/blob_store.h"
#include "core/store/sqlite.h"
#include "core/store/sweep.h"
#include "protocol/model/catalog.h"
#include "protocol/model/session.h"
#include "protocol/payload.h"

namespace orvo::persistence {

using SessionIdSet = std::unordered_set<Uuid, UuidHash>;

// The projects and task summaries the backend keeps, with the tasks the next save
// must write in full.
struct PersistedState {
  std::vector<Project> projects;
  std::vector<AgentSession> sessions;
  SessionIdSet dirty_session_ids;

  static PersistedState empty() { return {}; }
  // Marks the task dirty and appends it.
  void push_session(AgentSession session);
};

// One schema step: applied once, recorded by its tag in the table `migrations`.
struct Migration {
  std::string_view tag;
  std::string_view sql;
};
// The migrations in the order they apply.
std::span<const Migration> migrations();

// Applies every migration the database has not recorded, each in its own transaction;
// returns how many were applied.
Result<std::size_t> apply_migrations(sqlite::Connection& connection);

struct StoreCache;

class StateStore {
 public:
  // Touches no file; the blob store is rooted at "blobs" beside the database.
  explicit StateStore(std::filesystem::path path);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // A new connection to the database (its folder created first), in WAL mode and with
  // every migration applied.
  Result<sqlite::Connection> open_connection() const;

  // Reads the projects and the task summaries (none hydrated) on a new connection,
  // which then serves later saves and hydrates.
  Result<PersistedState> load() const;
  // Writes what changed in one transaction; on success the dirty set is emptied. Large
  // inline images of dirty tasks are moved to the blob store first.
  Result<void> save(PersistedState& state) const;
  // Fills a summary task with its details and messages. On failure the task is left
  // as it was, not hydrated.
  Result<void> hydrate(AgentSession& session) const;

  // What the blob and attachment sweep needs; touches neither lock nor database.
  BlobSweepContext blob_sweep() const;

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<blob_store::BlobStore>& blob_store() const { return blob_store_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<blob_store::BlobStore> blob_store_;
  mutable std::mutex mutex_;                   // guards cache_
  mutable std::unique_ptr<StoreCache> cache_;  // empty until the first load, save or hydrate
};

// The best match of each task for `query` (ASCII case folded), user matches first, at
// most `limit`, each with a snippet of its message. Opens the database read-only; an
// empty query or a zero limit returns nothing without opening it.
Result<std::vector<SessionMessageMatch>> search_session_messages(const std::filesystem::path& database_path,
                                                                 std::string_view query, std::uint64_t limit);

// The content with its white space collapsed, cut to about 236 characters around the
// first match of the (trimmed) query.
std::string message_snippet(std::string_view content, std::string_view query);

}  // namespace orvo::persistence
