// The DeepSeek Harness driver inside the shipped orvo-daemon: the fake `dsh web` answers
// a prompt with 10,000 "assistant/chunk" text deltas on its mux stream as fast as it
// can, each delta the monotonic clock when it was sent, and a WebSocket client of the
// daemon stamps each textDelta event frame as it arrives. Figures: event sent -> frame
// at the client (median and 99th percentile), each as a ratio to the Claude Code
// driver's in the same daemon and run, under the fake `claude` printing as many stamped
// text deltas. Then the start of a second task on the running Harness server against
// the first task's cold start (server launched under its guardian), start command to
// its answer.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "bench_daemon.h"
#include "daemon_client.h"
#include "daemon_task.h"
#include "stats.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

constexpr int kDeltas = 10'000;
constexpr int kRuns = 3;
constexpr int kStarts = 7;
constexpr std::string_view kToken = "bench";
const std::string kDaemon = std::string(ORVO_BENCH_BINARY_DIR) + "/src/orvo-daemon";
const fs::path kFakes = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes";

using bench::percentile;

// A `dsh` of its own: the fake behind a wrapper naming its folder.
fs::path harness(const fs::path& home) {
  fs::create_directories(home / "fake-dsh");
  std::ofstream(home / "fake-dsh" / "script.json")
      << R"({"prompts":{"go":[{"event":{"type":"turn/start","data":{}}},{"deltas":)" << kDeltas
      << R"(},{"event":{"type":"turn/end","data":{"reason":{"kind":"completed"}}}}]}})";
  const fs::path binary = home / "dsh";
  std::ofstream(binary) << "#!/bin/sh\nFAKE_DSH_DIR='" << (home / "fake-dsh").string() << "' exec /usr/bin/python3 '"
                        << (kFakes / "fake_dsh.py").string() << "' \"$@\"\n";
  fs::permissions(binary, fs::perms::owner_all);
  return binary;
}

struct Client {
  testing::DaemonClient& client;
  Uuid runtime = Uuid::new_v4();

  // Sends the request and waits for its answer; whether it succeeded.
  bool call(const Uuid& task, const std::string& command) {
    const Uuid request = Uuid::new_v4();
    client.send(testing::request_json(request, task, runtime, command));
    for (;;) {
      auto message = client.next();
      if (!message) return false;
      if (testing::type_of(*message) == "response" && testing::string_at(*message, "/requestId") == request.to_string())
        return testing::string_at(*message, "/outcome/status") == "ok";
    }
  }

  // One task: start, prompt, the deltas, the turn's end, close.
  void turn(const std::string& start, std::vector<double>& latencies_us) {
    const Uuid task = Uuid::new_v4();
    if (!call(task, start)) {
      std::fprintf(stderr, "the task did not start\n");
      std::exit(1);
    }
    client.send(testing::request_json(Uuid::new_v4(), task, runtime, testing::prompt_command("go")));
    const int seen = bench::text_delta_latencies(client, latencies_us);
    bench::close_task(client, task, runtime);
    if (seen != kDeltas) {
      std::fprintf(stderr, "only %d of %d deltas arrived\n", seen, kDeltas);
      std::exit(1);
    }
  }
};

// Waits until the last server the fake recorded has ended (its lease was let go).
void await_server_end(const fs::path& home) {
  std::ifstream in(home / "fake-dsh" / "servers.jsonl");
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  auto record = json::parse(last);
  if (!record) return;
  const pid_t pid = static_cast<pid_t>(record->find_u64("pid").value_or(0));
  for (auto end = steady_clock::now() + 10s; pid > 0 && ::kill(pid, 0) == 0 && steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
}

double ms_since(steady_clock::time_point t) { return duration<double, std::milli>(steady_clock::now() - t).count(); }

}  // namespace

int main() {
  bench::BenchDaemon d(kDaemon, kToken);
  if (d.port == 0) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  auto connection = testing::DaemonClient::open(d.port, kToken);
  if (!connection) {
    std::fprintf(stderr, "could not connect\n");
    return 1;
  }
  Client client{*connection};

  const fs::path claude_cwd = d.home / "claude";
  fs::create_directories(claude_cwd / "fake-claude");
  std::ofstream(claude_cwd / "fake-claude" / "script.json")
      << R"([{"await_lines":1},{"deltas":)" << kDeltas << R"(},{"out":{"type":"result","is_error":false}}])";
  const std::string claude = bench::start_command("claude", kFakes / "fake_claude.py", claude_cwd);
  const fs::path dsh_home = d.home / "deepseek";
  const fs::path dsh = harness(dsh_home);
  const std::string deepseek = bench::start_command("deepSeek", dsh, dsh_home);

  std::vector<double> claude_us, deepseek_us;
  for (int i = 0; i < kRuns; ++i) {
    client.turn(claude, claude_us);
    client.turn(deepseek, deepseek_us);
  }

  // Cold: no server runs for the executable (the last task's close stopped it); warm:
  // the first task's server is running.
  std::vector<double> cold_ms, warm_ms;
  for (int i = 0; i < kStarts; ++i) {
    await_server_end(dsh_home);
    const Uuid first = Uuid::new_v4();
    const Uuid second = Uuid::new_v4();
    auto t = steady_clock::now();
    const bool a = client.call(first, deepseek);
    cold_ms.push_back(ms_since(t));
    t = steady_clock::now();
    const bool b = client.call(second, deepseek);
    warm_ms.push_back(ms_since(t));
    client.call(first, R"({"type":"closeSession"})");
    client.call(second, R"({"type":"closeSession"})");
    if (!a || !b) {
      std::fprintf(stderr, "a start failed\n");
      return 1;
    }
  }

  const double ds_median = percentile(deepseek_us, 0.5), ds_p99 = percentile(deepseek_us, 0.99);
  const double cc_median = percentile(claude_us, 0.5), cc_p99 = percentile(claude_us, 0.99);
  std::printf("deepseek harness driver in orvo-daemon, %d runs of %d text deltas sent as fast as the fake can\n", kRuns,
              kDeltas);
  std::printf("  mux event sent -> textDelta frame at a WebSocket client: median %.1f us, p99 %.1f us\n", ds_median,
              ds_p99);
  std::printf("  claude code driver, agent line -> frame, same daemon: median %.1f us, p99 %.1f us\n", cc_median,
              cc_p99);
  std::printf("  deepseek / claude: median x%.2f, p99 x%.2f\n", ds_median / cc_median, ds_p99 / cc_p99);
  std::printf(
      "  task start, cold (server launched): median %.1f ms; second task on the running server: "
      "median %.1f ms; ratio %.3f\n",
      percentile(cold_ms, 0.5), percentile(warm_ms, 0.5), percentile(warm_ms, 0.5) / percentile(cold_ms, 0.5));
  return 0;
}
