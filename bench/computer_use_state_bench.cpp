// What get_app_state costs:
//   - one get_app_state (disableDiff, so the whole text is rendered) of a window with
//     5,000 elements, through the built helper's MCP bridge after a first call, against
//     reading and parsing that desktop.json alone in this process; medians of 15, ratio;
//   - rendering the diff of two 5,000-line state texts that differ in every tenth line,
//     median of 50.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "computer_use_helper/app_state.h"
#include "stats.h"

using namespace std::chrono;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

const fs::path kHelper = fs::path(ORVO_BENCH_BINARY_DIR) / "src" / "orvo-computer-use";
constexpr int kElements = 5000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "computer_use_state_bench: %s\n", what.c_str());
  std::exit(1);
}

using orvo::bench::median;

// Builds one window element plus buttons e1 to e4999, 5,000 elements in all, each button with a
// role, a title, help text and two actions; the window lists every button as a child.
std::string desktop_text() {
  std::string refs, elements;
  for (int i = 1; i < kElements; ++i) {
    refs += (i > 1 ? "," : "") + std::string("{\"ref\":\"e") + std::to_string(i) + "\"}";
    elements += ",\"e" + std::to_string(i) + "\":{\"attributes\":{\"AXRole\":\"AXButton\",\"AXTitle\":\"Button " +
                std::to_string(i) + "\",\"AXHelp\":\"Does thing " + std::to_string(i) +
                "\"},\"actions\":[\"AXPress\",\"AXRaise\"]}";
  }
  // After the refs, "]}}" closes AXChildren, the window's attributes and the window; each button
  // entry brings its own leading comma, and the final "}}" closes "elements" and the whole
  // document.
  return R"({"permissions":{"screenRecording":true,"accessibility":true},"displays":[{"frame":[0,0,1440,900]}],
    "apps":[{"pid":500,"bundleId":"com.apple.Notes","name":"Notes","ax":"app"}],
    "windows":[{"id":77,"pid":500,"title":"Big","frame":[100,100,800,500],"color":"#ffffff"}],
    "elements":{"app":{"attributes":{"AXWindows":[{"ref":"win"}]}},
      "win":{"attributes":{"AXRole":"AXWindow","AXTitle":"Big","AXChildren":[)" +
         refs + "]}}" + elements + "}}";
}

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

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "orvo-cu-state-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("no temporary folder");
  const fs::path root = pattern;
  fs::create_directories(root / "desktop");
  fs::create_directories(root / "run");
  const fs::path state_file = root / "desktop" / "desktop.json";
  // The temporary stream is flushed and closed at the end of this statement, before the helper
  // starts and reads the file.
  std::ofstream(state_file) << desktop_text();

  process::Command c(kHelper.string(), {"mcp"});
  c.set_env("ORVO_COMPUTER_USE_DESKTOP", (root / "desktop").string());
  c.set_env("XDG_RUNTIME_DIR", (root / "run").string());
  c.env_remove.push_back("ORVO_COMPUTER_USE_PROCESS_DIRECTORY");
  c.in = process::Stdio::pipe;
  c.out = process::Stdio::pipe;
  auto child = process::spawn(c);
  if (!child) die("could not start the helper");
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_app_state","arguments":{"app":"Notes","disableDiff":true}}})"
      "\n";
  std::string buffer;
  write_all(child->stdin_pipe().get(), call);
  std::string first = read_line(child->stdout_pipe().get(), buffer);
  // This first call is untimed; its answer must contain the last button's line, which shows the
  // whole tree was rendered.
  if (first.find("4999 button Button 4999") == std::string::npos) die("unexpected answer: " + first.substr(0, 300));
  std::vector<double> states, parses;
  // Each round times one bridge call, then reads and parses the same file in this process, so both
  // series see the same load.
  for (int i = 0; i < 15; ++i) {
    auto start = steady_clock::now();
    write_all(child->stdin_pipe().get(), call);
    (void)read_line(child->stdout_pipe().get(), buffer);
    states.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    start = steady_clock::now();
    std::ifstream in(state_file);
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = json::parse(ss.str());
    if (!parsed) die("desktop.json does not parse");
    parses.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  child->stdin_pipe().reset();
  (void)child->wait();

  // Both texts have a header and 4,999 button lines; the new text adds " again" to every tenth
  // line (10, 20, …, 4990), which changes 499 lines.
  std::string old_text = "Window: \"Big\", App: Notes.\n0 window Big", new_text = old_text;
  for (int i = 1; i < kElements; ++i) {
    const std::string line = "\n\t" + std::to_string(i) + " button Button " + std::to_string(i) + ", Help: Does thing";
    old_text += line;
    new_text += line + (i % 10 == 0 ? " again" : "");
  }
  std::vector<double> diffs;
  std::size_t size = 0;
  for (int i = 0; i < 50; ++i) {
    // A fresh store each round: the untimed first render gives it the old text under "com.x", so
    // only the second render, the diff, is timed.
    computer_use_helper::AccessibilityDiffStore store;
    store.render(old_text, "com.x", false);
    const auto start = steady_clock::now();
    size = store.render(new_text, "com.x", false).size();
    diffs.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  const double s = median(states), p = median(parses);
  std::printf("get_app_state, 5,000 elements, median of 15:      %8.2f ms\n", s);
  std::printf("read and parse that desktop.json, median of 15:   %8.2f ms\n", p);
  std::printf("  ratio get_app_state / parse: %.1f\n", s / p);
  // `size` is the length of the last round's diff output.
  std::printf("diff of two 5,000-line texts (%zu bytes out), median of 50: %8.3f ms\n", size, median(diffs));
  return 0;
}
