#pragma once
// What the benchmarks that run a task through the daemon over WebSocket share: the start
// command of a task on a fake agent, the latency of each text delta of a turn as its
// frame arrives, and closing the task.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "daemon_client.h"

namespace orvo::bench {

// The kind of an event frame ("" for other messages).
inline std::string event_kind(const json::Value& message) {
  const json::Value* k = json::pointer(message, "/event/kind");
  return k && k->is_string() ? k->as_string() : std::string();
}

// Starts a task of `provider` on the fake agent `binary` in `cwd`, with full access.
inline std::string start_command(std::string_view provider, const std::filesystem::path& binary,
                                 const std::filesystem::path& cwd) {
  return R"({"type":"start","options":{"provider":")" + std::string(provider) + R"(","binary":")" + binary.string() +
         R"(","cwd":")" + cwd.string() +
         R"(","mode":"fullAccess","interactionMode":"build","computerUseEnabled":false}})";
}

// Reads frames until the turn's end (or the connection's), adding each textDelta's
// latency in microseconds: its payload is the monotonic clock in nanoseconds when the
// fake wrote it. Returns how many text deltas arrived.
inline int text_delta_latencies(testing::DaemonClient& client, std::vector<double>& latencies_us) {
  using namespace std::chrono;
  int seen = 0;
  for (;;) {
    auto message = client.next();
    if (!message) break;
    const std::string kind = event_kind(*message);
    if (kind == "textDelta") {
      auto now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
      const json::Value* stamp = json::pointer(*message, "/event/payload");
      latencies_us.push_back(static_cast<double>(now - std::stoll(stamp->as_string())) / 1000.0);
      ++seen;
    } else if (kind == "turnFinished") {
      break;
    }
  }
  return seen;
}

// Closes the task and waits for the answer.
inline void close_task(testing::DaemonClient& client, const Uuid& task, const Uuid& runtime) {
  client.send(testing::request_json(Uuid::new_v4(), task, runtime, R"({"type":"closeSession"})"));
  client.next_of("response");
}

}  // namespace orvo::bench
