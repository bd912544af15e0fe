#pragma once
// Timing a driver under a fake agent that prints stamped text as fast as it can: each
// text delta carries the monotonic clock of its write, and the figures are the time
// from that write to the driver event on the task's channel (median and 99th
// percentile) and the CPU time of the driver thread that reads the agent, per 1,000
// lines. Shared by the driver benchmarks, so their figures compare.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/driver/claude/claude.h"
#include "core/driver/driver.h"
#include "core/driver/event.h"
#include "stats.h"

namespace orvo::bench {

using namespace std::chrono;

// CPU time of the thread whose OS name is `name` (the scheduler's count), in this process
// or in the process `pid`.
inline std::optional<nanoseconds> thread_cpu(std::string_view name, pid_t pid = 0) {
  std::error_code ec;
  const std::string tasks = pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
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

struct Figures {
  std::vector<double> latencies_us;
  std::vector<double> cpu_ms_per_1000;
  double median_us() const { return percentile(latencies_us, 0.5); }
  double p99_us() const { return percentile(latencies_us, 0.99); }
  double cpu_ms() const { return percentile(cpu_ms_per_1000, 0.5); }
};

using StartDriver = std::function<std::unique_ptr<driver::DriverControl>(driver::DriverEventSender)>;

// One run: starts the driver, waits for its reading thread (`thread_name`, the OS's
// cut name) and for `connected`, prompts, and times `lines` text deltas up to the end
// of the turn. False when the run fell short.
inline bool measure_run(const StartDriver& start, std::string_view thread_name, int lines, Figures& figures) {
  auto [tx, rx] = driver::event_channel();
  auto driver = start(std::move(tx));
  if (!driver) return false;
  while (auto e = rx.recv_for(30s)) {
    if (e->get_if<driver::event::Connected>()) break;
  }
  std::optional<nanoseconds> cpu_before;
  for (auto end = steady_clock::now() + 5s; !cpu_before && steady_clock::now() < end;) {
    cpu_before = thread_cpu(thread_name);
    if (!cpu_before) std::this_thread::yield();
  }
  if (!driver->prompt("go")) return false;
  int seen = 0;
  while (seen < lines) {
    auto e = rx.recv_for(30s);
    if (!e) break;
    if (auto* delta = e->get_if<driver::event::TextDelta>()) {
      auto now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
      figures.latencies_us.push_back(static_cast<double>(now - std::stoll(delta->text)) / 1000.0);
      ++seen;
    }
  }
  while (auto e = rx.recv_for(30s)) {
    if (e->get_if<driver::event::TurnFinished>()) break;
  }
  auto cpu_after = thread_cpu(thread_name);
  if (cpu_before && cpu_after)
    figures.cpu_ms_per_1000.push_back(duration<double, std::milli>(*cpu_after - *cpu_before).count() * 1000.0 / lines);
  driver.reset();
  while (rx.recv_for(30s)) {
  }
  return seen == lines;
}

// The Claude Code driver on the fake `claude` of the tests, printing `lines` stamped
// deltas after the prompt, in the folder `work`.
inline StartDriver fake_claude(std::filesystem::path work, int lines) {
  namespace fs = std::filesystem;
  fs::create_directories(work / "fake-claude");
  std::ofstream(work / "fake-claude" / "script.json")
      << R"([{"await_lines": 1}, {"deltas": )" << lines << R"(}, {"out": {"type":"result","is_error":false}}])";
  return [work](driver::DriverEventSender tx) -> std::unique_ptr<driver::DriverControl> {
    std::error_code ec;
    fs::remove(work / "fake-claude" / "stdin.jsonl", ec);
    driver::DriverStartOptions options;
    options.binary = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes" / "fake_claude.py";
    options.cwd = work;
    driver::claude::Timing timing;
    timing.title_waits.clear();
    auto started = driver::claude::start(std::move(options), std::move(tx), timing);
    if (!started) return nullptr;
    return std::move(*started);
  };
}

}  // namespace orvo::bench
