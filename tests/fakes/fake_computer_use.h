#pragma once
// Drives tests/fakes/fake_computer_use.py: its script file, and what it logged.

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/temp_dir.h"

namespace orvo::testing {

inline const std::filesystem::path kFakeComputerUse = std::filesystem::path(ORVO_TEST_SOURCE_DIR) / "fakes" /
                                                      "fake_computer_use.py";

class FakeComputerUse {
 public:
  FakeComputerUse() : dir_("orvo-fake-cu") {}

  std::string log_path() const { return (dir_ / "log.jsonl").string(); }
  std::string script_path() const { return (dir_ / "script.json").string(); }
  // The environment that points orvo_js_repl at the fake.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"ORVO_COMPUTER_USE_SERVER", kFakeComputerUse.string()},
            {"FAKE_COMPUTER_USE_LOG", log_path()},
            {"FAKE_COMPUTER_USE_SCRIPT", script_path()}};
  }

  // Tool name -> step, as the fake reads it at each tools/call.
  void script(std::string_view json_text) const { std::ofstream(script_path(), std::ios::trunc) << json_text; }

  std::vector<json::Value> log() const {
    std::vector<json::Value> entries;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      if (auto v = json::parse(line)) entries.push_back(std::move(*v));
    }
    return entries;
  }
  // One entry per helper started: its argv.
  std::vector<json::Value> starts() const { return of_kind("argv"); }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const json::Value& e : log()) {
      if (auto pid = e.find_u64("pid")) out.push_back(static_cast<pid_t>(*pid));
    }
    return out;
  }
  // Every line the helpers read, in order.
  std::vector<std::string> stdin_lines() const {
    std::vector<std::string> out;
    for (const json::Value& e : of_kind("stdin")) out.push_back(e.as_string());
    return out;
  }
  std::size_t terms() const { return of_kind("signal").size(); }

  static bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

 private:
  std::vector<json::Value> of_kind(std::string_view key) const {
    std::vector<json::Value> out;
    for (const json::Value& e : log()) {
      if (const json::Value* v = e.find(key)) out.push_back(*v);
    }
    return out;
  }

  test_support::TempDir dir_;
};

}  // namespace orvo::testing
