/*
 * Describes the operations the workspace command can ask for, each as a plain struct of inputs,
 * and how they are read from JSON. WorkspaceOperation holds one of 26 alternatives. Its JSON is
 * one object whose "type" key picks the alternative from Union<WorkspaceOperation>::tags, and
 * whose other keys fill that alternative's Record fields. ReviewDiffSource, the one nested union,
 * is externally tagged instead and gets an extra read check in workspace_operation.cpp. Each
 * alternative needs four pieces kept in step: the struct, its place in the variant, a tag at the
 * same position, and an ORVO_WORKSPACE_OPERATION line.
 */
#pragma once
// One workspace operation of the `workspace` command: files and folders, projectless
// workspaces, branches, worktrees, commits, checkpoint refs and review diffs. The
// daemon only reads operations; the executor carries them out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "base/uuid.h"
#include "protocol/model/provider.h"

namespace orvo {

// The review-diff sources stand outside the union so that they are complete (with
// their member initializers) where the variant needs them.
namespace review_diff_source {
// The only review-diff source with data. Its keys are snake_case, like the operation fields.
struct LastTurn {
  Uuid session_id;
  Uuid turn_id;
  std::uint64_t turn_count = 0;
  friend bool operator==(const LastTurn&, const LastTurn&) = default;
};
// This and the four sources after it carry nothing and are told apart by tag alone; their Records
// have empty field tuples.
struct Uncommitted {
  friend bool operator==(const Uncommitted&, const Uncommitted&) = default;
};
struct Unstaged {
  friend bool operator==(const Unstaged&, const Unstaged&) = default;
};
struct Staged {
  friend bool operator==(const Staged&, const Staged&) = default;
};
struct Committed {
  friend bool operator==(const Committed&, const Committed&) = default;
};
struct Branch {
  friend bool operator==(const Branch&, const Branch&) = default;
};
}  // namespace review_diff_source

// Which changes a review diff covers. Externally tagged: "staged", {"staged": null},
// {"lastTurn": {...}}.
struct ReviewDiffSource {
  using LastTurn = review_diff_source::LastTurn;
  using Uncommitted = review_diff_source::Uncommitted;
  using Unstaged = review_diff_source::Unstaged;
  using Staged = review_diff_source::Staged;
  using Committed = review_diff_source::Committed;
  using Branch = review_diff_source::Branch;

