// What the acting tools cost beyond their own pauses:
//   - MCP type_text of 10,000 ASCII characters through the built helper's bridge (313
//     runs of at most 32 units, 8 ms after each), after a first call; median of 5,
//     against the 313 × 8 ms of pauses;
//   - a one-shot `use` request of 16 actions (moves and scrolls, whose only pause is the
//     90 ms after each action), against its 16 × 90 ms floor; median of 5. The same
//     request without actions (start-up, window lookup, capture) is timed beside it, so
//     the rest of the overhead can be told apart.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "stats.h"

using namespace std::chrono;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

const fs::path kHelper = fs::path(ORVO_BENCH_BINARY_DIR) / "src" / "orvo-computer-use";
constexpr int kRuns = 5;
constexpr int kTypedChars = 10000;
// 10,000 characters in runs of at most 32 make 313 runs (312 × 32 = 9,984, plus one run of 16), so
// the pauses alone take 313 × 8 = 2,504 ms.
constexpr double kTypeFloorMs = 313 * 8.0;
constexpr int kActions = 16;
// 16 actions × 90 ms = 1,440 ms of pauses.
constexpr double kUseFloorMs = kActions * 90.0;

// Prints the failure with the benchmark's name and exits with status 1, so any failed step ends
// the whole run.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "computer_use_input_bench: %s\n", what.c_str());
  std::exit(1);
}

using orvo::bench::median;

void write_all(int fd, std::string_view bytes) {
  if (!process::write_all(fd, bytes)) die("write failed");
}

// Returns the first buffered line without its newline and keeps the bytes after it in `buffer` for
// the next call; it dies on end of output or a read error.
std::string read_line(int fd, std::string& buffer) {
  char chunk[65536];
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) die("the helper closed its output");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Removes ORVO_COMPUTER_USE_PROCESS_DIRECTORY from the inherited environment as well, so a value
// set outside the benchmark cannot reach the helper.
process::Command helper(const fs::path& root, std::vector<std::string> args) {
  process::Command c(kHelper.string(), std::move(args));
  c.set_env("ORVO_COMPUTER_USE_DESKTOP", (root / "desktop").string());
  c.set_env("XDG_RUNTIME_DIR", (root / "run").string());
  c.env_remove.push_back("ORVO_COMPUTER_USE_PROCESS_DIRECTORY");
  return c;
}

// Notes frontmost with Accessibility granted: typed text goes straight to it, unrouted.
double type_text_ms(const fs::path& root) {
  // The temporary stream is flushed and closed at the end of this statement, before the helper
  // starts and reads the file.
  std::ofstream(root / "desktop" / "desktop.json") <<
      R"({"permissions":{"screenRecording":true,"accessibility":true},"frontmostPid":500,
    "displays":[{"frame":[0,0,3200,2000],"scale":1}],
    "apps":[{"pid":500,"bundleId":"com.apple.Notes","name":"Notes","ax":"app"}],
    "windows":[{"id":4242,"pid":500,"title":"Shopping","frame":[100,80,2880,1800]}]})";
  process::Command c = helper(root, {"mcp"});
  c.in = process::Stdio::pipe;
  c.out = process::Stdio::pipe;
  c.err = process::Stdio::null;
  auto child = process::spawn(c);
  if (!child) die("could not start the helper");
  // A single newline-terminated JSON-RPC line carrying 10,000 'x' characters.
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"type_text","arguments":{"app":"Notes","text":")" +
      std::string(kTypedChars, 'x') + "\"}}}\n";
  std::string buffer;
  // Times one request and its answer line; an answer that reports isError or carries an "error"
  // member ends the run.
  auto once = [&] {
    const auto start = steady_clock::now();
    write_all(child->stdin_pipe().get(), call);
    std::string answer = read_line(child->stdout_pipe().get(), buffer);
    const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
    if (answer.find("isError\":true") != std::string::npos || answer.find("\"error\"") != std::string::npos)
      die("type_text failed: " + answer.substr(0, 300));
    return ms;
  };
  (void)once();
  // Five timed calls after the untimed one above.
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) times.push_back(once());
  child->stdin_pipe().reset();
  (void)child->wait();

  // The events file holds each call's 313 runs, down and up.
  std::ifstream events(root / "desktop" / "events.jsonl");
  // The events file is never cleared in this phase, so it holds the warm-up call too: (5 + 1)
  // calls × 313 runs × 2 events (down and up) = 3,756 key lines, and any other count ends the run.
  std::size_t keys = 0;
  for (std::string line; std::getline(events, line);)
    if (line.find("\"type\":\"key\"") != std::string::npos) ++keys;
  if (keys != static_cast<std::size_t>(kRuns + 1) * 313 * 2) die("unexpected key events: " + std::to_string(keys));
  return median(times);
}

