/*
 * Declares every form a workspace result can take and how each is written as JSON. Each form is a
 * small struct in workspace_result, and WorkspaceResult holds exactly one of them in a
 * std::variant. The Record specialisations map struct members to JSON keys and mark each key as
 * required or optional. Union<WorkspaceResult> writes the variant as one object whose "type" key
 * names the chosen form, with one tag in the tags array per alternative in variant order. Adding a
 * form takes four changes: a struct, a variant alternative, a macro invocation and a tag at the
 * matching position, with the array size raised.
 */
#pragma once
// What a successful workspace operation answers with, inside the `workspace` payload.
// Written only; the executor makes the values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "protocol/model/turn_checkpoint.h"
#include "protocol/workspace_operation.h"

namespace orvo {

// One entry of a file tree or folder listing.
struct FileTreeEntry {
  std::string relative_path;  // to the listed root or folder
  std::filesystem::path absolute_path;
  std::string name;
  bool is_dir = false;
  bool expanded = false;    // the folder's contents are listed too
  std::uint64_t depth = 0;  // 0 directly in the listed root or folder
  // Defaulted equality compares all six members in order, so two entries with the same relative
  // path but different absolute paths or depths are unequal.
  friend bool operator==(const FileTreeEntry&, const FileTreeEntry&) = default;
};

// Written with the snake_case key is_dir, while FileTreeEntry's flag is written as isDir; the
// Records below set the spelling per type.
struct ProjectFileEntry {
  std::string path;  // below the project root
  bool is_dir = false;
  friend bool operator==(const ProjectFileEntry&, const ProjectFileEntry&) = default;
};

// Where a slash command comes from.
enum class SlashCommandScope : std::uint8_t { project, user, skill, builtin };

// The trailing underscore in template_ avoids the C++ keyword; its Record writes it under the
// plain key "template".
struct SlashCommand {
  std::string name;
  std::string description;
  // A default-constructed command reports the first enumerator, project, which
  // Enum<SlashCommandScope> writes as "Project".
  SlashCommandScope scope = SlashCommandScope::project;
  std::optional<std::string> argument_hint;
  std::optional<std::string> template_;  // the command's prompt text
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

// One local branch of a BranchSnapshot, written with the keys name and checked_out_elsewhere.
struct BranchEntry {
  std::string name;
  bool checked_out_elsewhere = false;  // in another worktree
  friend bool operator==(const BranchEntry&, const BranchEntry&) = default;
};

// The branch state of a repository.
struct BranchSnapshot {
  std::filesystem::path repository;          // the top folder
  std::optional<std::string> current;        // none when HEAD is detached
  std::optional<std::string> detached_head;  // HEAD's short id when no branch is checked out
  std::optional<std::string> default_branch;
  // Each element is written through Record<BranchEntry>, so the list becomes an array of two-key
  // objects.
  std::vector<BranchEntry> branches;
  std::uint64_t additions = 0;  // of the uncommitted changes
  std::uint64_t deletions = 0;
  friend bool operator==(const BranchSnapshot&, const BranchSnapshot&) = default;
};

// Carried by the WorktreeCreated form and written under its "worktree" key as an object with path
// and branch.
struct CreatedWorktree {
  std::filesystem::path path;
  std::string branch;
  friend bool operator==(const CreatedWorktree&, const CreatedWorktree&) = default;
};

// The commit state of a working folder.
struct CommitSnapshot {
  std::string branch;           // else HEAD's short id, else "HEAD"
  std::uint64_t additions = 0;  // all changes against HEAD
  std::uint64_t deletions = 0;
  // The staged counts are separate fields from additions and deletions and are written under their
  // own snake_case keys.
  std::uint64_t staged_additions = 0;
  std::uint64_t staged_deletions = 0;
  bool has_staged = false;
  bool has_unstaged = false;  // unstaged or untracked changes
  bool can_push = false;
  friend bool operator==(const CommitSnapshot&, const CommitSnapshot&) = default;
};

struct ReviewDiff {
  // ReviewDiffSource comes from workspace_operation.h, so the result echoes a type defined
  // alongside the operations.
  ReviewDiffSource source;
  std::string numstat;
  std::string patch;
  // Written under the camelCase key completeContext, although numstat and patch beside it are
  // single words.
  bool complete_context = false;  // false when the patch was cut to three lines of context
  friend bool operator==(const ReviewDiff&, const ReviewDiff&) = default;
};

// The forms of a result; they stand outside the union so that they are complete where
// the variant needs them.
namespace workspace_result {
// Has no members, so a written Ack carries nothing but its "type" tag.
struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct WorkingTree {
  std::vector<FileTreeEntry> entries;
  friend bool operator==(const WorkingTree&, const WorkingTree&) = default;
};
// home and filesystem_root are sent with every listing alongside path and its optional parent.
struct Directory {
  std::filesystem::path path;
  std::optional<std::filesystem::path> parent;  // none at the filesystem root
  std::filesystem::path home;
  std::filesystem::path filesystem_root;
  std::vector<FileTreeEntry> entries;
  friend bool operator==(const Directory&, const Directory&) = default;
};
struct TextFile {
  std::string content;
  friend bool operator==(const TextFile&, const TextFile&) = default;
};
struct ProjectFiles {
  std::vector<ProjectFileEntry> entries;
  friend bool operator==(const ProjectFiles&, const ProjectFiles&) = default;
};
struct SlashCommands {
  std::vector<SlashCommand> commands;
  friend bool operator==(const SlashCommands&, const SlashCommands&) = default;
};
struct ProjectlessWorkspace {
  std::filesystem::path cwd;
  friend bool operator==(const ProjectlessWorkspace&, const ProjectlessWorkspace&) = default;
};
// Unlike BranchChanged, the snapshot here is optional, and its Record marks it optional, so "not
// in a repository" is a valid answer.
struct Branches {
  std::optional<BranchSnapshot> snapshot;  // none outside a git repository
  friend bool operator==(const Branches&, const Branches&) = default;
};
struct BranchChanged {
  BranchSnapshot snapshot;
  friend bool operator==(const BranchChanged&, const BranchChanged&) = default;
};
struct WorktreeCreated {
  CreatedWorktree worktree;
  friend bool operator==(const WorktreeCreated&, const WorktreeCreated&) = default;
};
struct Commit {
  CommitSnapshot snapshot;
  friend bool operator==(const Commit&, const Commit&) = default;
};
struct CommitMessage {
  std::string message;
  friend bool operator==(const CommitMessage&, const CommitMessage&) = default;
};
// Wraps Checkpoint from turn_checkpoint.h; inside WorkspaceResult this form is aliased as
// Checkpoint and tagged "checkpoint".
struct TurnCheckpoint {
  Checkpoint checkpoint;
  friend bool operator==(const TurnCheckpoint&, const TurnCheckpoint&) = default;
};
struct Bool {
  bool value = false;
  friend bool operator==(const Bool&, const Bool&) = default;
};
// A list of turn counts, written as a JSON array of unsigned integers under turn_counts.
struct TurnRefs {
  std::vector<std::uint64_t> turn_counts;  // ascending
  friend bool operator==(const TurnRefs&, const TurnRefs&) = default;
};
// Wraps the ReviewDiff struct above; inside WorkspaceResult the alias ReviewDiff names this
// wrapper, not that struct.
struct Review {
  ReviewDiff data;
  friend bool operator==(const Review&, const Review&) = default;
};
}  // namespace workspace_result

// Inside this struct, the aliases CommitSnapshot and ReviewDiff hide the orvo structs of the same
// names and name the wrappers workspace_result::Commit and workspace_result::Review. Code written
// in this scope therefore gets the wrapper types.
struct WorkspaceResult {
  using Ack = workspace_result::Ack;
  using WorkingTree = workspace_result::WorkingTree;
  using Directory = workspace_result::Directory;
  using TextFile = workspace_result::TextFile;
  using ProjectFiles = workspace_result::ProjectFiles;
  using SlashCommands = workspace_result::SlashCommands;
  using ProjectlessWorkspace = workspace_result::ProjectlessWorkspace;
  using Branches = workspace_result::Branches;
  using BranchChanged = workspace_result::BranchChanged;
  using WorktreeCreated = workspace_result::WorktreeCreated;
  using CommitSnapshot = workspace_result::Commit;
  using CommitMessage = workspace_result::CommitMessage;
  using Checkpoint = workspace_result::TurnCheckpoint;
  using Bool = workspace_result::Bool;
  using TurnRefs = workspace_result::TurnRefs;
  using ReviewDiff = workspace_result::Review;

