// Branch inspection, switching and creation on real repositories.

#include "core/git/git_branch.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json_record.h"
#include "core/git/git_fixture.h"
#include "core/git/workspace.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

using testing::GitRepoTest;
using testing::write_file;

class GitBranchTest : public GitRepoTest {
 protected:
  // Fails the test on an error or a null snapshot, then returns an empty snapshot so the test can
  // go on.
  BranchSnapshot inspect(const fs::path& cwd) {
    auto snap = git_branch::inspect(cwd);
    EXPECT_TRUE(snap) << snap.error().chain_text();
    EXPECT_TRUE(snap && *snap);
    return snap && *snap ? **snap : BranchSnapshot{};
  }
  static std::vector<std::string> names(const BranchSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& b : s.branches) out.push_back(b.name);
    return out;
  }
  void first_commit() {
    write("a.txt", "one\ntwo\n");
    commit_all("first");
  }
};

// The current branch comes first and the rest are sorted by bytes, so Main, uppercase, precedes
// alpha.
TEST_F(GitBranchTest, CurrentBranchFirstThenByteOrder) {
  first_commit();
  git({"branch", "-m", "main", "Main"});
  git({"branch", "alpha"});
  git({"switch", "-q", "-c", "zeta"});
  BranchSnapshot s = inspect(repo);
  EXPECT_EQ(names(s), (std::vector<std::string>{"zeta", "Main", "alpha"}));
  EXPECT_EQ(s.repository, repo);
  EXPECT_EQ(s.current, "zeta");
  EXPECT_EQ(s.detached_head, std::nullopt);
  EXPECT_EQ(s.default_branch, "zeta");  // no origin: the current branch
}

TEST_F(GitBranchTest, OutsideARepositoryIsNoneAndANullSnapshot) {
  fs::create_directories(root / "plain");
  // Outside a repository inspect succeeds with an empty optional, which the workspace operation
  // serialises as a null snapshot.
  auto snap = git_branch::inspect(root / "plain");
  ASSERT_TRUE(snap);
  EXPECT_FALSE(*snap);

  auto result = workspace::execute(WorkspaceOperation{WorkspaceOperation::InspectBranches{root / "plain"}});
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(*json::serialize(*result), R"({"type":"branches","snapshot":null})");
}

// Before the first commit the branch name is known but no branch ref exists; lines of untracked
// files still count as additions.
TEST_F(GitBranchTest, UnbornBranchCountsOnlyUntrackedLines) {
  write("new.txt", "a\nb\nc\n");
  BranchSnapshot s = inspect(repo);
  EXPECT_EQ(s.current, "main");
  EXPECT_EQ(s.detached_head, std::nullopt);
  EXPECT_TRUE(s.branches.empty());
  EXPECT_EQ(s.additions, 3u);
  EXPECT_EQ(s.deletions, 0u);
}

TEST_F(GitBranchTest, DetachedHeadAndOriginDefault) {
  first_commit();
  git({"branch", "feature"});
  git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  git({"switch", "-q", "feature"});
  // origin/HEAD points at origin/main and a local main exists, so main is the default even while
  // feature is checked out.
  EXPECT_EQ(inspect(repo).default_branch, "main");

  git({"switch", "-q", "--detach", "HEAD"});
  BranchSnapshot s = inspect(repo);
  EXPECT_EQ(s.current, std::nullopt);
  // A detached HEAD is reported as its short commit id, with no current branch.
  EXPECT_EQ(s.detached_head, git_line({"rev-parse", "--short", "HEAD"}));
  EXPECT_EQ(names(s), (std::vector<std::string>{"feature", "main"}));
  EXPECT_EQ(s.default_branch, "main");

  // A remote default without a local branch of that name is never reported.
  git({"switch", "-q", "feature"});
  git({"branch", "-D", "main"});
  EXPECT_EQ(inspect(repo).default_branch, "feature");
}

TEST_F(GitBranchTest, BranchCheckedOutInAnotherWorktree) {
  first_commit();
  git({"worktree", "add", "-q", "-b", "side", (root / "second").string()});
  fs::create_directory_symlink(repo, root / "link");
  // Through a symlink the checkout is still recognised as this one, so only side, checked out in
  // the second worktree, is flagged.
  BranchSnapshot s = inspect(root / "link");  // the same checkout through a link
  ASSERT_EQ(names(s), (std::vector<std::string>{"main", "side"}));
  EXPECT_FALSE(s.branches[0].checked_out_elsewhere);
  EXPECT_TRUE(s.branches[1].checked_out_elsewhere);
}

