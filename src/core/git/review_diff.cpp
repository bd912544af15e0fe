// Review diffs: which two commits to compare for each source, and git's numstat and patch.

#include <variant>

#include "base/utf8.h"
#include "core/git/checkpoint.h"
#include "core/git/git_branch.h"
#include "core/git/workspace.h"

namespace orvo::workspace {
namespace {

// The new error keeps the root cause and kind of `e`, with `message` as its context.
Error start_failure(const Error& e, std::string message) {
  return std::move(Error(e.root(), e.kind()).context(std::move(message)));
}

// Runs git through the checkpoint runner. The exit status is left to the caller.
Result<process::Output> git(const Path& cwd, std::initializer_list<std::string_view> args) {
  std::vector<std::string> strings(args.begin(), args.end());
  return checkpoint::git_output(cwd, strings);
}

// When HEAD does not resolve, as on an unborn branch, the empty tree serves as the old side.
std::string head_or_empty_tree(const Path& cwd) {
  return checkpoint::resolve_commit(cwd, "HEAD").value_or(std::string(checkpoint::kEmptyTree));
}

struct Sides {
  std::string old_side;
  std::string new_side;
};

// Turn 0 is rejected because it is the baseline, and because `n - 1` would wrap. For turn 3 the
// start is the turn-3 diff ref, else the turn-3 start ref, else the turn-2 ref. The end is the
// turn-3 ref.
Result<Sides> last_turn_sides(const Path& cwd, const ReviewDiffSource::LastTurn& turn) {
  const std::uint64_t n = turn.turn_count;
  if (n == 0) return fail("the first checkpoint is a baseline, not a completed turn");
  std::optional<std::string> start = checkpoint::resolve_commit(cwd, checkpoint::turn_diff_ref(turn.session_id, n));
  if (!start) start = checkpoint::resolve_commit(cwd, checkpoint::turn_start_ref(turn.session_id, n));
  if (!start) start = checkpoint::resolve_commit(cwd, checkpoint::turn_ref(turn.session_id, n - 1));
  if (!start) return fail("the turn's starting checkpoint is unavailable");
  auto end = checkpoint::resolve_commit(cwd, checkpoint::turn_ref(turn.session_id, n));
  if (!end) return fail("the turn's ending checkpoint is unavailable");
  return Sides{std::move(*start), std::move(*end)};
}

Result<Sides> choose_sides(const Path& cwd, const ReviewDiffSource& source, const std::string& head) {
  using S = ReviewDiffSource;
  // `a` is already evaluated. `b` is produced only when `a` succeeded, so a failed first side
  // skips the second git run.
  auto pair = [](Result<std::string> a, auto make_b) -> Result<Sides> {
    if (!a) return std::unexpected(std::move(a.error()));
    Result<std::string> b = make_b();
    if (!b) return std::unexpected(std::move(b.error()));
    return Sides{std::move(*a), std::move(*b)};
  };
  // The working-tree side is a snapshot commit built with `add -A`, so untracked files appear in
  // the diff.
  auto worktree = [&] { return checkpoint::capture_worktree_commit(cwd); };
  auto index = [&] { return snapshot_index_tree(cwd); };
  auto at_head = [&]() -> Result<std::string> { return head; };
  return std::visit(
      [&](const auto& alt) -> Result<Sides> {
        using T = std::decay_t<decltype(alt)>;
        // Committed compares the merge base with HEAD. Branch compares it with the working tree,
        // so uncommitted work is included.
        if constexpr (std::is_same_v<T, S::Uncommitted>) return pair(head, worktree);
        else if constexpr (std::is_same_v<T, S::Unstaged>) return pair(index(), worktree);
        else if constexpr (std::is_same_v<T, S::Staged>) return pair(head, index);
        else if constexpr (std::is_same_v<T, S::Committed>) return pair(diff_base(cwd), at_head);
        else if constexpr (std::is_same_v<T, S::Branch>) return pair(diff_base(cwd), worktree);
        else return last_turn_sides(cwd, alt);
      },
      source.value);
}

}  // namespace

// `core.quotePath=false` keeps non-ASCII paths unescaped. `--no-renames` shows a rename as a
// deletion plus an addition. The diff is limited to the `cwd` subtree.
Result<std::string> git_diff(const Path& cwd, const std::string& old_side, const std::string& new_side,
                             std::string_view mode) {
  auto out = git(cwd, {"-c", "core.quotePath=false", "diff", "--no-ext-diff", "--no-color", mode, "--no-renames",
                       old_side, new_side, "--", "."});
  if (!out) return std::unexpected(start_failure(out.error(), "failed to generate Git diff"));
  if (!out->status.success()) return fail(checkpoint::git_failure_message(*out));
  return utf8::lossy(out->stdout_bytes);
}

// When `write-tree` gives no tree and HEAD does not resolve, the index is taken as empty. With a
// HEAD, git's error is returned.
Result<std::string> snapshot_index_tree(const Path& cwd) {
  auto out = git(cwd, {"write-tree"});
  if (!out) return std::unexpected(start_failure(out.error(), "failed to snapshot the Git index"));
  if (out->status.success()) {
    std::string tree(utf8::trim(utf8::lossy(out->stdout_bytes)));
    if (!tree.empty()) return tree;
  }
  if (!checkpoint::resolve_commit(cwd, "HEAD")) return std::string(checkpoint::kEmptyTree);
  return fail(checkpoint::git_failure_message(*out));
}

Result<std::string> diff_base(const Path& cwd) {
  auto inspected = git_branch::inspect(cwd);
  if (!inspected) return std::unexpected(std::move(inspected.error()));
  if (!*inspected) return fail("the workspace is not a Git repository");
  const BranchSnapshot& snap = **inspected;
  auto head = checkpoint::resolve_commit(cwd, "HEAD");
  if (!head) return std::string(checkpoint::kEmptyTree);

  std::optional<std::string> target;
  // The default branch is preferred unless it is the checked-out one. For example, on "feat" with
  // default "main", the base is `merge-base HEAD main`. On "main" with no local "master", there is
  // no target and HEAD itself is the base.
  if (snap.default_branch && (!snap.current || *snap.default_branch != *snap.current)) {
    target = snap.default_branch;
  } else {
    for (std::string_view name : {"main", "master"}) {
      bool local = std::any_of(snap.branches.begin(), snap.branches.end(),
                               [&](const BranchEntry& b) { return b.name == name; });
      if (local && (!snap.current || *snap.current != name)) {
        target = std::string(name);
        break;
      }
    }
  }
  if (!target) return *head;
  auto out = git(cwd, {"merge-base", "HEAD", *target});
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->status.success()) return fail(checkpoint::git_failure_message(*out));
  std::string base(utf8::trim(utf8::lossy(out->stdout_bytes)));
  // Empty merge-base output falls back to HEAD.
  return base.empty() ? *head : base;
}