  // Alternative order must match the tags array in Union<WorkspaceResult>. For example, index 10
  // is CommitSnapshot, paired with "commitSnapshot", and index 15 is ReviewDiff, paired with
  // "reviewDiff". A default-constructed result holds the first alternative, Ack.
  std::variant<Ack, WorkingTree, Directory, TextFile, ProjectFiles, SlashCommands, ProjectlessWorkspace, Branches,
               BranchChanged, WorktreeCreated, CommitSnapshot, CommitMessage, Checkpoint, Bool, TurnRefs, ReviewDiff>
      value;
  // Results holding different alternatives compare unequal; the same alternative is compared by
  // that form's own equality.
  friend bool operator==(const WorkspaceResult&, const WorkspaceResult&) = default;
};

}  // namespace orvo

namespace orvo::json {

// All six keys are required, and apart from name they use camelCase: relativePath, absolutePath,
// isDir, expanded, depth.
template <>
struct Record<FileTreeEntry> {
  static constexpr std::string_view name = "FileTreeEntry";
  static constexpr auto fields = std::tuple{required("relativePath", &FileTreeEntry::relative_path),
                                            required("absolutePath", &FileTreeEntry::absolute_path),
                                            required("name", &FileTreeEntry::name),
                                            required("isDir", &FileTreeEntry::is_dir),
                                            required("expanded", &FileTreeEntry::expanded),
                                            required("depth", &FileTreeEntry::depth)};
};

template <>
struct Record<ProjectFileEntry> {
  static constexpr std::string_view name = "ProjectFileEntry";
  static constexpr auto fields = std::tuple{required("path", &ProjectFileEntry::path),
                                            required("is_dir", &ProjectFileEntry::is_dir)};
};

template <>
struct Enum<SlashCommandScope> {
  static constexpr std::string_view name = "SlashCommandScope";
  // One name per enumerator in declaration order, capitalised on the wire: project → "Project",
  // builtin → "Builtin". The array size of 4 must match the enumerator count.
  static constexpr std::array<std::string_view, 4> names = {"Project", "User", "Skill", "Builtin"};
};

template <>
struct Record<SlashCommand> {
  static constexpr std::string_view name = "SlashCommand";
  // argument_hint and template are optional, mirroring the std::optional members; name,
  // description and scope are required.
  static constexpr auto fields = std::tuple{
      required("name", &SlashCommand::name), required("description", &SlashCommand::description),
      required("scope", &SlashCommand::scope), optional("argument_hint", &SlashCommand::argument_hint),
      optional("template", &SlashCommand::template_)};
};

template <>
struct Record<BranchEntry> {
  static constexpr std::string_view name = "BranchEntry";
  static constexpr auto fields = std::tuple{required("name", &BranchEntry::name),
                                            required("checked_out_elsewhere", &BranchEntry::checked_out_elsewhere)};
};

template <>
struct Record<BranchSnapshot> {
  static constexpr std::string_view name = "BranchSnapshot";
  // current, detached_head and default_branch are optional keys, matching the three std::optional
  // members; the branch list and both counters are always required.
  static constexpr auto fields = std::tuple{required("repository", &BranchSnapshot::repository),
                                            optional("current", &BranchSnapshot::current),
                                            optional("detached_head", &BranchSnapshot::detached_head),
                                            optional("default_branch", &BranchSnapshot::default_branch),
                                            required("branches", &BranchSnapshot::branches),
                                            required("additions", &BranchSnapshot::additions),
                                            required("deletions", &BranchSnapshot::deletions)};
};

template <>
struct Record<CreatedWorktree> {
  static constexpr std::string_view name = "CreatedWorktree";
  static constexpr auto fields = std::tuple{required("path", &CreatedWorktree::path),
                                            required("branch", &CreatedWorktree::branch)};
};

template <>
struct Record<CommitSnapshot> {
  static constexpr std::string_view name = "CommitSnapshot";
  // All eight members are required keys in snake_case, unlike the camelCase used by FileTreeEntry.
  static constexpr auto fields = std::tuple{required("branch", &CommitSnapshot::branch),
                                            required("additions", &CommitSnapshot::additions),
                                            required("deletions", &CommitSnapshot::deletions),
                                            required("staged_additions", &CommitSnapshot::staged_additions),
                                            required("staged_deletions", &CommitSnapshot::staged_deletions),
                                            required("has_staged", &CommitSnapshot::has_staged),
                                            required("has_unstaged", &CommitSnapshot::has_unstaged),
                                            required("can_push", &CommitSnapshot::can_push)};
};

template <>
struct Record<ReviewDiff> {
  static constexpr std::string_view name = "ReviewDiff";
  // The only key here that is not a single word is completeContext, in camelCase.
  static constexpr auto fields = std::tuple{
      required("source", &ReviewDiff::source), required("numstat", &ReviewDiff::numstat),
      required("patch", &ReviewDiff::patch), required("completeContext", &ReviewDiff::complete_context)};
};

// Each form is named after its tag, as in "variant WorkspaceResult::CommitSnapshot".
#define ORVO_WORKSPACE_RESULT(Alt, Name, ...)                                   \
  template <>                                                                   \
  struct Record<workspace_result::Alt> {                                        \
    using T = workspace_result::Alt;                                            \
    static constexpr std::string_view name = "variant WorkspaceResult::" #Name; \
    static constexpr auto fields = std::tuple{__VA_ARGS__};                     \
  };

// Ack passes no field arguments, so its fields tuple is empty. Elsewhere, Alt names the struct
// while Name is the tag-derived form used in the record name, for example Commit written as
// "variant WorkspaceResult::CommitSnapshot".
ORVO_WORKSPACE_RESULT(Ack, Ack)
ORVO_WORKSPACE_RESULT(WorkingTree, WorkingTree, required("entries", &T::entries))
ORVO_WORKSPACE_RESULT(Directory, Directory, required("path", &T::path), optional("parent", &T::parent),
                      required("home", &T::home), required("filesystem_root", &T::filesystem_root),
                      required("entries", &T::entries))
ORVO_WORKSPACE_RESULT(TextFile, TextFile, required("content", &T::content))
ORVO_WORKSPACE_RESULT(ProjectFiles, ProjectFiles, required("entries", &T::entries))
ORVO_WORKSPACE_RESULT(SlashCommands, SlashCommands, required("commands", &T::commands))
ORVO_WORKSPACE_RESULT(ProjectlessWorkspace, ProjectlessWorkspace, required("cwd", &T::cwd))
ORVO_WORKSPACE_RESULT(Branches, Branches, optional("snapshot", &T::snapshot))
ORVO_WORKSPACE_RESULT(BranchChanged, BranchChanged, required("snapshot", &T::snapshot))
ORVO_WORKSPACE_RESULT(WorktreeCreated, WorktreeCreated, required("worktree", &T::worktree))
ORVO_WORKSPACE_RESULT(Commit, CommitSnapshot, required("snapshot", &T::snapshot))
ORVO_WORKSPACE_RESULT(CommitMessage, CommitMessage, required("message", &T::message))
ORVO_WORKSPACE_RESULT(TurnCheckpoint, Checkpoint, required("checkpoint", &T::checkpoint))
ORVO_WORKSPACE_RESULT(Bool, Bool, required("value", &T::value))
ORVO_WORKSPACE_RESULT(TurnRefs, TurnRefs, required("turn_counts", &T::turn_counts))
ORVO_WORKSPACE_RESULT(Review, ReviewDiff, required("data", &T::data))

#undef ORVO_WORKSPACE_RESULT

template <>
struct Union<WorkspaceResult> {
  static constexpr std::string_view name = "WorkspaceResult";
  // Internal style puts the tag inside the form's own object, beside its fields, rather than
  // wrapping the form in an outer object.
  static constexpr UnionStyle style = UnionStyle::internal;
  // For example, a Bool result would be written with "type":"bool" beside "value".
  static constexpr std::string_view tag = "type";
  // Sixteen tags, one per variant alternative, in the same order as the variant's template
  // arguments.
  static constexpr std::array<std::string_view, 16> tags = {"ack",
                                                            "workingTree",
                                                            "directory",
                                                            "textFile",
                                                            "projectFiles",
                                                            "slashCommands",
                                                            "projectlessWorkspace",
                                                            "branches",
                                                            "branchChanged",
                                                            "worktreeCreated",
                                                            "commitSnapshot",
                                                            "commitMessage",
                                                            "checkpoint",
                                                            "bool",
                                                            "turnRefs",
                                                            "reviewDiff"};
  // Both overloads return the variant itself by reference, giving the union machinery access to
  // the alternative without a copy.
  static auto& get(WorkspaceResult& r) { return r.value; }
  static const auto& get(const WorkspaceResult& r) { return r.value; }
};

// Written only; the writer is instantiated once, in workspace_result.cpp. Throws
// WriteFailure for a path that is not UTF-8 (json::serialize turns it into an error).
template <>
struct Codec<WorkspaceResult> {
  static void write(std::string& out, const WorkspaceResult& result);
  // Builds a json::Value tree instead of text, through the same internal-union path as write.
  static Value to_value(const WorkspaceResult& result);
};

}  // namespace orvo::json
