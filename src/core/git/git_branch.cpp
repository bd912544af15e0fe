// Branch inspection, switching and the working tree's line totals.

#include "core/git/git_branch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <system_error>

#include "base/utf8.h"
#include "core/git/checkpoint.h"
#include "core/git/checkpoint_internal.h"

namespace orvo::git_branch {
namespace fs = std::filesystem;
namespace {

// The OS error of a git that could not start, under this operation's own text.
Error start_failure(const Error& e, std::string message) {
  // Builds a new error from e's root and kind only, so e's earlier context is dropped and
  // `message` becomes the outer text.
  return std::move(Error(e.root(), e.kind()).context(std::move(message)));
}

// Clamps at the 64-bit maximum instead of wrapping: with a = max-1 and b = 5, b exceeds max-a (1),
// so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// When canonicalisation fails, for example for a path that does not exist, the text is used
// unchanged, so comparisons still work on the raw path.
fs::path canonical_or_as_is(const std::string& text) {
  std::error_code ec;
  fs::path p = fs::canonical(text, ec);
  return ec ? fs::path(text) : p;
}

// The views are copied into owned strings because git_output takes a span of std::string.
Result<process::Output> git(const fs::path& cwd, std::initializer_list<std::string_view> args) {
  std::vector<std::string> strings(args.begin(), args.end());
  return checkpoint::git_output(cwd, strings);
}

// The added and deleted counts of `git diff --numstat` lines; binary files ("-") and
// malformed lines count nothing.
std::pair<std::uint64_t, std::uint64_t> sum_numstat(std::string_view text) {
  // Example: "12\t3\tsrc/a.c" adds 12 and deletes 3, while "-\t-\timg.png" fails parse_turn_count
  // and is skipped. The second field ends at the next tab, or at the line's end when there is
  // none.
  std::uint64_t add = 0, del = 0;
  for (std::string_view line : checkpoint::detail::lines(text)) {
    auto tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) continue;
    std::string_view rest = line.substr(tab1 + 1);
    auto a = checkpoint::detail::parse_turn_count(line.substr(0, tab1));
    auto d = checkpoint::detail::parse_turn_count(rest.substr(0, rest.find('\t')));
    if (!a || !d) continue;
    add = saturating_add(add, *a);
    del = saturating_add(del, *d);
  }
  return {add, del};
}

// Total bytes read across all untracked files in one count; the next three limit a single file's
// size, the number of entries examined, and how many leading bytes are searched for a NUL.
constexpr std::uint64_t kUntrackedBudget = 33'554'432;
constexpr std::uint64_t kUntrackedFileLimit = 8'388'608;
constexpr std::size_t kUntrackedMaxFiles = 2048;
constexpr std::size_t kBinaryProbe = 8000;

// Reads at most `max` bytes of a regular file; none when it cannot be opened.
std::optional<std::string> read_prefix(const fs::path& path, std::uint64_t max) {
  // O_NOFOLLOW makes the open fail when the final component is a symlink, and O_CLOEXEC keeps the
  // descriptor out of child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string data;
  std::array<char, 65536> buf;
  // Short reads loop until `max` bytes have been read and EINTR retries; end of file or any other
  // read error stops with the bytes read so far, so a mid-file error gives partial data rather
  // than none.
  while (data.size() < max) {
    std::size_t want = std::min<std::uint64_t>(buf.size(), max - data.size());
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Counts the lines of untracked, non-ignored files. --full-name gives paths relative to the top
// level, so `root` must be the top level (inspect passes the canonical one). Failure to start git
// or a non-zero exit gives 0.
std::uint64_t untracked_lines(const fs::path& root) {
  auto out = git(root, {"ls-files", "--others", "--exclude-standard", "--full-name", "-z", "--"});
  if (!out || !out->status.success()) return 0;
  std::uint64_t budget = kUntrackedBudget;
  std::uint64_t lines = 0;
  std::size_t examined = 0;
  std::string_view rest = out->stdout_bytes;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    // An empty entry, from two NULs in a row, is skipped without counting toward
    // kUntrackedMaxFiles.
    if (entry.empty()) continue;
    // Once the budget is spent or kUntrackedMaxFiles entries have been examined, the remaining
    // files count nothing.
    if (budget == 0 || examined == kUntrackedMaxFiles) break;
    ++examined;
    fs::path path = root / fs::path(std::string(entry));
    std::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec) continue;
    // A symlink counts as one line whatever its target, and it is never followed.
    if (fs::is_symlink(st)) {
      lines = saturating_add(lines, 1);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    // The limit for each file is the smaller of the remaining budget and kUntrackedFileLimit; a
    // file whose size is over it is skipped unread and costs no budget.
    std::uint64_t limit = std::min(budget, kUntrackedFileLimit);
    std::uint64_t size = fs::file_size(path, ec);
    if (ec || size > limit) continue;
    // One byte past the limit is read, so a file that grew after the size check shows up as
    // data->size() > limit; the bytes read are charged to the budget even when the file is then
    // skipped.
    auto data = read_prefix(path, limit + 1);
    if (!data) continue;
    budget -= std::min<std::uint64_t>(budget, data->size());
    if (data->size() > limit || data->empty()) continue;
    // A NUL in the first kBinaryProbe bytes marks the file as binary, and it counts nothing.
    if (std::string_view(*data).substr(0, kBinaryProbe).find('\0') != std::string_view::npos) continue;
    // Example: "a\nb" has one newline and no final one, so it counts 2; "a\nb\n" also counts 2; an
    // empty file was skipped above.
    std::uint64_t count = static_cast<std::uint64_t>(std::count(data->begin(), data->end(), '\n'));
    if (data->back() != '\n') ++count;
    lines = saturating_add(lines, count);
  }
  return lines;
}

// Current branch first, the rest in byte order (a prefix before the longer name).
void sort_branches(std::vector<BranchEntry>& branches, const std::optional<std::string>& current) {
  // The current branch sorts before every other entry, and two current entries compare equal. The
  // others compare with std::string's operator<, so "main" sorts before "main-old"; stable_sort
  // keeps git's order among equal names.
  std::stable_sort(branches.begin(), branches.end(), [&](const BranchEntry& a, const BranchEntry& b) {
    bool a_cur = current && a.name == *current;
    bool b_cur = current && b.name == *current;
    if (a_cur != b_cur) return a_cur;
    if (a_cur) return false;
    return a.name < b.name;
  });
}

// Re-inspects after a switch; inspect's none answer (no longer a work tree) becomes an error here.
Result<BranchSnapshot> inspect_again(const fs::path& cwd) {
  auto snapshot = inspect(cwd);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (!*snapshot) return fail("the workspace is no longer a Git repository");
  return std::move(**snapshot);
}

// Runs `git switch` with the given arguments.
Result<void> switch_branch(const fs::path& cwd, std::initializer_list<std::string_view> args) {
  auto out = git(cwd, args);
  // A git that could not start keeps its OS error under this text; a non-zero exit reports git's
  // stderr, or its exit status when stderr is empty.
  if (!out) return std::unexpected(start_failure(out.error(), "failed to execute git switch"));
  if (!out->status.success()) return fail(checkpoint::git_failure_message(*out));
  return {};
}

// git's own verdict on a branch name. Also keeps a name that git would read as an
// option (a leading "-") from reaching `git switch`.
Result<void> check_branch_name(const fs::path& cwd, const std::string& name) {
  // git's exit status is the verdict; the error carries git's stderr.
  auto out = git(cwd, {"check-ref-format", "--branch", name});
  if (!out) return std::unexpected(start_failure(out.error(), "failed to validate the branch name"));
  if (!out->status.success()) return fail(checkpoint::git_failure_message(*out));
  return {};
}

}  // namespace

// Additions are the tracked additions against HEAD plus every counted untracked line; deletions
// come only from the tracked diff. When the diff fails to start or exits non-zero, the tracked
// totals stay zero but untracked lines still count.
std::pair<std::uint64_t, std::uint64_t> change_totals(const fs::path& root) {
  std::pair<std::uint64_t, std::uint64_t> totals{0, 0};
  if (auto out = git(root, {"diff", "--numstat", "HEAD", "--"}); out && out->status.success())
    totals = sum_numstat(utf8::lossy(out->stdout_bytes));
  totals.first = saturating_add(totals.first, untracked_lines(root));
  return totals;
}

// Gives none when `git rev-parse --show-toplevel` exits non-zero; it is an error only when git
// cannot start or a later query fails.
Result<std::optional<BranchSnapshot>> inspect(const fs::path& cwd) {
  auto top = git(cwd, {"rev-parse", "--show-toplevel"});
  if (!top) return std::unexpected(std::move(top.error()));
  if (!top->status.success()) return std::optional<BranchSnapshot>{};

  BranchSnapshot snap;
  snap.repository = canonical_or_as_is(std::string(utf8::trim(utf8::lossy(top->stdout_bytes))));

  auto current = checkpoint::run_git_optional(cwd, {"branch", "--show-current"});
  if (!current) return std::unexpected(std::move(current.error()));
  // With exit status 1 or an empty branch name, the short HEAD id is asked for instead; when that
  // is empty too, neither `current` nor `detached_head` is set.
  if (*current && !(*current)->empty()) {
    snap.current = std::move(**current);
  } else {
    auto short_head = checkpoint::run_git_trimmed(cwd, {"rev-parse", "--short", "HEAD"});
    if (!short_head) return std::unexpected(std::move(short_head.error()));
    if (!short_head->empty()) snap.detached_head = std::move(*short_head);
  }

  // A NUL separates each short branch name from its worktree path. Lines without a NUL or with an
  // empty name are skipped, and an empty path means the branch is checked out nowhere. A path that
  // differs from this repository marks checked_out_elsewhere, so the branch checked out here stays
  // false.
  auto refs = checkpoint::run_git_trimmed(
      cwd, {"for-each-ref", "--format=%(refname:short)%00%(worktreepath)", "refs/heads"});
  if (!refs) return std::unexpected(std::move(refs.error()));
  for (std::string_view line : checkpoint::detail::lines(*refs)) {
    auto nul = line.find('\0');
    if (nul == std::string_view::npos || nul == 0) continue;
    BranchEntry entry{std::string(line.substr(0, nul)), false};
    std::string_view where = line.substr(nul + 1);
    if (!where.empty()) entry.checked_out_elsewhere = canonical_or_as_is(std::string(where)) != snap.repository;
    snap.branches.push_back(std::move(entry));
  }
  sort_branches(snap.branches, snap.current);

  auto origin = checkpoint::run_git_optional(cwd, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"});
  if (!origin) return std::unexpected(std::move(origin.error()));
  std::optional<std::string> candidate;
  // "origin/main" becomes "main"; it becomes the default only when it names a local branch, and
  // otherwise the current branch, which may be none, is used.
  if (*origin && (*origin)->size() >= 7 && (*origin)->starts_with("origin/")) candidate = (*origin)->substr(7);
  bool known = candidate && std::any_of(snap.branches.begin(), snap.branches.end(),
                                        [&](const BranchEntry& b) { return b.name == *candidate; });
  snap.default_branch = known ? candidate : snap.current;

  // The canonical top level is passed so that untracked paths resolve against the repository root.
  std::tie(snap.additions, snap.deletions) = change_totals(snap.repository);
  return std::optional<BranchSnapshot>(std::move(snap));
}

// The name is validated before any switch is attempted; unlike create_and_checkout, it is not
// trimmed.
Result<BranchSnapshot> checkout(const fs::path& cwd, const std::string& branch) {
  if (auto ok = check_branch_name(cwd, branch); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = switch_branch(cwd, {"switch", "--", branch}); !ok) return std::unexpected(std::move(ok.error()));
  return inspect_again(cwd);
}

// Surrounding whitespace is trimmed, and an empty name fails before git runs; the trimmed name is
// what is validated and created.
Result<BranchSnapshot> create_and_checkout(const fs::path& cwd, const std::string& branch) {
  std::string name(utf8::trim(branch));
  if (name.empty()) return fail("enter a branch name");
  if (auto ok = check_branch_name(cwd, name); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = switch_branch(cwd, {"switch", "-c", name}); !ok) return std::unexpected(std::move(ok.error()));
  return inspect_again(cwd);
}

}  // namespace orvo::git_branch
