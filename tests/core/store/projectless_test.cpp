/*
 * Tests for the projectless workspace store: turning a prompt into a task folder name, creating
 * dated task folders under the projects root, moving legacy dated workspaces from the older .orvo
 * folder into that root, and deciding which paths are projectless. Each fixture test runs in a
 * fresh temporary directory, and its .orvo/projects child is passed in as the root. Creation tries
 * the base name first, then -2 and upward, then a UUID suffix. Migration is shown adding -2 when
 * the name is already taken.
 */
#include "core/store/projectless.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "store_fixture.h"
#include "support/result.h"

namespace orvo::projectless {
namespace {

namespace fs = std::filesystem;
using store_testing::names_in;
using store_testing::put;

// A fixed date makes the day folder name, 2026-03-14, predictable. Migrated legacy folders keep
// their own date instead.
const Date kDay{2026, 3, 14};

TEST(ProjectlessNames, FromPrompt) {
  struct Case {
    std::optional<std::string> prompt;
    std::string name;
  };
  // Names are lowercased ASCII words joined by single hyphens, with at most six words and at most
  // 80 characters. The last case keeps 50 a's, the hyphen and 29 b's, 80 in all. Non-ASCII letters
  // are dropped, so "über3x" becomes "ber3x", and input with no ASCII word left becomes new-chat.
  const Case cases[] = {
      {"Fix the LOGIN form, please!", "fix-the-login-form-please"},
      {"one two three four five six seven eight", "one-two-three-four-five-six"},
      {"?!... ---", "new-chat"},
      {"Привет мир", "new-chat"},
      {"   \t ", "new-chat"},
      {std::nullopt, "new-chat"},
      {"v2 über3x", "v2-ber3x"},
      {std::string(50, 'a') + " " + std::string(50, 'b'), std::string(50, 'a') + "-" + std::string(29, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(task_folder_name(c.prompt), c.name) << c.prompt.value_or("<none>");
}

class ProjectlessTest : public store_testing::TempDirTest {
 protected:
  // This is the current projects root. legacy() is its parent .orvo, where older workspaces sit
  // directly under date folders.
  fs::path root() const { return dir / ".orvo" / "projects"; }
  fs::path legacy() const { return dir / ".orvo"; }
  fs::path day() const { return root() / "2026-03-14"; }
};

TEST_F(ProjectlessTest, CreatesDayAndTaskFolders) {
  auto w = create_dated_workspace(root(), kDay, "Fix the LOGIN form, please!");
  ORVO_ASSERT_OK(w);
  EXPECT_EQ(w->path, day() / "fix-the-login-form-please");
  EXPECT_EQ(w->root, root());
  EXPECT_TRUE(fs::is_directory(w->path));
  // A differently cased and punctuated prompt gives the same name, so the existing folder forces
  // the -2 suffix rather than being reused.
  auto again = create_dated_workspace(root(), kDay, "fix the login form please");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, day() / "fix-the-login-form-please-2");
}

TEST_F(ProjectlessTest, FallsBackToUuidNamesAfterTheNumberedOnes) {
  // Occupying new-chat and new-chat-2 through new-chat-100 exhausts the numbered names, so the
  // next name is new-chat- followed by a UUID.
  fs::create_directories(day() / "new-chat");
  for (int i = 2; i <= 100; ++i) fs::create_directories(day() / ("new-chat-" + std::to_string(i)));
  auto w = create_dated_workspace(root(), kDay, std::nullopt);
  ORVO_ASSERT_OK(w);
  const std::string name = w->path.filename().native();
  ASSERT_EQ(name.rfind("new-chat-", 0), 0u);
  // Nine is the length of "new-chat-". The rest must parse as a UUID and print back unchanged, so
  // it is in canonical form.
  auto id = Uuid::parse(name.substr(9));
  ASSERT_TRUE(id) << name;
  EXPECT_EQ(id->to_string(), name.substr(9));
}

TEST_F(ProjectlessTest, RefusesWhatIsNotARealFolder) {
  // A plain file where the task folder would go is an error, not a reason to pick another name.
  put(day() / "new-chat", "a file");
  auto w = create_dated_workspace(root(), kDay, std::nullopt);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "projectless task directory must be a real directory");

  fs::remove_all(day());
  fs::create_directories(dir / "elsewhere");
  // A day folder that is a symlink is refused as well, and the final check shows that nothing was
  // created through it in its target.
  fs::create_directory_symlink(dir / "elsewhere", day());
  w = create_dated_workspace(root(), kDay, std::nullopt);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "projectless task directory must be a real directory");
  EXPECT_THAT(names_in(dir / "elsewhere"), ::testing::IsEmpty());
}

TEST_F(ProjectlessTest, MigratesLegacyWorkspacesWithoutReplacingAnything) {
  put(legacy() / "2025-01-31" / "demo" / "file.txt", "first");
  // The workspace keeps its legacy date folder, 2025-01-31, under the new root; kDay is not used
  // for its location.
  auto w = migrate_workspace(legacy() / "2025-01-31" / "demo", root(), kDay);
  ORVO_ASSERT_OK(w);
  EXPECT_EQ(w->path, root() / "2025-01-31" / "demo");
  EXPECT_TRUE(fs::exists(w->path / "file.txt"));
  EXPECT_TRUE(fs::is_directory(legacy() / "2025-01-31"));  // the emptied date folder stays

  put(legacy() / "2025-01-31" / "demo" / "file.txt", "second");
  // A trailing slash still names the same workspace. Since demo already exists under the root,
  // this move lands in demo-2 and the first copy's content is left as it was.
  w = migrate_workspace(legacy() / "2025-01-31" / "demo/", root(), kDay);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->path, root() / "2025-01-31" / "demo-2");
  EXPECT_EQ(store_testing::slurp(root() / "2025-01-31" / "demo" / "file.txt"), "first");

