// The skills scan's bounds and odd files over real folders; the library's main paths
// run through the daemon in tests/integration/skills_test.cpp.

#include "core/catalog/skills.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using skills::SkillLocation;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

class SkillsScan : public ::testing::Test {
 protected:
  SkillsScan() { env.set("HOME", (root / "home").string()).unset("CLAUDE_CONFIG_DIR"); }
  std::vector<skills::SkillEntry> scan() {
    return skills::scan_skills({SkillLocation{root / "loc", "p", skills::SkillSource{ProviderKind::pi}}});
  }
  TempDir root{"orvo-skills"};
  ScopedEnv env;
};

TEST_F(SkillsScan, LocationsInTheLibrarysOrder) {
  fs::create_directories(root / "home/.claude");
  std::vector<std::string> got;
  for (const auto& l : skills::skill_locations({SkillProject{"k", root / "proj"}})) {
    got.push_back(l.dir.lexically_relative(root.path()).string() + (l.project ? "@" + *l.project : ""));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "home/.agents/skills", "home/.claude/skills", "home/.codex/skills", "home/.config/opencode/skills",
                     "home/.cursor/skills", "home/.fx/skills", "home/.pi/agent/skills", "home/.omp/agent/skills",
                     "home/.config/agents/skills", "proj/.agents/skills@k", "proj/.claude/skills@k",
                     "proj/.codex/skills@k", "proj/.opencode/skills@k", "proj/.cursor/skills@k", "proj/skills@k",
                     "proj/.pi/skills@k", "proj/.omp/skills@k"}));
}

TEST_F(SkillsScan, FilesThatGiveNoInstall) {
  write_file(root / "loc/edge/SKILL.md", std::string(262144, 'e'));
  write_file(root / "loc/over/SKILL.md", std::string(262145, 'o'));
  write_file(root / "loc/binary/SKILL.md", "\xc3\x28");
  write_file(root / "loc/.hidden/SKILL.md", "h");
  write_file(root / "loc/loose.md", "l");
  fs::create_directories(root / "loc/pipe");
  ASSERT_EQ(::mkfifo((root / "loc/pipe/SKILL.md").c_str(), 0600), 0);
  // SKILL.md that is a folder: the disabled file is the skill file.
  fs::create_directories(root / "loc/dir/SKILL.md");
  write_file(root / "loc/dir/SKILL.md.disabled", "---\ndescription: [unclosed\n---\nafter");
  auto entries = scan();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "dir");
  EXPECT_FALSE(entries[0].enabled);
  EXPECT_EQ(entries[0].description, "");
  EXPECT_EQ(entries[0].body, "after");
  EXPECT_EQ(entries[1].name, "edge");
  EXPECT_EQ(entries[1].body.size(), 32768u);
}

TEST_F(SkillsScan, BodyIsCutAtACharacterBoundary) {
  write_file(root / "loc/s/SKILL.md", std::string(32767, 'a') + "\xc3\xa9" + "tail");
  auto entries = scan();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].body, std::string(32767, 'a'));
}

TEST_F(SkillsScan, SupportingFilesStopAtSixLevelsAndFiveHundredFiles) {
  write_file(root / "loc/deep/SKILL.md", "d");
  fs::path dir = root / "loc/deep";
  for (int level = 1; level <= 7; ++level) {
    dir /= "l" + std::to_string(level);
    write_file(dir / "f", "12");  // level 7 is past the bound
  }
  write_file(root / "loc/deep/.git/f", "hidden");
  write_file(root / "loc/many/SKILL.md", "m");
  for (int i = 0; i < 600; ++i) write_file(root / "loc/many/files" / std::to_string(i), "x");
  auto entries = scan();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].supporting_files, 6u);
  EXPECT_EQ(entries[0].total_bytes, 1u + 6 * 2);
  EXPECT_EQ(entries[1].supporting_files, 499u);
}

TEST_F(SkillsScan, AtMostFiveHundredInstalls) {
  for (int i = 0; i < 505; ++i) write_file(root / "loc" / ("s" + std::to_string(i)) / "SKILL.md", "x");
  EXPECT_EQ(scan().size(), 500u);
}

TEST_F(SkillsScan, ModificationTimeBeforeTheEpochIsNone) {
  write_file(root / "loc/old/SKILL.md", "o");
  const timespec times[2] = {{-100, 0}, {-100, 0}};
  if (::utimensat(AT_FDCWD, (root / "loc/old/SKILL.md").c_str(), times, 0) != 0) GTEST_SKIP();
  auto entries = scan();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].modified_at, std::nullopt);
}

}  // namespace
}  // namespace orvo
