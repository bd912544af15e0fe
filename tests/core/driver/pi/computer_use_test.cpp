// Pi with Computer Use against the fake `pi` and a fake app bundle: what the agent is
// given, previews reaching the task, and the helpers and process directory ended with
// the run.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/computer_use/computer_use.h"
#include "core/driver/computer_use_run.h"
#include "core/driver/fakes.h"
#include "core/driver/pi/pi.h"

namespace orvo::driver::pi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using driver_test::ComputerUseBundle;
using driver_test::env_value;

// Waits until the fake has written a non-empty file, since it writes after it starts. On a parse
// failure it records a test failure and returns an empty value, so the caller's comparison fails
// instead of dereferencing nothing.
json::Value read_json(const fs::path& p) {
  EXPECT_TRUE(driver_test::eventually([&] { return fs::exists(p) && fs::file_size(p) > 0; })) << p;
  auto v = json::parse(driver_test::read_file(p));
  EXPECT_TRUE(v.has_value()) << p;
  return v ? *v : json::Value();
}

// Each call to start replaces `events` with a fresh channel's receiver, so next_preview and drain
// only see the latest driver's events.
struct PiComputerUseRun {
  ComputerUseBundle cu;
  driver_test::TempDir dir;
  Receiver<DriverEvent> events;

  fs::path cwd() const { return dir / "work"; }
  fs::path fake_dir() const { return cwd() / "fake-pi"; }
  Result<std::unique_ptr<PiDriver>> start(bool oh_my_pi) {
    // The fake writes argv.json and env.json into this directory, so it has to exist before the
    // agent is spawned.
    fs::create_directories(fake_dir());
    DriverStartOptions o;
    o.binary = driver_test::fake("fake_pi.py");
    o.cwd = cwd();
    o.computer_use_enabled = true;
    auto [tx, rx] = event_channel();
    events = std::move(rx);
    return pi::start(oh_my_pi, std::move(o), std::move(tx),
                     Timing{.request_timeout = 5s, .startup_timeout = 15s, .reply_wait = 15s, .copy_wait = 5s});
  }
  // Skips events up to the first computerUseUpdated.
  std::optional<event::ComputerUseUpdated> next_preview() {
    // Returns nullopt once ten seconds pass with no event or the channel closes, so a missing
    // preview fails the test instead of hanging it.
    while (auto e = events.recv_for(10s))
      if (auto* u = e->get_if<event::ComputerUseUpdated>()) return *u;
    return std::nullopt;
  }
  void drain() {
    // Consumes events until the channel closes or goes quiet for ten seconds, so the driver's last
    // events are read before the run is torn down.
    while (events.recv_for(10s)) {
    }
  }
};

TEST(PiComputerUse, TheAgentGetsTheRunEnvironmentAndTheRunEndsWithIt) {
  PiComputerUseRun run;
  auto d = run.start(false);
  ASSERT_TRUE(d.has_value()) << d.error().chain_text();
  // A start with Computer Use creates exactly one process directory, and the agent's environment
  // has to name that same directory.
  auto dirs = run.cu.process_directories();
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path process_dir = dirs[0];

  // The extension and skill come from the bundle, so their paths are taken from `cu` instead of
  // being written out.
  json::Array argv{json::Value("--mode"),
                   json::Value("rpc"),
                   json::Value("--approve"),
                   json::Value("--extension"),
                   json::Value(run.cu.pi_extension().string()),
                   json::Value("--skill"),
                   json::Value(run.cu.skill_file().string())};
  EXPECT_EQ(json::to_string(read_json(run.fake_dir() / "argv.json")), json::to_string(json::Value(std::move(argv))));
  const json::Value env = read_json(run.fake_dir() / "env.json");
  EXPECT_EQ(env_value(env, "PI_SKIP_VERSION_CHECK"), "1");
  EXPECT_EQ(env_value(env, "ORVO_JS_REPL_SERVER"), run.cu.js_repl().string());
  EXPECT_EQ(env_value(env, "ORVO_COMPUTER_USE_SERVER"), run.cu.installed_helper().string());
  EXPECT_EQ(env_value(env, "ORVO_COMPUTER_USE_PROCESS_DIRECTORY"), process_dir.string());

  // A preview written for window 7 has to come back as a ComputerUseUpdated event whose target
  // carries window id 7.
  ComputerUseBundle::write_preview(process_dir, 7);
  auto preview = run.next_preview();
  ASSERT_TRUE(preview.has_value());
  ASSERT_TRUE(preview->target.has_value());
  EXPECT_EQ(preview->target->window_id, 7u);
  EXPECT_TRUE(preview->visible);

  // Cancelling ends the helpers only.
  run.cu.start_helper(process_dir);
  (*d)->cancel_computer_use();
  // The helper started just before has to be terminated, while the process directory stays for the
  // rest of the run.
  EXPECT_TRUE(run.cu.last_helper_terminated());
  EXPECT_TRUE(fs::exists(process_dir));

  // The end of the run ends the helpers and removes the directory.
  run.cu.start_helper(process_dir);
  // Destroying the driver is what ends the run here, so the helper is terminated and the directory
  // removed by the reset alone.
  d->reset();
  EXPECT_TRUE(run.cu.last_helper_terminated());
  EXPECT_FALSE(fs::exists(process_dir));
  run.drain();
}

TEST(PiComputerUse, OhMyPiIgnoresTheFlagAndAFailedPreparationLeavesNothing) {
  {
    PiComputerUseRun run;
    auto d = run.start(true);
    ASSERT_TRUE(d.has_value()) << d.error().chain_text();
    // Even with computer_use_enabled set, Oh My Pi gets no extension, skill or Computer Use
    // variables, and no process directory is made.
    EXPECT_EQ(json::to_string(read_json(run.fake_dir() / "argv.json")), R"(["--mode","rpc","--yolo"])");
    EXPECT_FALSE(env_value(read_json(run.fake_dir() / "env.json"), "ORVO_COMPUTER_USE_SERVER"));
    EXPECT_TRUE(run.cu.process_directories().empty());
    d->reset();
    run.drain();
  }
  // Without the extension the prepared runtime is released: no agent, no directory.
  PiComputerUseRun run;
  // With the extension removed, computer_use::pi_extension_path fails, and the start has to report
  // that same message.
  fs::remove(run.cu.pi_extension());
  auto d = run.start(false);
  ASSERT_FALSE(d.has_value());
  auto expected = computer_use::pi_extension_path();
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(d.error().message(), expected.error().message());
  EXPECT_TRUE(run.cu.process_directories().empty());
  // No argv.json means the fake was never spawned.
  EXPECT_FALSE(fs::exists(run.fake_dir() / "argv.json"));
}

}  // namespace
}  // namespace orvo::driver::pi