  // Already in place: returned unchanged.
  auto same = migrate_workspace(w->path, root(), kDay);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->path, w->path);
}

TEST_F(ProjectlessTest, MigrationRefusals) {
  fs::create_directories(legacy() / "2025-01-31" / "a" / "b");
  fs::create_directories(legacy() / "notes" / "x");
  struct Case {
    fs::path path;
    std::string message;
  };
  // Only a folder exactly one level below a date-named folder of the legacy root can be migrated.
  // The date folder itself, deeper folders and non-dated folders are refused with the messages
  // below.
  const Case cases[] = {
      {dir / "other", "path is not a legacy projectless workspace"},
      {legacy() / "2025-01-31", "path is not a dated legacy projectless workspace"},
      {legacy() / "2025-01-31" / "a" / "b", "path is not a dated legacy projectless workspace"},
      {legacy() / "notes" / "x", "path is not a dated legacy projectless workspace"},
  };
  for (const auto& c : cases) {
    auto r = migrate_workspace(c.path, root(), kDay);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // With no root, migration fails with the home directory message even for a valid legacy
  // workspace.
  auto no_home = migrate_workspace(legacy() / "2025-01-31" / "a", std::nullopt, kDay);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().message(), "could not locate the home directory for ~/.orvo/projects");

  // The legacy folder itself gives a new empty task folder for today.
  auto fresh = migrate_workspace(legacy(), root(), kDay);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->path, day() / "new-chat");
}

TEST_F(ProjectlessTest, RecognisesProjectlessPaths) {
  const std::optional<fs::path> r = root();
  struct Case {
    fs::path path;
    bool projectless;
    bool needs_migration;
  };
  // Anything under the root counts as projectless and needs no migration. Under the legacy folder,
  // only the folder itself and zero-padded date-named subtrees count, and all of those need
  // migration. A sibling whose name merely starts with .orvo is not inside it.
  const Case cases[] = {
      {root(), true, false},
      {root() / "2026-03-14" / "x" / "deep", true, false},
      {legacy(), true, true},
      {legacy() / "2025-01-31", true, true},
      {legacy() / "2025-01-31" / "a" / "b", true, true},
      {legacy() / "notes" / "x", false, false},
      {legacy() / "2025-1-31" / "a", false, false},
      {dir / "elsewhere", false, false},
      {dir / ".orvo-x" / "2025-01-31", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_projectless_path(c.path, r), c.projectless) << c.path;
    EXPECT_EQ(needs_migration(c.path, r), c.needs_migration) << c.path;
    // Without a known root, no path is projectless or in need of migration.
    EXPECT_FALSE(is_projectless_path(c.path, std::nullopt));
    EXPECT_FALSE(needs_migration(c.path, std::nullopt));
  }
}

}  // namespace
}  // namespace orvo::projectless