// Without actions the "actions" member is left out entirely; the closing brace of the request is
// added last in both cases.
std::string use_request(std::string_view actions) {
  return std::string(
             R"({"operation":"use","target":{"windowId":4242,"bundleId":"com.apple.Notes","appName":"old","windowTitle":"old","width":1440,"height":900})") +
         (actions.empty() ? "" : R"(,"actions":)" + std::string(actions)) + "}";
}

// Times one one-shot helper run from spawn to exit, which counts only when its output contains the
// expected summary text.
double use_ms(const fs::path& root, const std::string& request, std::string_view summary) {
  const auto start = steady_clock::now();
  auto out = process::run(helper(root, {}), {.input = request, .limit = 60s});
  const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
  if (!out) die("use did not run: " + out.error().chain_text());
  if (out->stdout_bytes.find(summary) == std::string::npos)
    die("unexpected use answer: " + out->stdout_bytes.substr(0, 300));
  return ms;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "orvo-cu-input-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("no temporary folder");
  const fs::path root = pattern;
  fs::create_directories(root / "desktop");
  fs::create_directories(root / "run");

  // Runs first, on its own desktop.json; the file is replaced below for the use runs.
  const double typed = type_text_ms(root);

  // Notes in the background, its window filled with one colour.
  fs::remove(root / "desktop" / "events.jsonl");
  std::ofstream(root / "desktop" / "desktop.json") <<
      R"({"permissions":{"screenRecording":true,"accessibility":true},"displays":[{"frame":[0,0,1440,900]}],
    "apps":[{"pid":4242,"bundleId":"com.apple.Notes","name":"Notes"},{"pid":30,"bundleId":"com.apple.Terminal","name":"Terminal"}],
    "windows":[{"id":4242,"pid":4242,"frame":[100,100,800,500],"color":"#336699"},
               {"id":30,"pid":30,"title":"shell","frame":[0,0,800,600]}]})";
  // Even indices are moves to x = 100, 200, …, 800 at y = 300, and odd indices are scrolls of -3,
  // giving 8 of each.
  std::string actions = "[";
  for (int i = 0; i < kActions; ++i) {
    if (i > 0) actions += ",";
    actions += i % 2 == 0 ? R"({"type":"move","x":)" + std::to_string(100 + i * 50) + R"(,"y":300})"
                          : std::string(R"({"type":"scroll","deltaY":-3})");
  }
  actions += "]";
  const std::string with_actions = use_request(actions), bare = use_request("");
  // The helper's expected summary, "Completed 16 actions in Notes.".
  const std::string done = "Completed " + std::to_string(kActions) + " actions in Notes.";
  (void)use_ms(root, with_actions, done);
  (void)use_ms(root, bare, "Captured Notes.");
  // Each request ran once untimed just above; the timed runs then alternate the two so both see
  // the same load.
  std::vector<double> uses, bares;
  for (int i = 0; i < kRuns; ++i) {
    uses.push_back(use_ms(root, with_actions, done));
    bares.push_back(use_ms(root, bare, "Captured Notes."));
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  const double u = median(uses), b = median(bares);
  std::printf("MCP type_text, 10,000 characters, median of %d:   %8.1f ms\n", kRuns, typed);
  std::printf("  floor 313 x 8 ms:                               %8.1f ms   ratio %.3f, overhead %.1f ms\n",
              kTypeFloorMs, typed / kTypeFloorMs, typed - kTypeFloorMs);
  std::printf("use with 16 actions (one-shot), median of %d:     %8.1f ms\n", kRuns, u);
  std::printf("  floor 16 x 90 ms:                               %8.1f ms   ratio %.3f, overhead %.1f ms\n",
              kUseFloorMs, u / kUseFloorMs, u - kUseFloorMs);
  std::printf("use without actions (one-shot), median of %d:     %8.1f ms\n", kRuns, b);
  // What is left once the pauses and the cost of a bare run are taken out, that is, the cost of
  // the actions themselves.
  std::printf("  16-action use less floor and bare use:          %8.1f ms\n", u - kUseFloorMs - b);
  return 0;
}
