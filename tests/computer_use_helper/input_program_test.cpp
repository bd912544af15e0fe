// Synthetic input through the program's MCP bridge: clicks at screenshot coordinates, key
// presses and typed text, each with the route that lets a background app accept them.

#include <algorithm>

#include "computer_use_helper/mcp_server.h"
#include "helper_fixture.h"

namespace orvo::computer_use_helper::testing {
namespace {

// Input is read back from the simulated desktop's event log. Each event is compared as a short
// text built by brief.
class InputTest : public HelperTest {
 protected:
  // Notes (pid 500) with window 4242 at [100,80,2880,1800] on a display twice the screenshot
  // size, so its screenshot is 1440 × 900; Safari (pid 600) with window 5252; `extra` adds
  // top-level members.
  void notes(std::string_view extra = "") {
    // The whole desktop state is replaced, and `extra` holds bare top-level members joined after a
    // comma. The window is 2880 × 1800 at (100, 80) and its screenshot is 1440 × 900, so
    // screenshot point (x, y) lands on screen at (100 + 2x, 80 + 2y).
    set_desktop(std::string(R"({"permissions":{"screenRecording":true,"accessibility":true},
      "displays":[{"frame":[0,0,3200,2000],"scale":1}],
      "apps":[{"pid":500,"bundleId":"com.apple.Notes","name":"Notes","ax":"app"},
              {"pid":600,"bundleId":"com.apple.Safari","name":"Safari"}],
      "windows":[{"id":4242,"pid":500,"title":"Shopping","frame":[100,80,2880,1800]},
                 {"id":5252,"pid":600,"title":"Start","frame":[0,0,800,600]}])") +
                (extra.empty() ? "" : ",") + std::string(extra) + "}");
  }
  McpSession session() { return McpSession(command({"mcp"})); }

