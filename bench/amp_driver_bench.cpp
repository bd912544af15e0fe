// The Amp driver inside the shipped orvo-daemon, under a stream of text blocks: a fake
// `amp` prints 10,000 assistant lines with one text block each as fast as it can, each
// text the monotonic clock when the line was written, and a WebSocket client of the
// daemon stamps each textDelta event frame as it arrives. Figures: line written -> event
// frame at the client (median and 99th percentile), and the reader thread's CPU time
// per 1,000 lines against LineReader plus json::parse of the same lines, timed in the
// same run in this process. A last run paces the blocks 1 ms apart, for the latency
// of the path without a backlog.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/uuid.h"
#include "bench_daemon.h"
#include "core/driver/process_threads.h"
#include "daemon_client.h"
#include "daemon_task.h"
#include "driver_bench.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

constexpr int kLines = 10'000;
constexpr int kRuns = 5;
constexpr int kPacedLines = 2'000;
constexpr std::string_view kToken = "bench";
const std::string kDaemon = std::string(ORVO_BENCH_BINARY_DIR) + "/src/orvo-daemon";
const fs::path kFakeAmp = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes" / "fake_amp.py";

using bench::percentile;

nanoseconds own_thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

// The lines the fake writes, with stamps of the same width.
std::string same_lines() {
  std::string all;
  for (int i = 0; i < kLines; ++i) {
    all += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")";
    all += std::to_string(1'000'000'000'000'000 + i);
    all += "\"}]}}\n";
  }
  return all;
}

// CPU time of this thread reading `lines` from a pipe with LineReader and parsing each.
nanoseconds baseline(const std::string& lines) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nanoseconds(0);
  std::thread writer([fd = fds[1], &lines] {
    std::string_view rest = lines;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  auto before = own_thread_cpu();
  driver::LineReader reader{process::UniqueFd(fds[0])};
  std::size_t parsed = 0;
  while (auto line = reader.next()) parsed += json::parse(*line).has_value();
  auto spent = own_thread_cpu() - before;
  writer.join();
  if (parsed != static_cast<std::size_t>(kLines)) std::fprintf(stderr, "baseline parsed %zu lines\n", parsed);
  return spent;
}

// One task: start, prompt, `count` text blocks `every_us` apart, the turn's end, close.
// The latencies of its text blocks are appended; the reader's CPU time is returned.
struct Run {
  testing::DaemonClient& client;
  bench::BenchDaemon& daemon;
  Uuid runtime = Uuid::new_v4();
  int tasks = 0;

  std::optional<nanoseconds> operator()(int count, int every_us, std::vector<double>& latencies_us) {
    const fs::path cwd = daemon.home / ("run" + std::to_string(tasks++));
    fs::create_directories(cwd / "fake-amp");
    std::ofstream(cwd / "fake-amp" / "script.json")
        << R"([{"await_lines":1},{"deltas":)" << count << R"(,"every_us":)" << every_us
        << R"(},{"out":{"type":"assistant","message":{"content":[],"stop_reason":"end_turn"}}}])";
    const Uuid task = Uuid::new_v4();
    client.send(testing::request_json(Uuid::new_v4(), task, runtime, bench::start_command("amp", kFakeAmp, cwd)));
    client.next_of("response");
    std::optional<nanoseconds> before;
    for (auto end = steady_clock::now() + 5s; !before && steady_clock::now() < end;) {
      before = bench::thread_cpu("orvo-amp-reader", daemon.child.pid());
      if (!before) std::this_thread::sleep_for(1ms);
    }
    client.send(testing::request_json(Uuid::new_v4(), task, runtime, testing::prompt_command("go")));
    const int seen = bench::text_delta_latencies(client, latencies_us);
    auto after = bench::thread_cpu("orvo-amp-reader", daemon.child.pid());
    bench::close_task(client, task, runtime);
    if (seen != count) {
      std::fprintf(stderr, "only %d of %d text blocks arrived\n", seen, count);
      std::exit(1);
    }
    if (!before || !after) return std::nullopt;
    return *after - *before;
  }
};

}  // namespace

int main() {
  bench::BenchDaemon d(kDaemon, kToken);
  if (d.port == 0) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  auto client = testing::DaemonClient::open(d.port, kToken);
  if (!client) {
    std::fprintf(stderr, "could not connect\n");
    return 1;
  }
  Run run{*client, d};
  const std::string lines = same_lines();

  std::vector<double> latencies_us, paced_us;
  std::vector<double> reader_ms_per_1000, baseline_ms_per_1000;
  for (int i = 0; i < kRuns; ++i) {
    if (auto cpu = run(kLines, 0, latencies_us)) {
      reader_ms_per_1000.push_back(duration<double, std::milli>(*cpu).count() * 1000.0 / kLines);
    }
    baseline_ms_per_1000.push_back(duration<double, std::milli>(baseline(lines)).count() * 1000.0 / kLines);
  }
  // The same path with no backlog: one block per millisecond.
  (void)run(kPacedLines, 1000, paced_us);

  std::printf("amp driver in orvo-daemon, %d runs of %d text blocks written as fast as the fake can\n", kRuns, kLines);
  std::printf("  line written -> event frame at a WebSocket client: median %.1f us, p99 %.1f us\n",
              percentile(latencies_us, 0.5), percentile(latencies_us, 0.99));
  const double reader = percentile(reader_ms_per_1000, 0.5);
  const double base = percentile(baseline_ms_per_1000, 0.5);
  std::printf(
      "  reader thread CPU per 1,000 lines: median %.3f ms; LineReader + json::parse of the same lines: "
      "%.3f ms; ratio %.2f\n",
      reader, base, base > 0 ? reader / base : 0.0);
  std::printf("  paced, %d blocks 1 ms apart: median %.1f us, p99 %.1f us\n", kPacedLines, percentile(paced_us, 0.5),
              percentile(paced_us, 0.99));
  return 0;
}
