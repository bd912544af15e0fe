// The OpenCode driver inside the shipped orvo-daemon: the fake `opencode serve` answers
// a prompt with 10,000 text deltas on its event stream as fast as it can, each delta the
// monotonic clock when its "data:" line was written, and a WebSocket client of the
// daemon stamps each textDelta event frame as it arrives. Figures: "data:" line written
// -> event frame at the client (median and 99th percentile). Then, in this process, the
// time to acquire a pooled server that answers its first health check, and to acquire
// the running one again, each as a ratio to spawning and reaping `true` in the same run.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/uuid.h"
#include "bench_daemon.h"
#include "core/driver/opencode/opencode_pool.h"
#include "daemon_client.h"
#include "daemon_task.h"
#include "driver_bench.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

constexpr int kDeltas = 10'000;
constexpr int kRuns = 5;
constexpr int kAcquires = 20;
constexpr std::string_view kToken = "bench";
const std::string kDaemon = std::string(ORVO_BENCH_BINARY_DIR) + "/src/orvo-daemon";
const fs::path kFake = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes" / "fake_opencode.py";

using bench::percentile;

// One task: start, wait for the stream, prompt, the deltas, the turn's end, close.
void run(testing::DaemonClient& client, const fs::path& cwd, std::vector<double>& latencies_us) {
  fs::create_directories(cwd / "fake-opencode");
  std::ofstream(cwd / "fake-opencode" / "script.json")
      << R"({"routes":{"POST /session/ses_1/prompt_async":[{"status":204,"deltas":)" << kDeltas
      << R"(,"events":[{"type":"session.idle","properties":{"sessionID":"ses_1"}}]}]}})";
  const Uuid runtime = Uuid::new_v4();
  const Uuid task = Uuid::new_v4();
  client.send(testing::request_json(Uuid::new_v4(), task, runtime, bench::start_command("openCode", kFake, cwd)));
  client.next_of("response");
  // The stream is open once the driver has listed the pending permissions.
  for (auto end = steady_clock::now() + 10s; steady_clock::now() < end;) {
    std::ifstream in(cwd / "fake-opencode" / "requests.jsonl");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find("GET /permission ") != std::string::npos) break;
    std::this_thread::sleep_for(1ms);
  }
  client.send(testing::request_json(Uuid::new_v4(), task, runtime, testing::prompt_command("go")));
  const int seen = bench::text_delta_latencies(client, latencies_us);
  bench::close_task(client, task, runtime);
  if (seen != kDeltas) {
    std::fprintf(stderr, "only %d of %d deltas arrived\n", seen, kDeltas);
    std::exit(1);
  }
}

double ms_since(steady_clock::time_point t) { return duration<double, std::milli>(steady_clock::now() - t).count(); }

}  // namespace

int main() {
  std::vector<double> latencies_us;
  {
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
    for (int i = 0; i < kRuns; ++i) run(*client, d.home / ("run" + std::to_string(i)), latencies_us);
  }

  const fs::path root = fs::temp_directory_path() / ("orvo-opencode-acquire-" + Uuid::new_v4().simple());
  std::vector<double> cold_ms, warm_ms, true_ms;
  for (int i = 0; i < kAcquires; ++i) {
    const fs::path cwd = root / std::to_string(i);
    fs::create_directories(cwd);
    auto t = steady_clock::now();
    auto lease = driver::opencode::acquire(kFake, cwd);
    cold_ms.push_back(ms_since(t));
    if (!lease) {
      std::fprintf(stderr, "acquire failed: %s\n", lease.error().message().c_str());
      return 1;
    }
    t = steady_clock::now();
    auto again = driver::opencode::acquire(kFake, cwd);
    warm_ms.push_back(ms_since(t));
    t = steady_clock::now();
    auto child = process::spawn(process::Command("true"));
    if (child) (void)child->wait();
    true_ms.push_back(ms_since(t));
  }
  fs::remove_all(root);

  const double spawn = percentile(true_ms, 0.5);
  std::printf("opencode driver in orvo-daemon, %d runs of %d text deltas written as fast as the fake can\n", kRuns,
              kDeltas);
  std::printf("  \"data:\" line written -> event frame at a WebSocket client: median %.1f us, p99 %.1f us\n",
              percentile(latencies_us, 0.5), percentile(latencies_us, 0.99));
  std::printf("  spawning and reaping `true`: median %.2f ms\n", spawn);
  std::printf("  acquire starting a server healthy at once (a Python fake): median %.2f ms, ratio %.1f\n",
              percentile(cold_ms, 0.5), percentile(cold_ms, 0.5) / spawn);
  std::printf("  acquire of the running server: median %.3f ms, ratio %.3f\n", percentile(warm_ms, 0.5),
              percentile(warm_ms, 0.5) / spawn);
  return 0;
}
