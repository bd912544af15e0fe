// Whole-process figures of orvo_js_repl over its stdio:
//   - exec to the initialize answer, against `node -e` printing one line (median of 30);
//   - the round trip of a trivial js call (median and p99 of 1,000);
//   - a CPU-bound js call (a 10^7-step loop and the JSON of 200,000 objects) against
//     `node -e` running the same code (median of 5, whole process for node).
//   - the memory stop of a call that allocates without end, to that call's answer, against
//     its 30 s deadline: for a loop of 16 MiB typed arrays from the moment its address
//     space has grown by the 256 MiB limit, for a loop of small objects from the code's
//     last step (see Growth); median and worst of 5 each, a fresh process each time.
// The node figures are skipped when no node program is on PATH.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "stats.h"
#include "stdio_child.h"

namespace {

using namespace std::chrono;
using orvo::bench::js_call;
using orvo::bench::Lines;
using orvo::bench::percentile;
using orvo::bench::send;
using orvo::bench::start;
using orvo::process::Command;

const std::string kRepl = std::string(ORVO_BENCH_BINARY_DIR) + "/src/orvo_js_repl";

constexpr std::string_view kCpuCode =
    "{ let s = 0; for (let i = 0; i < 1e7; i++) s += i;"
    " const j = JSON.stringify(Array.from({length: 200000}, (_, i) => ({i, name: 'item' + i, even: i % 2 === 0})));"
    " console.log(s, j.length) }";

double ms_since(steady_clock::time_point start) {
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

std::optional<std::string> find_node() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Exec to the first output line, whole process, in ms.
std::optional<double> first_line_ms(Command c, const std::string& input) {
  const auto t0 = steady_clock::now();
  auto child = start(std::move(c));
  if (!child) return std::nullopt;
  if (!input.empty() && !send(*child, input)) return std::nullopt;
  Lines lines(child->stdout_pipe().get());
  if (!lines.next()) return std::nullopt;
  const double took = ms_since(t0);
  child->stdin_pipe().reset();
  (void)child->wait();
  return took;
}

// The address space and the resident set of a process in bytes (the first two fields of
// statm), zeros when unreadable.
std::pair<std::uint64_t, std::uint64_t> memory_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/statm";
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return {0, 0};
  unsigned long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (n != 2) return {0, 0};
  return {static_cast<std::uint64_t>(size) * page, static_cast<std::uint64_t>(resident) * page};
}

// How the moment the limit is passed is seen from outside. Typed arrays: the address
// space, as a 16 MiB array maps 16 MiB at once, untouched. Objects: neither the address
// space (it also grows by reservations the allocator and the engine's threads make ahead)
// nor the resident set (the REPL counts allocated memory that is not written yet, so it
// stops before the resident set gets there) tells, so the code writes the wall-clock time
// every 8,192 objects (a few ms apart) and the figure runs from the last mark: it bounds
// how long the call took to answer once its code stopped running.
enum class Growth { address_space, last_mark };

struct MemoryStop {
  double limit_to_answer_ms = 0;
  double call_ms = 0;
};

// Runs `code` in a fresh REPL, for Growth::address_space while a thread samples it every
// 0.2 ms: the time from the first sample that has grown by the 256 MiB limit since the call
// began (or from the code's last mark) to the answer. None when the call did not fail
// with "out of memory" or the moment was not seen.
std::optional<MemoryStop> memory_stop(std::string_view code, Growth growth) {
  constexpr std::uint64_t kLimit = std::uint64_t{256} << 20;
  auto repl = start(Command(kRepl));
  if (!repl) return std::nullopt;
  Lines lines(repl->stdout_pipe().get());
  if (!send(*repl, js_call("1")) || !lines.next()) return std::nullopt;
  const pid_t pid = repl->pid();
  auto measure = [&] {
    const auto [size, resident] = memory_of(pid);
    return growth == Growth::address_space ? size : resident;
  };
  const std::uint64_t before = growth == Growth::address_space ? measure() : 0;
  std::atomic<bool> answered{false};
  std::atomic<std::int64_t> passed_ns{0};
  std::thread sampler([&] {
    while (!answered.load()) {
      if (growth == Growth::address_space && passed_ns.load() == 0 && measure() >= before + kLimit) {
        passed_ns = steady_clock::now().time_since_epoch().count();
      }
      std::this_thread::sleep_for(microseconds(200));
    }
  });
  const auto t0 = steady_clock::now();
  const bool sent = send(*repl, js_call(code));
  auto line = sent ? lines.next() : std::nullopt;
  const auto answered_at = steady_clock::now();
  const auto answered_wall_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  answered = true;
  sampler.join();
  repl->stdin_pipe().reset();
  (void)repl->wait();
  if (line && growth == Growth::last_mark) {
    // The text ends "<ms> <ms> ... <ms> \nout of memory".
    const std::size_t end = line->find(" \\nout of memory");
    const std::size_t begin = end == std::string::npos ? end : line->rfind(' ', end - 1);
    if (begin != std::string::npos) {
      const long long mark = std::atoll(line->c_str() + begin + 1);
      passed_ns = (answered_at - milliseconds(answered_wall_ms - mark)).time_since_epoch().count();
    }
  }
  if (!line || line->find("out of memory") == std::string::npos || passed_ns.load() == 0) {
    std::fprintf(stderr, "the memory-bound call did not stop for memory after passing the limit: %.200s\n",
                 line ? line->c_str() : "");
    return std::nullopt;
  }
  const steady_clock::time_point passed{steady_clock::duration(passed_ns.load())};
  return MemoryStop{duration<double, std::milli>(answered_at - passed).count(),
                    duration<double, std::milli>(answered_at - t0).count()};
}

}  // namespace

