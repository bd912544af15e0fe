// The Claude Code driver under a stream of text deltas: a fake `claude` prints 10,000
// text_delta lines as fast as it can, each stamped with the monotonic clock when it was
// written, and the figures are the time from that write to the driver event on the
// task's channel (median and 99th percentile) and the reader thread's CPU time per
// 1,000 lines. The WebSocket leg to a client is measured by the daemon benchmark.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/driver/claude/claude.h"

using namespace std::chrono;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

constexpr int kLines = 10'000;
constexpr int kRuns = 5;

// CPU time of this process's thread whose OS name is `name` (the scheduler's count, in
// nanoseconds).
std::optional<nanoseconds> thread_cpu(std::string_view name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long on_cpu = 0;
    if (!(schedstat >> on_cpu)) return std::nullopt;
    return nanoseconds(on_cpu);
  }
  return std::nullopt;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/orvo-claude-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "work" / "fake-claude");
  ::setenv("CLAUDE_CONFIG_DIR", (dir / "config").c_str(), 1);
  std::ofstream(dir / "work" / "fake-claude" / "script.json")
      << R"([{"await_lines": 1}, {"deltas": )" << kLines << R"(}, {"out": {"type":"result","is_error":false}}])";

  std::vector<double> latencies_us;
  std::vector<double> cpu_ms_per_1000;
  for (int run = 0; run < kRuns; ++run) {
    std::error_code ec;
    fs::remove(dir / "work" / "fake-claude" / "stdin.jsonl", ec);
    auto [tx, rx] = driver::event_channel();
    driver::DriverStartOptions options;
    options.binary = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes" / "fake_claude.py";
    options.cwd = dir / "work";
    driver::claude::Timing timing;
    timing.title_waits.clear();
    auto started = driver::claude::start(std::move(options), std::move(tx), timing);
    if (!started) {
      std::fprintf(stderr, "could not start the fake: %s\n", started.error().message().c_str());
      return 1;
    }
    // The reader names itself as it starts.
    std::optional<nanoseconds> cpu_before;
    for (auto end = steady_clock::now() + 5s; !cpu_before && steady_clock::now() < end;) {
      cpu_before = thread_cpu("orvo-claude-rea");
      if (!cpu_before) std::this_thread::yield();
    }
    (*started)->prompt("go");
    int seen = 0;
    while (seen < kLines) {
      auto e = rx.recv_for(30s);
      if (!e) break;
      if (auto* delta = e->get_if<driver::event::TextDelta>()) {
        auto now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
        latencies_us.push_back(static_cast<double>(now - std::stoll(delta->text)) / 1000.0);
        ++seen;
      }
    }
    while (auto e = rx.recv_for(30s)) {
      if (e->get_if<driver::event::TurnFinished>()) break;
    }
    auto cpu_after = thread_cpu("orvo-claude-rea");
    if (cpu_before && cpu_after)
      cpu_ms_per_1000.push_back(duration<double, std::milli>(*cpu_after - *cpu_before).count() * 1000.0 / kLines);
    started->reset();
    while (rx.recv_for(30s)) {
    }
    if (seen != kLines) {
      std::fprintf(stderr, "only %d of %d deltas arrived\n", seen, kLines);
      return 1;
    }
  }
  fs::remove_all(dir);

  std::printf("claude driver, %d runs of %d text deltas\n", kRuns, kLines);
  std::printf("  line written -> driver event: median %.1f us, p99 %.1f us\n", percentile(latencies_us, 0.5),
              percentile(latencies_us, 0.99));
  if (!cpu_ms_per_1000.empty())
    std::printf("  reader thread CPU per 1,000 lines: median %.2f ms\n", percentile(cpu_ms_per_1000, 0.5));
  return 0;
}