  static json::Value args(std::string_view text) { return *json::parse(text); }
  // The answer's error text, or "" for the empty success result.
  static std::string outcome(const json::Value& answer) {
    // A string is an error message from McpSession::call. A success has its text at
    // /content/0/text, which is "" for the empty result, and anything else comes back as JSON so a
    // mismatch shows it.
    if (answer.is_string()) return answer.as_string();
    const json::Value* text = json::pointer(answer, "/content/0/text");
    return text ? text->as_string() : json::to_string(answer);
  }
  // The input events (mouse, key, scroll, appkit, tap), in order.
  std::vector<json::Value> input() const {
    std::vector<json::Value> out;
    for (auto& e : events()) {
      const std::string& t = *e.find_text("type");
      // axAction events are kept too, so an element press shows among the routing events around
      // it.
      if (t == "mouse" || t == "key" || t == "scroll" || t == "appkit" || t == "tap" || t == "axAction")
        out.push_back(e);
    }
    return out;
  }
  std::vector<json::Value> input_from(std::size_t first) const {
    auto all = input();
    // Clamping `first` to the size gives an empty vector, rather than an iterator past the end,
    // when fewer events exist.
    return std::vector<json::Value>(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end());
  }
  // Each event as a short text: "tap started 500", "appkit 13/1 500 w4242 f786432",
  // "mouse 1 500 (1540,980) b0 c1", "key 17 down f1179648".
  static std::string brief(const json::Value& e) {
    const std::string& t = *e.find_text("type");
    auto n = [&](std::string_view k) {
      // A missing member prints "-". A whole number prints without decimals, and any other number
      // goes through std::to_string with six decimals.
      const json::Value* v = e.find(k);
      if (v == nullptr) return std::string("-");
      auto d = v->number_f64().value_or(0);
      return d == std::floor(d) ? std::to_string(static_cast<std::int64_t>(d)) : std::to_string(d);
    };
    if (t == "tap") return "tap " + *e.find_text("state") + " " + n("pid");
    if (t == "appkit")
      return "appkit " + n("eventType") + "/" + n("subtype") + " " + n("pid") + " w" + n("windowNumber") + " f" +
             n("flags");
    if (t == "mouse")
      return "mouse " + n("eventType") + " " + n("pid") + " (" + n("x") + "," + n("y") + ") b" + n("button") + " c" +
             n("clickCount");
    // A missing or false "down" prints as up.
    if (t == "key") return "key " + n("keyCode") + (e.find_bool("down") == true ? " down" : " up") + " f" + n("flags");
    if (t == "axAction") return "axAction " + *e.find_text("element") + " " + *e.find_text("action");
    return t;
  }
  static std::vector<std::string> briefs(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(brief(e));
    return out;
  }
  // A t that is not a number reads as 0.
  static double t(const json::Value& e) { return e.find("t")->number_f64().value_or(0); }
};

using Lines = std::vector<std::string>;

TEST_F(InputTest, ClickRoutesOnceThenClicksAtTheMappedPoint) {
  // frontmostPid 1 matches neither app, so Notes is in the background and the first click routes
  // to it first.
  notes(R"("frontmostPid":1)");
  {
    McpSession mcp = session();
    EXPECT_EQ(outcome(mcp.call("click", args(R"({"app":"Notes","x":720,"y":450})"))), "");
    auto first = input();
    // (720, 450) maps to (100 + 1440, 80 + 900) = (1540, 980) on screen, and the tap start and two
    // appkit events come before the down and up.
    EXPECT_EQ(briefs(first), (Lines{"tap started 500", "appkit 13/1 500 w4242 f786432", "appkit 21/32768 500 w0 f0",
                                    "mouse 1 500 (1540,980) b0 c1", "mouse 2 500 (1540,980) b0 c1"}));
    ASSERT_EQ(first.size(), 5u);
    // The down carries the window-relative point (1440, 900), pressure 1 against 0 on the up, and
    // the same event number as the up. The up follows at least 35 later in t.
    const json::Value& down = first[3];
    EXPECT_EQ(down.find("windowX")->number_f64(), 1440.0);
    EXPECT_EQ(down.find("windowY")->number_f64(), 900.0);
    EXPECT_EQ(down.find("windowId")->number_f64(), 4242.0);
    EXPECT_EQ(down.find("pressure")->number_f64(), 1.0);
    EXPECT_EQ(first[4].find("pressure")->number_f64(), 0.0);
    EXPECT_EQ(down.find("eventNumber")->number_f64(), first[4].find("eventNumber")->number_f64());
    EXPECT_GE(t(first[4]) - t(down), 35);

    // The route stands: a second click posts only its mouse events; x -50 lands on the
    // window's left edge, and a double click counts 1 then 2, 70 ms after each up.
    EXPECT_EQ(outcome(mcp.call("click", args(R"({"app":"Notes","x":-50,"y":0,"click_count":2})"))), "");
    // The first click left five events, so this click's events start at index 5.
    auto second = input_from(5);
    EXPECT_EQ(briefs(second), (Lines{"mouse 1 500 (100,80) b0 c1", "mouse 2 500 (100,80) b0 c1",
                                     "mouse 1 500 (100,80) b0 c2", "mouse 2 500 (100,80) b0 c2"}));
    ASSERT_EQ(second.size(), 4u);
    EXPECT_GE(t(second[2]) - t(second[1]), 70);

    // A right click on another app ends Notes' route first, then routes with a left
    // activation click before the marker.
    EXPECT_EQ(outcome(mcp.call("click", args(R"({"app":"Safari","x":0,"y":0,"mouse_button":" Right"})"))), "");
    // Index 9 is the 5 + 4 events of the earlier clicks. Notes' route ends with one appkit event
    // and its tap stop before Safari's tap starts. Safari's 800 × 600 window needs no shrinking,
    // so its screenshot (0, 0) stays (0, 0).
    auto third = input_from(9);
    EXPECT_EQ(briefs(third),
              (Lines{"appkit 13/2 500 w0 f0", "tap stopped 500", "tap started 600", "appkit 13/1 600 w5252 f786432",
                     "mouse 1 600 (0,0) b0 c1", "mouse 2 600 (0,0) b0 c1", "appkit 21/32768 600 w0 f0",
                     "mouse 3 600 (0,0) b1 c1", "mouse 4 600 (0,0) b1 c1"}));
  }
  // The end of the MCP input ends Safari's route.
  auto all = input();
  // Leaving the block destroyed the session, which closed the bridge's input, so the log ends with
  // Safari's route ending.
  EXPECT_EQ(briefs(std::vector<json::Value>(all.end() - 2, all.end())),
            (Lines{"appkit 13/2 600 w0 f0", "tap stopped 600"}));
}

TEST_F(InputTest, ClickOnTheFrontmostAppPostsNoRouteAndDropsOne) {
  // Without frontmostPid, Notes is in the background and the first click routes to it: five
  // events.
  notes();
  McpSession mcp = session();
  EXPECT_EQ(outcome(mcp.call("click", args(R"({"app":"Notes","x":0,"y":0})"))), "");
  ASSERT_EQ(input().size(), 5u);
  // Notes becomes frontmost between calls. The next click stops the tap without the appkit end
  // event seen on an app switch, and then posts plain mouse events.
  auto updated = platform::update_desktop(desktop(), [](json::Value& v) { v.set("frontmostPid", json::Value(500)); });
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(outcome(mcp.call("click", args(R"({"app":"Notes","x":0,"y":0})"))), "");
  auto after = input_from(5);
  EXPECT_EQ(briefs(after), (Lines{"tap stopped 500", "mouse 1 500 (100,80) b0 c1", "mouse 2 500 (100,80) b0 c1"}));
}

TEST_F(InputTest, ClickArgumentErrorsPostNothing) {
  notes();
  McpSession mcp = session();
  // Each case is rejected before anything is posted, so the log ends with neither input nor cursor
  // events; a blank app name counts as missing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"app":"Notes","x":1,"y":1,"click_count":0})", "click_count must be an integer from 1 through 10"},
      {R"({"app":"Notes","x":1,"y":1,"click_count":11})", "click_count must be an integer from 1 through 10"},
      {R"({"app":"Notes","x":1,"y":1,"click_count":2.5})", "click_count must be an integer from 1 through 10"},
      {R"({"app":"Notes","x":1})", "Pointer actions require finite x and y coordinates"},
      {R"({"app":" "})", "app is required"},
      // A boolean reads as 1 or 0, never as an absent count (which would mean 1).
      {R"({"app":"Notes","x":1,"y":1,"click_count":false})", "click_count must be an integer from 1 through 10"},
  };
  for (const auto& [arguments, message] : cases) EXPECT_EQ(outcome(mcp.call("click", args(arguments))), message);
  EXPECT_TRUE(input().empty());
  EXPECT_TRUE(events_of("cursor").empty());
}

TEST_F(InputTest, WithoutTapOrWindowServerBridge) {
  // With no event tap, click and press_key both fail with the same message and post nothing.
  notes(R"("tapAvailable":false)");
  {
    McpSession mcp = session();
    EXPECT_EQ(outcome(mcp.call("click", args(R"({"app":"Notes","x":0,"y":0})"))),
              "macOS could not create an input event.");
    EXPECT_EQ(outcome(mcp.call("press_key", args(R"({"app":"Notes","key":"a"})"))),
              "macOS could not create an input event.");
  }
  EXPECT_TRUE(input().empty());
  // Without the window-server bridge a click still succeeds, but its mouse events carry only
  // screen points: no windowX, and screenshot x 0 becomes screen x 100.
  notes(R"("windowServerBridge":false)");
  McpSession mcp = session();
  EXPECT_EQ(outcome(mcp.call("click", args(R"({"app":"Notes","x":0,"y":0})"))), "");
  auto mice = events_of("mouse");
  ASSERT_EQ(mice.size(), 2u);
  EXPECT_EQ(mice[0].find("windowX"), nullptr);
  EXPECT_EQ(mice[0].find("x")->number_f64(), 100.0);
}

// Pointer actions move the cursor overlay that the status agent keeps over the window:
// its tip (4, 3 into the 32-point picture) on the acted screen point, y counted up from
// the bottom of the 2000-point primary display.
TEST_F(InputTest, PointerActionsMoveTheStatusAgentsOverlay) {
  notes(R"("frontmostPid":500)");
  McpSession mcp = session();
  const auto overlays = [&] { return test_support::read_file(desktop() / "overlays.json"); };
  const auto overlay_at = [&](int x, int y) {
    // One window's entry in overlays.json, keyed by window id, with coordinates written with a
    // trailing ".0".
    return "\"4242\":{\"visible\":true,\"x\":" + std::to_string(x) + ".0,\"y\":" + std::to_string(y) +
           ".0,\"level\":0}";
  };
  EXPECT_EQ(outcome(mcp.call("click", args(R"({"app":"Notes","x":720,"y":450})"))), "");
  // The click lands at screen (1540, 980), so the overlay sits at x 1540 − 4 = 1536 and y 2000 −
  // 980 − (32 − 3) = 991. eventually polls because the file need not be written yet when the call
  // returns.
  EXPECT_TRUE(eventually([&] { return overlays().find(overlay_at(1540 - 4, 2000 - 980 - 29)) != std::string::npos; }))
      << overlays();

  // A click without y on Safari's window sends no cursor line: when the drag's line has
  // come through, Safari's window has no overlay.
  EXPECT_EQ(outcome(mcp.call("click", args(R"({"app":"Safari","x":10})"))),
            "Pointer actions require finite x and y coordinates");
  EXPECT_EQ(outcome(mcp.call("drag", args(R"({"app":"Notes","from_x":0,"from_y":0,"to_x":1440,"to_y":900})"))), "");
  // (1440, 900) maps to screen (100 + 2880, 80 + 1800) = (2980, 1880), which puts the overlay at
  // (2976, 91).
  EXPECT_TRUE(eventually([&] { return overlays().find(overlay_at(2980 - 4, 2000 - 1880 - 29)) != std::string::npos; }))
      << overlays();
  EXPECT_EQ(overlays().find("5252"), std::string::npos) << overlays();
}

TEST_F(InputTest, PressKeyCombinations) {
  notes(R"("frontmostPid":500)");
  McpSession mcp = session();
  // Each case is a key text, the expected error ("" for success), the key code and the flags.
  // Spaces and letter case around the parts are ignored. cmd, shift, ctrl and alt give 0x100000,
  // 0x20000, 0x40000 and 0x80000, and "hyper" adds no flag. An empty part between two "+" is
  // skipped, but an empty last key is an error.
  const std::tuple<std::string_view, std::string_view, std::int64_t, std::uint64_t> cases[] = {
      {"cmd+shift+t", "", 17, 0x100000 | 0x20000},
      {" Ctrl + Alt + Delete ", "", 51, 0x40000 | 0x80000},
      {"hyper+a", "", 0, 0},
      {"F5", "", 96, 0},
      {"esc", "", 53, 0},
      {"cmd++a", "", 0, 0x100000},
      {"cmd+", "Key is empty", 0, 0},
      {"plus", "Unsupported key: plus", 0, 0},
  };
  for (const auto& [key, message, code, flags] : cases) {
    // Counting before each call lets each case check only the events it caused; a rejected key
    // adds none.
    const std::size_t before = events_of("key").size();
    json::Value a = json::Value::object();
    a.push("app", "Notes");
    a.push("key", json::Value(key));
    EXPECT_EQ(outcome(mcp.call("press_key", a)), message) << key;
    auto keys = events_of("key");
    if (!message.empty()) {
      EXPECT_EQ(keys.size(), before) << key;
      continue;
    }
    ASSERT_EQ(keys.size(), before + 2) << key;
    EXPECT_EQ(brief(keys[before]), "key " + std::to_string(code) + " down f" + std::to_string(flags)) << key;
    EXPECT_EQ(brief(keys[before + 1]), "key " + std::to_string(code) + " up f" + std::to_string(flags)) << key;
    // The up follows its down by at least 35 in t.
    EXPECT_GE(t(keys[before + 1]) - t(keys[before]), 35);
  }
}

TEST_F(InputTest, TypeTextInRunsOf32Units) {
  notes(R"("frontmostPid":500)");
  McpSession mcp = session();
  // 33 units make two runs, of 32 and 1. Each run posts a down and an up that both carry the run's
  // text, so there are four key events.
  const std::string text33(33, 'x');
  json::Value a = json::Value::object();
  a.push("app", "Notes");
  a.push("text", json::Value(text33));
  EXPECT_EQ(outcome(mcp.call("type_text", a)), "");
  auto keys = events_of("key");
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(*keys[0].find_text("text"), std::string(32, 'x'));
  EXPECT_EQ(keys[0].find_bool("down"), true);
  EXPECT_EQ(*keys[1].find_text("text"), std::string(32, 'x'));
  EXPECT_EQ(*keys[2].find_text("text"), "x");
  // The second run's down comes at least 8 after the first run's up.
  EXPECT_GE(t(keys[2]) - t(keys[1]), 8);

  // A character of two UTF-16 units at units 32 and 33 is not cut in half: that run
  // holds 31 units and the next starts with the whole character.
  const std::string emoji = "\xF0\x9F\x98\x80";
  a.set("text", json::Value(std::string(31, 'y') + emoji + "z"));
  EXPECT_EQ(outcome(mcp.call("type_text", a)), "");
  keys = events_of("key");
  ASSERT_EQ(keys.size(), 8u);
  EXPECT_EQ(*keys[4].find_text("text"), std::string(31, 'y'));
  EXPECT_EQ(*keys[6].find_text("text"), emoji + "z");

  // A missing text is rejected before any event is posted.
  EXPECT_EQ(outcome(mcp.call("type_text", args(R"({"app":"Notes"})"))), "text is required");
}

TEST_F(InputTest, DragPressesMovesTwelveStepsAndReleases) {
  notes(R"("frontmostPid":500)");
  McpSession mcp = session();
  // A drag without to_y is rejected with nothing posted.
  EXPECT_EQ(outcome(mcp.call("drag", args(R"({"app":"Notes","from_x":0,"from_y":0,"to_x":120})"))),
            "Pointer actions require finite x and y coordinates");
  EXPECT_TRUE(input().empty());
  EXPECT_EQ(outcome(mcp.call("drag", args(R"({"app":"Notes","from_x":0,"from_y":0,"to_x":120,"to_y":0})"))), "");
  auto mice = events_of("mouse");
  // (0, 0) to (120, 0) maps to screen (100, 80) to (340, 80). That gives one down, a drag event at
  // the start, twelve drag events of 20 points each, and one up, 15 in all. The up's windowX is
  // 120 × 2 = 240.
  ASSERT_EQ(mice.size(), 15u);
  EXPECT_EQ(brief(mice[0]), "mouse 1 500 (100,80) b0 c1");
  EXPECT_EQ(brief(mice[1]), "mouse 6 500 (100,80) b0 c0");
  EXPECT_EQ(brief(mice[2]), "mouse 6 500 (120,80) b0 c0");
  EXPECT_EQ(brief(mice[13]), "mouse 6 500 (340,80) b0 c0");
  EXPECT_EQ(brief(mice[14]), "mouse 2 500 (340,80) b0 c1");
  EXPECT_EQ(mice[14].find("windowX")->number_f64(), 240.0);
  const auto number = [](const json::Value& e) { return e.find("eventNumber")->number_f64(); };
  // Down and up share one event number, and all thirteen drag events share another.
  EXPECT_EQ(number(mice[0]), number(mice[14]));
  EXPECT_NE(number(mice[0]), number(mice[1]));
  for (std::size_t i = 2; i < 14; ++i) EXPECT_EQ(number(mice[i]), number(mice[1]));
}

TEST_F(InputTest, AnObservationRightAfterAnActionWaitsASecond) {
  notes(R"("frontmostPid":500)");
  McpSession mcp = session();
  EXPECT_EQ(outcome(mcp.call("press_key", args(R"({"app":"Notes","key":"a"})"))), "");
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(mcp.text("Safari").empty());  // another app's observation does not wait
  // Waiting is the behaviour here, so only a time tells it: a wait for Notes' second
  // would make Safari's observation take at least that second.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(mcp.text("Notes").empty());
  // The lower bound is 900 ms, not 1 s, because part of Notes' second passed between the key press
  // and `started`.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
}

// The window's three children take indices 1 to 3 in get_app_state's text. "add" has a frame and
// two actions, and "far" has no frame and refuses AXPress. "field" holds "ab ab" with a settable
// value and selection range.
constexpr std::string_view kElements = R"("elements":{
  "app":{"attributes":{"AXRole":"AXApplication","AXWindows":[{"ref":"win"}]}},
  "win":{"attributes":{"AXRole":"AXWindow","AXTitle":"Shopping","AXWindowNumber":4242,
                       "AXPosition":{"point":[100,80]},"AXSize":{"size":[2880,1800]},
                       "AXChildren":[{"ref":"add"},{"ref":"far"},{"ref":"field"}]}},
  "add":{"attributes":{"AXRole":"AXButton","AXTitle":"Add","AXPosition":{"point":[200,100]},
                       "AXSize":{"size":[100,40]}},"actions":["AXPress","AXShowMenu"]},
  "far":{"attributes":{"AXRole":"AXButton","AXTitle":"Far"},"actions":["AXPress"],"refuse":["AXPress"]},
  "field":{"attributes":{"AXRole":"AXTextField","AXValue":"ab ab","AXPosition":{"point":[400,200]},
                         "AXSize":{"size":[200,20]}},"settable":["AXValue","AXSelectedTextRange"]}})";

