#pragma once
// File-system steps that several stores share: whole-file reads, folders created with
// their ancestors, and files replaced so that a reader (or a power cut) sees either
// the old or the new content, never a mixture or an empty file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/process.h"

namespace orvo::atomic_file {

// The whole content of a file. A missing file is an error of kind not_found.
Result<std::string> read_file(const std::filesystem::path& path);

// The whole content of a store's own file, read only when it is a regular file (links
// followed) of at most `max_bytes`: a pipe, a device or an endless file would otherwise
// hang or exhaust the reader. A missing file is an error of kind not_found; the others
// have kind invalid_data.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The file opened for reading when it is a regular file (links followed), for readers
// that stream it. Opened without blocking, so that a pipe with no writer is refused at
// once instead of holding the reader; errors as read_regular_file's.
Result<process::UniqueFd> open_regular_file(const std::filesystem::path& path);

// The bound of the small files of the user's agents read whole: credentials and
// configuration.
inline constexpr std::uint64_t kMaxAgentFileBytes = 16u << 20;

// The bound of the JSON records the stores keep whole in one file (settings, composer
// drafts), read and written alike, so that whatever is written can be read back.
inline constexpr std::uint64_t kMaxRecordFileBytes = 256u << 20;
Result<void> check_record_size(const std::filesystem::path& path, std::string_view bytes);

// Creates the folder and its missing ancestors, mode 0777 before the process mask; an
// existing folder is fine. For folders the user works in, not for the stores.
Result<void> create_dirs(const std::filesystem::path& dir);

// The stores' own folders: like create_dirs, but every folder it makes is 0700 whatever
// the process mask, so other users of the machine cannot list or read the user's data.
// Folders that exist already are left as they are.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// One new private folder (0700); an existing entry is an error of kind already_exists.
Result<void> make_private_dir(const std::filesystem::path& dir);

// Makes an empty file of mode 0600 at `path` unless something exists there already, so
// that a program which creates the file itself with wider modes finds it private.
Result<void> ensure_private_file(const std::filesystem::path& path);

// The sibling whose name is the file's name with its extension replaced: for
// settings.json and "json.tmp", settings.json.tmp.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// Writes `bytes` to `temp` (created or truncated, mode 0600), flushes it to disk, renames
// it over `path` and syncs the folder. Creates the parent folder first (private, as
// create_private_dirs).
// A failure leaves the old file in place (and the temporary file, if it was written).
Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view bytes);

// Writes a new file (created or truncated, mode 0600) without syncing.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to` unless something exists at `to`; then the error has kind
// already_exists and nothing moved.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvo::atomic_file
