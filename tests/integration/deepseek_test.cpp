// Starting a DeepSeek Harness task through the real orvo-daemon: the cursor check, a
// Harness started under its guardian and gone once a failed start is answered, and a
// start-up failure's text.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_client.h"
#include "daemon_process.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using testing::App;
using testing::Daemon;
using testing::error_of;
using testing::process_ends;
using testing::real;

// A `dsh` of its own in `home`, the fake behind a wrapper that names its folder.
fs::path harness(const fs::path& home, std::string_view script) {
  const fs::path dir = home / "fake-dsh";
  fs::create_directories(dir);
  write_file(dir / "script.json", script);
  const fs::path binary = home / "bin" / "dsh";
  fs::create_directories(binary.parent_path());
  write_file(binary, "#!/bin/sh\nFAKE_DSH_DIR='" + dir.string() + "' exec python3 '" +
                         (fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_dsh.py").string() + "' \"$@\"\n");
  fs::permissions(binary, fs::perms::owner_all);
  return binary;
}

std::string start(const fs::path& binary, const fs::path& cwd, std::string_view extra = "") {
  return R"({"type":"start","options":{"provider":"deepSeek","binary":")" + binary.string() + R"(","cwd":")" +
         cwd.string() + R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false)" + std::string(extra) +
         "}}";
}

std::optional<json::Value> first_server(const fs::path& home) {
  const std::string all = read_file(home / "fake-dsh" / "servers.jsonl");
  auto v = json::parse(all.substr(0, all.find('\n')));
  return v ? std::optional<json::Value>(*v) : std::nullopt;
}

TEST(DeepSeekThroughTheDaemon, AStartRunsAServerUnderItsGuardianThatGoesOnceAnswered) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);
  const fs::path binary = harness(d.home(), "{}");

  // The fake's default answer to session.create names no session.
  EXPECT_EQ(error_of(app.call(Uuid::new_v4(), start(binary, cwd))), "DeepSeek Harness returned no session ID");
  auto server = first_server(d.home());
  ASSERT_TRUE(server);
  EXPECT_EQ(json::to_string(*server->find("argv")), R"(["web","--host","127.0.0.1","--port","0","--no-open"])");
  EXPECT_EQ(*json::pointer(*server, "/parent_argv/3")->if_string(), "orvo-dsh-guardian");
  EXPECT_TRUE(process_ends(static_cast<pid_t>(*server->find("pid")->number_i64())));
  EXPECT_TRUE(process_ends(static_cast<pid_t>(*server->find("ppid")->number_i64())));
}

TEST(DeepSeekThroughTheDaemon, StartFailuresComeBackUnchanged) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);
  const fs::path binary = harness(d.home(), R"({"stderr":["boom"],"exit_at_start":2})");

  EXPECT_EQ(error_of(app.call(Uuid::new_v4(),
                              start(binary, cwd, R"(,"providerCursor":{"provider":"claude","sessionId":"s-1"})"))),
            "cannot resume DeepSeek Harness from a Claude Code cursor");
  EXPECT_FALSE(fs::exists(d.home() / "fake-dsh" / "servers.jsonl")) << "nothing was started";

  const std::string error = error_of(app.call(Uuid::new_v4(), start(binary, cwd)));
  EXPECT_TRUE(error.starts_with("DeepSeek Harness exited during startup (exit status: ")) << error;
  EXPECT_TRUE(error.ends_with("): boom")) << error;
}

}  // namespace
}  // namespace orvo
