// The commit panel: inspection, commits, pushes to a local bare repository, the runner
// and message cleanup.

#include "core/git/git_commit.h"

#include <gtest/gtest.h>

#include "core/command_env/command_env.h"
#include "core/git/git_fixture.h"
#include "core/git/workspace.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

using testing::GitRepoTest;

// Each case pairs a raw reply with the subject normalize_message should give, or nullopt when
// nothing usable remains. Trailing periods and dots, code fences, quotes, backquotes and ANSI
// escapes are removed. A "Commit message:" or "Commit subject:" prefix is cut only when
// capitalised so. The last non-empty line is the one kept, and 250 characters are cut to 200.
TEST(NormalizeMessage, Cases) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Add the parser.", "Add the parser"},
      {"```\nFix crash on start\n```\n", "Fix crash on start"},
      {"Commit message: \"Update docs\"", "Update docs"},
      {"Commit subject: 'Update docs...'", "Update docs"},
      {"commit message: keep", "commit message: keep"},  // the prefix is matched exactly
      {"first line\n\nsecond line\n", "second line"},
      {"[thinking] about it\n[tool] ls\nRename module\n", "Rename module"},
      {"\x1b[1mBold subject\x1b[0m", "Bold subject"},
      {"`Quoted in backquotes`", "Quoted in backquotes"},
      {"\"...\"", std::nullopt},
      {"  \n```\n", std::nullopt},
      {"", std::nullopt},
      {std::string(250, 'x'), std::string(200, 'x')},
  };
  // The input is streamed into the failure text, so a failing case names itself.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(git_commit::normalize_message(cases[i].first), cases[i].second) << cases[i].first;
  // 200 characters, not bytes.
  std::string umlauts;
  // Each "ü" is two bytes in UTF-8: 250 of them are 500 bytes, and the expected 200 characters are
  // 400 bytes, which a cut at 200 bytes would halve.
  for (int i = 0; i < 250; ++i) umlauts += "ü";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "ü";
  EXPECT_EQ(git_commit::normalize_message(umlauts), expected);
}

// inspect marks the test failed when git_commit::inspect errors, yet returns a default snapshot so
// the test can go on; add_bare_remote makes "<name>.git" under root and registers it as a remote
// of repo.
class GitCommitTest : public GitRepoTest {
 protected:
  CommitSnapshot inspect() {
    auto s = git_commit::inspect(repo);
    EXPECT_TRUE(s) << s.error().chain_text();
    return s ? *s : CommitSnapshot{};
  }
  void add_bare_remote(const std::string& name = "origin") {
    // The bare repository is created from root; the remote is then added from inside repo, git's
    // default working directory.
    git({"init", "-q", "--bare", (root / (name + ".git")).string()}, root);
    git({"remote", "add", name, (root / (name + ".git")).string()});
  }
  // One committed two-line file, so HEAD exists and later line counts are measured against it.
  void first_commit() {
    write("a.txt", "one\ntwo\n");
    commit_all("first");
  }
};

// With include_unstaged false, a work-tree edit alone is refused; with true the same edit is
// staged and committed, and the fenced message becomes "Change a".
TEST_F(GitCommitTest, OnlyUnstagedChangesAndIncludeUnstagedFalse) {
  first_commit();
  write("a.txt", "changed\n");
  auto r = git_commit::commit(repo, "Change a", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "there are no staged changes to commit");

  auto committed = git_commit::commit(repo, "```\nChange a.\n```", true);
  ASSERT_TRUE(committed) << committed.error().chain_text();
  EXPECT_EQ(git_line({"log", "-1", "--format=%s"}), "Change a");
  EXPECT_EQ(status(), "");

  // A whitespace-only message normalizes to nothing and is refused even with include_unstaged
  // true.
  auto empty = git_commit::commit(repo, " \n ", true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "enter a commit message");
}

TEST_F(GitCommitTest, InspectCountsAndFlags) {
  first_commit();
  // The untracked file sets has_unstaged but contributes no line counts.
  write("new.txt", "u\n");  // untracked: unstaged, not counted
  CommitSnapshot s = inspect();
  EXPECT_EQ(s.branch, "main");
  EXPECT_TRUE(s.has_unstaged);
  EXPECT_FALSE(s.has_staged);
  EXPECT_EQ(s.additions + s.deletions + s.staged_additions + s.staged_deletions, 0u);
  EXPECT_FALSE(s.can_push);  // no remote

  // Staging a third line gives 1 staged addition against HEAD. The unstaged numbers, 0 and 1, are
  // those of HEAD ("one two") against the work tree ("one"). The index ("one two three") against
  // the work tree would have given 2 deletions.
  write("a.txt", "one\ntwo\nthree\n");
  git({"add", "a.txt"});
  write("a.txt", "one\n");
  s = inspect();
  EXPECT_TRUE(s.has_staged);
  EXPECT_EQ(s.staged_additions, 1u);
  EXPECT_EQ(s.staged_deletions, 0u);
  EXPECT_EQ(s.additions, 0u);
  EXPECT_EQ(s.deletions, 1u);

  // On a detached HEAD the branch field holds the short commit id.
  git({"switch", "-q", "--detach", "HEAD"});
  EXPECT_EQ(inspect().branch, git_line({"rev-parse", "--short", "HEAD"}));
}

