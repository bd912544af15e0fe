/*
 * Turns a UsageWindow into the inclusive first and last day it covers relative to a given day, and
 * reads a UsageWindow from JSON. Month windows count back on one month index, so crossing a year
 * end is a single subtraction. A first day before 0001-01-01 falls back as the header describes.
 */
#include "protocol/usage_window.h"

#include <optional>
#include <type_traits>

namespace orvo {

namespace {

using namespace std::chrono;

constexpr year_month_day kEarliest{year{1}, January, day{1}};

// The first day of the month `back` months before today's, none before the earliest day.
std::optional<year_month_day> month_start_before(year_month_day today, std::int64_t back) {
  // Counts months from year 0. On 2024-03-15 with back 4, index is 2024*12+2-4 = 24286, giving
  // year 2023 and month 10+1, so the result is 2023-11-01.
  const std::int64_t index = static_cast<std::int64_t>(static_cast<int>(today.year())) * 12 +
                             (static_cast<unsigned>(today.month()) - 1) - back;
  if (index < 12) return std::nullopt;  // before year 1
  return year_month_day{year{static_cast<int>(index / 12)}, month{static_cast<unsigned>(index % 12) + 1}, day{1}};
}

}  // namespace

std::pair<year_month_day, year_month_day> UsageWindow::bounds(year_month_day today) const {
  const year_month_day month_start{today.year(), today.month(), day{1}};
  return std::visit(
      [&](const auto& w) -> std::pair<year_month_day, year_month_day> {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, TrailingDays>) {
          // A count of 0 or 1 both mean today alone. A count of 7 on 2024-03-15 steps back 6 days,
          // to 2024-03-09.
          const std::int64_t back = w.days <= 1 ? 0 : static_cast<std::int64_t>(w.days) - 1;
          const std::int64_t first = sys_days(today).time_since_epoch().count() - back;
          if (first < sys_days(kEarliest).time_since_epoch().count()) return {kEarliest, today};
          return {year_month_day{sys_days(days(first))}, today};
        } else if constexpr (std::is_same_v<W, Months>) {
          const std::int64_t back = w.months <= 1 ? 0 : static_cast<std::int64_t>(w.months) - 1;
          return {month_start_before(today, back).value_or(month_start), today};
        } else if constexpr (std::is_same_v<W, ThisMonth>) {
          return {month_start, today};
        } else {
          // The remaining alternative is LastMonth: on 2024-03-15 it spans 2024-02-01 to
          // 2024-02-29. In January of year 1 there is no previous month, so the window collapses
          // to that month's first day.
          auto previous = month_start_before(today, 1);
          if (!previous) return {month_start, month_start};
          return {*previous, year_month_day{sys_days(month_start) - days(1)}};
        }
      },
      value);
}

}  // namespace orvo

namespace orvo::json {

Status Codec<UsageWindow>::read(const Value& v, UsageWindow& out, Ctx& cx) {
  if (const std::string* s = v.if_string(); s && (*s == "trailingDays" || *s == "months")) {
    return custom_error("invalid type: unit variant, expected newtype variant");
  }
  return detail::read_external(v, out, cx);
}

}  // namespace orvo::json
