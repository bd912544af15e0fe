/*
 * Converts Unix-epoch milliseconds to local calendar dates, and local dates back to midnight
 * instants, through the C library's localtime_r and mktime. LocalDateCache keeps one zone offset
 * per quarter hour when it is the same at both ends of that quarter hour, then computes dates by
 * arithmetic; otherwise it falls back to local_date.
 */
#include "platform/local_time.h"

#include <time.h>

#include <limits>

namespace orvo::platform {

using namespace std::chrono;

std::optional<year_month_day> local_date(std::int64_t unix_ms) {
  // Floor division to seconds, so instants before the epoch round down: -1 ms gives -1 s, not 0.
  const std::int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : -((-(unix_ms + 1)) / 1000) - 1;
  // time_t may be narrower than 64 bits; a second it cannot hold gives none.
  if (secs < std::numeric_limits<time_t>::min() || secs > std::numeric_limits<time_t>::max()) return std::nullopt;
  const time_t t = static_cast<time_t>(secs);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  const year_month_day date{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                            day{static_cast<unsigned>(local.tm_mday)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

namespace {

constexpr std::int64_t kQuarterHourMs = 900'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-(a + 1)) / b) - 1; }

std::optional<long> offset_at(std::int64_t unix_seconds) {
  if (unix_seconds < std::numeric_limits<time_t>::min() || unix_seconds > std::numeric_limits<time_t>::max()) {
    return std::nullopt;
  }
  const time_t t = static_cast<time_t>(unix_seconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  // tm_gmtoff holds the seconds east of UTC in effect at that instant.
  return local.tm_gmtoff;
}

}  // namespace

std::optional<year_month_day> LocalDateCache::date(std::int64_t unix_ms) {
  // Floor division again: -1 ms falls in quarter -1, not quarter 0.
  const std::int64_t quarter = floor_div(unix_ms, kQuarterHourMs);
  auto it = offsets_.find(quarter);
  if (it == offsets_.end()) {
    std::optional<long> offset;
    // Keeps quarter * kQuarterHourMs from overflowing; a quarter outside this range gets no
    // offset.
    if (quarter > INT64_MIN / kQuarterHourMs + 1 && quarter < INT64_MAX / kQuarterHourMs - 1) {
      const std::int64_t start = quarter * kQuarterHourMs / 1000;
      auto first = offset_at(start);
      auto last = offset_at(start + kQuarterHourMs / 1000 - 1);
      // An offset is kept only when the quarter's first and last seconds agree.
      if (first && last && *first == *last) offset = first;
    }
    // Cached even when empty, so later instants of that quarter go straight to local_date.
    it = offsets_.emplace(quarter, offset).first;
  }
  if (!it->second) return local_date(unix_ms);
  // Shift to local time, then floor to whole days: with UTC+1 (3600 s), 82,800,000 ms becomes
  // 86,400,000, which is day 1, 1970-01-02.
  const std::int64_t local_days = floor_div(unix_ms + static_cast<std::int64_t>(*it->second) * 1000, 86'400'000);
  const year_month_day date{sys_days{days{local_days}}};
  if (!date.ok()) return std::nullopt;
  return date;
}

year_month_day local_today() {
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  if (auto today = local_date(now)) return *today;
  // When local time fails, the UTC date is returned.
  return year_month_day{floor<days>(system_clock::now())};
}

std::optional<std::int64_t> local_midnight_ms(year_month_day day) {
  if (!day.ok()) return std::nullopt;
  std::optional<time_t> earliest;
  // mktime picks one side of an ambiguous time by tm_isdst; both are tried and only a
  // result that reads back as that very midnight counts.
  for (int dst : {0, 1}) {
    tm want{};
    want.tm_year = static_cast<int>(day.year()) - 1900;
    want.tm_mon = static_cast<int>(static_cast<unsigned>(day.month())) - 1;
    want.tm_mday = static_cast<int>(static_cast<unsigned>(day.day()));
    want.tm_isdst = dst;
    const time_t t = mktime(&want);
    if (t == static_cast<time_t>(-1)) continue;
    tm back{};
    if (localtime_r(&t, &back) == nullptr) continue;
    if (back.tm_year + 1900 != static_cast<int>(day.year()) ||
        back.tm_mon + 1 != static_cast<int>(static_cast<unsigned>(day.month())) ||
        back.tm_mday != static_cast<int>(static_cast<unsigned>(day.day())) || back.tm_hour != 0 || back.tm_min != 0 ||
        back.tm_sec != 0) {
      continue;
    }
    // Both DST guesses may read back as the midnight; the earlier instant wins.
    if (!earliest || t < *earliest) earliest = t;
  }
  if (!earliest) return std::nullopt;
  return static_cast<std::int64_t>(*earliest) * 1000;
}

}  // namespace orvo::platform
