#include "platform/local_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <optional>

#include "support/temp_dir.h"

namespace orvo::platform {
namespace {

using namespace std::chrono;

// Sets TZ for one test and reads the zone again on the way in and out.
class ZoneTest : public ::testing::Test {
 protected:
  void zone(const std::string& tz) {
    env_->set("TZ", tz);
    ::tzset();
  }
  ~ZoneTest() override {
    env_.reset();  // TZ put back first
    ::tzset();
  }
  std::optional<test_support::ScopedEnv> env_{std::in_place};
};

constexpr std::int64_t kHour = 3'600'000;

std::int64_t utc_ms(year_month_day day, std::int64_t ms_into_day = 0) {
  return sys_days(day).time_since_epoch().count() * 24 * kHour + ms_into_day;
}

TEST_F(ZoneTest, LocalDatesTwoHoursAheadOfUtc) {
  zone("UTC-2");
  EXPECT_EQ(local_date(0), (year_month_day{1970y, January, 1d}));
  EXPECT_EQ(local_date(22 * kHour - 1), (year_month_day{1970y, January, 1d}));
  EXPECT_EQ(local_date(22 * kHour), (year_month_day{1970y, January, 2d}));
  EXPECT_EQ(local_date(-2 * kHour - 1), (year_month_day{1969y, December, 31d}));
  EXPECT_EQ(local_midnight_ms(year_month_day{2026y, March, 14d}),
            utc_ms(year_month_day{2026y, March, 13d}, 22 * kHour));
}

TEST_F(ZoneTest, MidnightSkippedOrTwiceOnClockChanges) {
  // Three hours behind UTC, two in summer; the clock springs forward at midnight on the
  // second Sunday of March and falls back at 1:00 on the first Sunday of November.
  zone("AAA3BBB,M3.2.0/0,M11.1.0/1");
  EXPECT_EQ(local_midnight_ms(year_month_day{2026y, March, 8d}), std::nullopt);
  EXPECT_EQ(local_midnight_ms(year_month_day{2026y, March, 9d}), utc_ms(year_month_day{2026y, March, 9d}, 2 * kHour));
  EXPECT_EQ(local_midnight_ms(year_month_day{2026y, November, 1d}),
            utc_ms(year_month_day{2026y, November, 1d}, 2 * kHour));
  EXPECT_EQ(local_midnight_ms(year_month_day{2026y, November, 2d}),
            utc_ms(year_month_day{2026y, November, 2d}, 3 * kHour));
}

TEST_F(ZoneTest, TheDateCacheAgreesWithTheZoneAcrossClockChanges) {
  for (std::string tz : {"CET-1CEST,M3.5.0,M10.5.0/3", "AAA3BBB,M3.2.0/0,M11.1.0/1", "IST-5:30", "UTC0"}) {
    zone(tz);
    LocalDateCache cache;
    const std::int64_t start = utc_ms(year_month_day{2026y, January, 1d});
    for (std::int64_t t = start; t < start + 366 * 24 * kHour; t += 7 * 60'000 + 13) {
      ASSERT_EQ(cache.date(t), local_date(t)) << tz << " " << t;
    }
  }
}

}  // namespace
}  // namespace orvo::platform
