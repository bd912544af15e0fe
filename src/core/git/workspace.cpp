// One workspace operation, handed to the module that performs it.

#include "core/git/workspace.h"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "core/catalog/composer_complete.h"
#include "core/git/checkpoint.h"
#include "core/git/git_branch.h"
#include "core/git/git_commit.h"
#include "core/git/worktree.h"
#include "core/store/projectless.h"

namespace orvo::workspace {
namespace {

using Op = WorkspaceOperation;
using R = WorkspaceResult;

// Turns a result whose value WorkspaceResult can be built from directly, such as the listing from
// browse_directory, into a WorkspaceResult; an error passes through unchanged.
template <class T>
Result<WorkspaceResult> wrap(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return WorkspaceResult{std::move(*r)};
}
// For operations that return nothing: success becomes an Ack, and an error passes through as it
// came.
Result<WorkspaceResult> ack(Result<void> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return WorkspaceResult{R::Ack{}};
}

// The checkpoint refs the app may capture, restore or delete: those under "refs/orvo/"
// that git accepts as ref names. The prefix also keeps a name from being read as an
// option by the git commands that take it.
Result<void> check_checkpoint_ref(const std::string& ref) {
  // Both refusals give the same message and the invalid_input kind, so a caller cannot tell a
  // wrong prefix from a name git rejects.
  auto refused = [&] { return fail(fmt::format("invalid checkpoint ref `{}`", ref), ErrorKind::invalid_input); };
  if (!ref.starts_with("refs/orvo/")) return refused();
  // git check-ref-format exits nonzero for a malformed name and needs no repository, so it runs in
  // "/" rather than in any workspace.
  const std::string args[] = {"check-ref-format", ref};
  auto out = checkpoint::git_output("/", args);
  // When git cannot be run at all, that error is returned as it is, not as a refused ref.
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->status.success()) return refused();
  return {};
}

// Runs action only after the ref passes check_checkpoint_ref, so capture, restore and delete never
// hand git a name outside "refs/orvo/"; the action's Result<void> then becomes an Ack.
template <class F>
Result<WorkspaceResult> on_checkpoint_ref(const std::string& ref, F&& action) {
  if (auto ok = check_checkpoint_ref(ref); !ok) return std::unexpected(std::move(ok.error()));
  return ack(action());
}

// The workspace's path is the only part of a created or migrated projectless workspace that
// reaches the result.
Result<WorkspaceResult> projectless_result(Result<projectless::ProjectlessWorkspace> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return WorkspaceResult{R::ProjectlessWorkspace{std::move(r->path)}};
}

// One overload per operation kind, for std::visit. Each overload calls the module that does the
// work and packs its outcome into the matching WorkspaceResult alternative. ListTree,
// ListProjectFiles, DiscoverSlashCommands, HasRef and SessionTurnRefs build their result directly
// and never report an error.
struct Performer {
  Result<WorkspaceResult> operator()(Op::ListTree& op) {
    return WorkspaceResult{R::WorkingTree{list_tree(op.root, op.expanded_paths)}};
  }
  Result<WorkspaceResult> operator()(Op::BrowseDirectory& op) { return wrap(browse_directory(op.path)); }
  Result<WorkspaceResult> operator()(Op::ReadTextFile& op) {
    auto text = read_text_file(op.root, op.relative_path.native());
    if (!text) return std::unexpected(std::move(text.error()));
    return WorkspaceResult{R::TextFile{std::move(*text)}};
  }
  Result<WorkspaceResult> operator()(Op::WriteTextFile& op) {
    return ack(write_text_file(op.root, op.relative_path.native(), op.content));
  }
  Result<WorkspaceResult> operator()(Op::ListProjectFiles& op) {
    return WorkspaceResult{R::ProjectFiles{composer_complete::list_project_files(op.root, op.cap)}};
  }
  Result<WorkspaceResult> operator()(Op::DiscoverSlashCommands& op) {
    return WorkspaceResult{R::SlashCommands{composer_complete::discover_slash_commands(op.provider, op.project_root)}};
  }
  Result<WorkspaceResult> operator()(Op::CreateProjectlessWorkspace& op) {
    return projectless_result(projectless::create_workspace(op.prompt));
  }
  Result<WorkspaceResult> operator()(Op::MigrateProjectlessWorkspace& op) {
    return projectless_result(projectless::migrate_workspace(op.path));
  }
  Result<WorkspaceResult> operator()(Op::InspectBranches& op) {
    auto snap = git_branch::inspect(op.cwd);
    if (!snap) return std::unexpected(std::move(snap.error()));
    return WorkspaceResult{R::Branches{std::move(*snap)}};
  }
  Result<WorkspaceResult> operator()(Op::CheckoutBranch& op) {
    // With create set, the branch is made and checked out in one call. Either way the snapshot
    // comes back wrapped as BranchChanged.
    auto snap = op.create ? git_branch::create_and_checkout(op.cwd, op.branch)
                          : git_branch::checkout(op.cwd, op.branch);
    if (!snap) return std::unexpected(std::move(snap.error()));
    return WorkspaceResult{R::BranchChanged{std::move(*snap)}};
  }
  Result<WorkspaceResult> operator()(Op::CreateWorktree& op) {
    auto made = worktree::create(op.project_path, op.project_id, op.session_id, op.prompt, op.base_branch);
    if (!made) return std::unexpected(std::move(made.error()));
    return WorkspaceResult{R::WorktreeCreated{std::move(*made)}};
  }
  Result<WorkspaceResult> operator()(Op::InspectCommit& op) {
    auto snap = git_commit::inspect(op.cwd);
    if (!snap) return std::unexpected(std::move(snap.error()));
    return WorkspaceResult{R::CommitSnapshot{std::move(*snap)}};
  }
  Result<WorkspaceResult> operator()(Op::GenerateCommitMessage& op) {
    auto message = git_commit::generate_message(op.cwd, op.include_unstaged, op.invocation);
    if (!message) return std::unexpected(std::move(message.error()));
    return WorkspaceResult{R::CommitMessage{std::move(*message)}};
  }
  Result<WorkspaceResult> operator()(Op::Commit& op) {
    // A failed commit returns its error through ack, so no push is attempted.
    if (auto ok = git_commit::commit(op.cwd, op.message, op.include_unstaged); !ok) return ack(std::move(ok));
    if (op.push) return ack(git_commit::push(op.cwd));  // a failed push leaves the commit made
    return WorkspaceResult{R::Ack{}};
  }
  Result<WorkspaceResult> operator()(Op::Push& op) { return ack(git_commit::push(op.cwd)); }
  Result<WorkspaceResult> operator()(Op::CaptureTurnStart& op) {
    // The start snapshot written here under turn_start_ref is what a later CaptureTurn with the
    // same session and turn count reads to choose its diff base.
    return ack(checkpoint::capture_turn_start(op.cwd, op.session_id, op.turn_count));
  }
  Result<WorkspaceResult> operator()(Op::CaptureTurn& op) {
    // At turn zero the checkpoint carries no file counts. From turn one on, it carries the files
    // added and deleted since the chosen base.
    auto cp = checkpoint::capture_turn(op.cwd, op.session_id, op.turn_count);
    if (!cp) return std::unexpected(std::move(cp.error()));
    return WorkspaceResult{R::Checkpoint{std::move(*cp)}};
  }
  Result<WorkspaceResult> operator()(Op::CaptureRef& op) {
    return on_checkpoint_ref(op.git_ref, [&] { return checkpoint::capture_ref(op.cwd, op.git_ref); });
  }
  Result<WorkspaceResult> operator()(Op::RestoreRef& op) {
    return on_checkpoint_ref(op.git_ref, [&] { return checkpoint::restore_ref(op.cwd, op.git_ref); });
  }
  Result<WorkspaceResult> operator()(Op::HasRef& op) {
    // A name git would read as an option names no commit.
    bool found = !op.git_ref.starts_with('-') && checkpoint::resolve_commit(op.cwd, op.git_ref).has_value();
    // Any failure to resolve the ref counts as not found rather than failing the operation.
    return WorkspaceResult{R::Bool{found}};
  }
  Result<WorkspaceResult> operator()(Op::SessionTurnRefs& op) {
    auto turns = checkpoint::session_turn_refs(op.cwd, op.session_id);  // ordered, unique
    // The ordered turn refs are copied into the result's own container.
    return WorkspaceResult{R::TurnRefs{{turns.begin(), turns.end()}}};
  }
  Result<WorkspaceResult> operator()(Op::DeleteRef& op) {
    return on_checkpoint_ref(op.git_ref, [&] { return checkpoint::delete_ref(op.cwd, op.git_ref); });
  }
  Result<WorkspaceResult> operator()(Op::DeleteTurnRefsAfter& op) {
    // Only the session id and turn counts go to the checkpoint module. No caller-supplied ref name
    // is involved, so no ref check is made here.
    return ack(
        checkpoint::delete_turn_refs_after(op.cwd, op.session_id, op.retained_turn_count, op.previous_turn_count));
  }
  Result<WorkspaceResult> operator()(Op::DeleteSessionRefs& op) {
    return ack(checkpoint::delete_all_session_refs(op.cwd, op.session_id));
  }
  Result<WorkspaceResult> operator()(Op::CopySessionRefs& op) {
    // The copy runs from the source session to the target session, up to through_turn_count as the
    // checkpoint module takes it.
    return ack(
        checkpoint::copy_session_refs(op.cwd, op.source_session_id, op.target_session_id, op.through_turn_count));
  }
  Result<WorkspaceResult> operator()(Op::CollectReviewDiff& op) {
    auto diff = collect_review_diff(op.cwd, op.source);
    if (!diff) return std::unexpected(std::move(diff.error()));
    return WorkspaceResult{R::ReviewDiff{std::move(*diff)}};
  }
};

}  // namespace

// operation.value is passed as an lvalue, so each overload binds its alternative as a non-const
// reference. Performer keeps no state, so a fresh temporary serves each call.
Result<WorkspaceResult> execute(WorkspaceOperation operation) { return std::visit(Performer{}, operation.value); }

}  // namespace orvo::workspace
