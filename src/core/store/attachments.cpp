/*
 * Copies user files and folders into private attachment folders and reads them back by reference.
 * Both imports run through import_into. A name is validated first. A hidden staging folder named
 * by a new UUID is then created under the root and filled, either by fill_upload (Base64 content
 * from the client) or by fill_from_path (a file or tree on this machine). One rename then makes it
 * root/<uuid>. The fill functions report whether the attachment is a folder. read_file accepts
 * only paths inside the reference's folder, and sweep_unreferenced deletes old UUID folders that
 * no live reference names.
 */
#include "core/store/attachments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/process.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "core/store/atomic_file.h"
#include "protocol/path_components.h"

namespace orvo::attachments {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTooLarge = "attachment is larger than 32 MB";
constexpr std::string_view kDirTooLarge = "attachment directory is too large";
constexpr std::string_view kTooManyFiles = "attachment directory contains too many files";
constexpr std::string_view kEscapes = "attachment entry escapes its root";

// Builds a failed result, of kind invalid_input unless told otherwise, which callers return
// directly whatever the value type of their own Result.
std::unexpected<Error> refuse(std::string_view message, ErrorKind kind = ErrorKind::invalid_input) {
  return fail(std::string(message), kind);
}

// Must run right after the failing system call, before anything else can overwrite errno.
std::unexpected<Error> last_os_error() { return std::unexpected(os_error(errno)); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

Result<void> make_dir(const fs::path& p) { return atomic_file::make_private_dir(p); }

// Copies a regular file's content and the owner's permission bits (the copy is the
// user's private data: nothing for group or others). Stops once more than `cap` bytes
// were written (a file that grew since it was examined); returns the bytes written.
Result<std::uint64_t> copy_file(const fs::path& from, const fs::path& to, std::uint64_t cap) {
  // O_NOFOLLOW refuses the open when the source has been replaced by a symbolic link since the
  // caller examined it.
  process::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return last_os_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_os_error();
  // O_EXCL makes the copy fail rather than write through an entry already at the target.
  process::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return last_os_error();
  std::uint64_t written = 0;
  for (;;) {
    // Asks for at most one byte past the cap, in pieces of 1 MiB, so growth shows as written ==
    // cap + 1. With cap 10 and a 20-byte file, the first request is 11 bytes and written becomes
    // 11. The next want is 0 and the loop stops; the caller sees 11 > 10 and refuses.
    const std::uint64_t want = std::min<std::uint64_t>(cap + 1 - written, 1u << 20);
    if (want == 0) break;
    // A null offset makes sendfile read from the input's own file position, so each call continues
    // where the last stopped.
    ssize_t n = ::sendfile(out.get(), in.get(), nullptr, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // Zero bytes means the end of the input; a file shorter than the cap stops here.
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
  }
  // Keeps only the owner bits of the source: 0755 becomes 0700, 0644 becomes 0600.
  if (::fchmod(out.get(), st.st_mode & 0700) != 0) return last_os_error();
  return written;
}

// The plain-name components of an uploaded entry's relative path, or "escapes".
Result<std::vector<std::string>> entry_components(const fs::path& relative) {
  // A NUL would cut the path short at the system-call boundary, so it is refused before the path
  // is split.
  if (auto r = paths::refuse_nul(relative.native()); !r) return std::unexpected(std::move(r.error()));
  auto parts = paths::components(relative);
  // A path with no components names the target itself, not an entry inside it.
  if (parts.empty()) return refuse(kEscapes);
  for (const std::string& part : parts) {
    if (!paths::is_plain_name(part)) return refuse(kEscapes);
  }
  return parts;
}

// Base64 errors come back as invalid_data, setting bad content apart from a bad request.
Result<std::string> decode(const std::string& text) {
  auto bytes = base64::decode(text);
  if (!bytes) return fail(bytes.error(), ErrorKind::invalid_data);
  return std::move(*bytes);
}

// Returns false for a single file written at `target` and true for a folder built there; the
// upload's variant decides which.
Result<bool> fill_upload(const fs::path& target, const AttachmentUpload& upload) {
  if (const auto* file = std::get_if<attachment_upload::File>(&upload.value)) {
    auto bytes = decode(file->data_base64);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The size is known only after decoding, so the whole decoded content is held before this
    // check.
    if (bytes->size() > kMaxBytes) return refuse(kTooLarge);
    if (auto r = atomic_file::write_file(target, *bytes); !r) return std::unexpected(std::move(r.error()));
    return false;
  }
  const auto& entries = std::get<attachment_upload::Directory>(upload.value).entries;
  // The entry count is checked before anything is written, so an oversized list leaves only the
  // staging folder for import_into to discard.
  if (entries.size() > kMaxFiles) return refuse(kTooManyFiles);
  if (auto r = make_dir(target); !r) return std::unexpected(std::move(r.error()));
  std::uint64_t total = 0;
  for (const AttachmentUploadEntry& entry : entries) {
    auto parts = entry_components(entry.relative_path);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto bytes = decode(entry.data_base64);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The running total counts every entry, duplicates included; an entry repeating an earlier
    // path is counted again, and its write replaces the earlier file.
    total += bytes->size();
    if (total > kMaxBytes) return refuse(kTooLarge);
    fs::path dest = target;
    for (const std::string& part : *parts) dest /= part;
    // Folders named along the entry's path are made as needed, 0700 whatever the mask: "a/b/c.txt"
    // creates target/a and target/a/b.
    if (auto r = atomic_file::create_private_dirs(dest.parent_path()); !r) return std::unexpected(std::move(r.error()));
    if (auto r = atomic_file::write_file(dest, *bytes); !r) return std::unexpected(std::move(r.error()));
  }
  return true;
}

// Copies what lstat finds at `source`. A regular file is copied if it is within kMaxBytes. A
// folder tree is walked depth first with an explicit stack. Returns true for a folder, as
// fill_upload does.
Result<bool> fill_from_path(const fs::path& target, const fs::path& source) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return last_os_error();
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) return refuse(kTooLarge);
    auto written = copy_file(source, target, kMaxBytes);
    if (!written) return std::unexpected(std::move(written.error()));
    // The file grew between lstat and the copy; copy_file stopped one byte past the limit, which
    // is enough to tell.
    if (*written > kMaxBytes) return refuse(kTooLarge);
    return false;
  }
  if (S_ISLNK(st.st_mode)) return refuse("symbolic-link attachments are not supported");
  if (!S_ISDIR(st.st_mode)) return refuse("attachment is not a file or directory");

