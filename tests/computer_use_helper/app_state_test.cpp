// The pieces of get_app_state that need no program: names, the diff and its stores.

#include <gtest/gtest.h>

#include "computer_use_helper/accessibility.h"
#include "computer_use_helper/app_state.h"

namespace orvo::computer_use_helper {
namespace {

// Each pair is an input and its expected name, and `<< in` tags a failure with its input. The
// cases show the leading "AX" removed, "_" and "-" turned into spaces, each capital starting a new
// lower-case word (so "UI" becomes "u i"), a lower-case "ax" kept, and a bare "AX" giving an empty
// name.
TEST(AccessibilityNames, HumanizedIdentifiersAndActionNames) {
  const std::pair<std::string_view, std::string_view> identifiers[] = {
      {"AXScrollToVisible", "scroll to visible"},
      {"my_custom-Action", "my custom action"},
      {"AXUIElement", "u i element"},
      {"AX", ""},
      {"axLower", "ax lower"},
  };
  for (const auto& [in, out] : identifiers) EXPECT_EQ(humanize_accessibility_identifier(in), out) << in;
  // Action names instead start with a capital and keep the rest lower-case ("Show default u i").
  // An empty input gives an empty name, and "AXZoomWindow" reads "zoom the window" rather than its
  // humanised form.
  const std::pair<std::string_view, std::string_view> actions[] = {
      {"AXRaise", "Raise"},
      {"AXZoomWindow", "zoom the window"},
      {"AXScrollToVisible", "Scroll to visible"},
      {"AXShowDefaultUI", "Show default u i"},
      {"", ""},
  };
  for (const auto& [in, out] : actions) EXPECT_EQ(accessibility_action_name(in), out) << in;
}

TEST(AccessibilityNames, CleanedText) {
  // Outer spaces, tabs and line breaks are trimmed and "\r\n" becomes "\n"; text that is only
  // whitespace gives nullopt rather than an empty string.
  EXPECT_EQ(cleaned_accessibility_text(" a\r\nb \t"), "a\nb");
  EXPECT_EQ(cleaned_accessibility_text(" \r\n"), std::nullopt);
  const std::string exact(1000, 'e');
  EXPECT_EQ(cleaned_accessibility_text(exact), exact);
  // Characters are user-perceived: "e" and a combining accent count once.
  EXPECT_EQ(cleaned_accessibility_text(std::string(999, 'e') + "e\u0301e\u0301"), std::string(999, 'e') + "e\u0301…");
  // Here 998 + 2 = 1000 perceived characters, so nothing is cut; in the line above 999 + 2 = 1001,
  // so the first 1000 are kept and "…" is appended.
  EXPECT_EQ(cleaned_accessibility_text(std::string(998, 'e') + "e\u0301e\u0301"),
            std::string(998, 'e') + "e\u0301e\u0301");
}

// The store keeps the last text per app identifier. A first text comes back unchanged. A later one
// is compared by leading index: each changed index gives its old line after "- " and its new line
// after "+ ", and an index found only in the new text gives just a "+ " line.
TEST(AppStateDiff, RendersByIndex) {
  AccessibilityDiffStore store;
  const std::string base = "Window: \"W\", App: A.\n0 window\n\t1 text a\n\t2 text b";
  EXPECT_EQ(store.render(base, "com.x", false), base);
  // Only the header changed: a diff without change lines.
  EXPECT_EQ(store.render("Window: \"V\", App: A.\n0 window\n\t1 text a\n\t2 text b", "com.x", false),
            "<accessibility_diff>\n\n</accessibility_diff>");
  // An insertion shifts every later index.
  EXPECT_EQ(store.render("Window: \"V\", App: A.\n0 window\n\t1 text new\n\t2 text a\n\t3 text b", "com.x", false),
            "<accessibility_diff>\n- \t1 text a\n+ \t1 text new\n- \t2 text b\n+ \t2 text a\n+ \t3 text b\n"
            "</accessibility_diff>");
  // Another app is compared with its own last text only.
  EXPECT_EQ(store.render("Window: \"O\", App: B.", "com.y", false), "Window: \"O\", App: B.");
  // The same text again gives no diff but a sentence ending with that text's first line.
  EXPECT_EQ(store.render("Window: \"O\", App: B.", "com.y", false),
            "There has been no change in the accessibility tree for Window: \"O\", App: B.");
  EXPECT_EQ(store.render("no header", "com.z", false), "no header");
  EXPECT_EQ(store.render("no header", "com.z", false),
            "There has been no change in the accessibility tree for the current window.");
}

TEST(AppStateDiff, IndexedLinesTakeContinuationLinesWithDigits) {
  // An index counts only when digits, after leading tabs or spaces, are followed by a space, so
  // "4½ cups" does not count; the 3 entries are keyed by number and keep their leading whitespace.
  const auto lines = indexed_accessibility_lines(
      "Window: \"W\", App: A.\n0 text line one\n12 more\n\t 3 x\n\n4½ cups\nThe focused");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.at(0), "0 text line one");
  EXPECT_EQ(lines.at(12), "12 more");
  EXPECT_EQ(lines.at(3), "\t 3 x");
}

TEST(AppStateStores, BrowsersInstructionsAndDelay) {
  // Matching ignores case and accepts a browser identifier followed by a further dot segment, but
  // not one with a segment before it or a shortened one.
  for (std::string_view id :
       {"com.google.Chrome", "COM.APPLE.SAFARI", "com.google.chrome.canary", "org.mozilla.firefox"})
    EXPECT_TRUE(is_browser(id)) << id;
  for (std::string_view id : {"x.com.google.chrome", "com.apple.Notes", "org.mozilla"})
    EXPECT_FALSE(is_browser(id)) << id;
  EXPECT_EQ(kBrowserInstructions.size(), 370u);

  AppSpecificInstructionsStore instructions;
  // The text is given once: a second take for the same identifier written in capitals returns
  // nullopt.
  EXPECT_EQ(instructions.take("text", "com.google.Chrome"), "text");
  EXPECT_EQ(instructions.take("text", "COM.GOOGLE.CHROME"), std::nullopt);

  RecentComputerActionStore actions;
  EXPECT_EQ(actions.remaining_delay("com.x"), 0);
  actions.record("com.x");
  // Right after record the delay lies in (0.5, 1] seconds, and it is kept per app, so "com.y"
  // still waits 0.
  const double left = actions.remaining_delay("com.x");
  EXPECT_GT(left, 0.5);
  EXPECT_LE(left, 1.0);
  EXPECT_EQ(actions.remaining_delay("com.y"), 0);
}

}  // namespace
}  // namespace orvo::computer_use_helper
