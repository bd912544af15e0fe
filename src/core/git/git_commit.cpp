// The commit panel's runner, git helpers, inspection, commit, push and message cleanup.

#include "core/git/git_commit.h"

#include <limits>

#include "base/utf8.h"
#include "core/git/checkpoint_internal.h"

namespace orvo::git_commit {
namespace {

// Clamps at the largest value instead of wrapping. The test `b > max - a` detects overflow without
// computing `a + b`, so for example `a = max - 1` and `b = 5` gives `max`.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Both the numstat columns and `rev-list --count` output are read through this parser. Text it
// rejects gives none, and callers then skip that line or treat the count as absent.
std::optional<std::uint64_t> parse_count(std::string_view text) { return checkpoint::detail::parse_turn_count(text); }

}  // namespace

namespace {

// Runs for the commit panel: the command environment with no credential prompt and no
// editor, a 120-second limit, exit status 1 or 128 is "none", a failure reads as "Git
// command failed: " and the failure text.
git_runner::Options panel_runs() {
  git_runner::Options options;
  options.environment = git_runner::Environment::command;
  options.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_EDITOR", "true"}};
  options.limit = kGitLimit;
  // The none codes affect only run_git_optional. run_git ignores the exit status, and
  // run_git_checked fails on any non-zero exit.
  options.none_exit_codes = {1, 128};
  options.failure = git_runner::FailureText::command_failed;
  return options;
}

}  // namespace

// This runner does not turn a non-zero exit into an error. Callers read `status` themselves, as
// commit does for `diff --quiet` and inspect does for `show-ref`.
Result<ProcessOutput> run_git(const Path& cwd, GitArgs args) { return git_runner::output(cwd, args, panel_runs()); }

Result<ProcessOutput> run_git_checked(const Path& cwd, GitArgs args) {
  return git_runner::checked(cwd, args, panel_runs());
}

// Only the end is trimmed. Porcelain status lines begin with a space in the index column (" M
// file"), and trimming the start would shift inspect's column reading for the first line.
Result<std::string> git_text(const Path& cwd, GitArgs args) {
  auto out = git_runner::text(cwd, args, panel_runs());
  if (!out) return out;
  return std::string(utf8::trim_end(*out));
}

Result<std::optional<std::string>> run_git_optional(const Path& cwd, GitArgs args) {
  return git_runner::optional_text(cwd, args, panel_runs());
}

// "origin" wins wherever it appears in the list. For "upstream\norigin" the answer is "origin",
// for "upstream\nfork" it is "upstream", and with no remotes it is none.
Result<std::optional<std::string>> choose_remote(const Path& cwd) {
  auto text = git_text(cwd, {"remote"});
  if (!text) return std::unexpected(std::move(text.error()));
  std::optional<std::string> first;
  for (std::string_view line : checkpoint::detail::lines(*text)) {
    if (line == "origin") return std::optional<std::string>("origin");
    if (!first && !line.empty()) first = std::string(line);
  }
  return first;
}

// Each numstat line reads "added<TAB>deleted<TAB>path". For example, "3\t1\ta.c" adds 3 and 1. A
// line without a tab, or whose counts do not parse, adds nothing.
Result<std::pair<std::uint64_t, std::uint64_t>> numstat_totals(const Path& cwd, GitArgs args) {
  auto text = git_text(cwd, args);
  if (!text) return std::unexpected(std::move(text.error()));
  std::pair<std::uint64_t, std::uint64_t> totals{0, 0};
  for (std::string_view line : checkpoint::detail::lines(*text)) {
    auto tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) continue;
    std::string_view rest = line.substr(tab1 + 1);
    auto a = parse_count(line.substr(0, tab1));
    auto d = parse_count(rest.substr(0, rest.find('\t')));
    if (!a || !d) continue;
    totals.first = saturating_add(totals.first, *a);
    totals.second = saturating_add(totals.second, *d);
  }
  return totals;
}

