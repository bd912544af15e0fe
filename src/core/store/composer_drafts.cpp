/*
 * Keeps the composer drafts record in one JSON file, replaced atomically. save writes a whole
 * record from the app, guarded by a generation number. apply_changes reads the file, edits it and
 * writes it back under the same mutex. It then raises the generation, so that an older
 * whole-record save arriving later is dropped.
 */
#include "core/store/composer_drafts.h"

#include <limits>

#include "core/store/atomic_file.h"

namespace orvo::persistence {

ComposerDraftStore ComposerDraftStore::for_state_path(const std::filesystem::path& database_path) {
  return ComposerDraftStore(database_path.parent_path() / "composer-drafts.json");
}

std::uint64_t ComposerDraftStore::last_generation() const {
  std::lock_guard lock(mutex_);
  return last_generation_;
}

Result<ComposerDrafts> ComposerDraftStore::load() const {
  auto text = atomic_file::read_regular_file(path_, atomic_file::kMaxRecordFileBytes);
  if (!text) {
    // A missing file is an empty record, so the first save or change needs no setup.
    if (text.error().kind() == ErrorKind::not_found) return ComposerDrafts{};
    return std::unexpected(std::move(text.error()));
  }
  auto drafts = json::deserialize_json<ComposerDrafts>(*text);
  if (!drafts) return std::unexpected(drafts.error().to_error());
  return std::move(*drafts);
}

Result<void> ComposerDraftStore::write_locked(const std::string& text) {
  // Checked before writing, so a record too large to be read back never replaces the file.
  if (auto r = atomic_file::check_record_size(path_, text); !r) return r;
  return atomic_file::replace_file(path_, atomic_file::with_extension(path_, "json.tmp"), text);
}

Result<void> ComposerDraftStore::save(const ComposerDrafts& drafts, std::uint64_t generation) {
  auto text = drafts.to_file_text();
  if (!text) return std::unexpected(std::move(text.error()));
  std::lock_guard lock(mutex_);
  // Equal generations still write; only a strictly older one is dropped.
  if (generation < last_generation_) return {};
  if (auto r = write_locked(*text); !r) return r;
  last_generation_ = generation;
  return {};
}

Result<void> ComposerDraftStore::apply_changes(const std::vector<ComposerDraftChange>& changes) {
  if (changes.empty()) return {};
  std::lock_guard lock(mutex_);
  // Read under the lock, so no save can replace the file between this read and the write below.
  auto drafts = load();
  if (!drafts) return std::unexpected(std::move(drafts.error()));
  bool changed = false;
  for (const ComposerDraftChange& change : changes) {
    changed |= change.draft ? drafts->set(change.target, *change.draft) : drafts->remove(change.target);
  }
  if (!changed) return {};
  auto text = drafts->to_file_text();
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto r = write_locked(*text); !r) return r;
  // Stops at the largest value instead of wrapping to zero, which would let every later save pass
  // the generation check.
  if (last_generation_ != std::numeric_limits<std::uint64_t>::max()) ++last_generation_;
  return {};
}

}  // namespace orvo::persistence
