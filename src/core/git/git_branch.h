#pragma once
// The branch panel: which repository a workspace belongs to, which branch (or detached
// commit) is checked out, the default branch, the local branches, and how many lines the
// working tree adds and deletes against HEAD; switching to a branch or creating one.
//
// git runs with the daemon's own environment, in the calling thread, without a time limit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "protocol/workspace_result.h"

namespace orvo::git_branch {

// None when `cwd` is not inside a git working tree.
Result<std::optional<BranchSnapshot>> inspect(const std::filesystem::path& cwd);

// Switches to an existing branch, named exactly as given, and inspects again.
Result<BranchSnapshot> checkout(const std::filesystem::path& cwd, const std::string& branch);

// Creates a branch (the name trimmed) at HEAD, switches to it and inspects again.
Result<BranchSnapshot> create_and_checkout(const std::filesystem::path& cwd, const std::string& branch);

// Lines added and deleted by the working tree against HEAD, untracked text files counted
// as added (bounded: 2048 files, 32 MiB in all, 8 MiB per file). Never fails.
std::pair<std::uint64_t, std::uint64_t> change_totals(const std::filesystem::path& root);

}  // namespace orvo::git_branch
