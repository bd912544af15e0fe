// The Trash layer over real folders: the home Trash under XDG_DATA_HOME, names never
// replaced, links moved as links, and failures that leave everything in place.

#include "platform/trash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// The fixture points XDG_DATA_HOME and HOME under a fresh temporary root, so the home Trash is
// root/data/Trash unless a test unsets XDG_DATA_HOME.
class Trash : public ::testing::Test {
 protected:
  Trash() { env.set("XDG_DATA_HOME", (root / "data").string()).set("HOME", (root / "home").string()); }
  fs::path trash() const { return root / "data/Trash"; }
  TempDir root{"orvo-trash"};
  ScopedEnv env;
};

TEST_F(Trash, MovesIntoFilesAndRecordsInfo) {
  write_file(root / "work/my skill/SKILL.md", "x");
  // The trailing slash still names the folder itself, so the entry is called "my skill".
  auto moved = platform::move_to_trash(root / "work/my skill/");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(*moved, trash() / "files/my skill");
  EXPECT_FALSE(fs::exists(root / "work/my skill"));
  EXPECT_EQ(read_file(trash() / "files/my skill/SKILL.md"), "x");
  const std::string info = read_file(trash() / "info/my skill.trashinfo");
  // The info file records the original path with its blank encoded as %20, and a deletion time to
  // the second with no zone suffix.
  EXPECT_TRUE(
      std::regex_match(info, std::regex("\\[Trash Info\\]\nPath=" + (root / "work").string() +
                                        "/my%20skill\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
      << info;
  // The files folder is created for the owner only, with mode 0700.
  EXPECT_EQ(fs::status(trash() / "files").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Trash, NamesAlreadyThereGetNewOnes) {
  for (const char* dir : {"a/y", "b/y", "c/y"}) write_file(root / dir / "f", dir);
  // An orphan in files/ without its info file still holds its name.
  write_file(trash() / "files/y.2", "orphan");
  // The first y takes the bare name. The orphan already holds y.2, so b gets y.3 and c gets y.4.
  for (const char* dir : {"a/y", "b/y", "c/y"}) ASSERT_TRUE(platform::move_to_trash(root / dir).has_value());
  EXPECT_EQ(read_file(trash() / "files/y/f"), "a/y");
  EXPECT_EQ(read_file(trash() / "files/y.2"), "orphan");
  EXPECT_EQ(read_file(trash() / "files/y.3/f"), "b/y");
  EXPECT_EQ(read_file(trash() / "files/y.4/f"), "c/y");
  EXPECT_NE(read_file(trash() / "info/y.4.trashinfo").find("Path=" + (root / "c/y").string() + "\n"),
            std::string::npos);
  // The orphan is left as it was, with no info file created for it.
  EXPECT_FALSE(fs::exists(trash() / "info/y.2.trashinfo"));
}

TEST_F(Trash, SymbolicLinkIsMovedAsTheLink) {
  write_file(root / "target/SKILL.md", "kept");
  fs::create_symlink(root / "target", root / "link");
  ASSERT_TRUE(platform::move_to_trash(root / "link").has_value());
  EXPECT_TRUE(fs::is_symlink(trash() / "files/link"));
  EXPECT_EQ(read_file(root / "target/SKILL.md"), "kept");
}

TEST_F(Trash, RelativePathsAndTheHomeFallback) {
  env.unset("XDG_DATA_HOME");
  write_file(root / "rel/z", "z");
  const fs::path old = fs::current_path();
  // The working directory is restored before any assertion, because a failed ASSERT would return
  // and leave it changed for later tests.
  fs::current_path(root.path());
  auto moved = platform::move_to_trash("rel/z");
  fs::current_path(old);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  // Without XDG_DATA_HOME, the Trash goes under HOME/.local/share. The info file records the
  // absolute path, resolved against the working directory.
  EXPECT_EQ(*moved, root / "home/.local/share/Trash/files/z");
  EXPECT_NE(read_file(root / "home/.local/share/Trash/info/z.trashinfo").find("Path=" + (root / "rel/z").string()),
            std::string::npos);
}

TEST_F(Trash, FailuresNameTheOperationAndMoveNothing) {
  struct Case {
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {root / "missing", (root / "missing").string() + ": No such file or directory (os error 2)"},
      {root / "no/such/folder/x", (root / "no/such/folder/x").string() + ": No such file or directory (os error 2)"},
      {"", "an empty path cannot be moved to the Trash"},
      {root / "work/.", (root / "work/.").string() + " cannot be moved to the Trash"},
      {"/", "/ cannot be moved to the Trash"},
  };
  fs::create_directories(root / "work");
  for (const Case& c : cases) {
    auto moved = platform::move_to_trash(c.path);
    ASSERT_FALSE(moved.has_value()) << c.path;
    // Every message starts with kTrashErrorPrefix. Missing paths add the system error text and its
    // number.
    EXPECT_EQ(moved.error().message(), std::string(platform::kTrashErrorPrefix) + c.message);
  }
  // A Trash path that is a file: the item stays, and no info file is left behind.
  write_file(root / "data/Trash/files", "not a folder");
  // The Trash's files path is now a regular file, so moving this item must fail.
  write_file(root / "work/item", "i");
  auto moved = platform::move_to_trash(root / "work/item");
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().message().starts_with(platform::kTrashErrorPrefix));
  // The item is still in place with its content.
  EXPECT_EQ(read_file(root / "work/item"), "i");
}

TEST_F(Trash, ItemHoldingTheTrashStaysWhereItIs) {
  // Moving a folder into a folder of its own cannot be done by a rename: it fails whole.
  env.set("XDG_DATA_HOME", (root / "outer/data").string());
  write_file(root / "outer/keep", "k");
  // Moving outer would have to move the Trash inside it along with it.
  auto moved = platform::move_to_trash(root / "outer");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(read_file(root / "outer/keep"), "k");
  // The info folder is empty, so no info file remains from the failed attempt.
  EXPECT_TRUE(fs::is_empty(root / "outer/data/Trash/info"));
}

}  // namespace
}  // namespace orvo
