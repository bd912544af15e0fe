#pragma once
// The sweep of blob files and attachment folders that nothing refers to any more.
// References are collected from the task database (session details and message
// attachment lists) and from the composer drafts file; only entries last modified
// before the cut-off (an hour ago) can go, so fresh uploads are never lost.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"

namespace orvo {

using ReferenceSet = std::unordered_set<std::string>;

// What the sweep needs of the task store: its database and the folders beside it.
struct BlobSweepContext {
  std::filesystem::path database_path;
  std::filesystem::path composer_drafts_path;
  std::filesystem::path attachments_root;
  std::filesystem::path blob_root;

  // The files and folders beside `database_path` (in the current folder when it names
  // no folder).
  static BlobSweepContext for_database(const std::filesystem::path& database_path);
};

// Adds every reference beginning with `prefix` in `text` to `set`: each runs from the
// prefix up to the next double quote (or the end of the text).
void collect_prefixed_references(std::string_view text, std::string_view prefix, ReferenceSet& set);

namespace blob_store {
// Removes unreferenced blob files older than `cutoff` from the shard folders of `root`.
// Files directly in the root are left alone; a shard folder that cannot be listed
// ends the sweep with its error.
Result<void> sweep_unreferenced(const std::filesystem::path& root, const ReferenceSet& live,
                                std::chrono::system_clock::time_point cutoff);
}  // namespace blob_store

namespace sweep {

inline constexpr std::chrono::seconds kMinimumAge{3600};

// Every reference with `prefix` in the task database at `database_path`, read through
// a connection of its own that never creates the database. Fails rather than return a
// partial set (a missing database or table included).
Result<ReferenceSet> live_store_references(const std::filesystem::path& database_path, std::string_view prefix);

// The whole sweep. Never fails: when the references cannot be collected nothing is
// deleted. `now` is a parameter so that tests can place the cut-off.
void run(const BlobSweepContext& context, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace sweep

}  // namespace orvo
