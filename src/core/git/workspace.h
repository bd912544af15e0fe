#pragma once
// The app's workspace operations: the project tree and folder browser, reading and
// writing a project's text files, review diffs, and `execute`, which carries out any
// `WorkspaceOperation` by handing it to the module that performs it.
//
// Everything runs synchronously in the calling thread and keeps no state between calls.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/workspace_operation.h"
#include "protocol/workspace_result.h"

namespace orvo::workspace {

using Path = std::filesystem::path;

// A review patch longer than this is made again with three lines of context.
inline constexpr std::size_t kFullContextPatchLimit = 33'554'432;
// readTextFile refuses larger files; the same bound as an attachment.
inline constexpr std::uint64_t kMaxTextFileBytes = 33'554'432;

// ---- Listings ---------------------------------------------------------------------

// The root's entries, and the entries of every expanded folder right after it (depth
// first). Folders first, then by lower-cased name. ".git" is left out. Never fails.
std::vector<FileTreeEntry> list_tree(const Path& root, const std::vector<Path>& expanded_paths);
void walk_tree(const Path& directory, const std::string& prefix, std::uint64_t depth,
               const std::set<std::string>& expanded, std::vector<FileTreeEntry>& out);

// One folder anywhere on the disk (the home folder when none is given), links followed.
Result<WorkspaceResult::Directory> browse_directory(const std::optional<Path>& path);
Result<std::vector<FileTreeEntry>> list_directory(const Path& directory);

// ---- Text files inside a project -------------------------------------------------------

// `relative_path` must be relative and must not climb ("..") or begin with "."; the file,
// after symbolic links are resolved, must lie inside `root`.
Result<std::string> read_text_file(const Path& root, const std::string& relative_path);
// Replaces the file's content through a temporary file in the same folder and a rename.
// The parent folder must exist.
Result<void> write_text_file(const Path& root, const std::string& relative_path, const std::string& content);

// ---- Review diff ------------------------------------------------------------------

Result<ReviewDiff> collect_review_diff(const Path& cwd, const ReviewDiffSource& source,
                                       std::size_t full_context_limit = kFullContextPatchLimit);
// The tree of the user's index (the empty tree before the first commit).
Result<std::string> snapshot_index_tree(const Path& cwd);
// Where the branch's own commits begin: the merge base with the default branch (or main
// or master), else HEAD, else the empty tree.
Result<std::string> diff_base(const Path& cwd);
// `git diff` of two commits or trees under cwd, with the given mode argument.
Result<std::string> git_diff(const Path& cwd, const std::string& old_side, const std::string& new_side,
                             std::string_view mode);

// ---- Dispatch ---------------------------------------------------------------------

Result<WorkspaceResult> execute(WorkspaceOperation operation);

}  // namespace orvo::workspace
