#pragma once
// Git checkpoints of a task's workspace.
//
// A task's checkpoints are ordinary refs under "refs/orvo/" in the user's own repository,
// each pointing at a snapshot commit of the whole working tree (tracked and untracked,
// ignored files excepted). Snapshots are staged through a private index file, so the
// user's index, HEAD, branches and files are never touched. Every turn n leaves a
// "-turn-start-" ref (with metadata about HEAD and the refs at that moment), a "-turn-"
// ref at its end and a "-turn-diff-" ref naming the commit its changes are counted from.
//
// All operations run git synchronously in the calling thread, with the daemon's own
// environment and search path, in the working directory `cwd`, without a time limit.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/uuid.h"
#include "core/git/git_runner.h"
#include "protocol/model/turn_checkpoint.h"

namespace orvo::checkpoint {

using Path = std::filesystem::path;
using GitArgs = git_runner::GitArgs;

// ---- Ref names -------------------------------------------------------------------

// "refs/orvo/session-<id>-": every ref of the task starts with it.
std::string session_ref_prefix(const Uuid& task);
std::string turn_ref(const Uuid& task, std::uint64_t turn);        // ...-turn-<n>
std::string turn_start_ref(const Uuid& task, std::uint64_t turn);  // ...-turn-start-<n>
std::string turn_diff_ref(const Uuid& task, std::uint64_t turn);   // ...-turn-diff-<n>

// ---- The git runner --------------------------------------------------------------
// git_runner with the checkpoint code's options.

// One run of git. Start failure: "failed to execute git" caused by the OS error.
// `env` is added to the daemon's environment; `input` (when given) is fed to stdin,
// which is otherwise the null device. The exit status is not examined.
Result<process::Output> git_output(const Path& cwd, std::span<const std::string> args,
                                   std::span<const std::pair<std::string, std::string>> env = {},
                                   std::optional<std::string_view> input = std::nullopt);

// git's stdout as text (lossy UTF-8); a failed run gives git_failure_message.
Result<std::string> run_git(const Path& cwd, GitArgs args);
// As run_git, the output trimmed.
Result<std::string> run_git_trimmed(const Path& cwd, GitArgs args);
// As run_git_trimmed, but exit status 1 gives none.
Result<std::optional<std::string>> run_git_optional(const Path& cwd, GitArgs args);

// git's stderr trimmed, else "git exited with " and the status ("exit status: 1").
using git_runner::git_failure_message;

// ---- Probes (never fail; git that cannot start answers no) -------------------------

bool is_git_worktree(const Path& cwd);
// The full name of the current branch; none when HEAD is detached or outside a repository.
std::optional<std::string> head_symbolic_ref(const Path& cwd);
// The commit a revision names; none when it names none.
std::optional<std::string> resolve_commit(const Path& cwd, std::string_view revision);

// ---- Refs ------------------------------------------------------------------------

struct SessionRefs {
  std::map<std::uint64_t, std::string> turns;  // turn count -> object id
  std::map<std::uint64_t, std::string> turn_starts;
  std::map<std::uint64_t, std::string> turn_diffs;
};

// Never fails: outside a repository, or when git fails, the maps are empty.
SessionRefs list_session_refs(const Path& cwd, const Uuid& task);
// Feeds "update <ref> <id>\n" / "delete <ref>\n" lines to one `git update-ref --stdin`.
// An empty script runs nothing.
Result<void> update_refs(const Path& cwd, std::string_view script);
// Points `ref` at a new snapshot of the working tree.
Result<void> capture_ref(const Path& cwd, const std::string& ref);
// Makes the working tree and index equal to the ref's tree (ignored files stay), then
// resets the index to HEAD when there is one. HEAD and branches do not move.
Result<void> restore_ref(const Path& cwd, const std::string& ref);
Result<void> delete_ref(const Path& cwd, const std::string& ref);
std::set<std::uint64_t> session_turn_refs(const Path& cwd, const Uuid& task);
// Deletes the three refs of every turn in (retained, previous], in one git run.
Result<void> delete_turn_refs_after(const Path& cwd, const Uuid& task, std::uint64_t retained, std::uint64_t previous);
Result<void> delete_all_session_refs(const Path& cwd, const Uuid& task);
// Copies the source task's refs of turns 0..through to the target task, in one git run.
Result<void> copy_session_refs(const Path& cwd, const Uuid& source, const Uuid& target, std::uint64_t through);

// ---- Snapshot commits ------------------------------------------------------------

// A commit of the working tree under `cwd` on top of `base`'s tree (an empty tree
// without base), with the given message and parents, authored by "Orvo".
Result<std::string> snapshot_worktree(const Path& cwd, const std::optional<std::string>& base, std::string_view message,
                                      std::span<const std::string> parents);
// The snapshot on top of HEAD, "Orvo worktree snapshot", no parents.
Result<std::string> capture_worktree_commit(const Path& cwd);
// Runs git (in practice "commit-tree" ...) with the private index and the Orvo identity;
// `input` goes to stdin. Returns stdout untrimmed.
Result<std::string> commit_tree(const Path& cwd, const Path& index_file, std::span<const std::string> args,
                                std::optional<std::string_view> input = std::nullopt);
// A parentless commit of the tree with the message.
Result<std::string> commit_for_tree(const Path& cwd, std::string_view tree, std::string_view message);

// ---- Turn checkpoints ------------------------------------------------------------

inline constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// Where the turn started: HEAD, its branch and every branch, remote branch and tag that
// is or peels to a commit. Kept as compact JSON in the turn-start commit's message.
struct TurnStartMetadata {
  std::optional<std::string> head;
  std::optional<std::string> branch;
  std::map<std::string, std::string> refs;  // full ref name -> commit id, byte order

  friend bool operator==(const TurnStartMetadata&, const TurnStartMetadata&) = default;
};
std::string write_turn_start_metadata(const TurnStartMetadata& metadata);
Result<TurnStartMetadata> read_turn_start_metadata(std::string_view json);

// Snapshots the start of turn n (and the end ref of turn n-1 when it is missing). No
// effect outside a git work tree.
Result<void> capture_turn_start(const Path& cwd, const Uuid& task, std::uint64_t turn);
// Snapshots the end of turn n and counts what the turn changed.
Result<Checkpoint> capture_turn(const Path& cwd, const Uuid& task, std::uint64_t turn);

}  // namespace orvo::checkpoint
