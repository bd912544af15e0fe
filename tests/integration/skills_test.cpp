// Slash commands and the skills library through the real orvo-daemon over WebSocket,
// with the agents' folders in a temporary home and project.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app_client.h"
#include "daemon_process.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using testing::App;
using testing::Daemon;
using testing::error_of;
using testing::real;
using testing::string_at;

// A quoted JSON text.
std::string q(std::string_view s) { return json::to_string(json::Value(s)); }

// Each test gets its own daemon, app connection and project folder inside the daemon's temporary
// home.
class DaemonSkills : public ::testing::Test {
 protected:
  DaemonSkills() : daemon_(options()), app_(daemon_.port(), Uuid::new_v4()) {
    project = daemon_.home() / "project";
    fs::create_directories(project);
  }
  static Daemon::Options options() {
    Daemon::Options o = real();
    // The Trash and Claude's folder inside the temporary home, whatever the caller's
    // environment says: blank values are not taken.
    o.env = {{"XDG_DATA_HOME", ""}, {"CLAUDE_CONFIG_DIR", ""}};
    return o;
  }
  const fs::path& home() const { return daemon_.home(); }
  // With XDG_DATA_HOME blank, the Trash is looked for under the home's .local/share.
  fs::path trash() const { return home() / ".local/share/Trash"; }

  json::Value call(const std::string& command) { return app_.call(Uuid::new_v4(), command); }

  // The result type is checked on every call. An empty array is returned when the list is missing,
  // so callers can always iterate.
  json::Value commands(std::string_view provider, const fs::path& root) {
    json::Value out = call(R"({"type":"workspace","operation":{"type":"discoverSlashCommands","provider":")" +
                           std::string(provider) + R"(","project_root":)" + q(root.string()) + "}}");
    EXPECT_EQ(string_at(out, "/result/type"), "slashCommands") << json::to_string(out);
    const json::Value* list = json::pointer(out, "/result/commands");
    return list ? *list : json::Value::array();
  }
  std::vector<std::string> names(std::string_view provider) {
    std::vector<std::string> out;
    const json::Value list = commands(provider, project);
    for (const auto& c : list.as_array()) out.push_back(string_at(c, "/name"));
    return out;
  }
  // A null value is returned when no command has that name.
  json::Value command_named(std::string_view provider, std::string_view name) {
    const json::Value list = commands(provider, project);
    for (const auto& c : list.as_array()) {
      if (string_at(c, "/name") == name) return c;
    }
    return {};
  }

  // projects is a JSON array of [name, path] pairs, empty by default. project_pair gives one pair
  // that names the project "p".
  json::Value skills(const std::string& projects = "[]") {
    json::Value out = call(R"({"type":"loadSkills","projects":)" + projects + "}");
    EXPECT_EQ(string_at(out, "/type"), "skillsCatalog") << json::to_string(out);
    const json::Value* list = json::pointer(out, "/catalog/skills");
    return list ? *list : json::Value::array();
  }
  std::string project_pair() const { return R"([["p",)" + q(project.string()) + "]]"; }

  // error_of turns the reply into its error text, which the tests compare against "<ok>" for
  // success.
  std::string set_enabled(const std::vector<fs::path>& dirs, bool enabled) {
    return error_of(call(R"({"type":"setSkillsEnabled","dirs":)" + paths(dirs) + R"(,"enabled":)" +
                         (enabled ? "true" : "false") + "}"));
  }
  std::string trash_skills(const std::vector<fs::path>& dirs) {
    return error_of(call(R"({"type":"trashSkills","dirs":)" + paths(dirs) + "}"));
  }
  static std::string paths(const std::vector<fs::path>& dirs) {
    std::string out = "[";
    // The comma goes before every entry after the first: "[" alone has size 1. For example, two
    // paths a and b give ["a","b"].
    for (const auto& d : dirs) out += (out.size() > 1 ? "," : "") + q(d.string());
    return out + "]";
  }

  fs::path project;

 private:
  Daemon daemon_;
  App app_;
};

