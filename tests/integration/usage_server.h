#pragma once
// A loopback HTTP server (tests/fakes/fake_usage_server.py) standing in for the
// providers' usage endpoints and the price list: scripted routes, recorded requests.

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "daemon_process.h"
#include "support/temp_dir.h"

namespace orvo::testing {

class UsageServer {
 public:
  UsageServer() {
    process::Command command("/usr/bin/python3",
                             {(std::filesystem::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_usage_server.py").string(),
                              dir_.path().string()});
    command.in = process::Stdio::null;
    command.out = process::Stdio::pipe;
    auto child = process::spawn(command);
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    child_ = std::move(*child);
    std::string line = read_until(child_.stdout_pipe().get(), std::chrono::seconds(10),
                                  [](const std::string& s) { return s.find('\n') != std::string::npos; });
    port_ = line.empty() ? 0 : std::stoi(line);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers GET `path` with this status and body from now on.
  void route(const std::string& path, int status, const std::string& body) {
    routes_.set(path, json::parse(R"({"status":)" + std::to_string(status) + "}").value());
    routes_.find(path)->push("body", json::Value(body));
    std::ofstream(dir_ / "routes.json") << json::to_string(routes_);
  }

  // The requests so far, oldest first, and forgets them.
  std::vector<json::Value> take_requests() {
    std::vector<json::Value> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).value());
    std::filesystem::remove(dir_ / "requests.jsonl");
    return out;
  }

 private:
  test_support::TempDir dir_{"orvo-usage-server"};
  process::Child child_;  // killed when the test ends
  int port_ = 0;
  json::Value routes_ = json::Value::object();
};

// The request's headers named in `names`, as "Name: value" lines in the order sent.
inline std::vector<std::string> headers_named(const json::Value& request, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const json::Value& header : json::pointer(request, "/headers")->as_array()) {
    const std::string& name = header.at(0)->as_string();
    for (const std::string& wanted : names) {
      if (name == wanted) out.push_back(name + ": " + header.at(1)->as_string());
    }
  }
  return out;
}

}  // namespace orvo::testing
