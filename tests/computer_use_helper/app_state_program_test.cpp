// get_app_state through the program's MCP bridge: app resolution and launch, the
// accessibility text, its diff, and the browser instructions.

#include <chrono>

#include "computer_use_helper/wire.h"
#include "helper_fixture.h"

namespace orvo::computer_use_helper::testing {
namespace {

// Accessibility elements keyed by id, where {"ref":...} values point to other entries. Some
// entries exist to test rendering rules: hello is reachable both under group and under close,
// empty has only a blank title, and field is both a window child and the focused element. The
// first menu-bar item has no children.
constexpr std::string_view kShoppingElements = R"({
  "app":{"attributes":{"AXRole":"AXApplication","AXWindows":[{"ref":"win"}],"AXMenuBar":{"ref":"menubar"},
                       "AXFocusedUIElement":{"ref":"field"}}},
  "win":{"attributes":{"AXRole":"AXWindow","AXSubrole":"AXStandardWindow","AXTitle":"Shopping list",
                       "AXWindowNumber":77,"AXPosition":{"point":[100,100]},"AXSize":{"size":[800,500]},
                       "AXChildren":[{"ref":"group"},{"ref":"field"},{"ref":"save"},{"ref":"link"},{"ref":"close"}],
                       "AXCloseButton":{"ref":"close"},"AXMinimizeButton":{"ref":"min"}}},
  "group":{"attributes":{"AXRole":"AXGroup","AXChildren":[{"ref":"hello"},{"ref":"empty"}]}},
  "empty":{"attributes":{"AXRole":"AXGroup","AXTitle":"  "}},
  "hello":{"attributes":{"AXRole":"AXStaticText","AXValue":"Hello"}},
  "field":{"attributes":{"AXRole":"AXTextField","AXValue":"Milk","AXPlaceholderValue":"Item"},"settable":["AXValue"]},
  "save":{"attributes":{"AXRole":"AXButton","AXDescription":"Save","AXHelp":"Saves the file\r\n"},
          "actions":["AXPress","AXShowMenu","AXRaise"]},
  "link":{"attributes":{"AXRole":"AXLink","AXTitle":"Docs","AXURL":{"url":"https://example.com/docs"},
                        "AXChildren":[{"ref":"linktext"}]}},
  "linktext":{"attributes":{"AXRole":"AXStaticText","AXValue":"Docs"}},
  "close":{"attributes":{"AXRole":"AXButton","AXSubrole":"AXCloseButton","AXChildren":[{"ref":"hello"}]}},
  "min":{"attributes":{"AXRole":"AXButton","AXSubrole":"AXMinimizeButton"}},
  "menubar":{"attributes":{"AXRole":"AXMenuBar","AXChildren":[{"ref":"apple"},{"ref":"file"}]}},
  "apple":{"attributes":{"AXRole":"AXMenuBarItem","AXTitle":"Apple"}},
  "file":{"attributes":{"AXRole":"AXMenuBarItem","AXTitle":"File","AXChildren":[{"ref":"filemenu"}]},
          "actions":["AXPress","AXCancel"]},
  "filemenu":{"attributes":{"AXRole":"AXMenu","AXChildren":[{"ref":"newitem"}]}},
  "newitem":{"attributes":{"AXRole":"AXMenuItem","AXTitle":"New"}}
})";

// Expected rendering of kShoppingElements. Lines are numbered depth-first and tabs give depth.
// Neither group gets a line, so hello rises to the window's level. The close button shows no line
// for its hello child. The window line takes the link's URL, and Help loses its trailing CR LF. Of
// the save button's actions, only Raise is listed. The first menu-bar item is left out and File is
// not expanded. The focused element's line is repeated in the closing sentence.
constexpr std::string_view kShoppingText =
    "Window: \"Shopping list\", App: Notes.\n"
    "0 standard window Shopping list, URL: https://example.com/docs\n"
    "\t1 text Hello\n"
    "\t2 text field (settable, string), Value: Milk, Placeholder: Item\n"
    "\t3 button Save, Help: Saves the file, Secondary Actions: Raise\n"
    "\t4 link Docs, Value: https://example.com/docs\n"
    "\t5 close button\n"
    "\t6 minimize button\n"
    "7 menu bar\n"
    "\t8 File\n"
    "The focused UI element is 2 text field (settable, string), Value: Milk, Placeholder: Item";

