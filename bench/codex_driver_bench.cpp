// The Codex driver under a stream of agent-message deltas, through the whole program: a
// fake `codex app-server` prints 10,000 item/agentMessage/delta lines as fast as it can,
// each stamped with the monotonic clock when it was written, and a WebSocket client of
// the real orvo-daemon stamps each textDelta frame as it arrives. Figures: that latency
// (median and 99th percentile), and the CPU time of the daemon's `orvo-codex-reader`
// thread per 1,000 lines as a ratio to a LineReader plus json::parse over the same lines
// in the same run (the floor any reader of these lines pays).

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/uuid.h"
#include "bench_daemon.h"
#include "core/driver/process_threads.h"
#include "daemon_client.h"
#include "driver_bench.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

constexpr int kLines = 10'000;
constexpr int kRuns = 5;
constexpr std::string_view kToken = "bench";
const std::string kDaemon = std::string(ORVO_BENCH_BINARY_DIR) + "/src/orvo-daemon";
const fs::path kFake = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes" / "fake_codex.py";

using bench::percentile;

std::int64_t now_ns() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }

std::string delta_line(std::int64_t stamp) {
  return R"({"method":"item/agentMessage/delta","params":{"threadId":"thr-1","turnId":"turn-1","itemId":"msg-1","delta":")" +
         std::to_string(stamp) + "\"}}\n";
}

// The floor: the same lines through a LineReader and json::parse, on one thread; its
// CPU milliseconds per 1,000 lines.
double floor_cpu_per_1000() {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  process::UniqueFd read_end(fds[0]);
  process::UniqueFd write_end(fds[1]);
  std::thread writer([fd = std::move(write_end)] {
    std::string all;
    for (int i = 0; i < kLines; ++i) all += delta_line(now_ns());
    std::string_view rest = all;
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  double ms = 0;
  std::thread reader([&, fd = std::move(read_end)]() mutable {
    timespec a{}, b{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    driver::LineReader lines(std::move(fd));
    std::size_t parsed = 0;
    while (auto line = lines.next()) parsed += json::parse(*line).has_value();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    ms = (static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6) * 1000.0 /
         static_cast<double>(std::max<std::size_t>(parsed, 1));
  });
  writer.join();
  reader.join();
  return ms;
}

std::string kind_of(const json::Value& message) { return testing::string_at(message, "/event/kind"); }

}  // namespace

int main() {
  std::vector<double> latencies_us, reader_ms, floor_ms;
  for (int run = 0; run < kRuns; ++run) {
    bench::BenchDaemon daemon(kDaemon, kToken);
    if (daemon.port == 0) {
      std::fprintf(stderr, "the daemon did not start\n");
      return 1;
    }
    const fs::path cwd = daemon.home / "work";
    fs::create_directories(cwd / "fake-codex");
    std::ofstream(cwd / "fake-codex" / "config.json")
        << R"({"main":{"script":[{"await":"turn/start"},{"deltas":)" << kLines
        << R"(},{"out":{"method":"turn/completed","params":{"threadId":"thr-1","turn":{"id":"turn-1","status":"completed"}}}}]}})";

    auto client = testing::DaemonClient::open(daemon.port, kToken);
    if (!client) {
      std::fprintf(stderr, "could not connect\n");
      return 1;
    }
    const Uuid runtime = Uuid::new_v4(), task = Uuid::new_v4();
    auto request = [&](const std::string& command) {
      return client->send(testing::request_json(Uuid::new_v4(), task, runtime, command));
    };
    // A resumed thread: no title app server joins the measurement.
    request(
        R"({"type":"start","options":{"provider":"codex","binary":")" + kFake.string() + R"(","cwd":")" + cwd.string() +
        R"(","mode":"fullAccess","interactionMode":"build","computerUseEnabled":false,"providerCursor":{"provider":"codex","threadId":"thr-1"}}})");
    for (;;) {
      auto m = client->next();
      if (!m) return 1;
      if (kind_of(*m) == "connected") break;
    }
    auto cpu_before = bench::thread_cpu("orvo-codex-read", daemon.child.pid());
    request(R"({"type":"prompt","prompt":"go"})");
    int seen = 0;
    while (seen < kLines) {
      auto m = client->next();
      if (!m) break;
      if (kind_of(*m) != "textDelta") continue;
      const std::int64_t arrived = now_ns();
      latencies_us.push_back(static_cast<double>(arrived - std::stoll(testing::string_at(*m, "/event/payload"))) /
                             1000.0);
      ++seen;
    }
    for (;;) {
      auto m = client->next();
      if (!m || kind_of(*m) == "turnFinished") break;
    }
    auto cpu_after = bench::thread_cpu("orvo-codex-read", daemon.child.pid());
    if (seen != kLines) {
      std::fprintf(stderr, "only %d of %d deltas arrived\n", seen, kLines);
      return 1;
    }
    if (cpu_before && cpu_after) {
      reader_ms.push_back(duration<double, std::milli>(*cpu_after - *cpu_before).count() * 1000.0 / kLines);
    }
    floor_ms.push_back(floor_cpu_per_1000());
    request(R"({"type":"closeSession"})");
  }

  std::printf("codex driver through orvo-daemon, %d runs of %d agent-message deltas\n", kRuns, kLines);
  std::printf("  line written by the fake -> textDelta frame at a client: median %.1f us, p99 %.1f us\n",
              percentile(latencies_us, 0.5), percentile(latencies_us, 0.99));
  if (!reader_ms.empty()) {
    const double reader = percentile(reader_ms, 0.5), floor = percentile(floor_ms, 0.5);
    std::printf("  reader thread CPU per 1,000 lines: median %.2f ms; LineReader + json::parse: %.2f ms; ratio %.2f\n",
                reader, floor, floor > 0 ? reader / floor : 0.0);
  }
  return 0;
}