  if (auto r = make_dir(target); !r) return std::unexpected(std::move(r.error()));
  std::uint64_t files = 0;
  std::uint64_t total = 0;
  // Each pair is a source folder and its copy, which already exists when the pair is pushed;
  // popping from the back gives depth-first order without recursion.
  std::vector<std::pair<fs::path, fs::path>> stack{{source, target}};
  while (!stack.empty()) {
    auto [from_dir, to_dir] = std::move(stack.back());
    stack.pop_back();
    DirHandle dir(::opendir(from_dir.c_str()));
    if (!dir) return last_os_error();
    for (;;) {
      // readdir returns null both at the end and on error; errno is cleared first so the two can
      // be told apart.
      errno = 0;
      dirent* e = ::readdir(dir.get());
      if (!e) {
        if (errno != 0) return last_os_error();
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      fs::path from = from_dir / name;
      fs::path to = to_dir / name;
      struct stat est {};
      if (::lstat(from.c_str(), &est) != 0) return last_os_error();
      if (S_ISDIR(est.st_mode)) {
        if (auto r = make_dir(to); !r) return std::unexpected(std::move(r.error()));
        stack.emplace_back(std::move(from), std::move(to));
      } else if (S_ISREG(est.st_mode)) {
        // Only regular files count toward kMaxFiles; folders do not.
        if (++files > kMaxFiles) return refuse(kTooManyFiles);
        const std::uint64_t before = total;
        const auto reported = static_cast<std::uint64_t>(est.st_size);
        // Comparing with the room left instead of adding first cannot overflow. With 33,000,000
        // bytes already counted, 554,432 remain, and a file reporting 600,000 is refused here.
        if (reported > kMaxBytes - before) return refuse(kDirTooLarge);
        total = before + reported;
        // The cap is the room left before this file, so a file that grew after lstat is cut one
        // byte past it and refused below. Room 554,432, reported 500,000, grown to 600,000: the
        // copy stops at 554,433 and the check below refuses.
        auto written = copy_file(from, to, kMaxBytes - before);
        if (!written) return std::unexpected(std::move(written.error()));
        if (*written > reported) {
          if (*written > kMaxBytes - before) return refuse(kDirTooLarge);
          total = before + *written;
        }
      }
      // Links, sockets, pipes and devices are left out of the copy.
    }
  }
  return true;
}

}  // namespace

// Splits the name as a path. Exactly one component that is_plain_name accepts is returned; "a/b"
// or an empty name is refused.
Result<std::string> validate_name(std::string_view name) {
  if (auto r = paths::refuse_nul(name); !r) return std::unexpected(std::move(r.error()));
  auto parts = paths::components(std::filesystem::path(std::string(name)));
  if (parts.size() != 1 || !paths::is_plain_name(parts[0])) return refuse("invalid attachment name");
  return parts[0];
}

AttachmentStore AttachmentStore::for_state_path(const std::filesystem::path& database_path) {
  return AttachmentStore(database_path.parent_path() / "attachments");
}