// Before the first commit there is no HEAD, yet the branch reads as the configured default "main".
// The two staged lines count as additions, and can_push is true as soon as a remote exists.
TEST_F(GitCommitTest, BeforeTheFirstCommit) {
  write("a.txt", "x\ny\n");
  git({"add", "a.txt"});
  add_bare_remote();
  CommitSnapshot s = inspect();
  EXPECT_EQ(s.branch, "main");
  EXPECT_EQ(s.additions, 2u);
  EXPECT_TRUE(s.has_staged);
  EXPECT_TRUE(s.can_push);
}

// can_push goes true (remote, no upstream), false after the push sets origin/main as upstream,
// true while two local commits are ahead, and false once they are pushed.
TEST_F(GitCommitTest, PushesToALocalBareRepository) {
  first_commit();
  add_bare_remote();
  EXPECT_TRUE(inspect().can_push);  // no upstream yet, a remote exists
  ASSERT_TRUE(git_commit::push(repo));
  EXPECT_EQ(git_line({"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/main");
  EXPECT_FALSE(inspect().can_push);

  for (const char* content : {"1\n", "2\n"}) {
    write("a.txt", content);
    ASSERT_TRUE(git_commit::commit(repo, "Edit", true));
  }
  EXPECT_TRUE(inspect().can_push);
  auto pushed = git_commit::push(repo);
  ASSERT_TRUE(pushed) << pushed.error().chain_text();
  EXPECT_FALSE(inspect().can_push);
  // The last check compares main in the work repository with main in the bare one.
  EXPECT_EQ(git_line({"rev-parse", "main"}),
            git_line({"--git-dir", (root / "origin.git").string(), "rev-parse", "main"}));
}

// origin is chosen although added second. After origin is removed, the new branch "other" goes to
// the only remote left, which becomes its upstream.
TEST_F(GitCommitTest, PushChoosesOriginElseTheFirstRemote) {
  first_commit();
  add_bare_remote("upstream");
  add_bare_remote("origin");
  ASSERT_TRUE(git_commit::push(repo));
  EXPECT_EQ(git_line({"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/main");

  git({"switch", "-q", "-c", "other"});
  git({"remote", "remove", "origin"});
  ASSERT_TRUE(git_commit::push(repo));
  EXPECT_EQ(git_line({"rev-parse", "--abbrev-ref", "@{upstream}"}), "upstream/other");
}

// Three refusals: no remote, a detached HEAD even with a remote, and a folder outside any
// repository, where git's own fatal text follows the "Git command failed: " prefix.
TEST_F(GitCommitTest, PushRefusals) {
  first_commit();
  auto none = git_commit::push(repo);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no Git remote is configured for this branch");

  add_bare_remote();
  git({"switch", "-q", "--detach", "HEAD"});
  auto detached = git_commit::push(repo);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(), "cannot push a detached HEAD");

  fs::create_directories(root / "plain");
  auto outside = git_commit::push(root / "plain");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message().starts_with("Git command failed: fatal: not a git repository"))
      << outside.error().message();
}

TEST_F(GitCommitTest, CommitThenFailingPushKeepsTheCommit) {
  first_commit();
  write("a.txt", "new\n");
  // Both flags are true here: the commit lands, the push then fails for lack of a remote, the
  // operation reports the push error, and the commit stays in the log.
  WorkspaceOperation op{WorkspaceOperation::Commit{repo, "Edit a", true, true}};
  auto r = workspace::execute(std::move(op));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no Git remote is configured for this branch");
  EXPECT_EQ(git_line({"log", "-1", "--format=%s"}), "Edit a");
}

TEST(GitCommitRunner, CapsTimeoutAndFailureText) {
  using namespace std::chrono_literals;
  // Wraps a shell script in a Command so each check can drive the runner with plain shell.
  auto sh = [](std::string script) { return process::Command("/bin/sh", {"-c", std::move(script)}); };

  // Both streams exceed their caps; the run still succeeds and keeps only the first 1,048,576
  // stdout and 262,144 stderr bytes.
  auto big = process::run_process(sh("head -c 5242880 /dev/zero; head -c 307200 /dev/zero >&2"), 30s,
                                  command_env::spawn);
  ASSERT_TRUE(big) << big.error().chain_text();
  EXPECT_EQ(big->stdout_bytes.size(), 1'048'576u);
  EXPECT_EQ(big->stderr_bytes.size(), 262'144u);

  // The grandchild in the same group is killed too: its pipe closes, so the run returns.
  auto start = std::chrono::steady_clock::now();
  // "sleep 30 &" starts a grandchild that keeps the pipes open, so the run returns within the
  // limit only if the whole process group is killed.
  auto slow = process::run_process(sh("sleep 30 & sleep 30"), 1s, command_env::spawn);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "process timed out after 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 30 s: many times the 1 s limit

  // A nonzero exit is not a run error: run_process succeeds and failure_text turns the status into
  // text.
  auto three = process::run_process(sh("exit 3"), 30s, command_env::spawn);
  ASSERT_TRUE(three);
  EXPECT_EQ(git_commit::failure_text(*three), "process exited with exit status: 3");

  // A program that cannot start is a run error, not an exit status.
  auto missing = process::run_process(process::Command("/nonexistent/program"), 30s, command_env::spawn);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not start process");
}

}  // namespace
}  // namespace orvo
