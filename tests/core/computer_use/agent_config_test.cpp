// The MCP configuration written for OpenCode and Grok Build, from a fake app bundle, in
// a temporary home.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/channel.h"
#include "base/json.h"
#include "core/computer_use/computer_use.h"
#include "core/driver/event.h"
#include "support/app_bundle.h"
#include "support/bounded_child.h"
#include "support/temp_dir.h"

namespace orvo::computer_use {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// Fixture for Grok and OpenCode configuration tests, with one fake app bundle and one temporary
// home per test. Members are built in declaration order, so `tmp_` exists before `bundle_` uses
// its path, and `env_` is destroyed first, which restores the environment before the folders go.
class AgentConfigTest : public ::testing::Test {
 protected:
  // HOME and TMPDIR point into the temporary folder. XDG_RUNTIME_DIR is unset so process
  // directories land under TMPDIR, where `process_directories` counts them. The user's OpenCode
  // and Grok settings are unset so the host's own configuration cannot change the results.
  AgentConfigTest() : bundle_(tmp_.path()) {
    env_.set("ORVO_APP_EXECUTABLE", bundle_.executable().string())
        .set("HOME", (tmp_ / "home").string())
        .set("TMPDIR", (tmp_ / "tmp").string())
        .unset("XDG_RUNTIME_DIR")
        .unset("OPENCODE_CONFIG_CONTENT")
        .unset("GROK_HOME")
        .unset("GROK_AUTH_PATH");
  }

  // The receiver is dropped when this returns, so these tests never read preview events; only the
  // returned configuration is checked.
  Result<ComputerUseAgentConfig> prepare(ProviderKind provider) {
    auto [tx, rx] = make_channel<driver::DriverEvent>();
    return prepare_agent_mcp_config(provider, driver::preview_events(driver::DriverEventSender(std::move(tx))));
  }
  // Success maps to "<ok>", so a case expected to fail shows a readable mismatch instead of an
  // empty message.
  std::string error_of(ProviderKind provider) {
    auto prepared = prepare(provider);
    return prepared ? "<ok>" : prepared.error().message();
  }
  // The process directories left under the temporary folder.
  std::size_t process_directories() {
    std::error_code ec;
    std::size_t n = 0;
    // The `error_code` overloads make a missing per-user folder count as zero instead of throwing;
    // the name carries the effective uid, like the folder the code under test creates.
    for (auto it = fs::directory_iterator(tmp_ / "tmp" / ("orvo-computer-use-" + std::to_string(::geteuid())), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }

  TempDir tmp_;
  test_support::FakeAppBundle bundle_;
  ScopedEnv env_;
};

TEST_F(AgentConfigTest, OpenCodeConfigurationMergesTheServerAndTheSkill) {
  auto prepared = prepare(ProviderKind::open_code);
  ASSERT_TRUE(prepared) << prepared.error().chain_text();
  const ComputerUseRuntime& rt = prepared->runtime;
  EXPECT_FALSE(prepared->grok);
  ASSERT_TRUE(prepared->opencode_config);
  // With no user configuration, the output is exactly one local MCP server launching `js_repl`,
  // with the server command and process directory in its environment, plus the skill file as the
  // only instruction.
  EXPECT_EQ(*prepared->opencode_config, R"({"mcp":{"orvo_js_repl":{"type":"local","command":[")" + rt.js_repl.string() +
                                            R"("],"enabled":true,"environment":{"ORVO_COMPUTER_USE_SERVER":")" +
                                            rt.command.string() + R"(","ORVO_COMPUTER_USE_PROCESS_DIRECTORY":")" +
                                            rt.process_directory.string() + R"("}}},"instructions":[")" +
                                            rt.skill_file.string() + R"("]})");

  // The user's own configuration keeps its members and order; an old entry is replaced
  // in place, and the skill already listed is not listed twice.
  env_.set("OPENCODE_CONFIG_CONTENT", R"({"theme":"x","mcp":{"orvo_js_repl":1,"other":{"type":"remote"}},)"
                                      R"("instructions":[")" +
                                          rt.skill_file.string() + R"("]})");
  // The user content has `theme`, an `mcp` with a stale `orvo_js_repl` of 1 before `other`, and
  // the skill already in `instructions`.
  auto merged = prepare(ProviderKind::open_code);
  ASSERT_TRUE(merged) << merged.error().chain_text();
  auto value = json::parse(*merged->opencode_config);
  ASSERT_TRUE(value);
  const auto& members = value->as_object();
  // The three members are `theme`, `mcp` and `instructions`; no member is added or dropped.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "theme");
  const json::Value* mcp = value->find("mcp");
  // The replaced entry keeps the first position it had, and now has type "local".
  EXPECT_EQ(mcp->as_object()[0].key, "orvo_js_repl");
  EXPECT_EQ(*mcp->as_object()[0].value.find_text("type"), "local");
  EXPECT_EQ(mcp->as_object()[1].key, "other");
  // The skill was already listed, so the list stays at one entry.
  EXPECT_EQ(value->find("instructions")->as_array().size(), 1u);
}

TEST_F(AgentConfigTest, OpenCodeConfigurationErrorsRemoveTheProcessDirectory) {
  struct Case {
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"", "OPENCODE_CONFIG_CONTENT is invalid JSON"},
      {"[]", "OPENCODE_CONFIG_CONTENT must contain a JSON object"},
      {R"({"mcp":[]})", "OPENCODE_CONFIG_CONTENT.mcp must be a JSON object"},
      {R"({"instructions":"x"})", "OPENCODE_CONFIG_CONTENT.instructions must be a JSON array"},
      {"{\"a\":\"\xff\"}", "OPENCODE_CONFIG_CONTENT is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    env_.set("OPENCODE_CONFIG_CONTENT", c.content);
    // The streamed message is the input, so a failing case shows which content it was.
    EXPECT_EQ(error_of(ProviderKind::open_code), c.message) << c.content;
  }
  // Every failed preparation above must have removed the directory it created.
  EXPECT_EQ(process_directories(), 0u);
}

