/*
 * Tests how the folder lookups follow HOME, TMPDIR and XDG_RUNTIME_DIR, each set for the test
 * through ScopedEnv. It also tests how computer_use_folder refuses a folder that others may enter.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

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
  // With HOME empty, the data folder is never placed under the root: either a home is found and
  // the path differs from the root-based one, or none is found and the result is nullopt.
  if (home) EXPECT_NE(data_dir(), fs::path("/Library/Application Support/Orvo"));
  else EXPECT_EQ(data_dir(), std::nullopt);
}

TEST(Paths, TemporaryFolderFollowsTmpdir) {
  test_support::TempDir dir("orvo-paths");
  test_support::ScopedEnv env;
  env.set("TMPDIR", dir.path().string());
  EXPECT_EQ(temp_dir(), dir.path());
  env.set("TMPDIR", (dir / "missing").string());
  // A TMPDIR that names a missing folder falls back to /tmp, just as an unset one does.
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  env.unset("TMPDIR");
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
}

TEST(Paths, TheComputerUseFolderPrefersTheRuntimeFolder) {
  test_support::TempDir dir("orvo-paths");
  test_support::ScopedEnv env;
  // The folder name carries the effective uid, so each user gets a separate folder.
  const std::string own = "orvo-computer-use-" + std::to_string(::geteuid());
  struct Case {
    const char* runtime;  // XDG_RUNTIME_DIR; null: unset
    const char* temp;     // TMPDIR; null: unset
    fs::path expected;
  };
  // An empty XDG_RUNTIME_DIR counts as unset, and so does an empty TMPDIR.
  const Case cases[] = {
      {"run", "tmp", dir / "run" / own},     {"run", nullptr, dir / "run" / own},
      {"", "tmp", dir / "tmp" / own},        {nullptr, "tmp", dir / "tmp" / own},
      {nullptr, "", fs::path("/tmp") / own}, {nullptr, nullptr, fs::path("/tmp") / own},
  };
  // A null value unsets the variable, an empty string sets it to empty, and any other value names
  // a folder under dir.
  auto set = [&](const char* name, const char* value) {
    if (!value) env.unset(name);
    else if (!*value) env.set(name, "");
    else env.set(name, (dir / value).string());
  };
  for (const auto& c : cases) {
    set("XDG_RUNTIME_DIR", c.runtime);
    set("TMPDIR", c.temp);
    EXPECT_EQ(computer_use_folder_path(), c.expected)
        << (c.runtime ? c.runtime : "-") << " " << (c.temp ? c.temp : "-");
  }

  // A shared temporary folder where the name is taken (a folder others may enter) is
  // refused, and does not stand in the way once the runtime folder is set.
  fs::create_directories(dir / "tmp" / own);
  ::chmod((dir / "tmp" / own).c_str(), 0777);
  // unset returns the ScopedEnv, so set can be chained onto it.
  env.unset("XDG_RUNTIME_DIR").set("TMPDIR", (dir / "tmp").string());
  auto taken = computer_use_folder();
  ASSERT_FALSE(taken);
  // The folder already exists in TMPDIR with mode 0777, so it is refused rather than reused.
  EXPECT_EQ(taken.error().message(), "the Computer Use folder " + (dir / "tmp" / own).string() + " is not private");
  // Once the runtime folder is set, the refused folder under TMPDIR is no longer looked at.
  env.set("XDG_RUNTIME_DIR", (dir / "run").string());
  auto ours = computer_use_folder();
  ASSERT_TRUE(ours) << ours.error().chain_text();
  EXPECT_EQ(*ours, dir / "run" / own);
}

}  // namespace
}  // namespace orvo::platform