TEST_F(DaemonSkills, BuiltInCommandsPerProvider) {
  // Built-ins are listed sorted by name, and each provider has its own set.
  EXPECT_EQ(names("claude"),
            (std::vector<std::string>{"commit", "compact", "context", "cost", "init", "review", "security-review"}));
  EXPECT_EQ(json::to_string(command_named("claude", "init")),
            R"({"name":"init","description":"Analyze the project and write CLAUDE.md","scope":"Builtin",)"
            R"("argument_hint":null,"template":null})");
  EXPECT_EQ(string_at(command_named("claude", "review"), "/description"), "Review a pull request");
  EXPECT_EQ(names("deepSeek"), (std::vector<std::string>{"commit", "init", "review"}));
  // The deepSeek init carries a prompt template, while Claude's init has a null template.
  EXPECT_EQ(json::to_string(command_named("deepSeek", "init")),
            R"({"name":"init","description":"Create or update AGENTS.md for this project","scope":"Builtin",)"
            R"("argument_hint":null,"template":"Analyze this repository and write AGENTS.md for coding agents )"
            R"(working in it: build, test and lint commands, architecture overview, code conventions, and any )"
            R"(gotchas. If the file already exists, update it and keep it concise."})");
  EXPECT_EQ(names("codex"), (std::vector<std::string>{"commit", "fast", "init", "review"}));
  EXPECT_EQ(string_at(command_named("codex", "fast"), "/description"), "Toggle fast mode");
}

TEST_F(DaemonSkills, CommandFilesAndPrecedence) {
  write_file(project / ".claude/commands/git/commit.md",
             "---\ndescription: Commit with care\nargument-hint: <message>\n---\nCommit $ARGUMENTS\n");
  write_file(project / ".orvo/commands/review.md", "Our own review\n");
  write_file(project / ".orvo/commands/fix.md", "Project fix\n");
  write_file(home() / ".config/orvo/commands/fix.md", "Home fix\n");
  write_file(home() / ".config/orvo/commands/long.md", "\n\n" + std::string(150, 'w') + "\n");

  // The folder under commands becomes a colon prefix. Front matter supplies the description and
  // the argument hint.
  EXPECT_EQ(json::to_string(command_named("claude", "git:commit")),
            R"({"name":"git:commit","description":"Commit with care","scope":"Project",)"
            R"("argument_hint":"<message>","template":null})");
  // The project's review hides Claude's own and the general one.
  EXPECT_EQ(names("claude"), (std::vector<std::string>{"commit", "compact", "context", "cost", "init",
                                                       "security-review", "fix", "git:commit", "review", "long"}));
  EXPECT_EQ(string_at(command_named("claude", "review"), "/template"), "Our own review");
  EXPECT_EQ(string_at(command_named("claude", "fix"), "/scope"), "Project");
  EXPECT_EQ(string_at(command_named("claude", "fix"), "/template"), "Project fix");
  // Leading blank lines are skipped. The 150-character line is cut to 100 characters followed by
  // an ellipsis.
  EXPECT_EQ(string_at(command_named("claude", "long"), "/description"), std::string(100, 'w') + "\u2026");

  write_file(project / ".pi/prompts/fix2.md", "# Heading\nFixes the thing.\n\nSteps follow.\n");
  json::Value fix2 = command_named("pi", "fix2");
  // Without front matter, the heading is skipped and the first text line becomes the description.
  // The template is the body with its final newline trimmed.
  EXPECT_EQ(string_at(fix2, "/description"), "Fixes the thing.");
  EXPECT_EQ(string_at(fix2, "/template"), "# Heading\nFixes the thing.\n\nSteps follow.");

  write_file(project / ".pi/prompts/listed.md", "---\ndescription: [a, b]\n---\nBody line\n");
  write_file(project / ".pi/prompts/mixed.md", "---\ndescription: [a, 1]\n---\nBody line\n");
  // A description list of strings is kept as its raw text, while a list that mixes in a number
  // falls back to the first body line.
  EXPECT_EQ(string_at(command_named("pi", "listed"), "/description"), "[a, b]");
  EXPECT_EQ(string_at(command_named("pi", "mixed"), "/description"), "Body line");
}

TEST_F(DaemonSkills, SkillCommandsAndCodexPlugins) {
  write_file(project / ".agents/skills/off/SKILL.md.disabled", "---\nname: off\n---\n");
  write_file(project / "plugins/kit/.codex-plugin/plugin.json", R"({"name":" tools "})");
  write_file(project / "plugins/kit/skills/lint/SKILL.md", "---\ndescription: Lints\n---\n");
  fs::create_directories(project / ".codex");
  fs::create_symlink(project / "plugins/kit/skills", project / ".codex/skills");
  fs::create_directories(project / ".claude");
  fs::create_symlink(project / "plugins/kit/skills", project / ".claude/skills");

  // The disabled skill off gives no command. Codex reaches the plugin's skill through the
  // symlinked folder and prefixes it with the trimmed plugin name, which gives tools:lint. Claude
  // lists the same skill as plain lint.
  EXPECT_EQ(names("codex"), (std::vector<std::string>{"commit", "fast", "init", "review", "tools:lint"}));
  EXPECT_EQ(json::to_string(command_named("codex", "tools:lint")),
            R"({"name":"tools:lint","description":"Lints","scope":"Skill","argument_hint":null,"template":null})");
  EXPECT_EQ(string_at(command_named("claude", "lint"), "/scope"), "Skill");
}

