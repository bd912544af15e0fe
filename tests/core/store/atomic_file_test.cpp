/*
 * Tests the atomic_file helpers against the fresh temporary folder that TempDirTest provides as
 * dir. The areas are whole-file replacement through a temporary name, reads limited by a size
 * bound, private permissions that do not depend on the umask, naming helpers, error kinds, and a
 * rename that refuses to overwrite. Tests that change the umask restore it before checking modes,
 * so later tests start from the saved mask.
 */
#include "core/store/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store_fixture.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using store_testing::names_in;
using store_testing::put;
using store_testing::slurp;

class AtomicFileTest : public store_testing::TempDirTest {};

// The mask keeps the permission bits plus the setuid, setgid and sticky bits, and drops the
// file-type bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(AtomicFileTest, ReplaceFileCreatesFoldersAndLeavesNoTemporaryFile) {
  const fs::path target = dir / "a" / "b" / "x.json";
  // Under umask 022 a file would get 0644, so 0600 shows that the mode is set explicitly.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(atomic_file::replace_file(target, atomic_file::with_extension(target, "json.tmp"), "one"));
  ASSERT_TRUE(atomic_file::replace_file(target, atomic_file::with_extension(target, "json.tmp"), "two"));
  ::umask(old_mask);
  EXPECT_EQ(slurp(target), "two");
  // Only x.json remains, so the json.tmp file was renamed into place and none is left behind.
  EXPECT_THAT(names_in(target.parent_path()), ::testing::ElementsAre("x.json"));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
}

TEST_F(AtomicFileTest, RegularFilesAreReadUpToTheirBound) {
  put(dir / "ten", "0123456789");
  // The bound is inclusive: a 10-byte file reads at bound 10 and fails at bound 9.
  EXPECT_EQ(atomic_file::read_regular_file(dir / "ten", 10).value(), "0123456789");
  auto over = atomic_file::read_regular_file(dir / "ten", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), (dir / "ten").string() + " is larger than 9 bytes");
  EXPECT_EQ(atomic_file::read_regular_file(dir / "none", 10).error().kind(), ErrorKind::not_found);
}

TEST_F(AtomicFileTest, StoreFilesArePrivateWhateverTheMask) {
  // A mask that takes the owner's own bits, and an older file left readable by all.
  put(dir / "old.json", "old");
  ::chmod((dir / "old.json").c_str(), 0644);
  fs::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  // Mask 0277 leaves the owner only read permission, so 0600 and 0700 cannot come from the mask;
  // create_dirs gets 0777 & ~0277 = 0500.
  const mode_t old_mask = ::umask(0277);
  EXPECT_TRUE(atomic_file::replace_file(dir / "old.json", dir / "old.json.tmp", "new"));
  EXPECT_TRUE(atomic_file::write_file(dir / "shared" / "w.bin", "w"));
  // The trailing empty part adds a trailing slash, and q must still be created.
  EXPECT_TRUE(atomic_file::create_private_dirs(dir / "shared" / "p" / "q" / ""));
  EXPECT_TRUE(atomic_file::ensure_private_file(dir / "db"));
  EXPECT_TRUE(atomic_file::create_dirs(dir / "work"));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "old.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "shared" / "w.bin"), 0600u);
  EXPECT_EQ(mode_of(dir / "shared"), 0755u) << "an existing folder is left as it is";
  EXPECT_EQ(mode_of(dir / "shared" / "p"), 0700u);
  EXPECT_EQ(mode_of(dir / "shared" / "p" / "q"), 0700u);
  EXPECT_EQ(mode_of(dir / "db"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "db"), 0u);
  EXPECT_EQ(mode_of(dir / "work"), 0500u) << "folders the user works in follow the mask";

  // An existing file is not touched; something in the way of a folder is an error.
  put(dir / "db", "data");
  // An existing file keeps its contents and is not truncated.
  EXPECT_TRUE(atomic_file::ensure_private_file(dir / "db"));
  EXPECT_EQ(slurp(dir / "db"), "data");
  // Creating a folder beneath a regular file fails.
  auto blocked = atomic_file::create_private_dirs(dir / "db" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Not a directory (os error 20)");
  // A path already taken by a file gives already_exists.
  auto taken = atomic_file::create_private_dirs(dir / "db");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ErrorKind::already_exists);
}

TEST_F(AtomicFileTest, NamesAndReadErrors) {
  // The last extension is replaced: "settings.json" with "json.corrupt-ab" gives
  // "settings.json.corrupt-ab".
  EXPECT_EQ(atomic_file::with_extension("/x/settings.json", "json.corrupt-ab"),
            fs::path("/x/settings.json.corrupt-ab"));
  auto missing = atomic_file::read_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST_F(AtomicFileTest, RenameNoReplaceNeverReplaces) {
  put(dir / "from" / "f", "moved");
  fs::create_directories(dir / "empty-target");
  // Plain rename(2) would replace an empty target folder; this call refuses instead and leaves the
  // source in place.
  auto r = atomic_file::rename_no_replace(dir / "from", dir / "empty-target");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::already_exists);
  EXPECT_TRUE(fs::exists(dir / "from" / "f"));
  ASSERT_TRUE(atomic_file::rename_no_replace(dir / "from", dir / "to"));
  EXPECT_EQ(slurp(dir / "to" / "f"), "moved");
}

}  // namespace
}  // namespace orvo
