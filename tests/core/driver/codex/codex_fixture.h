#pragma once
// A Codex task on the fake `codex`: its folder, what the fake plays, the driver and the
// events it reports, and what the fake recorded.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/backend/driver_events.h"
#include "core/driver/codex/codex.h"
#include "core/driver/fakes.h"
#include "support/driver_run.h"
#include "support/eventually.h"

namespace orvo::driver {
// Failures show events as the app would read them.
inline void PrintTo(const DriverEvent& e, std::ostream* os) {
  auto wire = backend::serialize_driver_event(DriverEvent(e));
  if (!wire) {
    *os << "<event: " << wire.error().message() << ">";
    return;
  }
  *os << wire->kind << " " << json::to_string(wire->payload);
}
}  // namespace orvo::driver

namespace orvo::driver::codex_test {

using namespace std::chrono_literals;
using namespace orvo::driver::codex;
namespace fs = std::filesystem;

using test_support::parse_json;

class CodexRun : public test_support::DriverEvents {
 public:
  // Unless a test says otherwise, the title app server's turn fails, so no title
  // request reaches the task's own app server.
  CodexRun() { config(R"({"title":{"status":"failed"}})"); }
  ~CodexRun() {
    driver.reset();
    // Every thread of the task ends once the fake has seen the end of its input.
    if (started_) drain();
  }

  fs::path cwd() const { return dir_ / "work"; }
  fs::path fake_dir() const { return cwd() / "fake-codex"; }

  // What the fake plays: the config.json object as text.
  void config(std::string_view text) { driver_test::write_file(fake_dir() / "config.json", text); }

  DriverStartOptions options() const {
    DriverStartOptions o;
    o.binary = driver_test::fake("fake_codex.py");
    o.cwd = cwd();
    o.runtime_mode = RuntimeMode::ask;
    return o;
  }
  static Timing timing() {
    Timing t;
    t.reply_wait = 2s;
    t.thread_poll = 5ms;
    t.thread_checks = 400;
    t.title_limit = 10s;
    return t;
  }

  void start(DriverStartOptions o, Timing t = timing()) {
    auto d = codex::start(std::move(o), open(), t);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    driver = std::move(*d);
    started_ = true;
  }
  void start() { start(options()); }

  // Releases the driver and returns every event until the end.
  std::vector<DriverEvent> finish() {
    driver.reset();
    started_ = false;
    return drain();
  }

  // The lines the fake of that role ("main" or "title") received, once there are `n`.
  std::vector<std::string> lines(std::size_t n, const std::string& role = "main") {
    return test_support::wait_for_lines(fake_dir() / role / "stdin.jsonl", n, "the fake");
  }
  std::vector<std::string> read_lines(const std::string& role = "main") const {
    return test_support::file_lines(fake_dir() / role / "stdin.jsonl");
  }
  json::Value record(const std::string& role = "main") {
    return test_support::wait_for_record(fake_dir() / role / "record.json");
  }
  // How many app servers were started in this folder.
  std::size_t starts() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(fake_dir() / "starts", ec); !ec && it != fs::directory_iterator(); ++it)
      if (it->path().extension() == ".json") ++n;
    return n;
  }

  // The process group of the title app server started through fake_codex_wrapper.py:
  // the wrapper's, whose child answered as the title server.
  pid_t title_group() {
    const auto title_pid = record("title").find("pid")->number_u64();
    pid_t group = 0;
    EXPECT_TRUE(driver_test::eventually([&] {
      std::error_code ec;
      for (auto it = fs::directory_iterator(fake_dir() / "wrappers", ec); !ec && it != fs::directory_iterator(); ++it) {
        auto started = json::parse(driver_test::read_file(it->path()));
        if (started && started->find("child")->number_u64() == title_pid)
          group = static_cast<pid_t>(started->find("pid")->number_u64().value_or(0));
      }
      return group > 0;
    })) << "no wrapper started the title server";
    return group;
  }

  std::unique_ptr<CodexDriver> driver;

 private:
  driver_test::TempDir dir_holder_;
  fs::path dir_ = dir_holder_.path();
  bool started_ = false;
};

// A program of its own that runs the fake: what the driver learns about a program (that
// it lacks a request, say) is not learnt about the fake of other tests.
inline fs::path program_of_its_own(const fs::path& dir) {
  const fs::path program = dir / "codex";
  driver_test::write_file(
      program, "#!/bin/sh\nexec /usr/bin/python3 " + driver_test::fake("fake_codex.py").string() + " \"$@\"\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

// Whether no process of the group runs any more (zombies left for a slow reaper count
// as ended).
inline bool group_ended(pid_t group) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // One reaped while it is read is gone: passed over.
    const std::string stat = test_support::read_proc_stat(std::stoi(name)).value_or(std::string());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, parent, group.
    char state = 0;
    long parent = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z') return false;
  }
  return true;
}

template <class E>
std::vector<E> all_of(const std::vector<DriverEvent>& events) {
  std::vector<E> out;
  for (const DriverEvent& e : events)
    if (const E* found = e.get_if<E>()) out.push_back(*found);
  return out;
}

}  // namespace orvo::driver::codex_test
