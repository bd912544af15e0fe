// The ACP driver under a stream of agent_message_chunk updates, against the Claude Code
// driver in the same run: each fake prints 10,000 stamped text lines as fast as it
// can; the figures are the time from the write to the driver event (median, p99) and
// the CPU time of the thread that reads the agent per 1,000 lines, each also as a
// ratio to the Claude Code driver's. Runs of the two drivers alternate, so both see
// the same machine. The WebSocket leg to a client is the same for every driver and is
// measured by the daemon benchmark.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/driver/acp/acp.h"
#include "driver_bench.h"

using namespace orvo;
namespace fs = std::filesystem;

namespace {

constexpr int kLines = 10'000;
constexpr int kRuns = 5;

bench::StartDriver fake_acp(fs::path work) {
  fs::create_directories(work / "fake-acp");
  std::ofstream(work / "fake-acp" / "script.json")
      << R"([{"expect":"initialize"},{"reply":{"protocolVersion":1,"agentCapabilities":{}}},
             {"expect":"session/new"},{"reply":{"sessionId":"s-1"}},
             {"expect":"session/prompt"},{"chunks":)"
      << kLines << R"(},{"reply":{"stopReason":"end_turn"}}])";
  return [work](driver::DriverEventSender tx) -> std::unique_ptr<driver::DriverControl> {
    std::error_code ec;
    fs::remove(work / "fake-acp" / "stdin.jsonl", ec);
    driver::DriverStartOptions options;
    options.binary = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes" / "fake_acp_agent.py";
    options.cwd = work;
    auto started = driver::acp::start(ProviderKind::cursor, std::move(options), std::move(tx));
    if (!started) return nullptr;
    return std::move(*started);
  };
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/orvo-acp-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  ::setenv("CLAUDE_CONFIG_DIR", (dir / "config").c_str(), 1);
  const bench::StartDriver claude = bench::fake_claude(dir / "claude", kLines);
  const bench::StartDriver acp = fake_acp(dir / "acp");

  bench::Figures claude_figures, acp_figures;
  for (int run = 0; run < kRuns; ++run) {
    if (!bench::measure_run(claude, "orvo-claude-rea", kLines, claude_figures) ||
        !bench::measure_run(acp, "orvo-cursor-acp", kLines, acp_figures)) {
      std::fprintf(stderr, "a run fell short of %d deltas\n", kLines);
      return 1;
    }
  }
  fs::remove_all(dir);

  std::printf("%d runs of %d text lines each, line written -> driver event\n", kRuns, kLines);
  std::printf("  claude driver: median %.1f us, p99 %.1f us, reader CPU per 1,000 lines %.2f ms\n",
              claude_figures.median_us(), claude_figures.p99_us(), claude_figures.cpu_ms());
  std::printf("  acp driver:    median %.1f us, p99 %.1f us, runtime CPU per 1,000 lines %.2f ms\n",
              acp_figures.median_us(), acp_figures.p99_us(), acp_figures.cpu_ms());
  std::printf("  acp / claude:  median x%.2f, p99 x%.2f, CPU x%.2f\n",
              acp_figures.median_us() / claude_figures.median_us(), acp_figures.p99_us() / claude_figures.p99_us(),
              acp_figures.cpu_ms() / claude_figures.cpu_ms());
  return 0;
}
