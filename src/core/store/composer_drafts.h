#pragma once
// The unsent composer drafts file, composer-drafts.json beside app.db. Nothing is kept
// in memory but the generation of the last write: a whole-record save from the app
// that is older than a change list written since is ignored.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "protocol/composer_draft.h"

namespace orvo::persistence {

class ComposerDraftStore {
 public:
  // composer-drafts.json in the folder of `database_path` (the current folder when it
  // names none). Nothing is read or created.
  static ComposerDraftStore for_state_path(const std::filesystem::path& database_path);
  explicit ComposerDraftStore(std::filesystem::path path) : path_(std::move(path)) {}

  // A missing file gives the empty record; a file that does not parse fails with the
  // reader's message and position.
  Result<ComposerDrafts> load() const;
  // Ignored (and successful) when `generation` is below the remembered generation.
  Result<void> save(const ComposerDrafts& drafts, std::uint64_t generation);
  // Writes only when a change altered the record; then the generation rises by one.
  Result<void> apply_changes(const std::vector<ComposerDraftChange>& changes);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t last_generation() const;

 private:
  Result<void> write_locked(const std::string& text);

  std::filesystem::path path_;
  mutable std::mutex mutex_;  // serialises writers; guards last_generation_
  std::uint64_t last_generation_ = 0;
};

}  // namespace orvo::persistence
