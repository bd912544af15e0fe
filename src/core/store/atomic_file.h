#pragma once
// File-system steps that several stores share: whole-file reads, folders created with
// their ancestors, and files replaced so that a reader (or a power cut) sees either
// the old or the new content, never a mixture or an empty file.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace orvo::atomic_file {

// The whole content of a file. A missing file is an error of kind not_found.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates the folder and its missing ancestors, mode 0777 before the process mask; an
// existing folder is fine.
Result<void> create_dirs(const std::filesystem::path& dir);

// The sibling whose name is the file's name with its extension replaced: for
// settings.json and "json.tmp", settings.json.tmp.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// Writes `bytes` to `temp` (created or truncated, mode 0666 before the mask), flushes it
// to disk, renames it over `path` and syncs the folder. Creates the parent folder first.
// A failure leaves the old file in place (and the temporary file, if it was written).
Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                          std::string_view bytes);

// Writes a new file (created or truncated, mode 0666 before the mask) without syncing.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to` unless something exists at `to`; then the error has kind
// already_exists and nothing moved.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvo::atomic_file
