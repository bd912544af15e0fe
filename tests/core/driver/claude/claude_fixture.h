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

namespace orvo::driver::claude_test {

using namespace std::chrono_literals;
using namespace orvo::driver::claude;
namespace fs = std::filesystem;

inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

class ClaudeRun {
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
    auto [tx, rx] = event_channel();
    events = std::move(rx);
    auto d = claude::start(std::move(o), std::move(tx), std::move(t));
    ASSERT_TRUE(d.has_value()) << d.error().message();
    driver = std::move(*d);
    started_ = true;
  }
  void start() { start(options()); }

  // The next event (bounded).
  DriverEvent next() {
    auto e = events.recv_for(20s);
    EXPECT_TRUE(e.has_value()) << "no event from the driver";
    return e ? std::move(*e) : DriverEvent{event::RuntimeCursor{}};
  }
  // The next event of kind E, skipping others into `skipped`.
  template <class E>
  E next_of() {
    for (;;) {
      auto e = events.recv_for(20s);
      if (!e) {
        ADD_FAILURE() << "no such event from the driver";
        return E{};
      }
      if (auto* found = e->get_if<E>()) return *found;
      skipped.push_back(std::move(*e));
    }
  }
  // Every event until the last sender is gone (bounded).
  std::vector<DriverEvent> drain() {
    std::vector<DriverEvent> out;
    for (;;) {
      auto e = events.recv_for(20s);
      if (!e) {
        EXPECT_EQ(e.error(), RecvError::closed) << "timed out waiting for the driver's events";
        return out;
      }
      out.push_back(std::move(*e));
    }
  }

  // The lines the fake received, once there are at least `n`.
  std::vector<std::string> stdin_lines(std::size_t n) {
    std::vector<std::string> lines;
    bool ok = driver_test::eventually([&] {
      lines = read_lines();
      return lines.size() >= n;
    });
    EXPECT_TRUE(ok) << "the fake received " << lines.size() << " lines, expected " << n;
    return lines;
  }
  std::vector<std::string> read_lines() const {
    std::vector<std::string> lines;
    std::string all = driver_test::read_file(fake_dir() / "stdin.jsonl");
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(all.substr(start, nl - start));
    return lines;
  }
  // {"argv", "env", "cwd", "session"} as the fake saw them.
  json::Value record() {
    fs::path p = fake_dir() / "record.json";
    EXPECT_TRUE(driver_test::eventually([&] { return fs::exists(p); }));
    return parse_json(driver_test::read_file(p));
  }
  std::vector<std::string> argv() {
    std::vector<std::string> out;
    json::Value r = record();
    if (const json::Value* a = r.find("argv"); a && a->is_array())
      for (const json::Value& s : a->as_array()) out.push_back(s.as_string());
    return out;
  }

  std::unique_ptr<ClaudeDriver> driver;
  Receiver<DriverEvent> events;
  std::vector<DriverEvent> skipped;

 private:
  driver_test::TempDir dir_holder_;
  fs::path dir_ = dir_holder_.path();
  driver_test::ScopedEnv env_;
  bool started_ = false;
};

}  // namespace orvo::driver::claude_test
