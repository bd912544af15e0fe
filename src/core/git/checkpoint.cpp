// The git runner and the checkpoint refs.

#include "core/git/checkpoint.h"

#include <fmt/format.h>

#include <charconv>

#include "base/utf8.h"
#include "core/git/checkpoint_internal.h"

namespace orvo::checkpoint {
namespace {

// Wraps a ref name in backquotes for error messages.
std::string backquoted(std::string_view ref) { return fmt::format("`{}`", ref); }

}  // namespace

namespace detail {

// Splits at "\n", dropping "\r" only before a newline. A final newline adds no empty line, and
// "a\n\nb" gives "a", "", "b". The views point into `text`.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Accepts one optional "+", then decimal digits that must fill the rest: "+12" gives 12, while "",
// "+", "12a", "-1" and values above 2^64-1 give nothing.
std::optional<std::uint64_t> parse_turn_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace detail

// Every ref of a task shares this prefix; for turn 3 the names end in "turn-3", "turn-start-3" and
// "turn-diff-3". list_session_refs finds them all with one pattern built on it.
std::string session_ref_prefix(const Uuid& task) { return "refs/orvo/session-" + task.to_string() + "-"; }
std::string turn_ref(const Uuid& task, std::uint64_t turn) {
  return session_ref_prefix(task) + "turn-" + std::to_string(turn);
}
std::string turn_start_ref(const Uuid& task, std::uint64_t turn) {
  return session_ref_prefix(task) + "turn-start-" + std::to_string(turn);
}
std::string turn_diff_ref(const Uuid& task, std::uint64_t turn) {
  return session_ref_prefix(task) + "turn-diff-" + std::to_string(turn);
}

namespace {

// Runs for the checkpoint code: the daemon's own environment, no time limit, exit status
// 1 is "none", a failure reads as git's stderr.
git_runner::Options checkpoint_runs() {
  git_runner::Options options;
  options.none_exit_codes = {1};
  return options;
}

}  // namespace

// A non-zero exit is not turned into an error here. The status is returned for the caller to read,
// as is_git_worktree and probe_text do, and `input`, when given, goes to git's standard input.
Result<process::Output> git_output(const Path& cwd, std::span<const std::string> args,
                                   std::span<const std::pair<std::string, std::string>> env,
                                   std::optional<std::string_view> input) {
  git_runner::Options options = checkpoint_runs();
  options.env.assign(env.begin(), env.end());
  options.input = input;
  return git_runner::output(cwd, args, options);
}

Result<std::string> run_git(const Path& cwd, GitArgs args) { return git_runner::text(cwd, args, checkpoint_runs()); }

// A failed run is passed through unchanged; only a successful text is trimmed.
Result<std::string> run_git_trimmed(const Path& cwd, GitArgs args) {
  auto out = run_git(cwd, args);
  if (!out) return out;
  return std::string(utf8::trim(*out));
}

Result<std::optional<std::string>> run_git_optional(const Path& cwd, GitArgs args) {
  return git_runner::optional_text(cwd, args, checkpoint_runs());
}

// A failure to run git and a non-zero exit both read as not a worktree.
bool is_git_worktree(const Path& cwd) {
  const std::string args[] = {"rev-parse", "--is-inside-work-tree"};
  auto out = git_output(cwd, args);
  return out && out->status.success();
}

namespace {

// Standard output is decoded lossily and trimmed. A run that fails, exits non-zero or prints only
// blanks gives nothing.
std::optional<std::string> probe_text(const Path& cwd, std::span<const std::string> args) {
  auto out = git_output(cwd, args);
  if (!out || !out->status.success()) return std::nullopt;
  std::string text(utf8::trim(utf8::lossy(out->stdout_bytes)));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// With --quiet, a detached HEAD exits non-zero without a message, so it gives nothing rather than
// an error text.
std::optional<std::string> head_symbolic_ref(const Path& cwd) {
  const std::string args[] = {"symbolic-ref", "--quiet", "HEAD"};
  return probe_text(cwd, args);
}

std::optional<std::string> resolve_commit(const Path& cwd, std::string_view revision) {
  // The "^{commit}" suffix peels a tag to its commit, and a revision that names no commit fails
  // --verify.
  const std::string args[] = {"rev-parse", "--verify", std::string(revision) + "^{commit}"};
  return probe_text(cwd, args);
}

SessionRefs list_session_refs(const Path& cwd, const Uuid& task) {
  SessionRefs refs;
  const std::string prefix = session_ref_prefix(task);
  // A failed listing yields empty maps, so the task reads as having no refs.
  auto out = run_git(cwd, {"for-each-ref", "--format=%(refname) %(objectname)", prefix + "*"});
  if (!out) return refs;
  for (std::string_view raw : detail::lines(*out)) {
    std::string_view line = utf8::trim(raw);
    // Each line is "<refname> <objectname>"; lines with no space, or outside this task's prefix,
    // are skipped.
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view name = line.substr(0, blank);
    std::string_view id = line.substr(blank + 1);
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    struct Kind {
      std::string_view lead;
      std::map<std::uint64_t, std::string>* map;
    };
    // Longest lead first: a broken "turn-start-" number must not count as a turn.
    const Kind kinds[] = {{"turn-start-", &refs.turn_starts}, {"turn-diff-", &refs.turn_diffs}, {"turn-", &refs.turns}};
    for (const auto& kind : kinds) {
      // The first lead that matches with something after it decides, and the loop stops there even
      // when the number does not parse. So "turn-start-7" goes to turn_starts[7], "turn-start-x"
      // is dropped, and a later ref with the same number overwrites an earlier one.
      if (rest.starts_with(kind.lead) && rest.size() > kind.lead.size()) {
        if (auto n = detail::parse_turn_count(rest.substr(kind.lead.size()))) (*kind.map)[*n] = std::string(id);
        break;
      }
    }
  }
  return refs;
}

Result<void> update_refs(const Path& cwd, std::string_view script) {
  // An empty script runs no git at all and succeeds.
  if (script.empty()) return {};
  git_runner::Options options = checkpoint_runs();
  options.input = script;
  options.input_failure = "failed to send ref updates to git";
  // git update-ref --stdin applies the whole script as one transaction, so either every line takes
  // effect or none does.
  auto out = git_runner::output(cwd, {"update-ref", "--stdin"}, options);
  if (!out) return std::unexpected(std::move(out.error()));
  // A non-zero exit becomes an error carrying git's own message.
  if (!out->status.success()) return fail(git_failure_message(*out));
  return {};
}

Result<void> capture_ref(const Path& cwd, const std::string& ref) {
  // The repository check comes first, so a directory outside a repository gets this message rather
  // than a git failure.
  if (!is_git_worktree(cwd)) return fail("checkpoints require a Git repository");
  auto commit = capture_worktree_commit(cwd);
  if (!commit) return std::unexpected(std::move(commit.error()));
  // Points the ref at the captured commit, replacing any earlier value.
  auto updated = run_git(cwd, {"update-ref", ref, *commit});
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

Result<void> restore_ref(const Path& cwd, const std::string& ref) {
  // Resolving first turns a missing or non-commit ref into this message.
  auto commit = resolve_commit(cwd, ref);
  if (!commit) return fail("checkpoint " + backquoted(ref) + " is unavailable");
  // Worktree and index are both set from the commit for everything under cwd. clean -fd then
  // removes the untracked files and directories the commit lacks, and ignored files stay because
  // -x is not given.
  if (auto r = run_git(cwd, {"restore", "--source", *commit, "--worktree", "--staged", "--", "."}); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = run_git(cwd, {"clean", "-fd", "--", "."}); !r) return std::unexpected(std::move(r.error()));
  const std::string head_args[] = {"rev-parse", "--verify", "HEAD"};
  auto head = git_output(cwd, head_args);
  if (!head || !head->status.success()) return {};  // no commit yet: the index stays as restored
  // When a commit exists, the index is reset to HEAD, so the restored state shows as unstaged
  // changes against it.
  if (auto r = run_git(cwd, {"reset", "--quiet", "--", "."}); !r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<void> delete_ref(const Path& cwd, const std::string& ref) {
  const std::string args[] = {"update-ref", "-d", ref};
  // Calling git_output instead of run_git lets a failure to run keep its own root and kind under
  // this operation's message.
  auto out = git_output(cwd, args);
  if (!out) {
    // Keep the OS error as the cause, under this operation's own text.
    return std::unexpected(
        Error(out.error().root(), out.error().kind()).context("failed to delete checkpoint " + backquoted(ref)));
  }
  if (!out->status.success()) return fail(git_failure_message(*out));
  return {};
}

std::set<std::uint64_t> session_turn_refs(const Path& cwd, const Uuid& task) {
  std::set<std::uint64_t> turns;
  // Only turn refs count, and the set gives their numbers in ascending order.
  for (const auto& [n, id] : list_session_refs(cwd, task).turns) turns.insert(n);
  return turns;
}

Result<void> delete_turn_refs_after(const Path& cwd, const Uuid& task, std::uint64_t retained, std::uint64_t previous) {
  std::string script;
  // Covers turns retained+1 through previous. With retained 2 and previous 4 it writes six delete
  // lines for turns 3 and 4, and it writes none when retained is not below previous.
  for (std::uint64_t n = retained + 1; retained < previous && n <= previous; ++n) {
    script += "delete " + turn_ref(task, n) + "\n";
    script += "delete " + turn_start_ref(task, n) + "\n";
    script += "delete " + turn_diff_ref(task, n) + "\n";
    if (n == previous) break;  // previous may be the largest count there is
  }
  return update_refs(cwd, script);
}

Result<void> delete_all_session_refs(const Path& cwd, const Uuid& task) {
  // Deletes exactly the refs listed at this moment, so an empty listing runs no git.
  SessionRefs refs = list_session_refs(cwd, task);
  std::string script;
  for (const auto& [n, id] : refs.turns) script += "delete " + turn_ref(task, n) + "\n";
  for (const auto& [n, id] : refs.turn_starts) script += "delete " + turn_start_ref(task, n) + "\n";
  for (const auto& [n, id] : refs.turn_diffs) script += "delete " + turn_diff_ref(task, n) + "\n";
  return update_refs(cwd, script);
}

Result<void> copy_session_refs(const Path& cwd, const Uuid& source, const Uuid& target, std::uint64_t through) {
  // Outside a repository there is nothing to copy, and that counts as success.
  if (!is_git_worktree(cwd)) return {};
  SessionRefs refs = list_session_refs(cwd, source);
  std::string script;
  // Adds an update line only when the source has a ref for `n`. The line points the target's ref
  // at the same object, replacing any value it already has.
  auto copy = [&](const std::map<std::uint64_t, std::string>& map, std::string ref, std::uint64_t n) {
    if (auto it = map.find(n); it != map.end()) script += "update " + ref + " " + it->second + "\n";
  };
  // Turn counts in ascending order, visiting only those that have a ref (the same lines
  // as counting up from 0, without walking a huge range).
  std::set<std::uint64_t> counts;
  for (const auto* map : {&refs.turns, &refs.turn_starts, &refs.turn_diffs})
    for (const auto& [n, id] : *map)
      if (n <= through) counts.insert(n);
  // For each turn the lines go turn, start, diff; turn 0 copies only its turn ref, because starts
  // and diffs are copied from 1 on.
  for (std::uint64_t n : counts) {
    copy(refs.turns, turn_ref(target, n), n);
    if (n >= 1) {
      copy(refs.turn_starts, turn_start_ref(target, n), n);
      copy(refs.turn_diffs, turn_diff_ref(target, n), n);
    }
  }
  return update_refs(cwd, script);
}

}  // namespace orvo::checkpoint
