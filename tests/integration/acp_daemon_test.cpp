// An ACP task through the real orvo-daemon over WebSocket, on the scripted agent.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app_client.h"
#include "daemon_process.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::App;
using testing::Daemon;
using testing::real;
using testing::string_at;

const fs::path kFakeAcp = fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_acp_agent.py";

std::string start_acp(const fs::path& cwd, std::string_view provider) {
  return R"({"type":"start","options":{"provider":")" + std::string(provider) + R"(","binary":")" + kFakeAcp.string() +
         R"(","cwd":")" + cwd.string() +
         R"(","mode":"fullAccess","interactionMode":"build","computerUseEnabled":false}})";
}

bool eventually(auto condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(AcpThroughTheDaemon, CursorTaskStartsPromptsSteersCancelsAndCloses) {
  Daemon d(real());
  const std::uint16_t port = d.port();
  const Uuid runtime = Uuid::new_v4(), task = Uuid::new_v4();
  App app(port, runtime);
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd / "fake-acp");
  std::ofstream(cwd / "fake-acp" / "script.json") << R"([
    {"expect":"initialize"},{"reply":{"protocolVersion":1,"agentCapabilities":{}}},
    {"expect":"session/new"},{"reply":{"sessionId":"cur-1"}},{"session":"cur-1"},
    {"expect":"session/prompt","as":"p1"},
    {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hello from the agent"}}},
    {"expect":"session/prompt"},{"reply":{"stopReason":"end_turn"}},
    {"expect":"session/cancel"},{"reply":{"stopReason":"cancelled"},"to":"p1"}])";

  EXPECT_EQ(json::to_string(app.call(task, start_acp(cwd, "cursor"))), R"({"type":"started","supportsSteer":true})");
  auto connected = app.event(task, "connected");
  ASSERT_TRUE(connected);
  EXPECT_NE(json::to_string(*connected).find(R"("sessionId":"cur-1")"), std::string::npos)
      << json::to_string(*connected);

  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"prompt","prompt":"hi"})")), R"({"type":"ack"})");
  ASSERT_TRUE(app.event(task, "turnStarted"));
  auto text = app.event(task, "textDelta");
  ASSERT_TRUE(text);
  EXPECT_NE(json::to_string(*text).find("hello from the agent"), std::string::npos);
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"steer","prompt":"also this"})")), R"({"type":"ack"})");
  ASSERT_TRUE(app.event(task, "steerAccepted"));
  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"cancel"})")), R"({"type":"ack"})");
  auto finished = app.event(task, "turnFinished");
  ASSERT_TRUE(finished);
  EXPECT_NE(json::to_string(*finished).find(R"("success":true)"), std::string::npos) << json::to_string(*finished);

  const fs::path record = cwd / "fake-acp" / "record.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  std::ifstream in(record);
  std::string text_of_record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text_of_record);
  ASSERT_TRUE(parsed);
  const pid_t agent = static_cast<pid_t>(parsed->find_u64("pid").value_or(0));
  ASSERT_GT(agent, 0);

  EXPECT_EQ(json::to_string(app.call(task, R"({"type":"closeSession"})")), R"({"type":"ack"})");
  EXPECT_TRUE(eventually([&] { return ::kill(agent, 0) != 0; })) << "the agent outlived its closed task";
}

TEST(AcpThroughTheDaemon, StartFailuresComeBackAsTheRequestsError) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());
  const fs::path cwd = d.home() / "work";
  fs::create_directories(cwd);
  const std::string with_grok_cursor =
      R"({"type":"start","options":{"provider":"cursor","binary":")" + kFakeAcp.string() + R"(","cwd":")" +
      cwd.string() +
      R"(","mode":"fullAccess","interactionMode":"build","computerUseEnabled":false,"providerCursor":{"provider":"grok","sessionId":"g"}}})";
  auto outcome = app.call(Uuid::new_v4(), with_grok_cursor);
  EXPECT_EQ(string_at(outcome, "/error"), "cannot resume Cursor CLI from a Grok Build cursor");
}

}  // namespace
}  // namespace orvo
