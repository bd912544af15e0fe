// Slash-command discovery over real folders, and the front-matter reading it shares with
// the skills library.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/catalog/composer_complete.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using composer_complete::discover_slash_commands;
using composer_complete::FrontMatter;
using composer_complete::parse_front_matter;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

TEST(FrontMatter, FieldsAndBody) {
  struct Case {
    std::string text;
    FrontMatter expected;
  };
  const Case cases[] = {
      {"---\nname: x\ndescription: Does x\nargument-hint: <file>\n---\n\nBody\n", {"x", "Does x", "<file>", "Body\n"}},
      // A later key overrides; other keys and non-text values are passed over.
      {"---\ndescription: one\ndescription: two\nother: 1\nname: {a: 1}\n---\nB", {{}, "two", {}, "B"}},
      // Plain scalars are typed and written back as text; quoted ones stay as written.
      {"---\nname: true\ndescription: 12\nargument-hint: '007'\n---\n", {"true", "12", "007", ""}},
      {"---\ndescription: 1.5\nname: null\n---\n", {{}, "1.5", {}, ""}},
      // Lists of texts are joined; a list with a number, or an empty result, gives none.
      {"---\ndescription: [a, b]\n---\nx", {{}, "[a, b]", {}, "x"}},
      {"---\ndescription: []\n---\nx", {{}, "[]", {}, "x"}},
      {"---\ndescription: [a, 1]\n---\nx", {{}, {}, {}, "x"}},
      {"---\ndescription: '   '\n---\nx", {{}, {}, {}, "x"}},
      // Not YAML, or not a mapping: no fields, the body still follows the block.
      {"---\ndescription: [unclosed\n---\nbody", {{}, {}, {}, "body"}},
      {"---\n- a\n- b\n---\nbody", {{}, {}, {}, "body"}},
      // Extra dashes after the closing line and leading white space go.
      {"---\nname: n\n-----  \n\n  text", {"n", {}, {}, "text"}},
      // No closing line, or no opening one: the whole text is the body.
      {"---\nname: n\n", {{}, {}, {}, "---\nname: n\n"}},
      {"# Title\n---\nname: n\n---\n", {{}, {}, {}, "# Title\n---\nname: n\n---\n"}},
      {"--", {{}, {}, {}, "--"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_front_matter(c.text), c.expected) << c.text;
  EXPECT_EQ(parse_front_matter("---\nallowed-tools: [Read, Grep]\n---\n", "allowed-tools").argument_hint,
            "[Read, Grep]");
}

TEST(FrontMatter, YamlValuesInTheJsonModel) {
  auto doc = composer_complete::yaml_to_json(
      "a: true\nb: 'true'\nc: -3\nd: 0x1f\ne: ~\nf: \"x\"\ng: [1, two]\nh: {k: v}\ni: |\n  block\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(json::to_string(*doc),
            R"({"a":true,"b":"true","c":-3,"d":31,"e":null,"f":"x","g":[1,"two"],"h":{"k":"v"},"i":"block\n"})");
}

TEST(FrontMatter, AliasBombAndDeepNestingGiveNoFields) {
  // Each level refers to the one before ten times: expanded, it would never end.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  bomb += "description: found\n";
  EXPECT_FALSE(composer_complete::yaml_to_json(bomb).has_value());
  EXPECT_EQ(parse_front_matter("---\n" + bomb + "---\nbody").description, std::nullopt);

  for (std::size_t depth : {500, 5000}) {
    std::string deep = "description: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
    EXPECT_FALSE(composer_complete::yaml_to_json(deep).has_value()) << depth;
  }
}

class SlashCommands : public ::testing::Test {
 protected:
  SlashCommands() {
    env.set("HOME", home.path().string()).unset("CLAUDE_CONFIG_DIR");
    fs::create_directories(project.path());
  }
  std::vector<std::string> names(ProviderKind p) {
    std::vector<std::string> out;
    for (const auto& c : discover_slash_commands(p, project.path())) out.push_back(c.name);
    return out;
  }
  const SlashCommand* find(const std::vector<SlashCommand>& list, std::string_view name) {
    for (const auto& c : list) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
  TempDir home{"orvo-home"};
  TempDir project{"orvo-project"};
  ScopedEnv env;
};

TEST_F(SlashCommands, ClaudeConfigFolderFromTheEnvironment) {
  TempDir config{"orvo-claude"};
  write_file(config / "commands/mine.md", "Mine");
  write_file(home / ".claude/commands/home.md", "Home");
  env.set("CLAUDE_CONFIG_DIR", config.path().string());
  auto list = discover_slash_commands(ProviderKind::claude, project.path());
  ASSERT_NE(find(list, "mine"), nullptr);
  EXPECT_EQ(find(list, "mine")->scope, SlashCommandScope::user);
  EXPECT_EQ(find(list, "home"), nullptr);

  env.set("CLAUDE_CONFIG_DIR", "relative/dir");  // not absolute: ~/.claude
  list = discover_slash_commands(ProviderKind::claude, project.path());
  EXPECT_NE(find(list, "home"), nullptr);
}

TEST_F(SlashCommands, NamespacesHiddenEntriesAndDepth) {
  write_file(project / ".orvo/commands/a/b/c/three.md", "x");
  write_file(project / ".orvo/commands/a/b/c/d/four.md", "x");
  write_file(project / ".orvo/commands/.hidden.md", "x");
  write_file(project / ".orvo/commands/.git/inner.md", "x");
  write_file(project / ".orvo/commands/notes.MD", "x");
  write_file(project / ".orvo/commands/notes.txt", "x");
  write_file(project / ".orvo/commands/big.md", std::string(65537, 'x'));
  write_file(project / ".orvo/commands/edge.md", std::string(65536, 'y'));
  write_file(project / ".orvo/commands/bad.md", "\xff\xfe");
  auto got = names(ProviderKind::deep_seek);
  EXPECT_EQ(got, (std::vector<std::string>{"commit", "init", "review", "a:b:c:three", "edge"}));
}

TEST_F(SlashCommands, UnreadableEntriesNeverHang) {
  // A named pipe that ends in ".md", a plugin.json pipe and a link to one: none are read.
  fs::create_directories(project / ".orvo/commands");
  ASSERT_EQ(::mkfifo((project / ".orvo/commands/pipe.md").c_str(), 0600), 0);
  fs::create_symlink(project / ".orvo/commands/pipe.md", project / ".orvo/commands/link.md");
  write_file(project / ".codex/skills/s/SKILL.md", "---\nname: s\n---\n");
  fs::create_directories(project / ".codex-plugin");
  ASSERT_EQ(::mkfifo((project / ".codex-plugin/plugin.json").c_str(), 0600), 0);
  write_file(project / ".claude-plugin/plugin.json", R"({"name":"fallback"})");
  auto list = discover_slash_commands(ProviderKind::codex, project.path());
  EXPECT_EQ(find(list, "pipe"), nullptr);
  EXPECT_EQ(find(list, "link"), nullptr);
  EXPECT_NE(find(list, "fallback:s"), nullptr);
}

TEST_F(SlashCommands, LimitOfFiveHundredCommands) {
  for (int i = 0; i < 520; ++i) write_file(project / ".orvo/commands" / (std::to_string(i) + ".md"), "x");
  write_file(home / ".config/orvo/commands/late.md", "x");
  auto list = discover_slash_commands(ProviderKind::deep_seek, project.path());
  // The folder stops at 500; the built-ins are appended after every folder.
  EXPECT_EQ(list.size(), 503u);
  EXPECT_EQ(find(list, "late"), nullptr);
}

TEST_F(SlashCommands, SkillCommandsPerProvider) {
  write_file(project / ".claude/skills/pdf/SKILL.md", "---\ndescription: PDFs\n---\nUse it");
  write_file(project / ".claude/skills/named/SKILL.md", "---\nname: other\n---\n");
  write_file(project / ".claude/skills/off/SKILL.md.disabled", "---\nname: off\n---\n");
  write_file(project / ".claude/skills/.hidden/SKILL.md", "x");
  write_file(project / ".claude/skills/file.md", "x");
  write_file(home / ".agents/skills/shared/SKILL.md", "no front matter");
  auto list = discover_slash_commands(ProviderKind::claude, project.path());
  ASSERT_NE(find(list, "pdf"), nullptr);
  EXPECT_EQ(find(list, "pdf")->description, "PDFs");
  EXPECT_EQ(find(list, "pdf")->scope, SlashCommandScope::skill);
  EXPECT_EQ(find(list, "pdf")->template_, std::nullopt);
  EXPECT_NE(find(list, "other"), nullptr);
  EXPECT_EQ(find(list, "named"), nullptr);
  EXPECT_EQ(find(list, "off"), nullptr);
  EXPECT_EQ(find(list, ".hidden"), nullptr);
  ASSERT_NE(find(list, "shared"), nullptr);
  EXPECT_EQ(find(list, "shared")->description, "");
  // Skills of other agents' folders are not offered.
  EXPECT_EQ(names(ProviderKind::pi), (std::vector<std::string>{"commit", "init", "review", "shared"}));
}

TEST_F(SlashCommands, PluginSearchStopsAfterNineFolders) {
  // The manifest sits nine folders above the skill folder: the tenth folder in the search.
  fs::path deep = project.path();
  for (int i = 0; i < 8; ++i) deep /= "d" + std::to_string(i);
  write_file(project / ".codex-plugin/plugin.json", R"({"name":"far"})");
  write_file(deep / "s/SKILL.md", "x");
  std::vector<SlashCommand> list;
  composer_complete::collect_skill_commands(ProviderKind::codex, deep, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "s");

  write_file(deep / "s/.codex-plugin/plugin.json", R"({"name":"  "})");  // blank: passed over
  write_file(deep / ".claude-plugin/plugin.json", R"({"name":" near "})");
  list.clear();
  composer_complete::collect_skill_commands(ProviderKind::codex, deep, list);
  EXPECT_EQ(list[0].name, "near:s");
}

}  // namespace
}  // namespace orvo
