#pragma once
// A task's own git worktree: a new branch "orvo/<name>" checked out in
// ~/.orvo/worktrees/<project id>/<name>, the name made from the task's prompt.
//
// git runs with the daemon's own environment, in the calling thread, without a time limit.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/uuid.h"
#include "protocol/workspace_result.h"

namespace orvo::worktree {

// Creates the worktree on a new branch from `base_branch` (blank or none: origin's
// default, else the current branch, else HEAD) and returns where the project's folder
// appears inside it, with the branch.
Result<CreatedWorktree> create(const std::filesystem::path& project_path, const Uuid& project_id,
                               const Uuid& session_id, const std::string& prompt,
                               const std::optional<std::string>& base_branch);

// The first six runs of ASCII letters and digits, lower-cased, joined by "-", at most 48
// bytes; "new-worktree" when there are none.
std::string slugify(std::string_view text);

// Whether refs/heads/<branch> exists.
Result<bool> branch_exists(const std::filesystem::path& root, std::string_view branch);

}  // namespace orvo::worktree