class AppStateTest : public HelperTest {
 protected:
  // The Notes app (pid 500, window 77 "Shopping list") plus `apps`, `windows` and
  // `elements` members added to the desktop, and `extra` top-level members.
  void desktop_with(std::string_view apps = "", std::string_view windows = "", std::string_view elements = "",
                    std::string_view extra = "") {
    // Extra element entries are spliced in before the final closing brace, so elements must be
    // member text such as "id":{...} with no outer braces.
    std::string e(kShoppingElements);
    if (!elements.empty()) e = e.substr(0, e.rfind('}')) + "," + std::string(elements) + "}";
    // Both permissions are granted, there is one 1440x900 display, and the fixture app and its
    // window come first. Each optional part is joined with a comma only when it is non-empty.
    set_desktop(
        std::string(R"({"permissions":{"screenRecording":true,"accessibility":true},
      "displays":[{"frame":[0,0,1440,900]}],
      "apps":[{"pid":500,"bundleId":"com.apple.Notes","name":"Notes","ax":"app"})") +
        (apps.empty() ? "" : ",") + std::string(apps) +
        R"(],"windows":[{"id":77,"pid":500,"title":"Shopping list","frame":[100,100,800,500],"color":"#ffffff"})" +
        (windows.empty() ? "" : ",") + std::string(windows) + "],\"elements\":" + e + (extra.empty() ? "" : ",") +
        std::string(extra) + "}");
  }
  // Edits one attribute in the stored desktop state in place; the find chain assumes the element
  // and its attributes object exist.
  void set_element_value(std::string_view id, std::string_view attribute, json::Value value) {
    auto updated = platform::update_desktop(desktop(), [&](json::Value& state) {
      json::Value* attributes = state.find("elements")->find(id)->find("attributes");
      attributes->set(attribute, std::move(value));
    });
    ASSERT_TRUE(updated.has_value());
  }
  // Starts a new helper process in mcp mode; a reply can depend on what earlier requests in the
  // same session saw, as the first test shows.
  McpSession session() { return McpSession(command({"mcp"})); }
};

TEST_F(AppStateTest, ShowsTheWindowTextThenNoChangeThenTheDiff) {
  desktop_with();
  McpSession mcp = session();
  // The name is given in lower case with surrounding spaces: structuredContent echoes it
  // unchanged, while the lookup still finds the app.
  json::Value first = mcp.state(" notes ");
  ASSERT_TRUE(first.is_object()) << json::to_string(first);
  EXPECT_EQ(*json::pointer(first, "/structuredContent/app"), json::Value(" notes "));
  EXPECT_EQ(json::pointer(first, "/structuredContent/text")->as_string(), kShoppingText);
  const std::string& screenshot = json::pointer(first, "/structuredContent/screenshot")->as_string();
  EXPECT_TRUE(screenshot.starts_with("data:image/png;base64,")) << screenshot.substr(0, 40);
  // content holds the text and then the screenshot, whose data is the base64 part after the comma
  // in the data URL.
  const json::Array& content = first.find("content")->as_array();
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(*content[0].find_text("text"), kShoppingText);
  EXPECT_EQ(*content[1].find_text("type"), "image");
  EXPECT_EQ(*content[1].find_text("data"), screenshot.substr(screenshot.find(',') + 1));

  // A second request with nothing changed gives only the header and the focus sentence, not the
  // tree.
  EXPECT_EQ(mcp.text("Notes"),
            "There has been no change in the accessibility tree for Window: \"Shopping list\", App: Notes.\n"
            "The focused UI element is 2 text field (settable, string), Value: Milk, Placeholder: Item");
  // Changing one value yields a diff in which the old line is marked "- " and the new one "+ ".
  set_element_value("field", "AXValue", json::Value("Eggs"));
  EXPECT_EQ(mcp.text("Notes"),
            "<accessibility_diff>\n"
            "- \t2 text field (settable, string), Value: Milk, Placeholder: Item\n"
            "+ \t2 text field (settable, string), Value: Eggs, Placeholder: Item\n"
            "</accessibility_diff>");
  set_element_value("field", "AXValue", json::Value("Milk"));
  // The second argument makes the reply the full text rather than a diff or no-change line, and
  // the bundle identifier matches regardless of case.
  EXPECT_EQ(mcp.text("com.apple.notes", true), kShoppingText);
  // The whole text was still stored as the base of the next diff.
  EXPECT_TRUE(mcp.text("Notes").starts_with("There has been no change"));
}

TEST_F(AppStateTest, TreeRules) {
  // One character over 1000, so the rendered title is cut to 1000 characters followed by an
  // ellipsis.
  const std::string long_title(1001, 'x');
  // A window with 6000 static-text children, plus a menu bar and a focused menu item, so the tree
  // runs past the line cap.
  const std::string many = [] {
    std::string refs, elements;
    for (int i = 0; i < 6000; ++i) {
      refs += (i ? "," : "") + std::string("{\"ref\":\"t") + std::to_string(i) + "\"}";
      elements += ",\"t" + std::to_string(i) + "\":{\"attributes\":{\"AXRole\":\"AXStaticText\",\"AXValue\":\"n" +
                  std::to_string(i) + "\"}}";
    }
    return R"("bigapp":{"attributes":{"AXWindows":[{"ref":"bigwin"}],"AXMenuBar":{"ref":"menubar"},"AXFocusedUIElement":{"ref":"newitem"}}},
      "bigwin":{"attributes":{"AXRole":"AXWindow","AXChildren":[)" +
           refs + "]}}" + elements;
  }();
  desktop_with(
      R"({"pid":501,"bundleId":"com.x.long","name":"Long","ax":"longapp"},
         {"pid":502,"bundleId":"com.x.flags","name":"Flags","ax":"flagapp"},
         {"pid":503,"bundleId":"com.x.loop","name":"Loop","ax":"loopapp"},
         {"pid":504,"bundleId":"com.x.big","name":"Big","ax":"bigapp"},
         {"pid":505,"bundleId":"com.x.number","name":"Number","ax":"numapp"})",
      R"({"id":81,"pid":501,"title":"L","frame":[0,0,400,300]},{"id":82,"pid":502,"title":"F","frame":[0,0,400,300]},
         {"id":83,"pid":503,"title":"P","frame":[0,0,400,300]},{"id":84,"pid":504,"title":"B","frame":[0,0,400,300]},
         {"id":85,"pid":505,"title":"Doc","frame":[0,0,400,300]})",
      R"("longapp":{"attributes":{"AXWindows":[{"ref":"longwin"}]}},
         "longwin":{"attributes":{"AXRole":"AXWindow","AXTitle":")" +
          long_title + R"("}},
         "flagapp":{"attributes":{"AXWindows":[{"ref":"flagwin"}]}},
         "flagwin":{"attributes":{"AXRole":"AXWindow","AXChildren":[{"ref":"tab"}]}},
         "tab":{"attributes":{"AXRole":"AXTab","AXTitle":"One","AXEnabled":false,"AXSelected":true,
                             "AXValue":{"range":[0,1]}},"settable":["AXValue"]},
         "loopapp":{"attributes":{"AXWindows":[{"ref":"loopwin"}]}},
         "loopwin":{"attributes":{"AXRole":"AXWindow","AXChildren":[{"ref":"a"},{"ref":"b"}]}},
         "a":{"attributes":{"AXRole":"AXGroup","AXTitle":"A","AXChildren":[{"ref":"b"}]}},
         "b":{"attributes":{"AXRole":"AXButton","AXTitle":"B","AXChildren":[{"ref":"a"}]}},
         "numapp":{"attributes":{"AXWindows":[{"ref":"exact"},{"ref":"numbered"}],"AXFocusedWindow":{"ref":"exact"}}},
         "exact":{"attributes":{"AXRole":"AXWindow","AXTitle":"Doc","AXPosition":{"point":[0,0]},"AXSize":{"size":[400,300]}}},
         "numbered":{"attributes":{"AXRole":"AXWindow","AXTitle":"Other","AXWindowNumber":85}},)" +
          many);
  McpSession mcp = session();
  EXPECT_EQ(mcp.text("Long"), "Window: \"L\", App: Long.\n0 window " + std::string(1000, 'x') + "…");
  // Disabled, selected and settable are listed in parentheses in that order, and the tab's range
  // value is not printed.
  EXPECT_EQ(mcp.text("Flags"), "Window: \"F\", App: Flags.\n0 window\n\t1 tab (disabled, selected, settable) One");
  // a and b refer to each other. Each one appears once under the other, and the walk stops before
  // an element that is already an ancestor on the current path.
  EXPECT_EQ(mcp.text("Loop"),
            "Window: \"P\", App: Loop.\n0 window\n\t1 container A\n\t\t2 button B\n\t3 button B\n\t\t4 container A");
  // The tree comes from the window whose AXWindowNumber equals the listed id 85 (titled Other),
  // not from the focused window whose title and frame match; the header keeps the listed title
  // Doc.
  EXPECT_EQ(mcp.text("Number"), "Window: \"Doc\", App: Number.\n0 window Other");

