#pragma once
// A task folder for the fake `opencode serve`: its script, and what it recorded.

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/driver/fakes.h"
#include "support/driver_run.h"

namespace orvo::opencode_test {

namespace fs = std::filesystem;

using test_support::parse_json;

inline std::vector<json::Value> jsonl(const fs::path& p) {
  std::vector<json::Value> out;
  for (const std::string& line : test_support::file_lines(p)) out.push_back(parse_json(line));
  return out;
}

inline bool process_gone(pid_t pid) {
  return driver_test::eventually([&] { return ::kill(pid, 0) != 0; });
}

class OpenCodeFolder {
 public:
  explicit OpenCodeFolder(std::string_view name = "work") : cwd_(holder_.path() / name) {
    fs::create_directories(cwd_);
  }

  static fs::path binary() { return driver_test::fake("fake_opencode.py"); }
  const fs::path& cwd() const { return cwd_; }
  fs::path fake_dir() const { return cwd_ / "fake-opencode"; }

  void script(std::string_view json) const { driver_test::write_file(fake_dir() / "script.json", json); }

  // One record per server started: {"argv", "env", "cwd", "pid", "port"}.
  std::vector<json::Value> servers() const { return jsonl(fake_dir() / "servers.jsonl"); }
  // The raw requests so far (head and body), in arrival order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const json::Value& r : jsonl(fake_dir() / "requests.jsonl")) out.push_back(r.find("raw")->as_string());
    return out;
  }
  // The requests' first lines, and bodies when they have one.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const std::string& raw : requests()) {
      std::string line = raw.substr(0, raw.find(" HTTP/1.1\r\n"));
      std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
      out.push_back(body.empty() ? line : line + " " + body);
    }
    return out;
  }
  // Waits until a request line (with its body) equal to `line` has arrived.
  bool received(const std::string& line) const {
    return driver_test::eventually([&] {
      for (const std::string& l : request_lines())
        if (l == line) return true;
      return false;
    });
  }
  std::string signals() const { return driver_test::read_file(fake_dir() / "signals.log"); }

 private:
  driver_test::TempDir holder_;
  fs::path cwd_;
};

}  // namespace orvo::opencode_test