TEST_F(AgentConfigTest, GrokHomeMirrorsTheUsersHomeButItsCredentialsAndConfig) {
  const fs::path user = tmp_ / "grok";
  env_.set("GROK_HOME", user.string());
  for (const char* name : {"auth.json", "auth.json.lock", "sessions/a.json", "models.json"})
    write_file(user / name, "x");
  write_file(user / "config.toml", "# mine\nmodel = \"grok-4\"\n[mcp_servers.other]\ncommand = \"o\"\n");

  auto prepared = prepare(ProviderKind::grok);
  ASSERT_TRUE(prepared) << prepared.error().chain_text();
  ASSERT_TRUE(prepared->grok);
  const GrokHome& grok = *prepared->grok;
  const ComputerUseRuntime& rt = prepared->runtime;
  EXPECT_EQ(grok.grok_home, rt.process_directory / "grok-home");
  struct stat st {};
  ASSERT_EQ(::stat(grok.grok_home.c_str(), &st), 0);
  // Only the permission bits are compared; the mirrored home must be private to the user.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::read_symlink(grok.grok_home / "sessions"), user / "sessions");
  EXPECT_EQ(fs::read_symlink(grok.grok_home / "models.json"), user / "models.json");
  for (const char* name : {"auth.json", "auth.json.lock"}) EXPECT_FALSE(fs::exists(grok.grok_home / name)) << name;
  // `config.toml` is a new file, not a link, because it gets rewritten with the extra server.
  EXPECT_FALSE(fs::is_symlink(grok.grok_home / "config.toml"));
  // Credentials are not linked; the agent is pointed at the user's `auth.json` by path instead.
  EXPECT_EQ(grok.grok_auth_path, user / "auth.json");
  EXPECT_EQ(grok.grok_rules, "# Computer Use skill\n");

  const std::string config = read_file(grok.grok_home / "config.toml");
  EXPECT_NE(config.find("model = 'grok-4'"), std::string::npos) << config;
  EXPECT_NE(config.find("[mcp_servers.other]"), std::string::npos) << config;
  EXPECT_NE(config.find("[mcp_servers.orvo_js_repl]"), std::string::npos) << config;
  EXPECT_NE(config.find("command = '" + rt.js_repl.string() + "'"), std::string::npos) << config;
  EXPECT_NE(config.find("ORVO_COMPUTER_USE_PROCESS_DIRECTORY = '" + rt.process_directory.string() + "'"),
            std::string::npos)
      << config;
  EXPECT_EQ(config.find("# mine"), std::string::npos);
  EXPECT_EQ(read_file(user / "config.toml").substr(0, 6), "# mine");  // the user's file is only read
}

TEST_F(AgentConfigTest, GrokHomeWithoutAUserHomeOrWithABadConfig) {
  env_.set("GROK_HOME", (tmp_ / "missing").string());
  {
    auto prepared = prepare(ProviderKind::grok);
    ASSERT_TRUE(prepared) << prepared.error().chain_text();
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(prepared->grok->grok_home)) ++entries;
    // With no user home there is nothing to link, so only one entry is created and no auth path is
    // set.
    EXPECT_EQ(entries, 1u);
    EXPECT_FALSE(prepared->grok->grok_auth_path);
  }
  // An explicit GROK_AUTH_PATH is passed through even though it does not exist.
  env_.set("GROK_AUTH_PATH", "/elsewhere/auth.json");
  {
    auto prepared = prepare(ProviderKind::grok);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->grok->grok_auth_path, fs::path("/elsewhere/auth.json"));
  }

  const fs::path user = tmp_ / "grok";
  env_.set("GROK_HOME", user.string());
  write_file(user / "sessions" / "a.json", "x");
  struct Case {
    std::string toml;
    std::string message;
  };
  const Case cases[] = {
      {"mcp_servers = 3\n", "Grok config.toml mcp_servers must be a table"},
      {"model = \n", "Grok config.toml is invalid TOML"},
  };
  for (const Case& c : cases) {
    write_file(user / "config.toml", c.toml);
    EXPECT_EQ(error_of(ProviderKind::grok), c.message) << c.toml;
  }
  // A named pipe or an endless device is no configuration: refused, not waited on or
  // read for ever (in a child, which the alarm or its memory bound would end).
  for (const char* odd : {"pipe", "device"}) {
    fs::remove(user / "config.toml");
    if (odd == std::string("pipe")) ASSERT_EQ(::mkfifo((user / "config.toml").c_str(), 0600), 0);
    else fs::create_symlink("/dev/zero", user / "config.toml");
    const std::string want = "could not read " + (user / "config.toml").string();
    // Runs in a child bounded to 256 MiB, so a blocking or endless read ends the child instead of
    // the test. The child exits 0 only if the expected "could not read" error comes back, and 2
    // otherwise.
    auto end = test_support::run_bounded([&] { return error_of(ProviderKind::grok) == want ? 0 : 2; },
                                         std::size_t{256} << 20);
    // A signal would mean the alarm or the memory bound fired, meaning the file was waited on or
    // read.
    EXPECT_EQ(end.signal, 0) << odd;
    EXPECT_EQ(end.code, 0) << odd;
  }
  EXPECT_EQ(process_directories(), 0u);  // the failed runs' directories, links and all, are gone
  EXPECT_TRUE(fs::exists(user / "sessions" / "a.json"));
}

}  // namespace
}  // namespace orvo::computer_use
