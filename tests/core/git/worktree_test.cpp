// Task worktrees under a test HOME.

#include "core/git/worktree.h"

#include <gtest/gtest.h>

#include "core/git/git_fixture.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

using testing::GitRepoTest;

// Tests worktree::slugify and worktree::create against a repository holding one commit, with
// worktrees placed under the test home's .orvo/worktrees/<project uuid>. Slugs are lowercased runs
// of ASCII letters and digits joined by hyphens, at most six words and 48 characters, or
// "new-worktree" when nothing remains. A cut at 48 can leave a trailing hyphen. Creation names the
// branch orvo/<slug>, numbers it from -2 when the folder or branch is taken, and falls back to a
// name carrying the task id. Base choice, subfolder projects and failures with their causes are
// checked too.
TEST(WorktreeSlugify, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"Fix the Login Bug!", "fix-the-login-bug"},
      {"a b c d e f g h", "a-b-c-d-e-f"},
      {"日本語の説明", "new-worktree"},
      {"?!...", "new-worktree"},
      {"", "new-worktree"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {"café crème", "caf-cr-me"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbb", std::string(48, 'a')},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbb", std::string(47, 'a') + "-"},
  };
  for (const auto& [prompt, slug] : cases) EXPECT_EQ(worktree::slugify(prompt), slug) << prompt;
}

class WorktreeTest : public GitRepoTest {
 protected:
  // A fixed project uuid keeps project_dir predictable.
  Uuid project() const { return *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"); }
  fs::path project_dir() const { return root / "home" / ".orvo" / "worktrees" / project().to_string(); }

  // The committed README and sub/file.txt give each worktree content to check out and compare.
  void SetUp() override {
    GitRepoTest::SetUp();
    write("README", "hello\n");
    write("sub/file.txt", "x\n");
    commit_all("first");
  }
  // The project path defaults to the repository and the base to none.
  Result<CreatedWorktree> create(const std::string& prompt, std::optional<std::string> base = std::nullopt,
                                 std::optional<fs::path> where = std::nullopt) {
    return worktree::create(where.value_or(repo), project(), task_id(), prompt, base);
  }
};

TEST_F(WorktreeTest, NamedAfterThePromptAndNumberedWhenTaken) {
  auto first = create("Fix the Login Bug!");
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(first->branch, "orvo/fix-the-login-bug");
  // A project at the repository root: the worktree's path and a separator.
  EXPECT_EQ(first->path.string(), (project_dir() / "fix-the-login-bug").string() + "/");
  EXPECT_EQ(testing::read_file(first->path / "README"), "hello\n");
  EXPECT_EQ(git_line({"rev-parse", "orvo/fix-the-login-bug"}), rev("HEAD"));

  // The same prompt again finds the first name taken and adds "-2".
  auto second = create("Fix the Login Bug!");
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_EQ(second->branch, "orvo/fix-the-login-bug-2");

  // A folder takes -3, a branch without folder takes -4: both are skipped.
  fs::create_directories(project_dir() / "fix-the-login-bug-3");
  git({"branch", "orvo/fix-the-login-bug-4"});
  auto fifth = create("Fix the Login Bug!");
  ASSERT_TRUE(fifth) << fifth.error().chain_text();
  EXPECT_EQ(fifth->branch, "orvo/fix-the-login-bug-5");
}

TEST_F(WorktreeTest, LastResortNameCarriesTheTaskId) {
  fs::create_directories(project_dir() / "x");
  // "x" and "x-2" through "x-100" are all taken. The name then ends in the task id's leading
  // characters, here 11111111, and a second call finds that taken too and fails.
  for (int n = 2; n <= 100; ++n) fs::create_directories(project_dir() / ("x-" + std::to_string(n)));
  auto made = create("x");
  ASSERT_TRUE(made) << made.error().chain_text();
  EXPECT_EQ(made->branch, "orvo/x-11111111");

  auto none = create("x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "could not allocate a unique Git worktree name");
}

TEST_F(WorktreeTest, ProjectInASubfolder) {
  // For a project in a subfolder, the returned path is that same subfolder inside the new
  // worktree.
  auto made = create("sub task", std::nullopt, repo / "sub");
  ASSERT_TRUE(made) << made.error().chain_text();
  EXPECT_EQ(made->path, project_dir() / "sub-task" / "sub");
  EXPECT_TRUE(fs::exists(made->path / "file.txt"));
}

TEST_F(WorktreeTest, BaseChoice) {
  // dev gets a different README, so each case shows which commit its worktree was checked out
  // from.
  write("README", "on dev\n");
  git({"switch", "-q", "-c", "dev"});
  commit_all("dev commit");
  git({"switch", "-q", "main"});

  // A given base, blanks trimmed.
  auto given = create("given", "  dev  ");
  ASSERT_TRUE(given) << given.error().chain_text();
  EXPECT_EQ(testing::read_file(given->path / "README"), "on dev\n");

  // Blanks only: the current branch.
  auto blank = create("blank", "   ");
  ASSERT_TRUE(blank) << blank.error().chain_text();
  EXPECT_EQ(testing::read_file(blank->path / "README"), "hello\n");

  // origin/HEAD -> origin/dev: the local dev.
  git({"update-ref", "refs/remotes/origin/dev", "dev"});
  git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/dev"});
  auto origin = create("origin");
  ASSERT_TRUE(origin) << origin.error().chain_text();
  EXPECT_EQ(testing::read_file(origin->path / "README"), "on dev\n");

  // Detached HEAD without a remote: HEAD.
  git({"symbolic-ref", "--delete", "refs/remotes/origin/HEAD"});
  // With a detached HEAD and no origin/HEAD, the new branch starts at the detached commit, which
  // is dev's.
  git({"switch", "-q", "--detach", "dev"});
  auto detached = create("detached");
  ASSERT_TRUE(detached) << detached.error().chain_text();
  EXPECT_EQ(git_line({"rev-parse", "orvo/detached"}), rev("dev"));
}

TEST_F(WorktreeTest, Failures) {
  struct Case {
    const char* what;
    std::optional<std::string> base;
    std::optional<fs::path> project;
    std::string message;
  };
  fs::create_directories(root / "plain");
  // "--orphan" is taken as a branch name and reported unavailable. A missing project folder and a
  // plain folder each get their own message.
  const Case cases[] = {
      {"missing base", "release", std::nullopt, "base branch `release` is unavailable"},
      {"base read as an option elsewhere", "--orphan", std::nullopt, "base branch `--orphan` is unavailable"},
      {"missing project", std::nullopt, root / "nope", "could not open project " + (root / "nope").string()},
      {"not a repository", std::nullopt, root / "plain", "new worktrees require a Git repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = create("task", c.base, c.project);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_GE(r.error().chain().size(), 2u);  // git's or the OS's explanation as the cause
  }
  // None of the failures leaves an orvo/ branch behind.
  EXPECT_EQ(git_line({"branch", "--list", "orvo/*"}), "");
}

}  // namespace
}  // namespace orvo
