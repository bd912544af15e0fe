#pragma once
// A Claude Code task on the fake `claude`: its folders, its script, the driver and the
// events it reports, and what the fake recorded.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/driver/claude/claude.h"
#include "core/driver/fakes.h"
#include "support/driver_run.h"

namespace orvo::driver::claude_test {

using namespace std::chrono_literals;
using namespace orvo::driver::claude;
namespace fs = std::filesystem;

using test_support::parse_json;

class ClaudeRun : public test_support::DriverEvents {
 public:
  ClaudeRun() {
    fs::create_directories(cwd());
    fs::create_directories(config());
    env_.set("CLAUDE_CONFIG_DIR", config().string());
  }
  ~ClaudeRun() {
    driver.reset();
    // Every thread of the task ends once the fake has seen the end of its input.
    if (started_) drain();
  }

  fs::path cwd() const { return dir_ / "work"; }
  fs::path config() const { return dir_ / "config"; }
  fs::path tmp() const { return dir_ / "tmp"; }
  fs::path fake_dir() const { return cwd() / "fake-claude"; }

  // The fake's steps, as a JSON array text.
  void script(std::string_view steps) { driver_test::write_file(fake_dir() / "script.json", steps); }

  DriverStartOptions options() const {
    DriverStartOptions o;
    o.binary = driver_test::fake("fake_claude.py");
    o.cwd = cwd();
    return o;
  }
  Timing timing() const {
    Timing t;
    t.title_waits = {50ms, 100ms};
    t.task_output_root = tmp();
    t.task_output_interval = 20ms;
    return t;
  }

  void start(DriverStartOptions o) { start(std::move(o), timing()); }
  void start(DriverStartOptions o, Timing t) {
    auto d = claude::start(std::move(o), open(), std::move(t));
    ASSERT_TRUE(d.has_value()) << d.error().message();
    driver = std::move(*d);
    started_ = true;
  }
  void start() { start(options()); }

  // The lines the fake received, once there are at least `n`.
  std::vector<std::string> stdin_lines(std::size_t n) {
    return test_support::wait_for_lines(fake_dir() / "stdin.jsonl", n, "the fake");
  }
  std::vector<std::string> read_lines() const { return test_support::file_lines(fake_dir() / "stdin.jsonl"); }
  // {"argv", "env", "cwd", "session"} as the fake saw them.
  json::Value record() { return test_support::wait_for_record(fake_dir() / "record.json"); }
  std::vector<std::string> argv() {
    std::vector<std::string> out;
    json::Value r = record();
    if (const json::Value* a = r.find("argv"); a && a->is_array())
      for (const json::Value& s : a->as_array()) out.push_back(s.as_string());
    return out;
  }

  std::unique_ptr<ClaudeDriver> driver;

 private:
  driver_test::TempDir dir_holder_;
  fs::path dir_ = dir_holder_.path();
  driver_test::ScopedEnv env_;
  bool started_ = false;
};

inline const DriverEvent kTurnStarted = event::TurnStarted{};

// The run's timing without the title polls, for tests that count every line written.
inline Timing no_title_poll(const ClaudeRun& run) {
  Timing t = run.timing();
  t.title_waits.clear();
  return t;
}

}  // namespace orvo::driver::claude_test
