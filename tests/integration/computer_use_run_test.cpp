// A Computer Use task through the real orvo-daemon: a Pi task with Computer Use on,
// the app bundle found through ORVO_APP_EXECUTABLE. The agent gets the run's
// environment, a preview in the process directory reaches the app, cancelComputerUse
// ends the helper, and closing the task removes the directory.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app_client.h"
#include "base/json.h"
#include "base/process.h"
#include "daemon_process.h"
#include "support/app_bundle.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test_support::FakeAppBundle;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using testing::App;
using testing::Daemon;
using testing::process_ends;
using testing::real;

using test_support::eventually;

// Each step depends on the one before it. The start with computerUseEnabled makes the fake agent
// record its environment. The preview and helper steps use the process directory read from that
// record.
TEST(ComputerUseThroughTheDaemon, APiTaskRunsWithTheBundlesHelperAndEndsItsRun) {
  TempDir tmp;
  FakeAppBundle bundle(tmp.path());
  // A helper the teardown recognises by its executable.
  fs::copy_file("/bin/sleep", bundle.helper_program(), fs::copy_options::overwrite_existing);
  // TMPDIR and XDG_RUNTIME_DIR both point at tmp/tmp, which must exist before the daemon starts;
  // the process directory is expected beneath it.
  fs::create_directories(tmp / "tmp");
  Daemon::Options options = real();
  // The daemon finds the fake bundle through its executable; the orvo_js_repl path checked below
  // comes from that bundle's Resources.
  options.env = {{"ORVO_APP_EXECUTABLE", bundle.executable().string()},
                 {"TMPDIR", (tmp / "tmp").string()},
                 {"XDG_RUNTIME_DIR", (tmp / "tmp").string()}};
  Daemon d(options);
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = tmp / "work";
  // The fake Pi writes env.json and pid.json into fake-pi under the task's cwd, so that folder
  // must exist before the start.
  fs::create_directories(cwd / "fake-pi");

  const Uuid task = Uuid::new_v4();
  // The paths are spliced in without JSON escaping, so this relies on them holding no quote or
  // backslash.
  const std::string start = R"({"type":"start","options":{"provider":"pi","binary":")" + testing::kFakePi.string() +
                            R"(","cwd":")" + cwd.string() +
                            R"(","mode":"fullAccess","interactionMode":"build","computerUseEnabled":true}})";
  EXPECT_EQ(json::to_string(app.call(task, start)), R"({"type":"started","supportsSteer":true})");
  ASSERT_TRUE(app.event(task, "connected"));

  // The agent process writes env.json itself, so the test polls for it instead of reading it right
  // after "connected".
  ASSERT_TRUE(eventually([&] { return fs::exists(cwd / "fake-pi" / "env.json"); }));
  auto env = json::parse(read_file(cwd / "fake-pi" / "env.json"));
  ASSERT_TRUE(env && env->is_object());
  // find_text gives null when the key is absent, and the assertion below stops the test before
  // either pointer is dereferenced.
  const std::string* directory = env->find_text("ORVO_COMPUTER_USE_PROCESS_DIRECTORY");
  const std::string* helper = env->find_text("ORVO_COMPUTER_USE_SERVER");
  ASSERT_TRUE(directory && helper);
  const fs::path process_dir = *directory;
  // Only the parent is pinned. With euid 1000 it is <tmp>/tmp/orvo-computer-use-1000, and the
  // process directory's own name is not checked.
  EXPECT_EQ(process_dir.parent_path(), tmp / "tmp" / ("orvo-computer-use-" + std::to_string(::geteuid())));
  // The helper is the copy installed under the daemon's home, not the bundle's helper_program,
  // though its contents are the copied sleep.
  EXPECT_EQ(fs::path(*helper),
            test_support::installed_helper_app(d.home()) / "Contents" / "MacOS" / "Orvo Computer Use");
  // A missing key compares as an empty string, so the mismatch is reported instead of
  // dereferencing null.
  EXPECT_EQ(env->find_text("ORVO_JS_REPL_SERVER") ? *env->find_text("ORVO_JS_REPL_SERVER") : "",
            (bundle.contents() / "Resources" / "orvo_js_repl").string());

  // A preview file written into the process directory must reach the app as a computerUseUpdated
  // event, with its target and imageUrl unchanged.
  write_file(process_dir / "preview-9.json",
             R"({"target":{"windowId":9,"bundleId":"com.example.app","appName":"Example","windowTitle":"Main",)"
             R"("width":800,"height":600},"imageUrl":"data:image/png;base64,iVBORw=="})");
  auto preview = app.event(task, "computerUseUpdated");
  ASSERT_TRUE(preview);
  const json::Value* payload = json::pointer(*preview, "/event/payload");
  ASSERT_TRUE(payload);
  EXPECT_EQ(json::pointer(*payload, "/target/windowId")->number_u64(), 9u);
  EXPECT_EQ(*payload->find_text("imageUrl"), "data:image/png;base64,iVBORw==");

  // Runs the installed helper, which is /bin/sleep, so "30" keeps it alive 30 seconds. It is
  // registered by an empty file named after its pid in the process directory, and the test expects
  // that file to be enough for the daemon to signal it.
  auto helper_run = [&] {
    auto child = process::spawn(process::Command(*helper, {"30"}));
    EXPECT_TRUE(child.has_value());
    write_file(process_dir / std::to_string(child->pid()), "");
    return std::move(*child);
  };
  process::Child first = helper_run();
  // Cancelling must end the helper with SIGTERM yet keep the process directory, so later helpers
  // of the same task still have it.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"cancelComputerUse"})")), R"({"type":"ack"})");
  auto ended = first.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal(), SIGTERM);
  EXPECT_TRUE(fs::exists(process_dir));

  process::Child second = helper_run();
  // The agent's pid is read before closing so the test can check afterwards that the agent itself
  // ended, not only the helper.
  const auto pid = json::parse(read_file(cwd / "fake-pi" / "pid.json"));
  ASSERT_TRUE(pid && pid->number_u64());
  // Unlike cancelComputerUse, closing the task both terminates the helper and removes the process
  // directory. The removal is polled because it may finish after the ack.
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"closeSession"})")), R"({"type":"ack"})");
  ended = second.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal(), SIGTERM);
  EXPECT_TRUE(eventually([&] { return !fs::exists(process_dir); }));
  EXPECT_TRUE(process_ends(static_cast<pid_t>(*pid->number_u64())));

  // The real helper, started in mcp mode as orvo_js_repl starts it, still starts: it keeps
  // its sockets in the folder the run left behind.
  fs::create_directories(tmp / "desktop");
  // ORVO_TEST_BINARY_DIR is the build tree, so this is the real helper binary, not the sleep copy.
  process::Command mcp((fs::path(ORVO_TEST_BINARY_DIR) / "src" / "orvo-computer-use").string(), {"mcp"});
  mcp.set_env("TMPDIR", (tmp / "tmp").string())
      .set_env("XDG_RUNTIME_DIR", (tmp / "tmp").string())
      .set_env("ORVO_COMPUTER_USE_DESKTOP", (tmp / "desktop").string());
  // Removed from the inherited environment so the helper runs without a run's process directory,
  // as orvo_js_repl starts it.
  mcp.env_remove = {"ORVO_COMPUTER_USE_PROCESS_DIRECTORY"};
  // One newline-terminated initialize request on stdin; the 20-second limit keeps a helper that
  // never exits from blocking the test.
  auto served = process::run(std::move(mcp), {.input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                                                       "\n",
                                              .limit = std::chrono::seconds(20)});
  // chain_text gives the error with its causes when the helper could not be run to the end.
  ASSERT_TRUE(served) << served.error().chain_text();
  // Both streams are printed on failure; the serverInfo name in stdout shows initialize was
  // answered.
  EXPECT_EQ(served->status.code(), 0) << served->stdout_bytes << served->stderr_bytes;
  EXPECT_NE(served->stdout_bytes.find(R"("serverInfo":{"name":"Orvo Computer Use")"), std::string::npos)
      << served->stdout_bytes;
}

}  // namespace
}  // namespace orvo