TEST_F(InputTest, ClickAnElementOfTheLastState) {
  notes(std::string(R"("frontmostPid":1,)") + std::string(kElements));
  McpSession mcp = session();
  // Element indices refer to the last get_app_state text, so before any state every index is
  // stale.
  EXPECT_EQ(outcome(mcp.call("click", args(R"({"app":"Notes","element_index":1})"))),
            "Element 1 is stale. Call get_app_state again.");
  EXPECT_TRUE(mcp.text("Notes").find("\t1 button Add\n\t2 button Far\n\t3 text field") != std::string::npos);

  // A single left click presses the element, routed at its centre.
  EXPECT_EQ(outcome(mcp.call("click", args(R"({"app":"Notes","element_index":"1"})"))), "");
  EXPECT_EQ(briefs(input()), (Lines{"tap started 500", "appkit 13/1 500 w4242 f786432", "appkit 21/32768 500 w0 f0",
                                    "axAction add AXPress"}));
  // Any other click is a pointer click there.
  EXPECT_EQ(outcome(mcp.call("click", args(R"({"app":"Notes","element_index":1,"click_count":2})"))), "");
  EXPECT_EQ(briefs(input_from(4)), (Lines{"mouse 1 500 (250,120) b0 c1", "mouse 2 500 (250,120) b0 c1",
                                          "mouse 1 500 (250,120) b0 c2", "mouse 2 500 (250,120) b0 c2"}));
  EXPECT_EQ(input_from(4)[0].find("windowX")->number_f64(), 150.0);

  // Missing or empty indices, a bad click count, a right click on Far, which has no frame, and a
  // press that Far refuses all fail, so the count stays at the eight events from above.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"({"app":"Notes","element_index":99})", "Element 99 is stale. Call get_app_state again."},
      {R"({"app":"Notes","element_index":null})", "Missing element_index"},
      {R"({"app":"Notes","element_index":""})", "Missing element_index"},
      {R"({"app":"Notes","element_index":1,"click_count":0})", "click_count must be an integer from 1 through 10"},
      {R"({"app":"Notes","element_index":2,"mouse_button":"r"})", "Element 2 has no clickable position"},
      {R"({"app":"Notes","element_index":2})", "The element does not expose the AXPress action"},
  };
  for (const auto& [arguments, message] : errors) EXPECT_EQ(outcome(mcp.call("click", args(arguments))), message);
  EXPECT_EQ(input().size(), 8u);
}

