// Grok Build with Computer Use against the fake ACP agent and a fake app bundle: the
// isolated Grok home, the rules argument and variables the agent starts with, titles read
// from the isolated home, and the helpers and process directory ended with the driver.

#include <gtest/gtest.h>

#include "core/driver/acp/acp_fixture.h"
#include "core/driver/computer_use_run.h"

namespace orvo::driver::acp_test {
namespace {

using driver_test::ComputerUseBundle;
using driver_test::env_value;

// The session id the scripted agent opens. The test writes the title file under a folder with this
// exact name inside the isolated home, so the two must match.
const std::string kSession = "5f0c9a1e-2b3d-4c5e-8f70-9a1b2c3d4e5f";

TEST(GrokComputerUse, TheAgentRunsInAnIsolatedHomeAndTheRunEndsWithTheDriver) {
  ComputerUseBundle cu;
  // The user's own GROK_HOME. The driver must build a separate home for the agent from it and,
  // when it ends, leave these files where they are.
  const fs::path user_grok = cu.home() / "user-grok";
  driver_test::write_file(user_grok / "models.json", "{}");
  driver_test::write_file(user_grok / "auth.json", "{\"token\":\"t\"}");
  driver_test::write_file(user_grok / "config.toml", "model = \"grok-x\"\n");
  cu.env().set("GROK_HOME", user_grok.string());

  AcpRun run;
  run.script(open_new("{}", kSession) + R"(,{"expect":"session/prompt"},{"reply":{"stopReason":"end_turn"}})");
  auto o = run.options();
  // Only the option is switched on. The driver itself must prepare the process directory, the
  // helper variables and the rules argument before the agent starts.
  o.computer_use_enabled = true;
  Limits limits;
  // The title lookups wait on this schedule. Short values let the first lookup happen soon after
  // the prompt, within the test's wait.
  limits.grok_title_schedule = {0ms, 20ms};
  run.start(ProviderKind::grok, std::move(o), limits);
  run.next_of<event::Connected>();
  // Once the agent has connected, exactly one process directory exists. Its grok-home subfolder is
  // the home the agent is expected to receive.
  auto dirs = cu.process_directories();
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path process_dir = dirs[0];
  const fs::path isolated = process_dir / "grok-home";

  const json::Value record = run.record();
  const json::Array& argv = record.find("argv")->as_array();
  // The argv has four entries: the binary, "agent", "stdio", and a rules argument that carries the
  // skill file's text inline rather than its path.
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[1].as_string(), "agent");
  EXPECT_EQ(argv[2].as_string(), "stdio");
  EXPECT_EQ(argv[3].as_string(), "--rules=" + driver_test::read_file(cu.skill_file()));
  const json::Value& env = *record.find("env");
  // GROK_HOME is the isolated copy, but GROK_AUTH_PATH still points at the user's auth.json, so
  // credentials are read in place.
  EXPECT_EQ(env_value(env, "GROK_HOME"), isolated.string());
  EXPECT_EQ(env_value(env, "GROK_AUTH_PATH"), (user_grok / "auth.json").string());
  EXPECT_EQ(env_value(env, "GROK_OAUTH2_REFERRER"), "orvo");
  EXPECT_EQ(env_value(env, "ORVO_COMPUTER_USE_SERVER"), cu.installed_helper().string());
  EXPECT_EQ(env_value(env, "ORVO_COMPUTER_USE_PROCESS_DIRECTORY"), process_dir.string());
  // models.json reaches the isolated home as a link and auth.json not at all. config.toml is
  // rewritten, and the rewrite includes orvo_js_repl.
  EXPECT_TRUE(fs::is_symlink(isolated / "models.json"));
  EXPECT_FALSE(fs::exists(isolated / "auth.json"));
  EXPECT_NE(driver_test::read_file(isolated / "config.toml").find("orvo_js_repl"), std::string::npos);

  // The title is looked for in the home the agent writes to, not the user's.
  driver_test::write_file(isolated / "sessions" / "group-a" / kSession / "summary.json",
                          R"({"generated_title":"Click the button"})");
  EXPECT_TRUE(run.driver->prompt("one"));
  EXPECT_EQ(run.next_of<event::AutoTitleUpdated>().title, "Click the button");

  cu.start_helper(process_dir);
  // Cancelling computer use stops the running helper but keeps the process directory, because the
  // driver and its agent are still alive.
  run.driver->cancel_computer_use();
  EXPECT_TRUE(cu.last_helper_terminated());
  EXPECT_TRUE(fs::exists(process_dir));

  cu.start_helper(process_dir);
  // Dropping the driver stops the helper and removes the whole process directory. The user's
  // models.json survives because only the link to it was deleted.
  run.driver.reset();
  EXPECT_TRUE(cu.last_helper_terminated());
  EXPECT_FALSE(fs::exists(process_dir));
  EXPECT_TRUE(fs::exists(user_grok / "models.json")) << "only the links went";
}

TEST(GrokComputerUse, AFailedPreparationStartsNothing) {
  ComputerUseBundle cu;
  const fs::path user_grok = cu.home() / "user-grok";
  // mcp_servers as an integer rather than a table makes the preparation fail before anything is
  // launched.
  driver_test::write_file(user_grok / "config.toml", "mcp_servers = 3\n");
  cu.env().set("GROK_HOME", user_grok.string());
  AcpRun run;
  auto o = run.options();
  o.computer_use_enabled = true;
  auto [tx, rx] = event_channel();
  auto d = acp::start(ProviderKind::grok, std::move(o), std::move(tx));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "Grok config.toml mcp_servers must be a table");
  // A failed preparation leaves no process directory behind.
  EXPECT_TRUE(cu.process_directories().empty());
  // The fake agent's record file is absent, so the agent was never launched.
  EXPECT_FALSE(fs::exists(run.fake_dir() / "record.json"));
}

}  // namespace
}  // namespace orvo::driver::acp_test