TEST_F(GitBranchTest, ChangeTotalsOfUntrackedFiles) {
  first_commit();
  // The tracked edit gives two additions and one deletion; each case adds one untracked file whose
  // line count is expected on top.
  write("a.txt", "one\nTWO\nthree\n");  // tracked: +2 -1
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::uint64_t lines;
  };
  // Lines are newlines plus an unterminated last line; a NUL within the first 8000 bytes counts
  // the file as 0, a later NUL does not, a symlink counts its one-line target text and the 9 MiB
  // file counts 0.
  const Case cases[] = {
      {"last line without newline", [](const fs::path& p) { write_file(p, "x\ny"); }, 2},
      {"one line with newline", [](const fs::path& p) { write_file(p, "x\n"); }, 1},
      {"empty file", [](const fs::path& p) { write_file(p, ""); }, 0},
      {"NUL among the first 8000 bytes", [](const fs::path& p) { write_file(p, std::string("x\n\0y\n", 5)); }, 0},
      {"NUL after 8000 bytes",
       [](const fs::path& p) { write_file(p, std::string(8000, 'x') + std::string("\n\0\n", 3)); }, 2},
      {"symbolic link", [](const fs::path& p) { fs::create_symlink("a.txt", p); }, 1},
      {"9 MiB file", [](const fs::path& p) { write_file(p, std::string(9 << 20, '\n')); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(repo / "untracked");
    auto [add, del] = git_branch::change_totals(repo);
    EXPECT_EQ(add, 2 + c.lines);
    EXPECT_EQ(del, 1u);
    fs::remove(repo / "untracked");
  }
}

TEST_F(GitBranchTest, CreateTrimsTheNameAndRefusesBlankOnesBeforeGit) {
  first_commit();
  auto s = git_branch::create_and_checkout(repo, "  feat  ");
  ASSERT_TRUE(s) << s.error().chain_text();
  EXPECT_EQ(s->current, "feat");
  EXPECT_EQ(git_line({"branch", "--show-current"}), "feat");

  install_git_shim();
  // Blank names, including a tab and an ideographic space, are refused before any git command
  // runs, as the empty shim log shows.
  for (const char* blank : {"", "   ", "\t\u3000"}) {
    auto r = git_branch::create_and_checkout(repo, blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "enter a branch name");
  }
  EXPECT_TRUE(shim_runs().empty());
}

TEST_F(GitBranchTest, NamesGitRefusesOrWouldReadAsOptions) {
  first_commit();
  git({"branch", "other"});
  struct Case {
    std::string name;
    bool create;
  };
  // Dash-led names would read as options, a..b breaks git's ref rules, and checkout does not trim
  // " other"; each gives the same message while main stays checked out.
  const Case cases[] = {{"-f", true}, {"--orphan", true}, {"a..b", true}, {"-f", false}, {" other", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.create ? git_branch::create_and_checkout(repo, c.name) : git_branch::checkout(repo, c.name);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("is not a valid branch name"), std::string::npos) << r.error().message();
    EXPECT_EQ(git_line({"branch", "--show-current"}), "main");
  }
  // None of the failed attempts created a branch.
  EXPECT_EQ(git_line({"branch", "--list", "--format=%(refname:short)"}), "main\nother");
}

TEST_F(GitBranchTest, CheckoutSwitchesAndReportsGitsRefusal) {
  first_commit();
  git({"branch", "other"});
  auto s = git_branch::checkout(repo, "other");
  ASSERT_TRUE(s) << s.error().chain_text();
  EXPECT_EQ(s->current, "other");

  auto missing = git_branch::checkout(repo, "nope");
  ASSERT_FALSE(missing);
  // Git's own refusal text is carried in the error message.
  EXPECT_NE(missing.error().message().find("invalid reference: nope"), std::string::npos);

  auto exists = git_branch::create_and_checkout(repo, "main");
  ASSERT_FALSE(exists);
  EXPECT_NE(exists.error().message().find("already exists"), std::string::npos);
}

}  // namespace
}  // namespace orvo