// Each listed tool is called with arguments only its own handler answers this way, so a
// tool that ran another tool's handler answers another text.
TEST_F(InputTest, EveryListedToolRunsItsOwnHandler) {
  notes(std::string(R"("frontmostPid":500,)") + std::string(kElements));
  McpSession mcp = session();
  struct Case {
    std::string_view tool;
    std::string_view arguments;
    std::string_view outcome;  // the answer's text ("" for the empty result)
    bool part = false;         // `outcome` is a part of it
  };
  const Case cases[] = {
      {"list_apps", "{}", R"("id":"com.apple.Notes")", true},
      {"get_app_state", "{}", "\t1 button Add\n", true},
      {"click", R"({"element_index":2,"mouse_button":"r"})", "Element 2 has no clickable position"},
      {"drag", R"({"from_x":1,"from_y":1,"to_x":2,"to_y":2})", ""},
      {"press_key", "{}", "key is required"},
      {"type_text", "{}", "text is required"},
      {"perform_secondary_action", R"({"element_index":1})", "action is required"},
      {"set_value", R"({"element_index":1})", "value is required"},
      {"select_text", R"({"element_index":3,"text":"zz"})", "Text was not found in the element"},
      {"scroll", R"({"element_index":1})", "direction is required"},
  };
  // The list comes from mcp_tool_list, so a tool added there without a case here fails the test.
  for (const json::Value& listed : mcp_tool_list().find("tools")->as_array()) {
    const std::string& name = *listed.find_text("name");
    auto c = std::find_if(std::begin(cases), std::end(cases), [&](const Case& c) { return c.tool == name; });
    if (c == std::end(cases)) {
      ADD_FAILURE() << "no case for the listed tool " << name;
      continue;
    }
    json::Value a = args(c->arguments);
    a.push("app", "Notes");
    const std::string answer = outcome(mcp.call(name, a));
    if (c->part) {
      EXPECT_NE(answer.find(c->outcome), std::string::npos) << name << ": " << answer;
    } else {
      EXPECT_EQ(answer, c->outcome) << name;
    }
  }
  // Tool names match exactly: a different case, the empty name and a trailing space are all
  // unknown.
  for (std::string_view unknown : {"Scroll", "", "list_apps "})
    EXPECT_EQ(outcome(mcp.call(unknown, args(R"({"app":"Notes"})"))), "Unknown MCP tool: " + std::string(unknown));
}