Result<ReviewDiff> collect_review_diff(const Path& cwd, const ReviewDiffSource& source,
                                       std::size_t full_context_limit) {
  auto inside = git(cwd, {"rev-parse", "--is-inside-work-tree"});
  if (!inside) return std::unexpected(start_failure(inside.error(), "failed to inspect Git workspace"));
  if (!inside->status.success()) return fail("the workspace is not a Git repository");

  auto sides = choose_sides(cwd, source, head_or_empty_tree(cwd));
  if (!sides) return std::unexpected(std::move(sides.error()));

  ReviewDiff diff;
  diff.source = source;
  auto numstat = git_diff(cwd, sides->old_side, sides->new_side, "--numstat");
  if (!numstat) return std::unexpected(std::move(numstat.error()));
  diff.numstat = std::move(*numstat);
  // The largest int context includes every unchanged line. When that patch exceeds
  // `full_context_limit`, it is regenerated with 3 lines of context and `complete_context` is
  // false.
  auto patch = git_diff(cwd, sides->old_side, sides->new_side, "--unified=2147483647");
  if (!patch) return std::unexpected(std::move(patch.error()));
  diff.complete_context = patch->size() <= full_context_limit;
  if (!diff.complete_context) {
    patch = git_diff(cwd, sides->old_side, sides->new_side, "--unified=3");
    if (!patch) return std::unexpected(std::move(patch.error()));
  }
  diff.patch = std::move(*patch);
  return diff;
}

}  // namespace orvo::workspace