  // Alternative order matches Union<ReviewDiffSource>::tags. A default-constructed source holds
  // LastTurn with turn_count 0.
  std::variant<LastTurn, Uncommitted, Unstaged, Staged, Committed, Branch> value;
  friend bool operator==(const ReviewDiffSource&, const ReviewDiffSource&) = default;
};

// A default-constructed operation holds an empty ListTree, the variant's first alternative. The
// nested structs only carry inputs, and nothing here checks paths, counts or ids.
struct WorkspaceOperation {
  struct ListTree {
    std::filesystem::path root;
    std::vector<std::filesystem::path> expanded_paths;
  };
  struct BrowseDirectory {
    std::optional<std::filesystem::path> path;  // none: the home folder
  };
  struct ReadTextFile {
    std::filesystem::path root;
    std::filesystem::path relative_path;
  };
  struct WriteTextFile {
    std::filesystem::path root;
    std::filesystem::path relative_path;
    std::string content;
  };
  struct ListProjectFiles {
    std::filesystem::path root;
    std::uint64_t cap = 0;
  };
  struct DiscoverSlashCommands {
    ProviderKind provider = ProviderKind::claude;
    std::filesystem::path project_root;
  };
  struct CreateProjectlessWorkspace {
    std::optional<std::string> prompt;
  };
  struct MigrateProjectlessWorkspace {
    std::filesystem::path path;
  };
  struct InspectBranches {
    std::filesystem::path cwd;
  };
  struct CheckoutBranch {
    std::filesystem::path cwd;
    std::string branch;
    bool create = false;
  };
  // Needs both a project id and a session id. base_branch is its only optional field.
  struct CreateWorktree {
    std::filesystem::path project_path;
    Uuid project_id;
    Uuid session_id;
    std::string prompt;
    std::optional<std::string> base_branch;
  };
  struct InspectCommit {
    std::filesystem::path cwd;
  };
  // AgentInvocation, like ProviderKind above, comes from protocol/model/provider.h.
  struct GenerateCommitMessage {
    std::filesystem::path cwd;
    bool include_unstaged = false;
    AgentInvocation invocation;
  };
  // The push flag travels with the commit request itself, apart from the separate Push operation,
  // which takes only cwd.
  struct Commit {
    std::filesystem::path cwd;
    std::string message;
    bool include_unstaged = false;
    bool push = false;
  };
  struct Push {
    std::filesystem::path cwd;
  };
  // CaptureTurnStart and CaptureTurn have identical fields, and only the type tag tells them
  // apart. Swapping their tags would read one as the other with no error.
  struct CaptureTurnStart {
    std::filesystem::path cwd;
    Uuid session_id;
    std::uint64_t turn_count = 0;
  };
  struct CaptureTurn {
    std::filesystem::path cwd;
    Uuid session_id;
    std::uint64_t turn_count = 0;
  };
  // CaptureRef, RestoreRef, HasRef and DeleteRef share one shape (cwd plus a git_ref string) and
  // differ only by tag.
  struct CaptureRef {
    std::filesystem::path cwd;
    std::string git_ref;
  };
  struct RestoreRef {
    std::filesystem::path cwd;
    std::string git_ref;
  };
  struct HasRef {
    std::filesystem::path cwd;
    std::string git_ref;
  };
  // Shares its shape with DeleteSessionRefs; only the tag separates them.
  struct SessionTurnRefs {
    std::filesystem::path cwd;
    Uuid session_id;
  };
  struct DeleteRef {
    std::filesystem::path cwd;
    std::string git_ref;
  };
  // Nothing here requires retained_turn_count to be below previous_turn_count; any pair of u64
  // values fits.
  struct DeleteTurnRefsAfter {
    std::filesystem::path cwd;
    Uuid session_id;
    std::uint64_t retained_turn_count = 0;
    std::uint64_t previous_turn_count = 0;
  };
  struct DeleteSessionRefs {
    std::filesystem::path cwd;
    Uuid session_id;
  };
  // Nothing here stops the source and target session ids from being equal.
  struct CopySessionRefs {
    std::filesystem::path cwd;
    Uuid source_session_id;
    Uuid target_session_id;
    std::uint64_t through_turn_count = 0;
  };
  // Nests the externally tagged ReviewDiffSource inside this internally tagged operation, as
  // {"type": "collectReviewDiff", "cwd": "/repo", "source": "staged"} or with "source":
  // {"lastTurn": {...}}.
  struct CollectReviewDiff {
    std::filesystem::path cwd;
    ReviewDiffSource source;
  };

  std::variant<ListTree, BrowseDirectory, ReadTextFile, WriteTextFile, ListProjectFiles, DiscoverSlashCommands,
               CreateProjectlessWorkspace, MigrateProjectlessWorkspace, InspectBranches, CheckoutBranch, CreateWorktree,
               InspectCommit, GenerateCommitMessage, Commit, Push, CaptureTurnStart, CaptureTurn, CaptureRef,
               RestoreRef, HasRef, SessionTurnRefs, DeleteRef, DeleteTurnRefsAfter, DeleteSessionRefs, CopySessionRefs,
               CollectReviewDiff>
      value;

  // Defined in workspace_operation.cpp as a call to json::deserialize<WorkspaceOperation>.
  static json::ParseResult<WorkspaceOperation> deserialize(const json::Value& v);
};

}  // namespace orvo

