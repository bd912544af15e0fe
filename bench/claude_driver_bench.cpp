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
#include "driver_bench.h"

using namespace std::chrono;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

constexpr int kLines = 10'000;
constexpr int kRuns = 5;

}  // namespace

int main() {
  char tmpl[] = "/tmp/orvo-claude-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  ::setenv("CLAUDE_CONFIG_DIR", (dir / "config").c_str(), 1);
  const bench::StartDriver start = bench::fake_claude(dir / "work", kLines);

  bench::Figures figures;
  for (int run = 0; run < kRuns; ++run) {
    if (!bench::measure_run(start, "orvo-claude-rea", kLines, figures)) {
      std::fprintf(stderr, "a run fell short of %d deltas\n", kLines);
      return 1;
    }
  }
  fs::remove_all(dir);

  std::printf("claude driver, %d runs of %d text deltas\n", kRuns, kLines);
  std::printf("  line written -> driver event: median %.1f us, p99 %.1f us\n", figures.median_us(), figures.p99_us());
  std::printf("  reader thread CPU per 1,000 lines: median %.2f ms\n", figures.cpu_ms());
  return 0;
}