TEST_F(InputTest, ElementToolsActOnTheElement) {
  notes(std::string(R"("frontmostPid":500,)") + std::string(kElements));
  McpSession mcp = session();
  // Before any state every element is stale, even for a tool that needs no pointer.
  EXPECT_EQ(outcome(mcp.call("scroll", args(R"({"app":"Notes","element_index":1,"direction":"up"})"))),
            "Element 1 is stale. Call get_app_state again.");
  ASSERT_FALSE(mcp.text("Notes").empty());
  // Failing cases post nothing, and pages false reads as 0. The successes are checked below
  // through the events they leave.
  const std::pair<std::pair<std::string_view, std::string_view>, std::string_view> cases[] = {
      {{"perform_secondary_action", R"({"element_index":1,"action":"show menu"})"}, ""},
      {{"perform_secondary_action", R"({"element_index":1,"action":"zoom"})"},
       "The element does not expose the zoom action"},
      {{"perform_secondary_action", R"({"element_index":1})"}, "action is required"},
      {{"set_value", R"({"element_index":3,"value":"Eggs"})"}, ""},
      {{"set_value", R"({"element_index":1,"value":"Eggs"})"}, "Element 1 does not accept a value"},
      {{"set_value", R"({"value":"Eggs"})"}, "Missing element_index"},
      {{"select_text", R"({"element_index":3,"text":"Eggs"})"}, ""},
      {{"set_value", R"({"element_index":3,"value":"ab ab"})"}, ""},
      {{"select_text", R"({"element_index":3,"text":"ab"})"}, "Text is ambiguous in the element"},
      {{"select_text", R"({"element_index":3,"text":"ab","suffix":" ab"})"}, ""},
      {{"select_text", R"({"element_index":3,"text":"ab","prefix":"ab "})"}, ""},
      {{"select_text", R"({"element_index":3,"text":"ab","prefix":"ab ","selection_type":"cursor_after"})"}, ""},
      {{"select_text", R"({"element_index":3,"text":"ab","prefix":"ab ","selection_type":"x"})"},
       "selection_type must be text, cursor_before, or cursor_after"},
      {{"select_text", R"({"element_index":3,"text":"zz"})"}, "Text was not found in the element"},
      {{"scroll", R"({"element_index":1,"direction":"Up","pages":0.5})"}, ""},
      {{"scroll", R"({"element_index":1,"direction":"down"})"}, ""},
      {{"scroll", R"({"element_index":1,"direction":"up","pages":0})"},
       "pages must be a finite number greater than zero"},
      {{"scroll", R"({"element_index":1,"direction":"up","pages":false})"},
       "pages must be a finite number greater than zero"},
      {{"scroll", R"({"element_index":1,"direction":"up","pages":true})"}, ""},
      {{"scroll", R"({"element_index":1,"direction":" up"})"}, "Unsupported scroll direction:  up"},
  };
  for (const auto& [call, message] : cases) {
    json::Value a = args(call.second);
    a.push("app", "Notes");
    EXPECT_EQ(outcome(mcp.call(call.first, a)), message) << call.second;
  }
  std::vector<std::string> seen;
  for (const auto& e : events())
    if (*e.find_text("type") == "axSet" && *e.find_text("element") == "field")
      seen.push_back(*e.find_text("attribute") + "=" + json::to_string(*e.find("value")));
    else if (*e.find_text("type") == "axAction") seen.push_back(*e.find_text("action"));
    else if (*e.find_text("type") == "scroll")
      seen.push_back("scroll " + json::to_string(*e.find("deltaX")) + "," + json::to_string(*e.find("deltaY")) +
                     " at " + json::to_string(*e.find("x")) + "," + json::to_string(*e.find("y")));
  // "show menu" reaches AXShowMenu, and "Eggs" selected in "Eggs" is [0,4]. In "ab ab", the suffix
  // " ab" picks the first "ab" at [0,2], the prefix "ab " picks the second at [3,2], and
  // cursor_after gives an empty range at 5. Scrolls run at Add's centre at 700 per page, positive
  // for up: 0.5 up gives 350, down gives −700, and pages true reads as 1.
  EXPECT_EQ(seen,
            (Lines{"AXShowMenu", R"(AXValue="Eggs")", R"(AXSelectedTextRange={"range":[0,4]})", R"(AXValue="ab ab")",
                   R"(AXSelectedTextRange={"range":[0,2]})", R"(AXSelectedTextRange={"range":[3,2]})",
                   R"(AXSelectedTextRange={"range":[5,0]})", "scroll 0,350 at 250.0,120.0",
                   "scroll 0,-700 at 250.0,120.0", "scroll 0,700 at 250.0,120.0"}));
  // set_value also writes the desktop's state, so the field ends with the last value set.
  auto state = json::parse(test_support::read_file(desktop() / "desktop.json"));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*json::pointer(*state, "/elements/field/attributes/AXValue"), json::Value("ab ab"));
}

}  // namespace
}  // namespace orvo::computer_use_helper::testing
