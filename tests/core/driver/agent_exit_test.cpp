// Every agent that runs as a child process, once it has exited in the middle of a turn:
// a prompt or a steer is refused in its answer with the same words for every driver,
// and nothing is reported after processExited.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/backend/driver_events.h"
#include "core/driver/acp/acp.h"
#include "core/driver/amp/amp.h"
#include "core/driver/claude/claude.h"
#include "core/driver/codex/codex.h"
#include "core/driver/fakes.h"
#include "core/driver/pi/pi.h"
#include "support/driver_run.h"

namespace orvo::driver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Started = Result<std::unique_ptr<DriverControl>>;

template <class D>
Started control(Result<std::unique_ptr<D>> started) {
  // The driver's start error is passed on unchanged; only a success is converted to the common
  // `DriverControl` pointer.
  if (!started) return std::unexpected(std::move(started.error()));
  return std::unique_ptr<DriverControl>(std::move(*started));
}

// One row per driver: a name for the trace, the fake program run as its binary, the script to
// write, and the driver's own start function.
struct Agent {
  std::string name;
  std::string fake;
  // The fake's script, relative to the task folder, and what it plays: the agent exits
  // with status 1 once the first prompt has reached it.
  std::string script_file;
  std::string script;
  std::function<Started(DriverStartOptions, DriverEventSender)> start;
};

// Answers `initialize` and `session/new`, then exits with status 1 once `session/prompt` arrives.
std::string acp_exit_on_prompt() {
  return R"([{"expect":"initialize"},{"reply":{"protocolVersion":1,"agentCapabilities":{}}},)"
         R"({"expect":"session/new"},{"reply":{"sessionId":"s-1"}},{"expect":"session/prompt"},{"exit":1}])";
}

// Every ACP provider shares one fake and one script; only the provider passed to `acp::start`
// differs.
Agent acp_agent(std::string name, ProviderKind provider) {
  return {std::move(name), "fake_acp_agent.py", "fake-acp/script.json", acp_exit_on_prompt(),
          [provider](DriverStartOptions o, DriverEventSender e) { return control(acp::start(provider, o, e)); }};
}

std::vector<Agent> agents() {
  return {
      {"Claude Code", "fake_claude.py", "fake-claude/script.json", R"([{"await_lines":1},{"exit":1}])",
       [](DriverStartOptions o, DriverEventSender e) {
         claude::Timing t;
         t.title_waits.clear();
         return control(claude::start(o, e, t));
       }},
      {"Codex", "fake_codex.py", "fake-codex/config.json",
       R"({"title":{"status":"failed"},"main":{"script":[{"await":"turn/start"},{"exit":1}]}})",
       [](DriverStartOptions o, DriverEventSender e) { return control(codex::start(o, e)); }},
      {"Pi", "fake_pi.py", "fake-pi/script.json", R"({"on":{"prompt":[{"exit":1}]}})",
       [](DriverStartOptions o, DriverEventSender e) { return control(pi::start(false, o, e)); }},
      {"Oh My Pi", "fake_pi.py", "fake-pi/script.json", R"({"on":{"prompt":[{"exit":1}]}})",
       [](DriverStartOptions o, DriverEventSender e) { return control(pi::start(true, o, e)); }},
      {"Amp", "fake_amp.py", "fake-amp/script.json", R"([{"await_lines":1},{"exit":1}])",
       [](DriverStartOptions o, DriverEventSender e) {
         amp::Timing t;
         t.title_waits.clear();
         return control(amp::start(o, e, t));
       }},
      acp_agent("Cursor CLI", ProviderKind::cursor),
      acp_agent("Grok Build", ProviderKind::grok),
      acp_agent("Kimi Code", ProviderKind::kimi),
      acp_agent("Fx", ProviderKind::fx),
  };
}

TEST(AgentExit, PromptsAndSteersAfterTheExitAreRefusedAndProcessExitedStaysLast) {
  for (const Agent& agent : agents()) {
    SCOPED_TRACE(agent.name);
    driver_test::TempDir dir;
    const fs::path cwd = dir.path() / "work";
    // The script goes under the work folder, which is also the driver's cwd below.
    driver_test::write_file(cwd / agent.script_file, agent.script);
    // What the drivers look up beside their agent stays in this test's folder.
    driver_test::ScopedEnv env;
    env.set("CLAUDE_CONFIG_DIR", (dir.path() / "claude").string())
        .set("GROK_HOME", (dir.path() / "grok").string())
        .set("KIMI_CODE_HOME", (dir.path() / "kimi").string());

    DriverStartOptions options;
    options.binary = driver_test::fake(agent.fake.c_str());
    options.cwd = cwd;
    test_support::DriverEvents events;
    auto started = agent.start(options, events.open());
    ASSERT_TRUE(started.has_value()) << started.error().message();
    std::unique_ptr<DriverControl> driver = std::move(*started);

    EXPECT_TRUE(driver->prompt("first").has_value());
    // Waits for ProcessExited, so the refusals below are checked only after the driver has seen
    // the exit.
    events.next_of<event::ProcessExited>();

    using Command = Result<void> (DriverControl::*)(std::string);
    // A pointer to member runs the same check against both `prompt` and `steer`.
    for (Command refused : {Command{&DriverControl::prompt}, Command{&DriverControl::steer}}) {
      auto answer = ((*driver).*refused)("again");
      // A success is mapped to "<taken>", so it fails the comparison with a readable value instead
      // of reading an error that isn't there.
      EXPECT_EQ(answer ? std::string("<taken>") : answer.error().message(), "The agent has exited");
    }
    // The driver is destroyed before draining, so events sent while it shuts down are checked too.
    driver.reset();
    for (const DriverEvent& late : events.drain()) {
      // Each late event is serialized only to name it in the failure; if serialization fails, "?"
      // is printed.
      auto wire = backend::serialize_driver_event(DriverEvent(late));
      ADD_FAILURE() << "after processExited: " << (wire ? wire->kind + " " + json::to_string(wire->payload) : "?");
    }
  }
}

}  // namespace
}  // namespace orvo::driver