  const std::string big = mcp.text("Big");
  // The window's line and 4,999 of its texts: 5,000 lines in all.
  EXPECT_TRUE(big.ends_with("\n\t4999 text n4998")) << big.substr(big.size() - 40);
  // Once the cap is hit, the menu bar, its items and the focus sentence are all left out.
  EXPECT_EQ(big.find("menu bar"), std::string::npos);
  EXPECT_EQ(big.find("New"), std::string::npos);
  EXPECT_EQ(big.find("focused"), std::string::npos);
}

TEST_F(AppStateTest, FocusedElementOutsideTheTreeGetsItsOwnLine) {
  // Adds an element that no window or menu reaches, then points the app's focus at it.
  desktop_with("", "", R"("stray":{"attributes":{"AXRole":"AXTextArea","AXValue":"note"}})");
  auto updated = platform::update_desktop(desktop(), [&](json::Value& state) {
    state.find("elements")->find("app")->find("attributes")->set("AXFocusedUIElement", json::Value::object());
    state.find("elements")->find("app")->find("attributes")->find("AXFocusedUIElement")->push("ref", "stray");
  });
  ASSERT_TRUE(updated.has_value());
  McpSession mcp = session();
  const std::string text = mcp.text("Notes");
  // The unreachable focused element gets the next number, 9, after the last tree line, at top
  // level before the focus sentence.
  EXPECT_TRUE(text.ends_with("\t8 File\n9 text area, Value: note\nThe focused UI element is 9 text area, Value: note"))
      << text;
}