TEST_F(DaemonSkills, OneEntryForOneSkillInTwoFoldersOfAProject) {
  write_file(project / ".agents/skills/x/SKILL.md.disabled", "---\nname: x\n---\n");
  write_file(project / ".agents/skills/x/ref/a.txt", "12345");
  write_file(project / ".agents/skills/x/ref/deeper/b.txt", "123");
  write_file(project / ".agents/skills/x/.hidden", "ignored");
  write_file(project / ".claude/skills/x/SKILL.md",
             "---\nname: x\ndescription: Does x\nallowed-tools: [Read, Grep]\n---\n\nThe body\n");
  // The disabled copy is made 48 hours older than the .claude copy.
  const auto older = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(project / ".agents/skills/x/SKILL.md.disabled", older);

  json::Value list = skills(project_pair());
  // The two folders of one skill name merge into a single entry, with the shared install listed
  // first.
  ASSERT_EQ(list.as_array().size(), 1u) << json::to_string(list);
  const json::Value& e = list.as_array()[0];
  std::vector<std::string> keys;
  for (const auto& m : e.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "description", "scope", "project", "installs", "enabled", "allowedTools",
                                      "body", "supportingFiles", "totalBytes", "modifiedAt", "duplicates", "rowKey"}));
  const std::string x = (project / ".agents/skills/x").string(), c = (project / ".claude/skills/x").string();
  EXPECT_EQ(json::to_string(*e.find("installs")),
            R"([{"source":"shared","dir":)" + q(x) + R"(,"skillFile":)" + q(x + "/SKILL.md.disabled") +
                R"(,"enabled":false},{"source":{"provider":"claude"},"dir":)" + q(c) + R"(,"skillFile":)" +
                q(c + "/SKILL.md") + R"(,"enabled":true}])");
  EXPECT_EQ(string_at(e, "/scope"), "project");
  EXPECT_EQ(string_at(e, "/project"), "p");
  // The entry counts as enabled because its .claude install is enabled. Its description, body and
  // modifiedAt come from that install, the enabled and newer copy.
  EXPECT_EQ(e.find("enabled")->as_bool(), true);
  EXPECT_EQ(string_at(e, "/description"), "Does x");
  EXPECT_EQ(string_at(e, "/body"), "The body");
  EXPECT_EQ(string_at(e, "/allowedTools"), "[Read, Grep]");
  // Files of the first install: SKILL.md.disabled and the two in sub-folders.
  EXPECT_EQ(e.find("supportingFiles")->as_u64(), 2u);
  EXPECT_EQ(e.find("totalBytes")->as_u64(), fs::file_size(project / ".agents/skills/x/SKILL.md.disabled") + 5 + 3);
  struct stat st {};
  ASSERT_EQ(::stat((project / ".claude/skills/x/SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(e.find("modifiedAt")->as_u64(), static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  EXPECT_EQ(e.find("duplicates")->as_u64(), 0u);
}

TEST_F(DaemonSkills, OrderDuplicatesLimitsAndRowKeys) {
  write_file(home() / ".agents/skills/same/SKILL.md", "u");
  write_file(home() / ".codex/skills/Banana/SKILL.md", "b");
  write_file(home() / ".agents/skills/apple/SKILL.md", "a");
  write_file(home() / ".agents/skills/huge/SKILL.md", std::string(300000, 'h'));
  write_file(project / "skills/same/SKILL.md", "p");

  auto listed = [&](const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& e : list.as_array()) {
      out.push_back(string_at(e, "/name") + "/" + std::to_string(e.find("duplicates")->as_u64()));
    }
    return out;
  };
  // The names sort ignoring case, giving apple, Banana, same. The 300000-byte skill is not listed
  // at all.
  EXPECT_EQ(listed(skills()), (std::vector<std::string>{"apple/0", "Banana/0", "same/0"}));
  json::Value list = skills(project_pair());
  // The home copy and the project copy of "same" each report one duplicate. The home copy has a
  // null project.
  EXPECT_EQ(listed(list), (std::vector<std::string>{"apple/0", "Banana/0", "same/1", "same/1"}));
  EXPECT_TRUE(list.as_array()[2].find("project")->is_null());
  EXPECT_EQ(string_at(list.as_array()[3], "/project"), "p");
  EXPECT_EQ(json::to_string(*list.as_array()[3].find("installs")->at(0)->find("source")), R"({"provider":"fx"})");

  // rowKey stays the same across loads, but switching the skill off changes it.
  const std::uint64_t key = *list.as_array()[0].find_u64("rowKey");
  EXPECT_EQ(*skills(project_pair()).as_array()[0].find_u64("rowKey"), key);
  EXPECT_EQ(set_enabled({home() / ".agents/skills/apple"}, false), "<ok>");
  json::Value after = skills(project_pair());
  EXPECT_NE(*after.as_array()[0].find_u64("rowKey"), key);
  EXPECT_FALSE(after.as_array()[0].find("enabled")->as_bool());
}

TEST_F(DaemonSkills, SwitchingSkillsOffAndOn) {
  const fs::path a = project / ".claude/skills/a", b = project / ".claude/skills/b", c = project / ".claude/skills/c";
  for (const auto& d : {a, b, c}) write_file(d / "SKILL.md", d.filename().string());

  // Switching off renames SKILL.md to SKILL.md.disabled, and switching on renames it back, with
  // the content kept.
  EXPECT_EQ(set_enabled({a}, false), "<ok>");
  EXPECT_FALSE(fs::exists(a / "SKILL.md"));
  EXPECT_EQ(read_file(a / "SKILL.md.disabled"), "a");
  EXPECT_EQ(set_enabled({a}, true), "<ok>");
  EXPECT_EQ(read_file(a / "SKILL.md"), "a");
  EXPECT_FALSE(fs::exists(a / "SKILL.md.disabled"));

  fs::create_directories(project / "plain");
  write_file(project / "plain/SKILL.md.disabled", "untouched");
  // A folder with only a disabled file, or one that does not exist, is skipped without an error.
  EXPECT_EQ(set_enabled({project / "plain", project / "missing"}, false), "<ok>");
  EXPECT_EQ(read_file(project / "plain/SKILL.md.disabled"), "untouched");

  // b's rename cannot replace a folder holding a file: a fails nothing, c is not reached.
  write_file(b / "SKILL.md.disabled/keep", "k");
  // The rename stops at the first failure and returns the OS error. The renames already done, here
  // a's, are not undone.
  EXPECT_EQ(set_enabled({a, b, c}, false), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(a / "SKILL.md.disabled"));
  EXPECT_TRUE(fs::exists(b / "SKILL.md"));
  EXPECT_TRUE(fs::exists(c / "SKILL.md"));
  EXPECT_FALSE(fs::exists(c / "SKILL.md.disabled"));
}

TEST_F(DaemonSkills, MovingSkillsToTheTrash) {
  // An empty list succeeds.
  EXPECT_EQ(trash_skills({}), "<ok>");
  const fs::path first = project / ".claude/skills/y", second = home() / ".agents/skills/y";
  write_file(first / "SKILL.md", "one");
  write_file(second / "SKILL.md.disabled", "two");
  EXPECT_EQ(trash_skills({first, second}), "<ok>");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(read_file(trash() / "files/y/SKILL.md"), "one");
  // A second item with the same name gets the suffix .2, in both files and info.
  EXPECT_EQ(read_file(trash() / "files/y.2/SKILL.md.disabled"), "two");
  // Each trashinfo records the original path on its own Path= line.
  EXPECT_NE(read_file(trash() / "info/y.trashinfo").find("Path=" + first.string() + "\n"), std::string::npos);
  EXPECT_NE(read_file(trash() / "info/y.2.trashinfo").find("Path=" + second.string() + "\n"), std::string::npos);

  const fs::path missing = project / "gone";
  // A missing path fails with the OS error under the trash prefix.
  EXPECT_EQ(trash_skills({missing}),
            "Error during a `trash` operation: " + missing.string() + ": No such file or directory (os error 2)");

  // Only skill folders: not the project, not an empty path (the daemon's working folder).
  write_file(project / "README", "r");
  // The project folder has no skill file, so it is refused and its README stays.
  EXPECT_EQ(trash_skills({project}),
            "Error during a `trash` operation: " + project.string() + " is not a skill folder");
  EXPECT_EQ(trash_skills({""}), "Error during a `trash` operation: an empty path is not a skill folder");
  EXPECT_EQ(read_file(project / "README"), "r");

  // A link to a skill folder goes as the link; the folder it points to stays.
  write_file(project / "real/SKILL.md", "real");
  fs::create_symlink(project / "real", project / "linked");
  EXPECT_EQ(trash_skills({project / "linked"}), "<ok>");
  // The symlink itself is moved into the Trash, and the folder it points to keeps its SKILL.md.
  EXPECT_TRUE(fs::is_symlink(trash() / "files/linked"));
  EXPECT_EQ(read_file(project / "real/SKILL.md"), "real");
}

}  // namespace
}  // namespace orvo
