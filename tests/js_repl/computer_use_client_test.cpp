// The Computer Use bridge without an engine: __orvoSkyCall's body against the fake
// helper, with a small line cap and a short kill grace.

#include "js_repl/computer_use_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "fakes/fake_computer_use.h"

namespace orvo::js_repl {
namespace {

using namespace std::chrono_literals;
using orvo::testing::FakeComputerUse;

class ComputerUseBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : fake.env()) ::setenv(name.c_str(), value.c_str(), 1);
    options.max_line = 4096;
    options.kill_grace = 200ms;
  }
  void TearDown() override { release_computer_use(state); }

  std::string call(std::string_view name, std::string_view arguments = "{}") {
    return host_sky_call(state, name, arguments, options);
  }
  void deadline_in(std::uint64_t ms) {
    std::lock_guard lock(state.deadline_mu);
    state.deadline = Instant::now().plus_ms(ms);
  }

  FakeComputerUse fake;
  KernelState state;
  ComputerUseOptions options;
};

TEST_F(ComputerUseBridge, ArgumentsAndNamesAreCheckedBeforeAnyStart) {
  EXPECT_EQ(call("click", "{"), R"({"ok":false,"error":"Computer Use arguments are invalid JSON"})");
  EXPECT_EQ(call("Click"), R"({"ok":false,"error":"unknown sky operation: Click"})");
  EXPECT_TRUE(fake.log().empty());
  EXPECT_EQ(call("click", R"({"app":"Finder"})"), R"({"ok":true,"value":null})");
  EXPECT_EQ(call("get_app_state", "[]").substr(0, 32), R"({"ok":true,"value":{"app":null,")");
}

TEST_F(ComputerUseBridge, LineOverTheCapFailsAndShutsTheHelperDown) {
  fake.script(R"({"get_app_state":{"screenshot_bytes":4000}})");
  EXPECT_EQ(call("get_app_state", R"({"app":"x"})"),
            R"({"ok":false,"error":"Computer Use helper returned invalid JSON"})");
  EXPECT_EQ(state.computer_use_client, nullptr);
  ASSERT_EQ(fake.pids().size(), 1u);
  EXPECT_FALSE(FakeComputerUse::running(fake.pids().back()));
  // Under the cap it passes.
  fake.script(R"({"get_app_state":{"screenshot_bytes":2000}})");
  EXPECT_EQ(call("get_app_state", R"({"app":"x"})").substr(0, 20), R"({"ok":true,"value":{)");
}

TEST_F(ComputerUseBridge, HelperIgnoringTermIsKilledAfterTheGrace) {
  // Started first, so that the deadline falls on the stalled request alone.
  ASSERT_EQ(call("click"), R"({"ok":true,"value":null})");
  ASSERT_EQ(fake.pids().size(), 1u);
  fake.script(R"({"click":{"ignore_term":true,"answer":"stall"}})");
  deadline_in(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("click"), R"({"ok":false,"error":"Computer Use request timed out"})");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);
  // Killed, not left to stall the call: the bound is many times the deadline and the
  // grace (500 ms in all), for a loaded machine.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(fake.terms(), 1u);
  EXPECT_EQ(state.computer_use_client, nullptr);
  EXPECT_FALSE(FakeComputerUse::running(fake.pids().back()));
}

TEST_F(ComputerUseBridge, PassedDeadlineWritesNothing) {
  {
    std::lock_guard lock(state.deadline_mu);
    state.deadline = Instant::now();
  }
  EXPECT_EQ(call("click"), R"({"ok":false,"error":"Computer Use request timed out"})");
  EXPECT_TRUE(fake.stdin_lines().empty());
  EXPECT_EQ(state.computer_use_client, nullptr);
}

}  // namespace
}  // namespace orvo::js_repl