TEST_F(AppStateTest, BrowserInstructionsComeOnce) {
  // The browser app has no ax entry, so its tree is only the window line with a generic element
  // role.
  desktop_with(R"({"pid":600,"bundleId":"com.google.Chrome","name":"Google Chrome"})",
               R"({"id":90,"pid":600,"title":"Tab","frame":[0,0,800,600]})");
  McpSession mcp = session();
  const std::string first = mcp.text("com.google.chrome");
  const std::string header = "Window: \"Tab\", App: Google Chrome.";
  // The instruction block fills the first 370 characters and ends with its closing tag; a newline,
  // the header and the tree follow.
  ASSERT_GT(first.size(), 371u);
  EXPECT_TRUE(first.starts_with("<app_specific_instructions>\n## Browser Computer Use\n\n")) << first;
  EXPECT_EQ(first.substr(370), "\n" + header + "\n0 u i element");
  EXPECT_EQ(first.substr(370 - 29, 29), "\n</app_specific_instructions>");
  // The instructions come only in the session's first reply for the app; the next reply is the
  // plain no-change line.
  EXPECT_EQ(mcp.text("Google Chrome"), "There has been no change in the accessibility tree for " + header);
}

TEST_F(AppStateTest, ResolvesNamesIdentifiersAndPaths) {
  // Two apps are named Twin: B's bundle path ends in a slash and its executable is btwin.bin.
  // Multi runs as pids 702 and 703. Small's only window is 79 wide. Pid 705 has one ordinary
  // window.
  desktop_with(R"({"pid":700,"bundleId":"com.b.notes","name":"Twin","bundlePath":"/Apps/B Twin.app/",
                   "executable":"/Apps/B Twin.app/Contents/MacOS/btwin.bin"},
                  {"pid":701,"bundleId":"com.a.notes","name":"Twin","bundlePath":"/Apps/A Twin.app"},
                  {"pid":702,"bundleId":"com.x.multi","name":"Multi"},
                  {"pid":703,"bundleId":"com.x.multi","name":"Multi"},
                  {"pid":704,"bundleId":"com.x.small","name":"Small"},
                  {"pid":705,"bundleId":"com.apple.Terminal","name":"Terminal"})",
               R"({"id":91,"pid":700,"title":"B","frame":[0,0,400,300]},
                  {"id":92,"pid":701,"title":"A","frame":[0,0,400,300]},
                  {"id":93,"pid":702,"title":"big","frame":[0,0,1000,800],"onScreen":false},
                  {"id":94,"pid":702,"title":"bigger","frame":[0,0,1200,800],"onScreen":false},
                  {"id":95,"pid":702,"title":"small on screen","frame":[0,0,300,200]},
                  {"id":96,"pid":703,"title":"front small","frame":[0,0,200,100],"onScreen":false},
                  {"id":97,"pid":703,"title":"front large","frame":[0,0,210,100],"onScreen":false},
                  {"id":98,"pid":704,"title":"narrow","frame":[0,0,79,300]},
                  {"id":99,"pid":705,"title":"shell","frame":[0,0,400,300]})");
  McpSession mcp = session();
  auto header_of = [&](std::string_view app) {
    std::string text = mcp.text(app, true);
    return text.substr(0, text.find('\n'));
  };
  const std::string missing = " was not found. Call list_apps() to inspect targetable apps.";
  // The candidates are listed by bundle id in sorted order (com.a before com.b), not in pid order.
  EXPECT_EQ(header_of("Twin"),
            "App 'Twin' is ambiguous. Retry with a bundle identifier from list_apps(): com.a.notes, com.b.notes");
  // Bundle identifiers and bundle paths match regardless of case, and paths match with or without
  // a trailing slash. The executable's file name without its extension also selects the app.
  EXPECT_EQ(header_of("COM.B.NOTES"), "Window: \"B\", App: Twin.");
  EXPECT_EQ(header_of("com.a.notes"), "Window: \"A\", App: Twin.");
  EXPECT_EQ(header_of("/apps/b twin.app"), "Window: \"B\", App: Twin.");
  EXPECT_EQ(header_of("/Apps/A Twin.app"), "Window: \"A\", App: Twin.");
  EXPECT_EQ(header_of("btwin"), "Window: \"B\", App: Twin.");
  // Input that is only blanks counts as no app given.
  EXPECT_EQ(header_of("   "), "app is required");
  EXPECT_EQ(header_of("Nope"), "App 'Nope'" + missing);
  // Small, whose only window is 79 wide, and pid 705 both get the same not-found message as an
  // unknown name.
  EXPECT_EQ(header_of("Small"), "App 'Small'" + missing);
  EXPECT_EQ(header_of("Terminal"), "App 'Terminal'" + missing);
  // Without a frontmost app an on-screen window wins, then the larger; the frontmost
  // process's windows beat both.
  EXPECT_EQ(header_of("Multi"), "Window: \"small on screen\", App: Multi.");
  auto front = platform::update_desktop(desktop(), [](json::Value& s) { s.set("frontmostPid", json::Value(703)); });
  ASSERT_TRUE(front.has_value());
  // With 703 frontmost, its off-screen windows beat 702's on-screen one, and the wider of the two
  // (210 against 200) is chosen.
  EXPECT_EQ(header_of("multi"), "Window: \"front large\", App: Multi.");
  // Resolving apps that are already running starts no launch.
  EXPECT_TRUE(events_of("launch").empty());
}

