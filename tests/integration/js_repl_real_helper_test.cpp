// orvo_js_repl driving the real Computer Use helper through sky, on a simulated desktop.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "js_repl_process.h"
#include "support/temp_dir.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_GT(content[1].find_text("data")->size(), 100u);
  EXPECT_EQ(repl.finish().status, 0);
}

TEST(JsReplRealHelper, ClickAnElementThroughSky) {
  test_support::TempDir dir("orvo-cu-repl");
  const fs::path desktop = dir.path() / "desktop";
  fs::create_directories(desktop);
  fs::create_directories(dir.path() / "run");
  test_support::write_file(desktop / "desktop.json", R"({"permissions":{"screenRecording":true,"accessibility":true},
    "displays":[{"frame":[0,0,1440,900]}],
    "apps":[{"pid":500,"bundleId":"com.apple.Notes","name":"Notes","ax":"app"}],
    "windows":[{"id":77,"pid":500,"title":"Shopping list","frame":[100,100,800,500]}],
    "elements":{"app":{"attributes":{"AXWindows":[{"ref":"win"}]}},
                "win":{"attributes":{"AXRole":"AXWindow","AXTitle":"Shopping list","AXChildren":[{"ref":"b"}]}},
                "b":{"attributes":{"AXRole":"AXButton","AXTitle":"Add"},"actions":["AXPress"]}}})");
  JsRepl repl({{"ORVO_COMPUTER_USE_SERVER", std::string(ORVO_TEST_BINARY_DIR) + "/src/orvo-computer-use"},
               {"ORVO_COMPUTER_USE_DESKTOP", desktop.string()},
               {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}},
              {"ORVO_COMPUTER_USE_PROCESS_DIRECTORY"});
  auto r = repl.js(
      "await setupComputerUseRuntime(); await sky.get_app_state({app: 'Notes'}); "
      "await sky.click({app: 'Notes', element_index: 1}); nodeRepl.write('clicked')");
  EXPECT_FALSE(result_is_error(r)) << json::to_string(r);
  EXPECT_EQ(result_text(r), "clicked");
  EXPECT_EQ(repl.finish().status, 0);
  const std::string events = test_support::read_file(desktop / "events.jsonl");
  EXPECT_NE(events.find(R"("type":"axAction","t":)"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("element":"b","action":"AXPress")"), std::string::npos) << events;
}

}  // namespace
}  // namespace orvo::testing
