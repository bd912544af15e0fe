// orvo_js_repl driving the real Computer Use helper through sky, on a simulated desktop.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "js_repl_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;

// The simulated desktop holds one app with one window containing a static text element. The
// expected text is a header line, then the tree with numbered entries, indented by tabs. The run
// directory comes from this test's temp dir, and the inherited ORVO_COMPUTER_USE_PROCESS_DIRECTORY
// is removed so the caller's setting cannot reach the helper.
TEST(JsReplRealHelper, GetAppStateTextAndScreenshot) {
  test_support::TempDir dir("orvo-cu-repl");
  const fs::path desktop = dir.path() / "desktop";
  fs::create_directories(desktop);
  fs::create_directories(dir.path() / "run");
  test_support::write_file(desktop / "desktop.json", R"({"permissions":{"screenRecording":true,"accessibility":true},
    "displays":[{"frame":[0,0,1440,900]}],
    "apps":[{"pid":500,"bundleId":"com.apple.Notes","name":"Notes","ax":"app"}],
    "windows":[{"id":77,"pid":500,"title":"Shopping list","frame":[100,100,800,500],"color":"#ffeedd"}],
    "elements":{"app":{"attributes":{"AXWindows":[{"ref":"win"}]}},
                "win":{"attributes":{"AXRole":"AXWindow","AXTitle":"Shopping list","AXChildren":[{"ref":"t"}]}},
                "t":{"attributes":{"AXRole":"AXStaticText","AXValue":"Hello"}}}})");
  JsRepl repl({{"ORVO_COMPUTER_USE_SERVER", std::string(ORVO_TEST_BINARY_DIR) + "/src/orvo-computer-use"},
               {"ORVO_COMPUTER_USE_DESKTOP", desktop.string()},
               {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}},
              {"ORVO_COMPUTER_USE_PROCESS_DIRECTORY"});
  auto r = repl.js(
      "await setupComputerUseRuntime(); const state = await sky.get_app_state({app: 'Notes'}); "
      "await nodeRepl.emitImage(state.screenshot); nodeRepl.write(state.text)");
  EXPECT_FALSE(result_is_error(r)) << json::to_string(r);
  EXPECT_EQ(result_text(r), "Window: \"Shopping list\", App: Notes.\n0 window Shopping list\n\t1 text Hello");
  const auto& content = r.find("content")->as_array();
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(*content[1].find_text("type"), "image");
  // A loose size check, since the real image bytes are not fixed here.
  EXPECT_GT(content[1].find_text("data")->size(), 100u);
  EXPECT_EQ(repl.finish().status, 0);
}

// The command lines of the running processes (zombies left out) whose environment holds
// `entry` exactly: here, every process started under one test's simulated desktop.
std::vector<std::string> processes_with(const std::string& entry) {
  // /proc/<pid>/environ ends each entry with NUL, so searching NUL + entry + NUL after a leading
  // NUL matches whole entries only. For example, "A=1" does not match "A=10".
  const std::string nul(1, '\0');
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string pid = dir.path().filename().string();
    // Skips /proc entries that are not process ids, such as self.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = test_support::read_file(dir.path() / "environ");
    if ((nul + environ).find(nul + entry + nul) == std::string::npos) continue;
    const std::string stat = test_support::read_file(dir.path() / "stat");
    // The command name in stat sits in parentheses and may itself contain ')' or blanks, so the
    // state letter is read two characters after the last ')'. 'Z' marks a zombie.
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') continue;
    std::string command = test_support::read_file(dir.path() / "cmdline");
    // Arguments are NUL-separated, so after this each argument ends with a blank, which
    // any_ends_with relies on.
    std::replace(command.begin(), command.end(), '\0', ' ');
    found.push_back(pid + ": " + command);
  }
  return found;
}

// Whether some command line ends with `tail` (each argument is followed by a blank).
bool any_ends_with(const std::vector<std::string>& lines, std::string_view tail) {
  // `tail` must include the trailing blank of the last argument.
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(tail); });
}

// element_index 3 is the Add button in the state tree. The desktop's events.jsonl must record an
// AXPress on element "b".
TEST(JsReplRealHelper, ClickAnElementThroughSkyAndLeaveNoHelperRunning) {
  test_support::TempDir dir("orvo-cu-repl");
  const fs::path desktop = dir.path() / "desktop";
  fs::create_directories(desktop);
  fs::create_directories(dir.path() / "run");
  test_support::write_file(desktop / "desktop.json", R"({"permissions":{"screenRecording":true,"accessibility":true},
    "displays":[{"frame":[0,0,1440,900]}],
    "apps":[{"pid":500,"bundleId":"com.apple.Notes","name":"Notes","ax":"app"}],
    "windows":[{"id":77,"pid":500,"title":"Shopping list","frame":[100,100,800,500]}],
    "elements":{"app":{"attributes":{"AXWindows":[{"ref":"win"}]}},
                "win":{"attributes":{"AXRole":"AXWindow","AXTitle":"Shopping list",
                                     "AXChildren":[{"ref":"milk"},{"ref":"eggs"},{"ref":"b"}]}},
                "milk":{"attributes":{"AXRole":"AXStaticText","AXValue":"Milk"}},
                "eggs":{"attributes":{"AXRole":"AXStaticText","AXValue":"Eggs"}},
                "b":{"attributes":{"AXRole":"AXButton","AXTitle":"Add"},"actions":["AXPress"]}}})");
  // The exact environment entry is unique to this test's temp dir, so only processes started under
  // it are counted.
  const std::string ours = "ORVO_COMPUTER_USE_DESKTOP=" + desktop.string();
  JsRepl repl({{"ORVO_COMPUTER_USE_SERVER", std::string(ORVO_TEST_BINARY_DIR) + "/src/orvo-computer-use"},
               {"ORVO_COMPUTER_USE_DESKTOP", desktop.string()},
               {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}},
              {"ORVO_COMPUTER_USE_PROCESS_DIRECTORY"});
  auto r = repl.js(
      "await setupComputerUseRuntime(); const state = await sky.get_app_state({app: 'Notes'}); "
      "await sky.click({app: 'Notes', element_index: 3}); nodeRepl.write(state.text)");
  EXPECT_FALSE(result_is_error(r)) << json::to_string(r);
  EXPECT_NE(result_text(r).find("\t3 button Add"), std::string::npos) << result_text(r);
  const std::string events = test_support::read_file(desktop / "events.jsonl");
  EXPECT_NE(events.find(R"("type":"axAction","t":)"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("element":"b","action":"AXPress")"), std::string::npos) << events;

  // The helper, its relaunched copy and the copy's status agent run under the REPL...
  std::vector<std::string> running;
  // eventually allows for the relaunched copy and the status agent starting after the call has
  // returned.
  EXPECT_TRUE(eventually([&] {
    running = processes_with(ours);
    return any_ends_with(running, "/orvo-computer-use mcp ") && any_ends_with(running, " status-agent ") &&
           std::any_of(running.begin(), running.end(),
                       [](const std::string& l) { return l.find(" mcp mcp-child --socket ") != std::string::npos; });
  })) << ::testing::PrintToString(running);
  // ...and none of them outlives its shutdown.
  EXPECT_EQ(repl.finish().status, 0);
  // After finish, every process carrying the entry must disappear within eventually's wait.
  EXPECT_TRUE(eventually([&] { return (running = processes_with(ours)).empty(); }))
      << ::testing::PrintToString(running);
}

}  // namespace
}  // namespace orvo::testing