TEST_F(AppStateTest, LaunchesAnInstalledAppAndWaitsForItsWindow) {
  // Writes a minimal bundle: an empty executable directory and an Info.json holding the identifier
  // and name.
  auto install = [&](const fs::path& bundle, std::string_view id, std::string_view name) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    test_support::write_file(bundle / "Contents" / "Info.json", std::string(R"({"CFBundleIdentifier":")") +
                                                                    std::string(id) + R"(","CFBundleName":")" +
                                                                    std::string(name) + "\"}");
  };
  install(desktop() / "Applications" / "Calc.app", "com.x.calc", "Calc");
  install(desktop() / "Applications" / "Utilities" / "Slow.app", "com.x.slow", "Slow");
  install(desktop() / "Applications" / "Broken.app", "com.x.broken", "Broken");
  // This bundle lies outside the Applications tree; when named by path it is reported as not found
  // and never launched.
  install(temp("Downloads") / "Evil.app", "com.x.evil", "Evil");
  // The launch member sets each launch's outcome: slow appears as pid 9000 with window 120 after
  // 300 ms, and broken fails with the given message.
  desktop_with("", "", "",
               R"("launch":{"com.x.slow":{"app":{"pid":9000},"delayMs":300,
                              "windows":[{"id":120,"title":"Ready","frame":[0,0,400,300]}]},
                            "com.x.broken":{"fail":"The application could not be opened."}})");
  McpSession mcp = session();
  const auto started = std::chrono::steady_clock::now();
  // The leading space is trimmed, and the reply waits out the 300 ms delay until the new window
  // exists.
  EXPECT_EQ(mcp.text(" slow").substr(0, 26), "Window: \"Ready\", App: Slow");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  auto launches = events_of("launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(*launches[0].find_text("bundleId"), "com.x.slow");
  // The launch is made without bringing the app to the front.
  EXPECT_EQ(launches[0].find_bool("activates"), false);

  // The system's refusal passes through, whether the bundle is named or given by path.
  EXPECT_EQ(mcp.text("Broken"), "The application could not be opened.");
  EXPECT_EQ(mcp.text((desktop() / "Applications" / "Broken.app").string()), "The application could not be opened.");
  const std::string evil = (temp("Downloads") / "Evil.app").string();
  EXPECT_EQ(mcp.text(evil), "App '" + evil + "' was not found. Call list_apps() to inspect targetable apps.");
  // Three launches so far: slow, broken by name and broken by path; the bundle under Downloads
  // adds none.
  EXPECT_EQ(events_of("launch").size(), 3u);

  const auto waited = std::chrono::steady_clock::now();
  // Calc is installed but has no launch entry, so no window ever appears, and the helper waits at
  // least 4.5 s before giving up.
  EXPECT_EQ(mcp.text("Calc"), "App 'Calc' launched but did not open a targetable window.");
  EXPECT_GE(std::chrono::steady_clock::now() - waited, 4500ms);
  EXPECT_EQ(events_of("launch").size(), 4u);
}

TEST_F(AppStateTest, NeedsScreenRecordingThenAccessibility) {
  const std::string tail = " access. Open Orvo Settings > Computer Use to grant it.";
  // With neither permission granted, only Screen Recording is named; granting it brings up the
  // accessibility message next.
  grant(false, false);
  EXPECT_EQ(session().text("Notes"), "Orvo Computer Use needs Screen Recording" + tail);
  grant(true, false);
  EXPECT_EQ(session().text("Notes"), "Orvo Computer Use needs Accessibility" + tail);
}

}  // namespace
}  // namespace orvo::computer_use_helper::testing
