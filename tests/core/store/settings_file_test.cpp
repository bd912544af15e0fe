/*
 * Tests how DaemonSettingsStore loads and replaces the settings file under home/.orvo, with an
 * optional legacy file under data that it may import. A load reads the live file if there is one.
 * Otherwise it imports the legacy file and writes the result. Files that do not parse are moved
 * aside and replaced by defaults, and the load fails outright when the path is not a regular file.
 * The tests put a folder at settings.json.tmp to make writes fail, and they read stderr to check
 * which cases report a problem and which stay quiet.
 */
#include "core/store/settings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <regex>

#include "store_fixture.h"
#include "support/result.h"

namespace orvo {
namespace {

using store_testing::names_in;
using store_testing::put;
using store_testing::slurp;
namespace fs = std::filesystem;

// Both paths sit under the per-test temp folder: home/.orvo/settings.json is the live file and
// data/settings.json is the legacy one.
class SettingsStoreTest : public store_testing::TempDirTest {
 protected:
  fs::path home() const { return dir / "home"; }
  fs::path settings_path() const { return home() / ".orvo" / "settings.json"; }
  fs::path data_dir() const { return dir / "data"; }
  fs::path legacy_path() const { return data_dir() / "settings.json"; }
};

// With neither file present, the load only builds defaults in memory and creates no folder; the
// first replace creates both the folder and the file.
TEST_F(SettingsStoreTest, NoFileGivesDefaultsAndWritesNothingUntilReplace) {
  auto store = DaemonSettingsStore::load(settings_path(), legacy_path());
  ORVO_ASSERT_OK(store);
  EXPECT_EQ(store->snapshot(), DaemonSettings{});
  EXPECT_FALSE(fs::exists(home() / ".orvo"));

  DaemonSettings next;
  next.computer_use_enabled = true;
  next.extra["theme"] = json::Value("dark");  // the app's key: dropped
  next.extra["custom"] = json::Value("kept");
  ASSERT_TRUE(store->replace(next));
  auto reread = DaemonSettings::deserialize(slurp(settings_path()));
  ASSERT_TRUE(reread);
  EXPECT_TRUE(reread->computer_use_enabled);
  // Of the two extra keys only "custom" survives, in the file and, by the next check, in memory
  // too.
  EXPECT_EQ(reread->extra.size(), 1u);
  EXPECT_EQ(store->snapshot(), *reread);
  // The folder holds only the settings file, with no temporary sibling left behind.
  EXPECT_THAT(names_in(home() / ".orvo"), ::testing::ElementsAre("settings.json"));
}

// The expected text shows the output layout: known fields first in a fixed order with the default
// empty allowed-apps list added, then unknown keys in source order with nested order kept ("b"
// before "a"), two-space indents and no trailing newline. The keys theme, analytics_enabled,
// language and favorite_models are gone.
TEST_F(SettingsStoreTest, ImportsLegacyFileWithoutAppKeysAndLeavesItUntouched) {
  const std::string legacy =
      R"({"theme":"dark","zeta":[1],"computer_use_enabled":true,"analytics_enabled":false,"alpha":{"b":1,"a":2},)"
      R"("language":"en","favorite_models":["x"],"disabled_providers":["codex"]})";
  put(legacy_path(), legacy);
  auto store = DaemonSettingsStore::load(settings_path(), legacy_path());
  ORVO_ASSERT_OK(store);
  EXPECT_EQ(slurp(settings_path()),
            "{\n"
            "  \"computer_use_enabled\": true,\n"
            "  \"computer_use_allowed_apps\": [],\n"
            "  \"disabled_providers\": [\n"
            "    \"codex\"\n"
            "  ],\n"
            "  \"alpha\": {\n"
            "    \"b\": 1,\n"
            "    \"a\": 2\n"
            "  },\n"
            "  \"zeta\": [\n"
            "    1\n"
            "  ]\n"
            "}");
  // The import only reads the legacy file: its bytes stay the same and nothing is added beside it.
  EXPECT_EQ(slurp(legacy_path()), legacy);
  EXPECT_THAT(names_in(data_dir()), ::testing::ElementsAre("settings.json"));

  // The next start reads the new file and pays no attention to the legacy one.
  put(legacy_path(), R"({"computer_use_enabled":false,"other":1})");
  auto again = DaemonSettingsStore::load(settings_path(), legacy_path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->snapshot().computer_use_enabled);
}

// Unlike a corrupt live file, a legacy file that does not parse prints nothing, leaves defaults in
// memory and writes no settings file.
TEST_F(SettingsStoreTest, LegacyFileThatDoesNotParseIsIgnoredSilently) {
  put(legacy_path(), "{broken");
  ::testing::internal::CaptureStderr();
  auto store = DaemonSettingsStore::load(settings_path(), legacy_path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->snapshot(), DaemonSettings{});
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_EQ(slurp(legacy_path()), "{broken");
}

// The legacy path has a "." component, yet it still counts as the settings path, so nothing is
// imported and nothing is written.
TEST_F(SettingsStoreTest, LegacyPathEqualToTheSettingsPathIsSkipped) {
  auto store = DaemonSettingsStore::load(settings_path(), home() / ".orvo" / "." / "settings.json");
  ASSERT_TRUE(store);
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(SettingsStoreTest, CorruptFilesAreSetAsideAndReplacedByDefaults) {
  // The cases are empty text, null, an array, a provider entry the type rejects, trailing text
  // after the object, and a duplicated key; each one must be set aside.
  for (const char* text : {"", "null", "[]", "{\"disabled_providers\":[\"nope\"]}", "{} x",
                           "{\"computer_use_enabled\":true,\"computer_use_enabled\":true}"}) {
    SCOPED_TRACE(text);
    // Clearing home on every round means the only second entry can be this round's set-aside copy.
    fs::remove_all(home());
    put(settings_path(), text);
    ::testing::internal::CaptureStderr();
    auto store = DaemonSettingsStore::load(settings_path(), std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ORVO_ASSERT_OK(store);
    EXPECT_EQ(store->snapshot(), DaemonSettings{});

    auto names = names_in(home() / ".orvo");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "settings.json");
    // The set-aside name ends in 32 lowercase hex digits, so repeated quarantines get distinct
    // names.
    EXPECT_TRUE(std::regex_match(names[1], std::regex("settings\\.json\\.corrupt-[0-9a-f]{32}")));
    const fs::path moved = home() / ".orvo" / names[1];
    EXPECT_EQ(slurp(moved), text);
    // rfind with position 0 is a starts-with check: the message begins with the moved file's full
    // path and ends with a newline.
    EXPECT_EQ(err.rfind("Orvo daemon moved invalid settings to " + moved.native() + ": ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(DaemonSettings::deserialize(slurp(settings_path())).value(), DaemonSettings{});
  }
}

// A valid file is left byte for byte, stray spaces and blank lines included; theme and
// favorite_models are not kept in extra, so only "mine" remains there.
TEST_F(SettingsStoreTest, ValidFileIsNotRewrittenAndAppKeysLeaveOnlyMemory) {
  const std::string text = "{ \"theme\": \"dark\", \"favorite_models\": [], \"mine\": true }\n\n";
  put(settings_path(), text);
  auto store = DaemonSettingsStore::load(settings_path(), legacy_path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->snapshot().extra.size(), 1u);
  EXPECT_EQ(slurp(settings_path()), text);
}

TEST_F(SettingsStoreTest, UnreadableFileStopsTheLoad) {
  // Something other than a regular file where the file (or, with none, the legacy
  // file) should be: the load fails at once and sets nothing aside. A pipe with no
  // writer or an endless device would otherwise stall or exhaust the daemon.
  struct Case {
    const char* label;
    bool legacy;
    std::function<void(const fs::path&)> make;
    // A substring expected in the failure message.
    std::string error;
  };
  const Case cases[] = {
      {"folder", false, [](const fs::path& p) { fs::create_directories(p); }, "os error 21"},
      {"pipe", false, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
      {"endless device", false, [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "is not a regular file"},
      {"legacy pipe", true, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
  };
  for (const Case& c : cases) {
    fs::remove_all(home());
    fs::remove_all(data_dir());
    fs::create_directories(home() / ".orvo");
    fs::create_directories(data_dir());
    // In the legacy case there is no settings file, so the legacy pipe is the first thing the load
    // reads.
    const fs::path target = c.legacy ? legacy_path() : settings_path();
    c.make(target);
    auto store = DaemonSettingsStore::load(settings_path(), legacy_path());
    ASSERT_FALSE(store) << c.label;
    EXPECT_THAT(store.error().message(), ::testing::HasSubstr(c.error)) << c.label;
    // The target's folder holds only the target: nothing was set aside and no file was written.
    EXPECT_EQ(names_in(target.parent_path()).size(), 1u) << c.label;
  }
}

TEST_F(SettingsStoreTest, FailedQuarantineOrFirstWriteStopsTheLoad) {
  // The settings file's folder cannot take the default file: settings.json.tmp is a
  // folder with content.
  put(legacy_path(), "{}");
  put(home() / ".orvo" / "settings.json.tmp" / "x", "");
  auto store = DaemonSettingsStore::load(settings_path(), legacy_path());
  EXPECT_FALSE(store);
}

// A failed replace changes neither the snapshot nor the file; both still reflect the first
// replace.
TEST_F(SettingsStoreTest, FailedReplaceKeepsMemoryAndFile) {
  auto store = DaemonSettingsStore::load(settings_path(), std::nullopt);
  ASSERT_TRUE(store);
  DaemonSettings first;
  first.extra["n"] = json::Value(1);
  ASSERT_TRUE(store->replace(first));
  const std::string before = slurp(settings_path());

  put(home() / ".orvo" / "settings.json.tmp" / "block", "");
  DaemonSettings second;
  second.computer_use_enabled = true;
  EXPECT_FALSE(store->replace(second));
  EXPECT_EQ(store->snapshot(), first);
  EXPECT_EQ(slurp(settings_path()), before);
}

// default_path is built from HOME; with HOME empty it still yields a path ending in settings.json.
TEST(DaemonSettingsPath, FollowsHome) {
  test_support::ScopedEnv env;
  env.set("HOME", "/some/where");
  EXPECT_EQ(settings::default_path(), fs::path("/some/where/.orvo/settings.json"));
  env.set("HOME", "");
  EXPECT_EQ(settings::default_path()->filename(), "settings.json");  // the user database's home
}

}  // namespace
}  // namespace orvo
