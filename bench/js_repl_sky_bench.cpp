// sky through orvo_js_repl, against tests/fakes/fake_computer_use.py answering at once:
//   - a js call holding one sky.click, round trip (median and p99 of 1,000), against a
//     bare client sending the same tools/call line to the same fake (the ratio is what
//     the REPL, its kernel and the bridge add), and against the same js call without
//     the click;
//   - a js call taking a 3 MB screenshot from get_app_state into nodeRepl.emitImage,
//     time per call (median of 20), against the bare client fetching the same state.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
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
using orvo::process::Child;
using orvo::process::Command;

const std::string kRepl = std::string(ORVO_BENCH_BINARY_DIR) + "/src/orvo_js_repl";
const std::string kFake = std::string(ORVO_BENCH_SOURCE_DIR) + "/tests/fakes/fake_computer_use.py";
constexpr int kClicks = 1000;
constexpr int kShots = 20;
constexpr std::size_t kShotBytes = 3'000'000;

// Round trips of `line` in microseconds, after a few unmeasured ones; none on failure.
std::optional<std::vector<double>> round_trips(Child& child, Lines& lines, const std::string& line, int count,
                                               std::string_view expect) {
  std::vector<double> us;
  for (int i = 0; i < count + 5; ++i) {
    const auto t0 = steady_clock::now();
    if (!send(child, line)) return std::nullopt;
    auto answer = lines.next();
    if (!answer || answer->find(expect) == std::string::npos) {
      std::fprintf(stderr, "unexpected answer: %.300s\n", answer ? answer->c_str() : "(none)");
      return std::nullopt;
    }
    if (i >= 5) us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  return us;
}

}  // namespace

int main() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("orvo-sky-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string script = (dir / "script.json").string();
  std::ofstream(script) << R"({"get_app_state":{"screenshot_bytes":)" << kShotBytes << "}}";

  // The bare client: the handshake, then the same tools/call lines the bridge writes.
  Command fake_command(kFake, {"mcp"});
  fake_command.set_env("FAKE_COMPUTER_USE_SCRIPT", script);
  auto fake = start(fake_command);
  if (!fake) return 1;
  Lines fake_lines(fake->stdout_pipe().get());
  send(
      *fake,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"orvo_js_repl","version":"0.0.4"}}})");
  if (!fake_lines.next()) return 1;
  send(*fake, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  auto bare_click = round_trips(
      *fake, fake_lines,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"click","arguments":{"app":"Finder"}}})",
      kClicks, R"("result")");
  auto bare_shot = round_trips(
      *fake, fake_lines,
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_app_state","arguments":{"app":"Finder"}}})",
      kShots, R"("screenshot")");
  fake->stdin_pipe().reset();
  (void)fake->wait();
  if (!bare_click || !bare_shot) return 1;

  // Through orvo_js_repl.
  Command repl_command(kRepl);
  repl_command.set_env("ORVO_COMPUTER_USE_SERVER", kFake);
  repl_command.set_env("FAKE_COMPUTER_USE_SCRIPT", script);
  auto repl = start(repl_command);
  if (!repl) return 1;
  Lines lines(repl->stdout_pipe().get());
  auto trivial = round_trips(*repl, lines, js_call("await setupComputerUseRuntime()"), kClicks, R"("isError":false)");
  auto click = round_trips(*repl, lines, js_call("await setupComputerUseRuntime(); await sky.click({app: 'Finder'})"),
                           kClicks, R"("isError":false)");
  auto shot = round_trips(*repl, lines,
                          js_call("{ const s = await sky.get_app_state({app: 'Finder'}); "
                                  "await nodeRepl.emitImage(s.screenshot) }"),
                          kShots, R"("mimeType":"image/png")");
  repl->stdin_pipe().reset();
  (void)repl->wait();
  std::filesystem::remove_all(dir);
  if (!trivial || !click || !shot) return 1;

  std::printf("sky.click in a js call: median %.1f us, p99 %.1f us over %d calls\n", percentile(*click, 0.5),
              percentile(*click, 0.99), kClicks);
  std::printf("the same js call without the click: median %.1f us, p99 %.1f us\n", percentile(*trivial, 0.5),
              percentile(*trivial, 0.99));
  std::printf("bare client, same click: median %.1f us, p99 %.1f us; ratio (median) %.2f\n",
              percentile(*bare_click, 0.5), percentile(*bare_click, 0.99),
              percentile(*click, 0.5) / percentile(*bare_click, 0.5));
  std::printf("3 MB screenshot, get_app_state + emitImage in a js call: median %.2f ms over %d calls\n",
              percentile(*shot, 0.5) / 1000, kShots);
  std::printf("bare client, same get_app_state: median %.2f ms; ratio %.2f\n", percentile(*bare_shot, 0.5) / 1000,
              percentile(*shot, 0.5) / percentile(*bare_shot, 0.5));
  return 0;
}
