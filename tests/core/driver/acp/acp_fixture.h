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

namespace orvo::driver::acp_test {

using namespace std::chrono_literals;
using namespace orvo::driver::acp;
namespace fs = std::filesystem;

inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Script steps that open a new session "s-1" on an agent with these capabilities.
inline std::string open_new(std::string_view capabilities = "{}", std::string_view session = "s-1") {
  return R"({"expect":"initialize"},{"reply":{"protocolVersion":1,"agentCapabilities":)" + std::string(capabilities) +
         R"(}},{"expect":"session/new"},{"reply":{"sessionId":")" + std::string(session) + R"("}},{"session":")" +
         std::string(session) + R"("})";
}

class AcpRun {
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
    auto [tx, rx] = event_channel();
    events = std::move(rx);
    auto d = acp::start(provider, std::move(o), std::move(tx), limits);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    driver = std::move(*d);
    started_ = true;
  }

  // The next event of kind E; others are kept in `skipped`.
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
  DriverEvent next() {
    auto e = events.recv_for(20s);
    EXPECT_TRUE(e.has_value()) << "no event from the driver";
    return e ? std::move(*e) : DriverEvent{event::RuntimeCursor{}};
  }
  // Every event until the driver's last sender is gone (bounded).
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

  // The lines the agent received, once there are at least `n`.
  std::vector<std::string> stdin_lines(std::size_t n) {
    std::vector<std::string> lines;
    bool ok = driver_test::eventually([&] {
      lines = read_lines();
      return lines.size() >= n;
    });
    EXPECT_TRUE(ok) << "the agent received " << lines.size() << " lines, expected " << n;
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
  json::Value record() {
    fs::path p = fake_dir() / "record.json";
    EXPECT_TRUE(driver_test::eventually([&] { return fs::exists(p); }));
    return parse_json(driver_test::read_file(p));
  }

  std::unique_ptr<AcpDriver> driver;
  Receiver<DriverEvent> events;
  std::vector<DriverEvent> skipped;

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
