// The project file list, from git and from the directory walk.

#include "core/catalog/composer_complete.h"

#include <gtest/gtest.h>

#include "core/git/git_fixture.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testing::GitRepoTest;

std::vector<std::string> paths(const std::vector<ProjectFileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    EXPECT_EQ(e.is_dir, e.path.ends_with('/')) << e.path;
    out.push_back(e.path);
  }
  return out;
}

class ProjectFilesTest : public GitRepoTest {
 protected:
  std::vector<std::string> list(std::uint64_t cap = 100, std::optional<fs::path> where = std::nullopt) {
    return paths(composer_complete::list_project_files(where.value_or(repo), cap));
  }
};

TEST_F(ProjectFilesTest, ShallowFirstThenByteOrder) {
  for (const char* f : {"b.txt", "a/x.txt", "a/b/y.txt"}) write(f, "");
  EXPECT_EQ(list(), (std::vector<std::string>{"a/", "b.txt", "a/b/", "a/x.txt", "a/b/y.txt"}));

  write("src.txt", "");
  write("src/main.c", "");
  EXPECT_EQ(list(),
            (std::vector<std::string>{"a/", "b.txt", "src.txt", "src/", "a/b/", "a/x.txt", "src/main.c", "a/b/y.txt"}));
}

TEST_F(ProjectFilesTest, GitListsTrackedAndUntrackedButNotIgnored) {
  write(".gitignore", "ignored.log\n");
  write("tracked.txt", "");
  commit_all("first");
  write("untracked.txt", "");
  write("ignored.log", "");
  EXPECT_EQ(list(), (std::vector<std::string>{".gitignore", "tracked.txt", "untracked.txt"}));
  EXPECT_TRUE(list(0).empty());
}

TEST_F(ProjectFilesTest, CapCountsFilesBeforeFoldersAreAdded) {
  write("a/b/c.txt", "");
  write("d.txt", "");
  EXPECT_EQ(list(2), (std::vector<std::string>{"a/", "d.txt"}));
}

TEST_F(ProjectFilesTest, EmptyRepositoryDoesNotWalk) {
  // git lists nothing here, while a walk would find the file.
  testing::write_file(repo / ".git" / "info" / "exclude", "*\n");
  write("file.txt", "");
  EXPECT_TRUE(list().empty());
}

TEST_F(ProjectFilesTest, WalkOutsideGit) {
  const fs::path plain = root / "plain";
  for (const char* f : {"node_modules/x.js", ".env", "build", "src/app.js", "target/t", ".hidden/h"})
    testing::write_file(plain / f, "");
  EXPECT_EQ(list(100, plain), (std::vector<std::string>{"src/", "src/app.js"}));
  EXPECT_TRUE(list(0, plain).empty());
  EXPECT_TRUE(list(100, root / "missing").empty());

  // Ten levels: files down to the folder at depth 8 are listed.
  const fs::path deep = root / "deep";
  fs::path p = deep;
  for (int i = 0; i <= 10; ++i) {
    testing::write_file(p / ("f" + std::to_string(i)), "");
    p /= "d";
  }
  auto files = list(100, deep);
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& s) { return !s.ends_with('/'); }), 9);
  EXPECT_EQ(files.back(), "d/d/d/d/d/d/d/d/f8");
}

TEST_F(ProjectFilesTest, WalkFollowsLinksButNeverBackIntoItsOwnPath) {
  // Links to the root and to a folder above: each would repeat the walk below it at every
  // level, once per link (hours for ten links). None is followed.
  const fs::path loop = root / "loop";
  testing::write_file(loop / "f", "");
  testing::write_file(loop / "sub" / "g", "");
  for (int i = 0; i < 6; ++i) fs::create_directory_symlink(loop, loop / ("again" + std::to_string(i)));
  fs::create_directory_symlink(loop, loop / "sub" / "up");
  fs::create_directory_symlink(loop / "sub", loop / "sub" / "self");
  // A link to a folder elsewhere, or to a sibling, is followed as before.
  testing::write_file(root / "shared" / "s", "");
  fs::create_directory_symlink(root / "shared", loop / "shared");
  fs::create_directory_symlink(loop / "sub", loop / "side");
  EXPECT_EQ(list(1000, loop),
            (std::vector<std::string>{"f", "shared/", "side/", "sub/", "shared/s", "side/g", "sub/g"}));
}

}  // namespace
}  // namespace orvo