namespace orvo::json {

// ------------------------------------------------------------------ review-diff source

template <>
struct Record<ReviewDiffSource::LastTurn> {
  using T = ReviewDiffSource::LastTurn;
  static constexpr std::string_view name = "variant ReviewDiffSource::LastTurn";
  static constexpr auto fields = std::tuple{required("session_id", &T::session_id), required("turn_id", &T::turn_id),
                                            required("turn_count", &T::turn_count)};
};
template <>
struct Record<ReviewDiffSource::Uncommitted> {
  static constexpr std::string_view name = "variant ReviewDiffSource::Uncommitted";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<ReviewDiffSource::Unstaged> {
  static constexpr std::string_view name = "variant ReviewDiffSource::Unstaged";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<ReviewDiffSource::Staged> {
  static constexpr std::string_view name = "variant ReviewDiffSource::Staged";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<ReviewDiffSource::Committed> {
  static constexpr std::string_view name = "variant ReviewDiffSource::Committed";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<ReviewDiffSource::Branch> {
  static constexpr std::string_view name = "variant ReviewDiffSource::Branch";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Union<ReviewDiffSource> {
  static constexpr std::string_view name = "ReviewDiffSource";
  static constexpr UnionStyle style = UnionStyle::external;
  // lastTurn must stay at index 0, because Codec<ReviewDiffSource>::read looks it up as tags[0]
  // for its extra check.
  static constexpr std::array<std::string_view, 6> tags = {"lastTurn", "uncommitted", "unstaged",
                                                           "staged",   "committed",   "branch"};
  static auto& get(ReviewDiffSource& s) { return s.value; }
  static const auto& get(const ReviewDiffSource& s) { return s.value; }
};

// "lastTurn" needs its fields: as a bare name, or with a value that is no object or
// array, it is refused as a struct variant; everything else follows the external
// union rules.
template <>
struct Codec<ReviewDiffSource> {
  static Status read(const Value& v, ReviewDiffSource& out, Ctx& cx);
  static void write(std::string& out, const ReviewDiffSource& s) { detail::write_external(out, s); }
  static Value to_value(const ReviewDiffSource& s) { return detail::external_to_value(s); }
};

// ------------------------------------------------------------------ operations

#define ORVO_WORKSPACE_OPERATION(Alt, ...)                                        \
  template <>                                                                     \
  struct Record<WorkspaceOperation::Alt> {                                        \
    using T = WorkspaceOperation::Alt;                                            \
    static constexpr std::string_view name = "variant WorkspaceOperation::" #Alt; \
    static constexpr auto fields = std::tuple{__VA_ARGS__};                       \
  };

// Each line expands the macro into a Record for one alternative. T aliases the alternative, the
// name is "variant WorkspaceOperation::" plus the stringized alternative, and the remaining
// arguments become the fields tuple. Field keys here are snake_case, while the tags below are
// camelCase.
ORVO_WORKSPACE_OPERATION(ListTree, required("root", &T::root), required("expanded_paths", &T::expanded_paths))
ORVO_WORKSPACE_OPERATION(BrowseDirectory, optional("path", &T::path).no_array_default())
ORVO_WORKSPACE_OPERATION(ReadTextFile, required("root", &T::root), required("relative_path", &T::relative_path))
ORVO_WORKSPACE_OPERATION(WriteTextFile, required("root", &T::root), required("relative_path", &T::relative_path),
                         required("content", &T::content))
ORVO_WORKSPACE_OPERATION(ListProjectFiles, required("root", &T::root), required("cap", &T::cap))
ORVO_WORKSPACE_OPERATION(DiscoverSlashCommands, required("provider", &T::provider),
                         required("project_root", &T::project_root))
ORVO_WORKSPACE_OPERATION(CreateProjectlessWorkspace, optional("prompt", &T::prompt).no_array_default())
ORVO_WORKSPACE_OPERATION(MigrateProjectlessWorkspace, required("path", &T::path))
ORVO_WORKSPACE_OPERATION(InspectBranches, required("cwd", &T::cwd))
ORVO_WORKSPACE_OPERATION(CheckoutBranch, required("cwd", &T::cwd), required("branch", &T::branch),
                         required("create", &T::create))
ORVO_WORKSPACE_OPERATION(CreateWorktree, required("project_path", &T::project_path),
                         required("project_id", &T::project_id), required("session_id", &T::session_id),
                         required("prompt", &T::prompt), optional("base_branch", &T::base_branch).no_array_default())
ORVO_WORKSPACE_OPERATION(InspectCommit, required("cwd", &T::cwd))
ORVO_WORKSPACE_OPERATION(GenerateCommitMessage, required("cwd", &T::cwd),
                         required("include_unstaged", &T::include_unstaged), required("invocation", &T::invocation))
ORVO_WORKSPACE_OPERATION(Commit, required("cwd", &T::cwd), required("message", &T::message),
                         required("include_unstaged", &T::include_unstaged), required("push", &T::push))
ORVO_WORKSPACE_OPERATION(Push, required("cwd", &T::cwd))
ORVO_WORKSPACE_OPERATION(CaptureTurnStart, required("cwd", &T::cwd), required("session_id", &T::session_id),
                         required("turn_count", &T::turn_count))
ORVO_WORKSPACE_OPERATION(CaptureTurn, required("cwd", &T::cwd), required("session_id", &T::session_id),
                         required("turn_count", &T::turn_count))
ORVO_WORKSPACE_OPERATION(CaptureRef, required("cwd", &T::cwd), required("git_ref", &T::git_ref))
ORVO_WORKSPACE_OPERATION(RestoreRef, required("cwd", &T::cwd), required("git_ref", &T::git_ref))
ORVO_WORKSPACE_OPERATION(HasRef, required("cwd", &T::cwd), required("git_ref", &T::git_ref))
ORVO_WORKSPACE_OPERATION(SessionTurnRefs, required("cwd", &T::cwd), required("session_id", &T::session_id))
ORVO_WORKSPACE_OPERATION(DeleteRef, required("cwd", &T::cwd), required("git_ref", &T::git_ref))
ORVO_WORKSPACE_OPERATION(DeleteTurnRefsAfter, required("cwd", &T::cwd), required("session_id", &T::session_id),
                         required("retained_turn_count", &T::retained_turn_count),
                         required("previous_turn_count", &T::previous_turn_count))
ORVO_WORKSPACE_OPERATION(DeleteSessionRefs, required("cwd", &T::cwd), required("session_id", &T::session_id))
ORVO_WORKSPACE_OPERATION(CopySessionRefs, required("cwd", &T::cwd),
                         required("source_session_id", &T::source_session_id),
                         required("target_session_id", &T::target_session_id),
                         required("through_turn_count", &T::through_turn_count))
ORVO_WORKSPACE_OPERATION(CollectReviewDiff, required("cwd", &T::cwd), required("source", &T::source))

#undef ORVO_WORKSPACE_OPERATION

template <>
struct Union<WorkspaceOperation> {
  static constexpr std::string_view name = "WorkspaceOperation";
  // With internal tagging, the fields sit beside the "type" key in one object, as {"type": "push",
  // "cwd": "/repo"}.
  static constexpr UnionStyle style = UnionStyle::internal;
  static constexpr std::string_view tag = "type";
  // Kept in the variant's alternative order, 26 entries for 26 alternatives. A tag out of place
  // would read one operation's JSON into another's struct.
  static constexpr std::array<std::string_view, 26> tags = {"listTree",
                                                            "browseDirectory",
                                                            "readTextFile",
                                                            "writeTextFile",
                                                            "listProjectFiles",
                                                            "discoverSlashCommands",
                                                            "createProjectlessWorkspace",
                                                            "migrateProjectlessWorkspace",
                                                            "inspectBranches",
                                                            "checkoutBranch",
                                                            "createWorktree",
                                                            "inspectCommit",
                                                            "generateCommitMessage",
                                                            "commit",
                                                            "push",
                                                            "captureTurnStart",
                                                            "captureTurn",
                                                            "captureRef",
                                                            "restoreRef",
                                                            "hasRef",
                                                            "sessionTurnRefs",
                                                            "deleteRef",
                                                            "deleteTurnRefsAfter",
                                                            "deleteSessionRefs",
                                                            "copySessionRefs",
                                                            "collectReviewDiff"};
  static constexpr bool numeric_tags = true;
  static auto& get(WorkspaceOperation& o) { return o.value; }
  static const auto& get(const WorkspaceOperation& o) { return o.value; }
};

// Operations are only read; the reader is instantiated once, in the module's source.
template <>
struct Codec<WorkspaceOperation> {
  static Status read(const Value& v, WorkspaceOperation& out, Ctx& cx);
};

}  // namespace orvo::json
