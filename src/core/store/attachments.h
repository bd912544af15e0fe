#pragma once
// Imported attachments: private copies of files and folders, each in its own folder
// attachments/<uuid> beside app.db, named by the reference "orvo-attachment:<uuid>".
// An import fills a hidden staging folder that one rename turns into the attachment's
// folder, so a failed import leaves nothing behind.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "protocol/attachment.h"

namespace orvo::attachments {

inline constexpr std::string_view kReferencePrefix = "orvo-attachment:";
inline constexpr std::uint64_t kMaxBytes = 33554432;  // one file, or a folder's total
inline constexpr std::uint64_t kMaxFiles = 4096;      // regular files of a folder

// One plain name; a single trailing "/" is dropped.
Result<std::string> validate_name(std::string_view name);

class AttachmentStore {
 public:
  explicit AttachmentStore(std::filesystem::path root) : root_(std::move(root)) {}
  // "attachments" in the folder of `database_path`.
  static AttachmentStore for_state_path(const std::filesystem::path& database_path);

  Result<StoredAttachment> import(std::string_view name, const AttachmentUpload& upload) const;
  // Copies the file or folder at an absolute path (links resolved first).
  Result<StoredAttachment> import_path(std::string_view path) const;
  // root/<uuid> for a reference with a UUID in any text form; nothing is checked on disk.
  std::optional<std::filesystem::path> path_for(std::string_view reference) const;
  // The bytes of a file inside the reference's folder.
  Result<std::string> read_file(std::string_view reference, const std::filesystem::path& path) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Removes the attachment folders whose reference is not in `live` and that were last
// modified before `cutoff`. Entries whose names are not UUIDs (staging folders among
// them) are never touched. Stops at the first folder that cannot be removed.
Result<void> sweep_unreferenced(const std::filesystem::path& root, const std::unordered_set<std::string>& live,
                                std::chrono::system_clock::time_point cutoff);

}  // namespace orvo::attachments
