#pragma once
// An ACP task on the scripted agent: its folder, its script, the driver, the events it
// reports and what the agent recorded.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/driver/acp/acp.h"
#include "core/driver/fakes.h"
#include "support/driver_run.h"

namespace orvo::driver::acp_test {

using namespace std::chrono_literals;
using namespace orvo::driver::acp;
namespace fs = std::filesystem;

using test_support::parse_json;

// Script steps that open a new session "s-1" on an agent with these capabilities.
inline std::string open_new(std::string_view capabilities = "{}", std::string_view session = "s-1") {
  return R"({"expect":"initialize"},{"reply":{"protocolVersion":1,"agentCapabilities":)" + std::string(capabilities) +
         R"(}},{"expect":"session/new"},{"reply":{"sessionId":")" + std::string(session) + R"("}},{"session":")" +
         std::string(session) + R"("})";
}

class AcpRun : public test_support::DriverEvents {
 public:
  AcpRun() { fs::create_directories(cwd()); }
  ~AcpRun() {
    driver.reset();
    if (started_) drain();
  }

  fs::path cwd() const { return dir_.path() / "work"; }
  fs::path fake_dir() const { return cwd() / "fake-acp"; }

  // The agent's steps: the inside of a JSON array.
  void script(std::string_view steps) {
    driver_test::write_file(fake_dir() / "script.json", "[" + std::string(steps) + "]");
  }

  DriverStartOptions options() const {
    DriverStartOptions o;
    o.binary = driver_test::fake("fake_acp_agent.py");
    o.cwd = cwd();
    return o;
  }

  void start(ProviderKind provider = ProviderKind::cursor) { start(provider, options()); }
  void start(ProviderKind provider, DriverStartOptions o, Limits limits = {}) {
    auto d = acp::start(provider, std::move(o), open(), limits);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    driver = std::move(*d);
    started_ = true;
  }

  // The lines the agent received, once there are at least `n`.
  std::vector<std::string> stdin_lines(std::size_t n) {
    return test_support::wait_for_lines(fake_dir() / "stdin.jsonl", n, "the agent");
  }
  std::vector<std::string> read_lines() const { return test_support::file_lines(fake_dir() / "stdin.jsonl"); }
  json::Value record() { return test_support::wait_for_record(fake_dir() / "record.json"); }

  std::unique_ptr<AcpDriver> driver;

 private:
  driver_test::TempDir dir_;
  bool started_ = false;
};

// A line's members without the request id, which is a fresh UUID.
inline std::string without_id(const std::string& line) {
  json::Value v = parse_json(line);
  json::Value out = json::Value::object();
  if (const auto* o = v.if_object())
    for (const auto& m : *o)
      if (m.key != "id") out.push(m.key, m.value);
  return json::to_string(out);
}

}  // namespace orvo::driver::acp_test