namespace {

// The frame both imports share: a staging folder named by a new UUID, filled by
// `fill` and renamed into place; removed again on any failure.
template <class Fill>
Result<StoredAttachment> import_into(const fs::path& root, std::string name, Fill&& fill) {
  // A fresh UUID names both the staging folder and the final one. The staging name has a dot
  // before the UUID and ".tmp" after it, so it is not a UUID and sweep_unreferenced skips a
  // staging folder left behind.
  const Uuid id = Uuid::new_v4();
  const fs::path staging = root / ("." + id.to_string() + ".tmp");
  const fs::path final_dir = root / id.to_string();
  // Also makes the root when it is missing, 0700.
  if (auto r = atomic_file::create_private_dirs(staging); !r) return std::unexpected(std::move(r.error()));
  auto discard = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  // The fill writes one level below staging, under the validated name, so the final path is
  // root/<uuid>/<name>.
  Result<bool> is_dir = fill(staging / name);
  if (!is_dir) {
    discard();
    return std::unexpected(std::move(is_dir.error()));
  }
  // Makes sure the root exists right before the rename. A failure here, like a failed fill,
  // removes the staging folder.
  if (auto r = atomic_file::create_private_dirs(root); !r) {
    discard();
    return std::unexpected(std::move(r.error()));
  }
  // One rename publishes the whole attachment at once: readers see either no folder or a complete
  // one.
  if (::rename(staging.c_str(), final_dir.c_str()) != 0) {
    auto err = last_os_error();
    discard();
    return err;
  }
  // The reference carries only the UUID; the stored path and name locate the content within that
  // folder.
  return StoredAttachment{std::string(kReferencePrefix) + id.to_string(), final_dir / name, name, *is_dir};
}

}  // namespace

Result<StoredAttachment> AttachmentStore::import(std::string_view name, const AttachmentUpload& upload) const {
  auto valid = validate_name(name);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return import_into(root_, *valid, [&](const fs::path& target) { return fill_upload(target, upload); });
}

// Only absolute paths are accepted. realpath resolves every link and relative component, so the
// name kept is the final target's name and the copy reads from the resolved path.
Result<StoredAttachment> AttachmentStore::import_path(std::string_view path) const {
  if (auto r = paths::refuse_nul(path); !r) return std::unexpected(std::move(r.error()));
  if (path.empty() || path.front() != '/') return refuse("daemon attachment path must be absolute");
  std::string owned(path);
  // With a null buffer realpath allocates its result with malloc; it is released with free once
  // copied into a path.
  char* resolved = ::realpath(owned.c_str(), nullptr);
  if (!resolved) return last_os_error();
  fs::path canonical(resolved);
  std::free(resolved);
  std::string last = canonical.filename().native();
  // A final name that is empty or not valid UTF-8 is refused with the same message validate_name
  // gives.
  if (last.empty() || !utf8::is_valid(last)) return refuse("invalid attachment name");
  auto valid = validate_name(last);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return import_into(root_, *valid, [&](const fs::path& target) { return fill_from_path(target, canonical); });
}

std::optional<std::filesystem::path> AttachmentStore::path_for(std::string_view reference) const {
  // Parsing and printing the UUID again gives the folder name in the one form import_into used,
  // whatever form the reference has.
  if (!reference.starts_with(kReferencePrefix)) return std::nullopt;
  auto id = Uuid::parse(reference.substr(kReferencePrefix.size()));
  if (!id) return std::nullopt;
  return root_ / id->to_string();
}

// Reads `path` only when it lies below the folder of `reference`. For "orvo-attachment:<id>", the
// path root/<id>/docs/a.txt leaves the parts "docs" and "a.txt", each checked by is_plain_name
// before the read.
Result<std::string> AttachmentStore::read_file(std::string_view reference, const std::filesystem::path& path) const {
  for (std::string_view text : {reference, std::string_view(path.native())}) {
    if (auto r = paths::refuse_nul(text); !r) return std::unexpected(std::move(r.error()));
  }
  auto folder = path_for(reference);
  if (!folder) return refuse("invalid attachment reference");
  auto rest = paths::strip_prefix(path, *folder);
  if (!rest) return refuse("attachment path does not belong to its reference", ErrorKind::other);
  // An empty remainder means the path is the reference's folder itself, which is not a file to
  // read.
  if (rest->empty()) return refuse(kEscapes);
  for (const std::string& part : *rest) {
    if (!paths::is_plain_name(part)) return refuse(kEscapes);
  }
  return atomic_file::read_file(path);
}

Result<void> sweep_unreferenced(const std::filesystem::path& root, const std::unordered_set<std::string>& live,
                                std::chrono::system_clock::time_point cutoff) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A root that cannot be opened, for instance one never created, means there is nothing to sweep
  // and is not an error.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the sweep without failing; folders already removed stay
    // removed.
    if (ec) break;
    const fs::path& entry = it->path();
    const std::string name = entry.filename().native();
    if (!utf8::is_valid(name)) continue;
    auto id = Uuid::parse(name);
    if (!id) continue;  // staging folders and anything else not made here
    // The live set holds full references, so the prefix is put back before the lookup, with the
    // UUID in the form import_into writes.
    if (live.contains(std::string(kReferencePrefix) + id->to_string())) continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    // The folder's own modification time from lstat, which moves when entries directly inside it
    // change but not when deeper files do.
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Folders modified at or after the cutoff are kept, so a folder imported since the cutoff
    // survives even before any record refers to it.
    if (mtime >= cutoff) continue;
    std::error_code rm;
    fs::remove_all(entry, rm);
    if (rm) return std::unexpected(os_error(rm));
  }
  return {};
}

}  // namespace orvo::attachments