Result<CommitSnapshot> inspect(const Path& cwd) {
  // Checking the repository first matters because run_git_optional reads exit 128 as none. Without
  // this check, a folder outside git would quietly look like a detached "HEAD" instead of failing
  // with git's error.
  if (auto ok = run_git_checked(cwd, {"rev-parse", "--git-dir"}); !ok) return std::unexpected(std::move(ok.error()));
  CommitSnapshot snap;

  auto branch = run_git_optional(cwd, {"branch", "--show-current"});
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (*branch && !(*branch)->empty()) {
    snap.branch = std::move(**branch);
  } else if (auto short_head = run_git_optional(cwd, {"rev-parse", "--short", "HEAD"}); short_head && *short_head) {
    snap.branch = std::move(**short_head);
  } else {
    snap.branch = "HEAD";
  }

  auto status = git_text(cwd, {"status", "--porcelain=v1", "--untracked-files=all"});
  if (!status) return std::unexpected(std::move(status.error()));
  for (std::string_view line : checkpoint::detail::lines(*status)) {
    if (line.size() < 2) continue;
    char x = line[0], y = line[1];
    if (x == '?' || y != ' ') snap.has_unstaged = true;
    if (x != ' ' && x != '?') snap.has_staged = true;
  }

  // `diff HEAD` fails when HEAD does not resolve. The fallback then adds the index-against-nothing
  // totals to the worktree-against-index totals, and a part that fails contributes zero.
  if (auto all = numstat_totals(cwd, {"diff", "--numstat", "HEAD", "--"})) {
    std::tie(snap.additions, snap.deletions) = *all;
  } else {
    // No HEAD yet: the staged and the unstaged changes together.
    for (GitArgs args : {GitArgs{"diff", "--cached", "--numstat", "--"}, GitArgs{"diff", "--numstat", "--"}}) {
      if (auto part = numstat_totals(cwd, args)) {
        snap.additions = saturating_add(snap.additions, part->first);
        snap.deletions = saturating_add(snap.deletions, part->second);
      }
    }
  }
  // On failure the staged totals keep the snapshot's defaults rather than failing the inspection.
  if (auto staged = numstat_totals(cwd, {"diff", "--cached", "--numstat", "--"}))
    std::tie(snap.staged_additions, snap.staged_deletions) = *staged;

  auto upstream = run_git_optional(cwd, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (!upstream) return std::unexpected(std::move(upstream.error()));
  std::optional<std::string> base = *upstream;
  // Without an upstream, a same-named branch on the chosen remote serves as the base. For example,
  // on branch "feat", "origin/feat" is used when `refs/remotes/origin/feat` exists.
  if (!base) {
    auto remote = choose_remote(cwd);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (*remote) {
      std::string tracking = "refs/remotes/" + **remote + "/" + snap.branch;
      auto found = run_git(cwd, {"show-ref", "--verify", "--quiet", tracking});
      if (!found) return std::unexpected(std::move(found.error()));
      if (found->status.success()) base = **remote + "/" + snap.branch;
    }
  }
  if (base) {
    auto count = run_git_optional(cwd, {"rev-list", "--count", *base + "..HEAD"});
    if (count && *count) {
      // A positive count means local commits are ahead of the base, so a push is possible and the
      // rest is skipped.
      if (auto n = parse_count(**count); n && *n > 0 && !(*count)->starts_with('+')) {
        snap.can_push = true;
        return snap;
      }
    }
  }
  // This is reached when nothing is known to be ahead. With an upstream there is nothing to push.
  // Without one, any remote makes a push possible, because push then sets up the upstream.
  auto again = run_git_optional(cwd, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (!again) return std::unexpected(std::move(again.error()));
  if (*again) {
    snap.can_push = false;
  } else {
    auto remote = choose_remote(cwd);
    if (!remote) return std::unexpected(std::move(remote.error()));
    snap.can_push = remote->has_value();
  }
  return snap;
}

// The message is normalized before anything is staged, so an unusable message leaves the index
// untouched. `diff --cached --quiet` exits 0 for no staged changes, 1 for some, and anything else
// counts as a failure.
Result<void> commit(const Path& cwd, const std::string& message, bool include_unstaged) {
  if (auto ok = run_git_checked(cwd, {"rev-parse", "--git-dir"}); !ok) return std::unexpected(std::move(ok.error()));
  auto subject = normalize_message(message);
  if (!subject) return fail("enter a commit message");
  if (include_unstaged) {
    if (auto ok = run_git_checked(cwd, {"add", "-A", "--", "."}); !ok) return std::unexpected(std::move(ok.error()));
  }
  auto staged = run_git(cwd, {"diff", "--cached", "--quiet", "--"});
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (staged->status.code() == 0) return fail("there are no staged changes to commit");
  if (staged->status.code() != 1) return fail("could not inspect staged changes: " + failure_text(*staged));
  if (auto ok = run_git_checked(cwd, {"commit", "-m", *subject}); !ok) return std::unexpected(std::move(ok.error()));
  return {};
}

// With no upstream, the current branch is pushed to choose_remote's pick with `--set-upstream`, so
// later pushes take the first path.
Result<void> push(const Path& cwd) {
  if (auto ok = run_git_checked(cwd, {"rev-parse", "--git-dir"}); !ok) return std::unexpected(std::move(ok.error()));
  auto upstream = run_git_optional(cwd, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (!upstream) return std::unexpected(std::move(upstream.error()));
  if (*upstream) {
    if (auto ok = run_git_checked(cwd, {"push"}); !ok) return std::unexpected(std::move(ok.error()));
    return {};
  }
  auto branch = run_git_optional(cwd, {"branch", "--show-current"});
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (!*branch || (*branch)->empty()) return fail("cannot push a detached HEAD");
  auto remote = choose_remote(cwd);
  if (!remote) return std::unexpected(std::move(remote.error()));
  if (!*remote) return fail("no Git remote is configured for this branch");
  if (auto ok = run_git_checked(cwd, {"push", "--set-upstream", **remote, **branch}); !ok)
    return std::unexpected(std::move(ok.error()));
  return {};
}

// The last usable line wins. For example, "```\nCommit message: \"Fix parser.\"\n```" keeps the
// middle line. The prefix is dropped, the quotes are stripped, and trailing dots are removed,
// which gives "Fix parser".
std::optional<std::string> normalize_message(std::string_view text) {
  const std::string plain = strip_ansi(text);
  std::optional<std::string_view> last;
  for (std::string_view raw : checkpoint::detail::lines(plain)) {
    std::string_view line = utf8::trim(raw);
    if (line.empty() || line == "```" || line.starts_with("[tool]") || line.starts_with("[thinking]")) continue;
    last = line;
  }
  if (!last) return std::nullopt;
  std::string_view s = *last;
  auto strip_ends = [&](std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  };
  strip_ends("`");
  s = utf8::trim(s);
  // 15 is the length of each of the two prefixes.
  if (s.starts_with("Commit message:") || s.starts_with("Commit subject:")) s = utf8::trim(s.substr(15));
  strip_ends("\"'`");
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  s = utf8::trim(s);
  if (s.empty()) return std::nullopt;
  // The subject is capped at 200 characters.
  return std::string(utf8::truncate_chars(s, 200));
}

}  // namespace orvo::git_commit
