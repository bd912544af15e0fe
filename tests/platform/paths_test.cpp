#include "platform/paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;

TEST(Paths, OrvosFoldersAreRootedAtHome) {
  test_support::ScopedEnv env;
  env.set("HOME", "/some/where");
  EXPECT_EQ(home_folder(), fs::path("/some/where"));
  EXPECT_EQ(data_dir(), fs::path("/some/where/Library/Application Support/Orvo"));
  EXPECT_EQ(cache_dir(), fs::path("/some/where/Library/Caches/Orvo"));
  EXPECT_EQ(dot_orvo_dir(), fs::path("/some/where/.orvo"));
}

TEST(Paths, AnEmptyHomeFallsBackToTheUserDatabase) {
  test_support::ScopedEnv env;
  env.set("HOME", "");
  // Whatever the user database says (or the refusal when it has nothing), never "/".
  auto home = home_folder();
  if (home) EXPECT_NE(data_dir(), fs::path("/Library/Application Support/Orvo"));
  else EXPECT_EQ(data_dir(), std::nullopt);
}

TEST(Paths, TemporaryFolderFollowsTmpdir) {
  test_support::TempDir dir("orvo-paths");
  test_support::ScopedEnv env;
  env.set("TMPDIR", dir.path().string());
  EXPECT_EQ(temp_dir(), dir.path());
  env.set("TMPDIR", (dir / "missing").string());
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  env.unset("TMPDIR");
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
}

}  // namespace
}  // namespace orvo::platform
