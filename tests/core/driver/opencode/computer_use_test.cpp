// OpenCode with Computer Use against the fake server and a fake app bundle: a server of
// the task's own started with the MCP configuration, previews reaching the task, and the
// helpers, the server and the process directory ended with the driver.

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.h"
#include "core/driver/computer_use_run.h"
#include "core/driver/opencode/opencode.h"
#include "core/driver/opencode/opencode_fixture.h"

namespace orvo::driver::opencode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using driver_test::ComputerUseBundle;
using driver_test::env_value;
using opencode_test::OpenCodeFolder;
using opencode_test::process_gone;

// Pairs the driver with the receiving end of the channel it sends its events on.
struct Task {
  std::unique_ptr<OpenCodeDriver> driver;
  Receiver<DriverEvent> events;
};

// Starts OpenCode on the folder's fake binary and working directory with full access, with
// Computer Use on or off. A start error is returned unchanged.
Result<Task> start_task(const OpenCodeFolder& folder, bool computer_use) {
  DriverStartOptions o;
  o.binary = folder.binary();
  o.cwd = folder.cwd();
  o.runtime_mode = RuntimeMode::full_access;
  o.computer_use_enabled = computer_use;
  auto [tx, rx] = event_channel();
  auto d = opencode::start(std::move(o), std::move(tx));
  if (!d) return std::unexpected(std::move(d.error()));
  return Task{std::move(*d), std::move(rx)};
}

// Reads the server record's "pid" without checking that it is there.
pid_t pid_of(const json::Value& server) { return static_cast<pid_t>(*server.find_u64("pid")); }

TEST(OpenCodeComputerUse, ATaskOfItsOwnServerWithTheMcpConfiguration) {
  ComputerUseBundle cu;
  OpenCodeFolder folder;
  auto task = start_task(folder, true);
  ASSERT_TRUE(task.has_value()) << task.error().chain_text();
  // A Computer Use task makes exactly one process directory.
  auto dirs = cu.process_directories();
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path process_dir = dirs[0];

  auto servers = folder.servers();
  ASSERT_EQ(servers.size(), 1u);
  // Tied to the daemon's life like a pooled one: its parent is its guardian, which leads
  // its group.
  EXPECT_NE(*servers[0].find_u64("ppid"), static_cast<std::uint64_t>(::getpid()));
  // A parent pid equal to the group id means the parent leads its own process group.
  EXPECT_EQ(*servers[0].find_u64("ppid"), *servers[0].find_u64("pgid"));
  const json::Value& env = *servers[0].find("env");
  // The helper and the process directory reach the server through its environment.
  EXPECT_EQ(env_value(env, "ORVO_COMPUTER_USE_SERVER"), cu.installed_helper().string());
  EXPECT_EQ(env_value(env, "ORVO_COMPUTER_USE_PROCESS_DIRECTORY"), process_dir.string());
  auto config_text = env_value(env, "OPENCODE_CONFIG_CONTENT");
  ASSERT_TRUE(config_text.has_value());
  auto config = json::parse(*config_text);
  ASSERT_TRUE(config.has_value()) << *config_text;
  // The instructions list holds the skill file path and nothing else.
  EXPECT_EQ(json::to_string(*json::pointer(*config, "/instructions")),
            json::to_string(json::Value(json::Array{json::Value(cu.skill_file().string())})));
  const json::Value* mcp = json::pointer(*config, "/mcp/orvo_js_repl");
  ASSERT_TRUE(mcp);
  // Compared in JSON-encoded form, so any escaping in the path matches the configuration text.
  EXPECT_NE(json::to_string(*mcp).find(json::to_string(json::Value(cu.js_repl().string()))), std::string::npos);

  // A task without Computer Use does not share that server.
  auto plain = start_task(folder, false);
  ASSERT_TRUE(plain.has_value()) << plain.error().chain_text();
  servers = folder.servers();
  ASSERT_EQ(servers.size(), 2u);
  // The second task started a server of its own, and that server got no configuration content.
  EXPECT_FALSE(env_value(*servers[1].find("env"), "OPENCODE_CONFIG_CONTENT"));

  // A preview for window 5 should reach this task. The loop waits up to 10 s for each event and
  // stops at the first ComputerUseUpdated, which must target window 5.
  ComputerUseBundle::write_preview(process_dir, 5);
  bool previewed = false;
  while (auto e = task->events.recv_for(10s)) {
    if (auto* u = e->get_if<event::ComputerUseUpdated>()) {
      previewed = u->target && u->target->window_id == 5;
      break;
    }
  }
  EXPECT_TRUE(previewed);

  cu.start_helper(process_dir);
  // Cancelling ends the running helper but keeps the process directory.
  task->driver->cancel_computer_use();
  EXPECT_TRUE(cu.last_helper_terminated());
  EXPECT_TRUE(fs::exists(process_dir));

  cu.start_helper(process_dir);
  // Dropping the driver ends the helper, removes the directory and ends this task's server.
  task->driver.reset();
  EXPECT_TRUE(cu.last_helper_terminated());
  EXPECT_FALSE(fs::exists(process_dir));
  EXPECT_TRUE(process_gone(pid_of(servers[0])));
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(pid_of(servers[1]), 0), 0) << "the other task's server runs on";
  plain->driver.reset();
  EXPECT_TRUE(process_gone(pid_of(servers[1])));
}

TEST(OpenCodeComputerUse, AFailedStartLeavesNoServerAndNoDirectory) {
  ComputerUseBundle cu;
  {
    // Configuration content that is not a JSON object fails the start before any server or
    // directory exists. It is unset afterwards so the next start is not affected.
    cu.env().set("OPENCODE_CONFIG_CONTENT", "[]");
    OpenCodeFolder folder;
    auto task = start_task(folder, true);
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().message(), "OPENCODE_CONFIG_CONTENT must contain a JSON object");
    EXPECT_TRUE(folder.servers().empty());
    EXPECT_TRUE(cu.process_directories().empty());
    cu.env().unset("OPENCODE_CONFIG_CONTENT");
  }
  // The server exits at once: no directory stays behind.
  OpenCodeFolder folder;
  // The script makes the fake server exit at start, so the start fails after the server has run.
  folder.script(R"({"exit_at_start":3})");
  auto task = start_task(folder, true);
  ASSERT_FALSE(task.has_value());
  EXPECT_TRUE(cu.process_directories().empty());
}

}  // namespace
}  // namespace orvo::driver::opencode