int main() {
  const std::optional<std::string> node = find_node();
  if (!node) std::printf("node: not found on PATH, its comparisons are skipped\n");

  // 1. Start-up.
  constexpr int kStarts = 30;
  std::vector<double> repl_ms, node_ms;
  for (int i = 0; i < kStarts; ++i) {
    auto ms = first_line_ms(Command(kRepl), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    if (!ms) return 1;
    repl_ms.push_back(*ms);
    if (node) {
      auto n = first_line_ms(Command(*node, {"-e", "console.log('ready')"}), "");
      if (!n) return 1;
      node_ms.push_back(*n);
    }
  }
  std::printf("exec to initialize answer: median %.2f ms over %d runs\n", percentile(repl_ms, 0.5), kStarts);
  if (node) {
    std::printf("node -e printing a line:   median %.2f ms; ratio orvo_js_repl / node %.2f\n", percentile(node_ms, 0.5),
                percentile(repl_ms, 0.5) / percentile(node_ms, 0.5));
  }

  // 2. Trivial call round trips, in one process.
  auto repl = start(Command(kRepl));
  if (!repl) return 1;
  Lines lines(repl->stdout_pipe().get());
  const std::string trivial = js_call("1");
  std::vector<double> round_us;
  constexpr int kCalls = 1000;
  for (int i = 0; i < kCalls + 20; ++i) {
    const auto t0 = steady_clock::now();
    if (!send(*repl, trivial) || !lines.next()) return 1;
    if (i >= 20) round_us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  std::printf("trivial js call round trip: median %.1f us, p99 %.1f us over %d calls\n", percentile(round_us, 0.5),
              percentile(round_us, 0.99), kCalls);

  // 3. CPU-bound code.
  constexpr int kHeavy = 5;
  std::vector<double> heavy_ms, node_heavy_ms;
  const std::string heavy = js_call(kCpuCode);
  std::string answer;
  for (int i = 0; i < kHeavy; ++i) {
    const auto t0 = steady_clock::now();
    if (!send(*repl, heavy)) return 1;
    auto line = lines.next();
    if (!line) return 1;
    heavy_ms.push_back(ms_since(t0));
    answer = *line;
    if (node) {
      auto n = first_line_ms(Command(*node, {"-e", std::string(kCpuCode)}), "");
      if (!n) return 1;
      node_heavy_ms.push_back(*n);
    }
  }
  repl->stdin_pipe().reset();
  (void)repl->wait();
  if (answer.find("\"isError\":false") == std::string::npos) {
    std::fprintf(stderr, "the CPU-bound call failed: %s\n", answer.c_str());
    return 1;
  }
  std::printf("CPU-bound js call (10^7 loop + JSON of 200,000 objects): median %.1f ms over %d calls\n",
              percentile(heavy_ms, 0.5), kHeavy);
  if (node) {
    std::printf("node -e running the same code (whole process): median %.1f ms; ratio orvo_js_repl / node %.2f\n",
                percentile(node_heavy_ms, 0.5), percentile(heavy_ms, 0.5) / percentile(node_heavy_ms, 0.5));
  }

  // 4. The memory stop, against the call's deadline.
  struct Loop {
    const char* name;
    std::string_view code;
    Growth growth;
  };
  const Loop loops[] = {
      {"typed arrays (16 MiB each), from the address space passing the limit",
       "{ const l = []; for (;;) l.push(new Uint8Array(16 << 20)); }", Growth::address_space},
      {"small objects, from the code's last step",
       "{ const a = []; for (;;) { a.push({n: a.length});"
       " if ((a.length & 8191) === 0) nodeRepl.write(Date.now() + ' ') } }",
       Growth::last_mark},
  };
  for (const auto& [name, code, growth] : loops) {
    std::vector<double> stop_ms, call_ms;
    for (int i = 0; i < 5; ++i) {
      auto stop = memory_stop(code, growth);
      if (!stop) return 1;
      stop_ms.push_back(stop->limit_to_answer_ms);
      call_ms.push_back(stop->call_ms);
    }
    std::printf(
        "memory stop, %s, to the answer: median %.0f ms, worst %.0f ms; whole call median %.0f ms, "
        "worst %.0f ms; deadline %d ms\n",
        name, percentile(stop_ms, 0.5), *std::max_element(stop_ms.begin(), stop_ms.end()), percentile(call_ms, 0.5),
        *std::max_element(call_ms.begin(), call_ms.end()), 30'000);
  }
  return 0;
}
