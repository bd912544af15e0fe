#pragma once
// The days a usage history covers: {"trailingDays": N}, {"months": N}, "thisMonth" or
// "lastMonth". Read from loadUsageHistory and written back in the usage history.

#include <chrono>
#include <cstdint>
#include <utility>
#include <variant>

#include "base/json_record.h"

namespace orvo {

// The alternatives stand outside the union so that they are complete (with their
// member initializers) where the variant needs them.
namespace usage_window {
struct TrailingDays {
  std::uint32_t days = 0;
  friend bool operator==(const TrailingDays&, const TrailingDays&) = default;
};
struct Months {
  std::uint32_t months = 0;
  friend bool operator==(const Months&, const Months&) = default;
};
struct ThisMonth {
  friend bool operator==(const ThisMonth&, const ThisMonth&) = default;
};
struct LastMonth {
  friend bool operator==(const LastMonth&, const LastMonth&) = default;
};
}  // namespace usage_window

struct UsageWindow {
  using TrailingDays = usage_window::TrailingDays;
  using Months = usage_window::Months;
  using ThisMonth = usage_window::ThisMonth;
  using LastMonth = usage_window::LastMonth;

  std::variant<TrailingDays, Months, ThisMonth, LastMonth> value;
  friend bool operator==(const UsageWindow&, const UsageWindow&) = default;

  // The first and last day (inclusive) of the window on `today`'s local calendar. A
  // first day that would fall before 0001-01-01 is that day for trailingDays, and the
  // current month's first day for the month windows.
  std::pair<std::chrono::year_month_day, std::chrono::year_month_day> bounds(std::chrono::year_month_day today) const;
};

}  // namespace orvo

namespace orvo::json {

// The counted windows hold their count directly as the member's value.
template <>
struct Codec<UsageWindow::TrailingDays> {
  static Status read(const Value& v, UsageWindow::TrailingDays& out, Ctx& cx) {
    return Codec<std::uint32_t>::read(v, out.days, cx);
  }
  static void write(std::string& out, const UsageWindow::TrailingDays& w) { write_u64(out, w.days); }
  static Value to_value(const UsageWindow::TrailingDays& w) { return Value(w.days); }
};

template <>
struct Codec<UsageWindow::Months> {
  static Status read(const Value& v, UsageWindow::Months& out, Ctx& cx) {
    return Codec<std::uint32_t>::read(v, out.months, cx);
  }
  static void write(std::string& out, const UsageWindow::Months& w) { write_u64(out, w.months); }
  static Value to_value(const UsageWindow::Months& w) { return Value(w.months); }
};

template <>
struct Record<UsageWindow::ThisMonth> {
  static constexpr std::string_view name = "variant UsageWindow::ThisMonth";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Record<UsageWindow::LastMonth> {
  static constexpr std::string_view name = "variant UsageWindow::LastMonth";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Union<UsageWindow> {
  static constexpr std::string_view name = "UsageWindow";
  static constexpr UnionStyle style = UnionStyle::external;
  static constexpr std::array<std::string_view, 4> tags = {"trailingDays", "months", "thisMonth", "lastMonth"};
  static auto& get(UsageWindow& w) { return w.value; }
  static const auto& get(const UsageWindow& w) { return w.value; }
};

// A counted window named by a bare string is refused as a unit variant where a
// newtype variant is needed; everything else follows the external union rules.
template <>
struct Codec<UsageWindow> {
  static Status read(const Value& v, UsageWindow& out, Ctx& cx);
  static void write(std::string& out, const UsageWindow& w) { detail::write_external(out, w); }
  static Value to_value(const UsageWindow& w) { return detail::external_to_value(w); }
};

}  // namespace orvo::json
