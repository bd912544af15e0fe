/*
 * Stores binary content once per content key, as a file root/<first two hex digits>/<hex>.<ext>,
 * and hands back the reference "orvo-blob:<name>". store_data_url decodes large Base64 data URLs
 * and passes the bytes to store_image_bytes. Holding the key's stripe lock, store_image_bytes
 * reuses an existing file of the same name and size or writes a new one through replace_file.
 * path_for maps a reference back to its file.
 */
#include "core/store/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "base/base64.h"
#include "base/utf8.h"
#include "core/store/atomic_file.h"

namespace orvo::blob_store {

namespace {

namespace fs = std::filesystem;

// Two stores of the same content share one temporary file name; a writer that
// truncated it while the other renamed it could publish a partial file. Writers of the
// same key are serialised by one of a few stripes.
std::mutex& stripe_for(std::uint64_t key) {
  // Static, so the stripes are shared by every BlobStore in the process; a key takes stripe key %
  // 16, and different keys may share one.
  static std::array<std::mutex, 16> stripes;
  return stripes[key % stripes.size()];
}

// An existing file of the right name and size stands for the content: touch it so the
// sweep counts it as fresh. Any failure means "store it again".
bool refresh_existing(const fs::path& path, std::size_t size) {
  struct stat st {};
  // Only the name and size are compared, not the bytes.
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size) return false;
  // futimens with a null time sets both times to now; it works through a descriptor opened for
  // writing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool touched = ::futimens(fd, nullptr) == 0;
  // The close happens whether or not the touch succeeded, and both must succeed for the file to
  // count.
  return ::close(fd) == 0 && touched;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::uint64_t content_key(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  // The length is mixed in after the byte loop; for empty input the result is the starting value
  // unchanged.
  return h ^ (static_cast<std::uint64_t>(bytes.size()) * 0x9E3779B97F4A7C15ULL);
}

std::string_view extension_for(std::string_view mime_type) {
  struct Entry {
    std::string_view mime;
    std::string_view ext;
  };
  static constexpr std::array<Entry, 11> kTable = {{
      {"image/png", "png"},
      {"image/jpeg", "jpg"},
      {"image/jpg", "jpg"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"image/bmp", "bmp"},
      {"image/tiff", "tiff"},
      {"image/tif", "tiff"},
      {"image/svg+xml", "svg"},
      {"image/ico", "ico"},
      {"image/x-portable-anymap", "pnm"},
  }};
  for (const auto& e : kTable) {
    if (e.mime == mime_type) return e.ext;
  }
  return "bin";
}

Result<std::string> BlobStore::store_image_bytes(std::string_view mime_type, std::string_view bytes) const {
  const std::uint64_t key = content_key(bytes);
  // Sixteen digits with leading zeros, so the shard is always the first two hex digits: a key of
  // 0xab… gives shard "ab".
  const std::string hex = fmt::format("{:016x}", key);
  const std::string name = fmt::format("{}.{}", hex, extension_for(mime_type));
  const fs::path shard = root_ / hex.substr(0, 2);
  const fs::path path = shard / name;
  std::string reference = std::string(kReferencePrefix) + name;

  std::lock_guard lock(stripe_for(key));
  // Checked under the lock, so no writer of the same key can be between truncating and renaming
  // the shared temporary file.
  if (refresh_existing(path, bytes.size())) return reference;
  if (auto r = atomic_file::create_private_dirs(shard); !r) return std::unexpected(std::move(r.error()));
  // The temporary name depends only on the key, not the extension; this is why writers of one key
  // take the same stripe.
  if (auto r = atomic_file::replace_file(path, shard / (hex + ".tmp"), bytes); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return reference;
}

std::string BlobStore::store_data_url(std::string_view url) const {
  if (url.starts_with(kReferencePrefix)) return std::string(url);
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::string(url);
  constexpr std::string_view kScheme = "data:";
  // For "data:image/png;base64,AAAA" the comma lies after the scheme; the header is
  // "image/png;base64" and the MIME type is "image/png".
  if (!url.starts_with(kScheme) || comma < kScheme.size()) return std::string(url);
  const std::string_view header = url.substr(kScheme.size(), comma - kScheme.size());
  // Only Base64 data URLs are moved; any other data URL comes back unchanged.
  if (header.find(";base64") == std::string_view::npos) return std::string(url);
  const std::string_view mime = header.substr(0, header.find(';'));
  auto decoded = base64::decode(url.substr(comma + 1));
  // Undecodable text, or content under kInlineLimit, stays inline, so small images never create
  // files.
  if (!decoded || decoded->size() < kInlineLimit) return std::string(url);
  auto reference = store_image_bytes(mime, *decoded);
  if (!reference) return std::string(url);
  return std::move(*reference);
}

std::optional<std::filesystem::path> BlobStore::path_for(std::string_view reference) const {
  if (!reference.starts_with(kReferencePrefix)) return std::nullopt;
  const std::string_view name = reference.substr(kReferencePrefix.size());
  if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  if (name.size() < 2 || !utf8::is_valid(name)) return std::nullopt;
  // The shard is the name's first two bytes; if the third byte continues a UTF-8 character,
  // cutting there would split it, so the name is refused. "ab12.png" maps to root/ab/ab12.png.
  if (name.size() > 2 && is_continuation(static_cast<unsigned char>(name[2]))) return std::nullopt;
  return root_ / std::string(name.substr(0, 2)) / std::string(name);
}

}  // namespace orvo::blob_store
