/*
 * Checks UsageWindow::bounds, which maps a window and a given today to the first and last calendar
 * day it covers. In these cases TrailingDays{7} reaches back six days, and both zero and one give
 * only today. Months counts today's month as one, so zero and one both start on the first of this
 * month. LastMonth covers the whole previous month, across a leap February and across a year
 * boundary.
 */
#include "protocol/usage_window.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

using namespace std::chrono;

TEST(UsageWindowBounds, FirstAndLastDayOnTheLocalCalendar) {
  struct Case {
    UsageWindow window;
    year_month_day today, first, last;
  };
  // Most cases share this today, so only the window changes between them.
  const year_month_day mar14{2026y, March, 14d};
  const Case cases[] = {
      {{UsageWindow::TrailingDays{7}}, mar14, {2026y, March, 8d}, mar14},
      {{UsageWindow::TrailingDays{0}}, mar14, mar14, mar14},
      {{UsageWindow::TrailingDays{1}}, mar14, mar14, mar14},
      {{UsageWindow::TrailingDays{30}}, mar14, {2026y, February, 13d}, mar14},
      {{UsageWindow::Months{3}}, mar14, {2026y, January, 1d}, mar14},
      {{UsageWindow::Months{14}}, mar14, {2025y, February, 1d}, mar14},
      {{UsageWindow::Months{0}}, mar14, {2026y, March, 1d}, mar14},
      {{UsageWindow::Months{1}}, mar14, {2026y, March, 1d}, mar14},
      {{UsageWindow::ThisMonth{}}, mar14, {2026y, March, 1d}, mar14},
      {{UsageWindow::LastMonth{}}, {2024y, March, 14d}, {2024y, February, 1d}, {2024y, February, 29d}},
      {{UsageWindow::LastMonth{}}, {2026y, January, 5d}, {2025y, December, 1d}, {2025y, December, 31d}},
      // Counts that reach back before the calendar neither crash nor wrap.
      {{UsageWindow::TrailingDays{4294967295u}}, mar14, {1y, January, 1d}, mar14},
      {{UsageWindow::TrailingDays{739689u}}, mar14, {1y, January, 1d}, mar14},
      {{UsageWindow::Months{4294967295u}}, mar14, {2026y, March, 1d}, mar14},
  };
  for (const Case& c : cases) {
    auto [first, last] = c.window.bounds(c.today);
    // The variant index and the year identify which case failed.
    EXPECT_EQ(first, c.first) << c.window.value.index() << " " << static_cast<int>(c.today.year());
    EXPECT_EQ(last, c.last) << c.window.value.index();
  }
}

}  // namespace
}  // namespace orvo
