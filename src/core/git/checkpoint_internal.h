#pragma once
// Pieces of the checkpoint module shared between its source files and its tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/git/checkpoint.h"

namespace orvo::checkpoint::detail {

// Lines split at '\n' with a '\r' before it dropped; a final empty piece is not a line.
std::vector<std::string_view> lines(std::string_view text);

// An optional '+' and one or more decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_turn_count(std::string_view text);

// `git diff --numstat` output as checkpoint files, in git's order.
std::vector<CheckpointFile> parse_numstat(std::string_view output);

// What one run of `git rev-parse` tells about the work tree at `cwd`: the common git
// directory and the user's index file (as git prints them, relative to `cwd` unless
// absolute) and, when a revision was asked for and names a commit, that commit, its
// tree and the full ref name the revision stands for ("HEAD" for a detached HEAD; none
// when git cannot tell, as for a name that is not a ref or is ambiguous).
struct RepositoryProbe {
  std::string common_dir;
  std::string user_index;
  std::optional<std::string> commit;
  std::optional<std::string> tree;
  std::optional<std::string> full_name;
};
// None when `cwd` is not inside a git work tree (the test of `is_git_worktree`) or git
// cannot be started.
std::optional<RepositoryProbe> probe_repository(const Path& cwd, std::optional<std::string_view> revision);

// The private index of a snapshot either starts from a copy of the user's index (so that
// `git add` can trust the stat data of unchanged files) or from nothing. The trees are
// the same either way; the copy only saves re-hashing.
enum class IndexSeed { user_index, none };
Result<std::string> snapshot_worktree(const Path& cwd, const std::optional<std::string>& base, std::string_view message,
                                      std::span<const std::string> parents, IndexSeed seed);
// The same with the repository already probed (with `base` as the revision, or HEAD when
// that is the base), which saves the runs of git that would ask again.
Result<std::string> snapshot_worktree(const Path& cwd, const RepositoryProbe& repo,
                                      const std::optional<std::string>& base, std::string_view message,
                                      std::span<const std::string> parents, IndexSeed seed);

// The tree that applies the changes from `base` to `theirs` onto `ours` (a three-way
// merge with a given base). git 2.40 takes the base as an option; older versions choose
// the base themselves, so they are handed two commits whose only common ancestor is it.
enum class MergeMode { automatic, merge_base_option, synthetic_commits };
Result<std::string> merge_onto(const Path& cwd, const std::string& base, const std::string& ours,
                               const std::string& theirs, MergeMode mode = MergeMode::automatic);
bool git_has_merge_base_option();

// "<common git dir>/orvo-checkpoint-index-<uuid>". With `require_dir`, an empty answer
// from git is the error "git did not return its common directory".
Result<Path> private_index_path(const Path& cwd, bool require_dir);

// The identity of snapshot commits.
inline constexpr std::string_view kAuthorName = "Orvo";
inline constexpr std::string_view kAuthorEmail = "orvo@localhost";

}  // namespace orvo::checkpoint::detail
