// Codex with Computer Use against the fake app server and a fake app bundle: the
// overrides and environment Codex starts with, the skill root it is given, previews
// reaching the task, and the helpers and process directory ended with the driver.

#include <gtest/gtest.h>

#include "core/computer_use/computer_use.h"
#include "core/driver/codex/codex_fixture.h"
#include "core/driver/computer_use_run.h"

namespace orvo::driver::codex_test {
namespace {

using driver_test::ComputerUseBundle;
using driver_test::env_value;

// Starts Codex with Computer Use on, then checks in turn: the launch arguments and environment,
// the skill-root request before thread/start, a preview event, and that cancelling and finishing
// each end the helper while only finishing removes the process directory.
TEST(CodexComputerUse, CodexGetsTheOverridesAndTheRunEndsWithTheDriver) {
  ComputerUseBundle cu;
  CodexRun run;
  auto o = run.options();
  o.computer_use_enabled = true;
  run.start(std::move(o));
  auto dirs = cu.process_directories();
  // Exactly one process directory must exist after the start, and every later check on argv and
  // the environment refers to it.
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path process_dir = dirs[0];

  const json::Value record = run.record();
  std::vector<std::string> argv;
  for (const json::Value& a : record.find("argv")->as_array()) argv.push_back(a.as_string());
  std::vector<std::string> expected = {"app-server", "--stdio"};
  for (std::string& arg : computer_use_overrides(cu.installed_helper(), cu.js_repl(), process_dir))
    expected.push_back(std::move(arg));
  EXPECT_EQ(argv, expected);
  // The two fixed words plus the 18 override arguments make 20, so index 19 is the last override
  // value, the one naming the process directory.
  ASSERT_EQ(argv.size(), 20u);
  EXPECT_EQ(argv[19],
            "mcp_servers.orvo_js_repl.env.ORVO_COMPUTER_USE_PROCESS_DIRECTORY=\"" + process_dir.string() + "\"");
  const json::Value* env = record.find("env");
  ASSERT_TRUE(env);
  EXPECT_EQ(env_value(*env, "ORVO_COMPUTER_USE_SERVER"), cu.installed_helper().string());
  EXPECT_EQ(env_value(*env, "ORVO_COMPUTER_USE_PROCESS_DIRECTORY"), process_dir.string());

  // The skills folder is registered before the thread opens.
  auto lines = run.lines(4);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], R"({"method":"skills/extraRoots/set","id":"orvo-computer-use-skill","params":{"extraRoots":[)" +
                          json::to_string(json::Value(cu.skill_root().string())) + "]}}");
  EXPECT_NE(lines[3].find(R"("method":"thread/start")"), std::string::npos);

  // A preview written for window 3 should come back as a ComputerUseUpdated event whose target
  // carries that window id.
  ComputerUseBundle::write_preview(process_dir, 3);
  auto preview = run.next_of<event::ComputerUseUpdated>();
  ASSERT_TRUE(preview.target.has_value());
  EXPECT_EQ(preview.target->window_id, 3u);

  cu.start_helper(process_dir);
  // Cancelling Computer Use stops the running helper but keeps the directory, so a later helper
  // can start in it, as the next step does.
  run.driver->cancel_computer_use();
  EXPECT_TRUE(cu.last_helper_terminated());
  EXPECT_TRUE(fs::exists(process_dir));

  cu.start_helper(process_dir);
  // Finishing the run stops the helper and also deletes the process directory.
  run.finish();
  EXPECT_TRUE(cu.last_helper_terminated());
  EXPECT_FALSE(fs::exists(process_dir));
}

TEST(CodexComputerUse, AMissingPieceFailsTheStartAndLeavesNothing) {
  struct Case {
    const char* name;
    void (*breaks)(const ComputerUseBundle&);
  };
  // Each case removes one required piece from the bundle; the expected message comes from the same
  // lookup the driver uses, so the test does not hard-code it.
  const Case cases[] = {
      {"REPL", [](const ComputerUseBundle& cu) { fs::remove(cu.js_repl()); }},
      {"skills", [](const ComputerUseBundle& cu) { fs::remove_all(cu.skill_root()); }},
  };
  for (const Case& c : cases) {
    ComputerUseBundle cu;
    c.breaks(cu);
    const std::string expected = std::string(c.name) == "REPL" ? computer_use::js_repl_server_path().error().message()
                                                               : computer_use::skill_root_path().error().message();
    CodexRun run;
    auto o = run.options();
    o.computer_use_enabled = true;
    auto [tx, rx] = event_channel();
    auto refused = codex::start(std::move(o), std::move(tx));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), expected) << c.name;
    // A refused start spawns nothing and leaves no process directory behind.
    EXPECT_EQ(run.starts(), 0u) << c.name;
    EXPECT_TRUE(cu.process_directories().empty()) << c.name;
  }
  // A spawn that fails after the directory was made removes it again.
  ComputerUseBundle cu;
  CodexRun run;
  auto o = run.options();
  o.computer_use_enabled = true;
  // A binary path that does not exist makes the spawn fail after the directory was created, so the
  // check below covers that cleanup.
  o.binary = run.cwd() / "no-such-codex";
  auto [tx, rx] = event_channel();
  EXPECT_FALSE(codex::start(std::move(o), std::move(tx)));
  EXPECT_TRUE(cu.process_directories().empty());
}

}  // namespace
}  // namespace orvo::driver::codex_test
