#pragma once
// Images and other binary content kept as files, one per distinct content, in the
// "blobs" folder beside app.db. Records hold the reference "orvo-blob:<name>" instead,
// where the name is 16 lower-case hex digits of a content key, a full stop and an
// extension chosen from the MIME type; the file lies in the shard folder named by the
// name's first two characters. The files are the store's only state; it takes no lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo::blob_store {

inline constexpr std::string_view kReferencePrefix = "orvo-blob:";
// Data URLs whose decoded content is at least this long are moved into blob files.
inline constexpr std::size_t kInlineLimit = 8192;

// FNV-1a over the bytes, mixed with the length.
std::uint64_t content_key(std::string_view bytes);
// "png" for "image/png" and so on; "bin" for anything unknown (compared exactly).
std::string_view extension_for(std::string_view mime_type);

class BlobStore {
 public:
  explicit BlobStore(std::filesystem::path root) : root_(std::move(root)) {}

  // Stores the bytes (or refreshes the modification time of the file already holding
  // content of that name and size) and returns the reference.
  Result<std::string> store_image_bytes(std::string_view mime_type, std::string_view bytes) const;
  // A Base64 data URL of kInlineLimit decoded bytes or more becomes a reference; any
  // other text (or a failed store) comes back unchanged.
  std::string store_data_url(std::string_view url) const;
  // The file of a well-formed reference; nothing for a reference that could name a
  // file outside the root. The file need not exist.
  std::optional<std::filesystem::path> path_for(std::string_view reference) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace orvo::blob_store
