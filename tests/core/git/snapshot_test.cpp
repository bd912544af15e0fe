/*
 * Checks that worktree snapshots are parentless commits holding the work tree's tracked and
 * untracked files, minus ignored untracked ones, while the user's index, HEAD and status stay as
 * they were. The Snapshot fixture builds repositories with many kinds of change and reads trees
 * and file contents back through git. The GitRepoTest wrapper on PATH logs every git run with its
 * GIT_INDEX_FILE. From that log the tests check which read-tree a snapshot seeded from the user's
 * index ran, that it gives the same tree as an unseeded one, where the private index lives, and
 * that no private index file remains after success or failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/utf8.h"
#include "core/git/checkpoint.h"
#include "core/git/checkpoint_internal.h"
#include "git_fixture.h"

namespace orvo::testing {
namespace {

namespace checkpoint = orvo::checkpoint;
using checkpoint::detail::IndexSeed;

class Snapshot : public GitRepoTest {
 protected:
  // Every file path in a commit's tree, recursively, one per line of ls-tree.
  std::vector<std::string> files_of(const std::string& commit) {
    std::vector<std::string> names;
    std::istringstream in(git({"ls-tree", "-r", "--name-only", commit}));
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }
  std::string show(const std::string& commit, const std::string& path) { return git({"show", commit + ":" + path}); }
  std::string tree_of(const std::string& commit) { return rev(commit + "^{tree}"); }
  // The index's modification time down to nanoseconds, so any rewrite shows even when the bytes
  // match.
  timespec index_mtime() {
    struct stat st {};
    ::stat((repo / ".git" / "index").c_str(), &st);
    return st.st_mtim;
  }
  // A repository with every kind of change: staged, unstaged, deleted, untracked, ignored.
  void make_busy_worktree() {
    write(".gitignore", "*.log\n");
    write("a.txt", "a\n");
    write("b.txt", "b\n");
    write("sub/c.txt", "c\n");
    // forced.log matches the ignore rule but is tracked, added with -f.
    write("forced.log", "tracked although ignored\n");
    git({"add", "-A"});
    git({"add", "-f", "forced.log"});
    git({"commit", "-q", "-m", "base"});
    write("a.txt", "a staged\n");
    git({"add", "a.txt"});
    write("b.txt", "b unstaged\n");
    // c.txt is deleted only on disk; it stays in the index and in HEAD.
    fs::remove(repo / "sub" / "c.txt");
    write("new.txt", "untracked\n");
    write("x.log", "ignored\n");
  }
};

// Expected contents: c.txt is gone (deleted on disk), new.txt is in (untracked), x.log is out
// (ignored and untracked), forced.log is in (tracked), and b.txt has its unstaged content.
TEST_F(Snapshot, RecordsTheWorkingTreeWithoutTouchingTheUsersIndex) {
  make_busy_worktree();
  const std::string before_status = status();
  const std::string before_index = index_bytes();
  const timespec before_mtime = index_mtime();
  const std::string head = rev("HEAD");

  auto commit = checkpoint::capture_worktree_commit(repo);
  ASSERT_TRUE(commit) << commit.error().chain_text();
  EXPECT_EQ(files_of(*commit), (std::vector<std::string>{".gitignore", "a.txt", "b.txt", "forced.log", "new.txt"}));
  EXPECT_EQ(show(*commit, "a.txt"), "a staged\n");
  EXPECT_EQ(show(*commit, "b.txt"), "b unstaged\n");

  // Index first: `git status` itself may rewrite the index with fresh stat data.
  EXPECT_EQ(index_bytes(), before_index);
  // Seconds and nanoseconds are compared separately, since timespec has no equality operator.
  EXPECT_EQ(index_mtime().tv_sec, before_mtime.tv_sec);
  EXPECT_EQ(index_mtime().tv_nsec, before_mtime.tv_nsec);
  EXPECT_EQ(status(), before_status);
  EXPECT_EQ(rev("HEAD"), head);
  // No file named "orvo-checkpoint-index-…" may remain in the git directory.
  EXPECT_TRUE(leftovers(repo / ".git").empty());

  // The commit: no parents, the system's identity, the message as given.
  std::string object = git({"cat-file", "commit", *commit});
  // The snapshot commit has no parents and carries the fixed Orvo identity, not the configured
  // test user.
  EXPECT_EQ(object.find("parent "), std::string::npos);
  EXPECT_NE(object.find("\nauthor Orvo <orvo@localhost> "), std::string::npos) << object;
  EXPECT_NE(object.find("\ncommitter Orvo <orvo@localhost> "), std::string::npos) << object;
  EXPECT_TRUE(object.ends_with("\n\nOrvo worktree snapshot\n")) << object;
}

TEST_F(Snapshot, SeedingFromTheUsersIndexGivesTheSameTrees) {
  make_busy_worktree();
  // The ignored tracked file is staged for removal but still on disk.
  git({"rm", "-q", "--cached", "forced.log"});
  // Same size, written right after the index: only a content check can see the change.
  write("a.txt", "A STAGED\n");
  const std::string head = rev("HEAD");
  const std::string parents[] = {head};

  // The same work tree is snapshotted with and without seeding from the user's index. a.txt shows
  // the content was re-read. forced.log is in both although the user's index dropped it and the
  // ignore rule matches it, for it is tracked in HEAD, the base given.
  auto seeded = checkpoint::detail::snapshot_worktree(repo, head, "m", parents, IndexSeed::user_index);
  auto plain = checkpoint::detail::snapshot_worktree(repo, head, "m", parents, IndexSeed::none);
  ASSERT_TRUE(seeded && plain);
  EXPECT_EQ(tree_of(*seeded), tree_of(*plain));
  EXPECT_EQ(show(*seeded, "a.txt"), "A STAGED\n");
  EXPECT_EQ(show(*seeded, "forced.log"), "tracked although ignored\n");

  // An index with unresolved conflicts cannot seed; the snapshot falls back.
  git({"checkout", "-q", "-b", "side"});
  write("b.txt", "side\n");
  git({"commit", "-q", "-am", "side"});
  git({"checkout", "-q", "main"});
  write("b.txt", "main\n");
  git({"commit", "-q", "-am", "main"});
  // The merge is run directly rather than through git(), which would record the expected nonzero
  // exit as a failure; process::run fails only when git cannot start.
  process::Command merge("git", {"merge", "-q", "side"});
  merge.cwd = repo;
  ASSERT_TRUE(process::run(merge));  // fails with a conflict, as intended
  // Unmerged entries confirm that the index really holds a conflict.
  ASSERT_NE(git({"ls-files", "-u"}), "");
  const std::string before_status = status();
  const std::string new_head = rev("HEAD");
  const std::string new_parents[] = {new_head};
  seeded = checkpoint::detail::snapshot_worktree(repo, new_head, "m", new_parents, IndexSeed::user_index);
  plain = checkpoint::detail::snapshot_worktree(repo, new_head, "m", new_parents, IndexSeed::none);
  ASSERT_TRUE(seeded && plain) << (seeded ? plain.error().chain_text() : seeded.error().chain_text());
  EXPECT_EQ(tree_of(*seeded), tree_of(*plain));
  // The conflict markers in the work-tree file are snapshotted as plain content.
  EXPECT_NE(show(*seeded, "b.txt").find("<<<<<<<"), std::string::npos);
  // An unchanged status shows the conflicted index was left as it was.
  EXPECT_EQ(status(), before_status);
  EXPECT_TRUE(leftovers(repo / ".git").empty());
}

// The seeded snapshot must give the tree of a fresh index whatever state the user's index
// is in. An index that holds HEAD needs no read-tree at all; one that cannot seed is
// not used.
TEST_F(Snapshot, SeedingAgreesWithAFreshIndexForEveryKindOfUserIndex) {
  // none means no read-tree ran, merge means "read-tree -m", fresh means any other read-tree.
  enum class ReadTree { none, merge, fresh };
  struct Case {
    std::string name;
    std::function<void()> prepare;  // after "base" is committed and the files edited
    ReadTree expected;
  };
  // expected is the read-tree the seeded capture should run after prepare. A clean index and index
  // version 4 need none, a staged change needs a merge, and the rest need a fresh read.
  const Case cases[] = {
      {"clean index", [] {}, ReadTree::none},
      {"index version 4",
       [&] {
         git({"update-index", "--index-version", "4"});
       },
       ReadTree::none},
      {"staged change",
       [&] {
         git({"add", "a.txt"});
       },
       ReadTree::merge},
      {"assume-unchanged",
       [&] {
         // git stops checking a.txt for changes although it is edited; the case expects a fresh
         // read-tree.
         git({"update-index", "--assume-unchanged", "a.txt"});
       },
       ReadTree::fresh},
      {"skip-worktree",
       [&] {
         git({"update-index", "--skip-worktree", "sub/b.txt"});
       },
       ReadTree::fresh},
      {"intent-to-add of an ignored file, then a commit",
       [&] {
         // x.log enters the index as intent-to-add, and the empty commit leaves it there; the
         // snapshot must still leave x.log out.
         git({"add", "-N", "-f", "x.log"});
         git({"commit", "-q", "--allow-empty", "-m", "later"});
       },
       ReadTree::fresh},
      {"split index",
       [&] {
         git({"update-index", "--split-index"});
       },
       ReadTree::fresh},
  };
  // Installed once; every git run below goes through the wrapper.
  install_git_shim();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly initialised repository, so index flags of earlier cases do
    // not carry over.
    fs::remove_all(repo);
    git({"init", "-q", repo.string()}, root);
    write(".gitignore", "*.log\n");
    write("a.txt", "a\n");
    write("sub/b.txt", "b\n");
    commit_all("base");
    write("a.txt", "a edited\n");
    write("sub/b.txt", "b edited\n");
    write("new.txt", "untracked\n");
    write("x.log", "ignored\n");
    c.prepare();
    const std::string head = rev("HEAD");

    // The log is cleared so only the seeded capture's runs are inspected.
    clear_shim_log();
    auto seeded = checkpoint::detail::snapshot_worktree(repo, head, "m", {}, IndexSeed::user_index);
    ASSERT_TRUE(seeded) << seeded.error().chain_text();
    ReadTree read_tree = ReadTree::none;
    // The last read-tree in the log decides. "-m" runs are caught first, since they also start
    // with "read-tree ".
    for (const auto& run : shim_runs()) {
      if (run.starts_with("read-tree -m ")) read_tree = ReadTree::merge;
      else if (run.starts_with("read-tree ")) read_tree = ReadTree::fresh;
    }
    EXPECT_EQ(read_tree, c.expected);
    auto plain = checkpoint::detail::snapshot_worktree(repo, head, "m", {}, IndexSeed::none);
    ASSERT_TRUE(plain) << plain.error().chain_text();
    EXPECT_EQ(tree_of(*seeded), tree_of(*plain));
    // new.txt is untracked and in every snapshot; x.log is ignored and in none, the intent-to-add
    // case included.
    EXPECT_EQ(files_of(*seeded), (std::vector<std::string>{".gitignore", "a.txt", "new.txt", "sub/b.txt"}));
    EXPECT_EQ(show(*seeded, "a.txt"), "a edited\n");
    EXPECT_EQ(show(*seeded, "sub/b.txt"), "b edited\n");
    EXPECT_TRUE(leftovers(repo / ".git").empty());
  }
}

// With no HEAD the snapshot is still built from the work tree with its ignore rules. Status stays
// all untracked, so nothing was staged in the user's index.
TEST_F(Snapshot, RepositoryWithoutCommits) {
  write(".gitignore", "*.log\n");
  write("a.txt", "a\n");
  write("d/b.txt", "b\n");
  write("x.log", "x\n");
  auto commit = checkpoint::capture_worktree_commit(repo);
  ASSERT_TRUE(commit) << commit.error().chain_text();
  EXPECT_EQ(files_of(*commit), (std::vector<std::string>{".gitignore", "a.txt", "d/b.txt"}));
  EXPECT_EQ(status(), "?? .gitignore\n?? a.txt\n?? d/b.txt\n");
}

// Captured from sub: top.txt keeps HEAD's content, while inside sub the edit, the deletion of
// gone.txt and the untracked new.txt are taken.
TEST_F(Snapshot, SubdirectoryTakesHeadOutsideAndTheWorkingTreeInside) {
  write("top.txt", "top\n");
  write("sub/keep.txt", "keep\n");
  write("sub/gone.txt", "gone\n");
  commit_all("base");
  write("top.txt", "top changed outside\n");
  write("sub/keep.txt", "keep changed\n");
  fs::remove(repo / "sub" / "gone.txt");
  write("sub/new.txt", "new\n");

  auto commit = checkpoint::capture_worktree_commit(repo / "sub");
  ASSERT_TRUE(commit) << commit.error().chain_text();
  EXPECT_EQ(files_of(*commit), (std::vector<std::string>{"sub/keep.txt", "sub/new.txt", "top.txt"}));
  EXPECT_EQ(show(*commit, "top.txt"), "top\n");
  EXPECT_EQ(show(*commit, "sub/keep.txt"), "keep changed\n");
}

// A linked worktree's private index must live under repo/.git, the main git directory, and every
// run that sets GIT_INDEX_FILE is checked for that.
TEST_F(Snapshot, LinkedWorktreeUsesTheMainGitDirectory) {
  write("a.txt", "a\n");
  commit_all("base");
  git({"worktree", "add", "-q", (root / "wt").string()});
  write_file(root / "wt" / "a.txt", "in worktree\n");
  install_git_shim();
  auto commit = checkpoint::capture_worktree_commit(root / "wt");
  ASSERT_TRUE(commit) << commit.error().chain_text();
  EXPECT_EQ(show(*commit, "a.txt"), "in worktree\n");
  bool saw_private_index = false;
  for (const auto& run : shim_runs()) {
    // Each log entry is "args|index"; the index path is the text after the first '|'.
    auto bar = run.find('|');
    std::string index = run.substr(bar + 1);
    if (index.empty()) continue;
    saw_private_index = true;
    EXPECT_TRUE(index.starts_with((repo / ".git" / "orvo-checkpoint-index-").string())) << run;
  }
  // At least one run must have used a private index, so the loop above did not pass vacuously.
  EXPECT_TRUE(saw_private_index);
  EXPECT_TRUE(leftovers(repo / ".git").empty());
}

TEST_F(Snapshot, FailuresLeaveNoPrivateIndex) {
  write("a.txt", "a\n");
  commit_all("base");
  // Forty 'e' characters form a valid-looking object id that does not exist, so git fails with a
  // fatal message.
  auto bad = checkpoint::snapshot_worktree(repo, std::string(40, 'e'), "m", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("fatal:")) << bad.error().message();
  EXPECT_TRUE(leftovers(repo / ".git").empty());

  // root holds the repository but is not one; both entry points give the same message.
  auto outside = checkpoint::capture_worktree_commit(root);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "worktree snapshots require a Git repository");
  EXPECT_EQ(checkpoint::snapshot_worktree(root, std::nullopt, "m", {}).error().message(),
            "worktree snapshots require a Git repository");
}

TEST_F(Snapshot, MessageOnStdinGivesTheSameCommitAsOneArgument) {
  // Fixed dates make the two commits the same object when tree, message and identity agree.
  env.set("GIT_AUTHOR_DATE", "1700000000 +0000").set("GIT_COMMITTER_DATE", "1700000000 +0000");
  const std::string message = "Orvo turn start snapshot\n\nOrvo-Turn-Start: {\"head\":null}";
  // commit_for_tree is handed the message and returns the id; commit_tree receives it as a "-m"
  // argument with its own index path.
  auto via_stdin = checkpoint::commit_for_tree(repo, checkpoint::kEmptyTree, message);
  ASSERT_TRUE(via_stdin) << via_stdin.error().chain_text();
  const std::string args[] = {"commit-tree", std::string(checkpoint::kEmptyTree), "-m", message};
  auto via_argument = checkpoint::commit_tree(repo, repo / ".git" / "unused-index", args);
  ASSERT_TRUE(via_argument);
  // The argument form's output keeps git's trailing newline and is trimmed before comparing; 40
  // characters is a hex SHA-1 id.
  EXPECT_EQ(*via_stdin, std::string(orvo::utf8::trim(*via_argument)));
  EXPECT_EQ(via_stdin->size(), 40u);
}

}  // namespace
}  // namespace orvo::testing
