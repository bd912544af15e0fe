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

TEST_F(AtomicFileTest, ReplaceFileCreatesFoldersAndLeavesNoTemporaryFile) {
  const fs::path target = dir / "a" / "b" / "x.json";
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(atomic_file::replace_file(target, atomic_file::with_extension(target, "json.tmp"), "one"));
  ASSERT_TRUE(atomic_file::replace_file(target, atomic_file::with_extension(target, "json.tmp"), "two"));
  ::umask(old_mask);
  EXPECT_EQ(slurp(target), "two");
  EXPECT_THAT(names_in(target.parent_path()), ::testing::ElementsAre("x.json"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(AtomicFileTest, NamesAndReadErrors) {
  EXPECT_EQ(atomic_file::with_extension("/x/settings.json", "json.corrupt-ab"), fs::path("/x/settings.json.corrupt-ab"));
  auto missing = atomic_file::read_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST_F(AtomicFileTest, RenameNoReplaceNeverReplaces) {
  put(dir / "from" / "f", "moved");
  fs::create_directories(dir / "empty-target");
  auto r = atomic_file::rename_no_replace(dir / "from", dir / "empty-target");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::already_exists);
  EXPECT_TRUE(fs::exists(dir / "from" / "f"));
  ASSERT_TRUE(atomic_file::rename_no_replace(dir / "from", dir / "to"));
  EXPECT_EQ(slurp(dir / "to" / "f"), "moved");
}

}  // namespace
}  // namespace orvo
