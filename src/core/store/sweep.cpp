/*
 * Deletes blob and attachment files that no database row or composer draft refers to, once they
 * are older than kMinimumAge. run opens the existing database and gathers every "orvo-blob:"
 * reference from session_details data and non-empty message attachments. It adds the references
 * found in composer-drafts.json, then sweeps the blob shards. It then does the same for
 * "orvo-attachment:". If the database cannot be opened, or a reference query fails, run returns
 * before the matching sweep, so unread references are never taken as missing ones.
 */
#include "core/store/sweep.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>

#include "base/utf8.h"
#include "core/store/atomic_file.h"
#include "core/store/attachments.h"

namespace orvo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBlobPrefix = "orvo-blob:";
constexpr std::string_view kAttachmentPrefix = "orvo-attachment:";

// Both branches yield one text column. Rows whose value is NULL are skipped in collect_from.
constexpr const char* kReferenceQuery =
    "SELECT data FROM session_details\n"
    "             UNION ALL\n"
    "             SELECT attachments FROM messages WHERE attachments != '[]'";

// Combines st_mtim's seconds and nanoseconds so the comparison with the cutoff keeps full
// precision.
std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// Without a handle, only the code's generic text is available.
Error sqlite_error(sqlite3* db, int rc) { return Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)); }

Result<std::unique_ptr<sqlite3, DbCloser>> open_existing(const fs::path& path) {
  sqlite3* raw = nullptr;
  // Read-write like the store, but never created: a sweep must not bring an empty
  // database into being, and a missing one means there is nothing to trust.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db.get(), rc));
  sqlite3_extended_result_codes(db.get(), 1);
  // Matches kBusyTimeoutMs used by sqlite::Connection.
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

Result<ReferenceSet> collect_from(sqlite3* db, std::string_view prefix) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, kReferenceQuery, -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  ReferenceSet set;
  for (;;) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
    if (sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    // A null pointer for a non-NULL column means an allocation failure, which is reported with the
    // connection's current error.
    if (!text) return std::unexpected(sqlite_error(db, sqlite3_errcode(db)));
    collect_prefixed_references(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0))),
                                prefix, set);
  }
  return set;
}

void add_draft_references(const fs::path& drafts, std::string_view prefix, ReferenceSet& set) {
  // A missing or unreadable drafts file adds no references and raises no error.
  if (auto text = atomic_file::read_regular_file(drafts, atomic_file::kMaxRecordFileBytes)) {
    collect_prefixed_references(*text, prefix, set);
  }
}

}  // namespace

BlobSweepContext BlobSweepContext::for_database(const std::filesystem::path& database_path) {
  const fs::path dir = database_path.parent_path();
  return BlobSweepContext{database_path, dir / "composer-drafts.json", dir / "attachments", dir / "blobs"};
}

// Each reference runs from the prefix to the next double quote (the end of the JSON string) or to
// the end of the text, prefix included. For example, ["orvo-blob:ab","x"] with prefix "orvo-blob:"
// adds "orvo-blob:ab".
void collect_prefixed_references(std::string_view text, std::string_view prefix, ReferenceSet& set) {
  std::size_t pos = 0;
  while ((pos = text.find(prefix, pos)) != std::string_view::npos) {
    std::size_t end = text.find('"', pos + prefix.size());
    if (end == std::string_view::npos) end = text.size();
    set.emplace(text.substr(pos, end - pos));
    if (end == text.size()) break;
    // The search resumes at the closing quote, which cannot itself begin another prefix.
    pos = end;
  }
}

namespace blob_store {

Result<void> sweep_unreferenced(const std::filesystem::path& root, const ReferenceSet& live,
                                std::chrono::system_clock::time_point cutoff) {
  std::error_code ec;
  fs::directory_iterator shards(root, ec);
  // A missing or unreadable root means there is nothing to sweep, not a failure.
  if (ec) return {};
  for (; shards != fs::directory_iterator(); shards.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // lstat does not follow symbolic links, so only real directories are descended into.
    if (::lstat(shards->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    fs::directory_iterator files(shards->path(), ec);
    if (ec) return std::unexpected(os_error(ec));
    for (; files != fs::directory_iterator(); files.increment(ec)) {
      if (ec) break;
      const std::string name = files->path().filename().native();
      if (!utf8::is_valid(name)) continue;
      // The key is the prefix plus the bare file name; the shard folder name plays no part in it.
      if (live.contains(std::string(kBlobPrefix) + name)) continue;
      struct stat fst {};
      if (::lstat(files->path().c_str(), &fst) != 0) continue;
      // Unreferenced files modified at or after the cutoff are kept.
      if (mtime_of(fst) < cutoff) {
        std::error_code rm;
        fs::remove(files->path(), rm);  // a file that will not go is passed over
      }
    }
    ec.clear();
  }
  return {};
}

}  // namespace blob_store

namespace sweep {

Result<ReferenceSet> live_store_references(const std::filesystem::path& database_path, std::string_view prefix) {
  auto db = open_existing(database_path);
  if (!db) return std::unexpected(std::move(db.error()));
  return collect_from(db->get(), prefix);
}

void run(const BlobSweepContext& context, std::chrono::system_clock::time_point now) {
  // The same connection serves both reference queries below.
  const auto cutoff = now - kMinimumAge;
  auto db = open_existing(context.database_path);
  if (!db) return;

  auto blobs = collect_from(db->get(), kBlobPrefix);
  if (!blobs) return;
  add_draft_references(context.composer_drafts_path, kBlobPrefix, *blobs);
  (void)blob_store::sweep_unreferenced(context.blob_root, *blobs, cutoff);

  auto attachments = collect_from(db->get(), kAttachmentPrefix);
  if (!attachments) return;
  add_draft_references(context.composer_drafts_path, kAttachmentPrefix, *attachments);
  (void)attachments::sweep_unreferenced(context.attachments_root, *attachments, cutoff);
}

}  // namespace sweep

}  // namespace orvo
