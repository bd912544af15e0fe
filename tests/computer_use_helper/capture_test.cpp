// The pure rules of the catalogue, the capture sizes and the virtual cursor.

#include <gtest/gtest.h>

#include "computer_use_helper/app_catalogue.h"
#include "computer_use_helper/capture.h"
#include "computer_use_helper/virtual_cursor.h"

namespace orvo::computer_use_helper {
namespace {

// The cases show the identifier lower-cased before matching, and exact names matched whole, so
// Terminal is refused and TerminalHelper is not. A family prefix needs a following dot, so
// "com.1password" alone passes. An extra leading segment still matches, and no whitespace is
// trimmed.
TEST(AppCatalogueTest, RefusesPasswordManagersTerminalsAndSecurityInterfacesByLowerCasedIdentifier) {
  struct Case {
    const char* id;
    bool refused;
  } cases[] = {{"COM.APPLE.Terminal", true},    {"com.apple.TerminalHelper", false},  {"com.1password.x", true},
               {"com.1password", false},        {"2BUA8C4S2C.com.1password.y", true}, {"com.lastpass.LastPass", true},
               {"com.bitwarden.desktop", true}, {"com.apple.SecurityAgent", true},    {"org.alacritty", true},
               {" org.alacritty", false},       {"com.mitchellh.ghostty", true},      {"com.googlecode.iterm2", true},
               {"com.apple.Notes", false}};
  for (const auto& c : cases) EXPECT_EQ(is_blocked(c.id), c.refused) << c.id;
}

// Both keep the aspect ratio with a scale never above 1. The shot fits 1440 × 1200 and the preview
// 608 × 480, each side at least 1. Sides round rather than truncate: the 1512 × 982 preview is 982
// × 608 / 1512 = 394.9, so 395.
TEST(CaptureTest, SizesShrinkToTheLimitsAndNeverGrow) {
  struct Case {
    double w, h;
    CaptureSize shot, preview;
  } cases[] = {{2880, 1800, {1440, 900}, {608, 380}}, {1512, 982, {1440, 935}, {608, 395}},
               {800, 1600, {600, 1200}, {240, 480}},  {1000, 800, {1000, 800}, {600, 480}},
               {3000, 100, {1440, 48}, {608, 20}},    {0.4, 0.4, {1, 1}, {1, 1}},
               {1440, 1200, {1440, 1200}, {576, 480}}};
  for (const auto& c : cases) {
    EXPECT_EQ(capture_size(c.w, c.h), c.shot) << c.w << "x" << c.h;
    EXPECT_EQ(preview_size(c.w, c.h), c.preview) << c.w << "x" << c.h;
  }
}

TEST(CaptureTest, TheDisplayShowingMostOfTheWindowWinsAndTiesGoToTheEarlierOne) {
  // Display 0 spans x 0–1000 and display 1 spans x 1000–2000. A frame from x 900 to 1300 shows 100
  // on display 0 and 300 on display 1. A frame from 800 to 1200 shows 200 on each, and the tie
  // picks 0. A frame that overlaps neither display gives nullopt.
  const std::vector<platform::Display> displays = {{{0, 0, 1000, 800}}, {{1000, 0, 1000, 800}}};
  platform::Window window;
  window.frame = {900, 100, 400, 300};
  EXPECT_EQ(capture_display(window, displays), 1u);
  window.frame = {800, 100, 400, 300};
  EXPECT_EQ(capture_display(window, displays), 0u);
  window.frame = {3000, 0, 100, 100};
  EXPECT_EQ(capture_display(window, displays), std::nullopt);
  window.frame = {900, 100, 400, 300};
  // source_rect clips the frame to the display and makes it relative to the display's origin: x
  // 900–1300 clipped to 1000–1300 becomes x 0 with width 300.
  EXPECT_EQ(source_rect(window, displays[1]), (platform::Rect{0, 100, 300, 300}));
}

TEST(VirtualCursorTest, StartsAtTheCentreAndMovesClampedIntoTheScreenshot) {
  VirtualCursorStore store;
  // The first query places the cursor at the centre of that size. Later queries for the same id
  // with another size keep the stored point.
  EXPECT_EQ(store.position(7, 1440, 900), (Point{720, 450}));
  EXPECT_EQ(store.position(7, 10, 10), (Point{720, 450}));
  // Moves clamp into [0, width] × [0, height], so (2000, −5) becomes (1440, 0). With a 0 × 0
  // screenshot, (5, 5) ends at (1, 1).
  EXPECT_EQ(store.move(7, {2000, -5}, 1440, 900), (Point{1440, 0}));
  EXPECT_EQ(store.position(7, 1440, 900), (Point{1440, 0}));
  EXPECT_EQ(store.move(8, {5, 5}, 0, 0), (Point{1, 1}));
}

}  // namespace
}  // namespace orvo::computer_use_helper
