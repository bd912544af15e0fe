/*
 * Fixes the exact JSON text that json::serialize writes for UsageHistory, its rows and PlanUsage:
 * member names and order, and how the window variant, calendar days, doubles, unsigned 64-bit
 * counts, optional values and durations are written. Each test starts from empty_history, changes
 * only the members it is about, and then either compares the whole text or looks for one member
 * bounded by its neighbours.
 */
#include "protocol/usage_payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvo {
namespace {

using namespace std::chrono;

// Returns the serialized text, or an empty string after recording a failure, so a failed write
// shows up as a mismatch rather than a dereference of an empty result.
template <class T>
std::string written(const T& value) {
  auto r = json::serialize(value);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

// Sets only the window, the two days, the pricing status and the duration; every other member
// keeps its default.
UsageHistory empty_history() {
  UsageHistory h;
  h.window = UsageWindow{UsageWindow::TrailingDays{30}};
  h.since_day = year{2025} / 2 / 6;
  h.until_day = year{2025} / 3 / 7;
  h.pricing = PricingStatus::cached;
  h.scan_duration = nanoseconds{500};
  return h;
}

// Every member is written even when it is zero or empty. A zero cost is written as 0.0 so it stays
// a floating value, and the duration is split into whole seconds and leftover nanoseconds.
TEST(UsagePayload, EmptyHistoryWritesEveryMember) {
  EXPECT_EQ(
      written(empty_history()),
      R"({"window":{"trailingDays":30},"sinceDay":"2025-02-06","untilDay":"2025-03-07",)"
      R"("totals":{"uncachedInput":0,"cachedInput":0,"cacheCreation":0,"output":0,"reasoning":0},)"
      R"("totalTokens":0,"costUsd":0.0,"records":0,"sessions":0,"providers":[],"models":[],"daily":[],)"
      R"("months":[],"projects":[],)"
      R"("quality":{"providerReportedShare":0.0,"modelPricedShare":0.0,"unpricedShare":0.0,"cacheSavingsUsd":0.0},)"
      R"("pricing":"cached","scannedFiles":0,"skippedFiles":0,"errors":[],"scanDuration":{"secs":0,"nanos":500}})");
}

// Counted windows become a one-member object and the two month windows become bare strings.
// 4294967295 shows that the count is written across the full unsigned 32-bit range.
TEST(UsagePayload, WindowsComeBackInTheFormTheyWereAsked) {
  struct Case {
    UsageWindow window;
    const char* json;
  };
  const Case cases[] = {
      {UsageWindow{UsageWindow::TrailingDays{4294967295u}}, R"({"trailingDays":4294967295})"},
      {UsageWindow{UsageWindow::Months{3}}, R"({"months":3})"},
      {UsageWindow{UsageWindow::ThisMonth{}}, R"("thisMonth")"},
      {UsageWindow{UsageWindow::LastMonth{}}, R"("lastMonth")"},
  };
  for (const Case& c : cases) {
    UsageHistory h = empty_history();
    h.window = c.window;
    const std::string text = written(h);
    // Checking only the text between "window" and "sinceDay" keeps each case independent of the
    // rest of the payload.
    EXPECT_TRUE(text.starts_with(std::string(R"({"window":)") + c.json + R"(,"sinceDay":)")) << text;
  }
}

// Whole values keep a ".0". 1e15 is still written out in full, but 1e16 switches to exponent form
// with a "+". 0.00001 stays in plain form, but 1.23e-6 is written with an exponent. -0.0 keeps its
// sign, and NaN and both infinities become null. 0.00000123 and 1.23e-6 are the same double, so
// they give the same text.
TEST(UsagePayload, FloatFormats) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {3.0, "3.0"},
      {0.00001, "0.00001"},
      {1.23e-6, "1.23e-6"},
      {0.00000123, "1.23e-6"},
      {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},
      {1e15, "1000000000000000.0"},
      {12.5, "12.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-4.25, "-4.25"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    UsageHistory h = empty_history();
    h.cost_usd = c.value;
    const std::string text = written(h);
    // The bounding members on both sides make sure the whole number matched, not just a prefix of
    // a longer one.
    EXPECT_NE(text.find(std::string(R"("totalTokens":0,"costUsd":)") + c.text + R"(,"records":0,)"), std::string::npos)
        << c.text << " in " << text;
  }
}

// Every row type and nested form is written once, and the whole text is compared, so both member
// order and number forms are fixed.
TEST(UsagePayload, RowsAndNestedForms) {
  UsageHistory h = empty_history();
  h.totals = {1, 2, 3, 4, 5};
  // 2^64 - 1 shows that the token total is written as an unsigned 64-bit value, with no sign and
  // no exponent.
  h.total_tokens = 18446744073709551615u;
  h.providers = {{UsageProvider::codex, 3.0, 7, 0.5, 1.0}};
  h.models = {{UsageProvider::claude, "opus \"4\"", 1.5, 9, 0.25}};
  h.daily = {{year{2024} / 12 / 31, 0.1, 2, {ProviderSplit{0.1, 2}, ProviderSplit{}}}};
  // This month's byProvider is built from {} yet is written as two zero entries, just like the
  // two-entry daily row. topModels pairs become two-element arrays.
  h.months = {{year{2024} / 1 / 1, 2.0, 3, {}, 4, 31, {{"m1", 1.0}, {"m2", 0.00000123}}}};
  // An absent lastDay is written as null, year 999 is zero-padded to four digits, and the
  // non-ASCII path is written as raw UTF-8, not as an escape.
  h.projects = {{"/p/ü", 1.0, 5, {}, 1, 0.5, std::nullopt, {}}, {"/q", 0.0, 0, {}, 0, 0.0, year{999} / 5 / 9, {}}};
  h.quality = {0.25, 0.5, 0.25, 1e-7};
  h.pricing = PricingStatus::fresh;
  // The tab inside an error string is written as \t.
  h.errors = {"cannot read /x", "tab\there"};
  // 3 s plus 999999999 ns is written as secs 3 and nanos 999999999, with no carry into the
  // seconds.
  h.scan_duration = seconds{3} + nanoseconds{999999999};
  EXPECT_EQ(
      written(h),
      R"({"window":{"trailingDays":30},"sinceDay":"2025-02-06","untilDay":"2025-03-07",)"
      R"("totals":{"uncachedInput":1,"cachedInput":2,"cacheCreation":3,"output":4,"reasoning":5},)"
      R"("totalTokens":18446744073709551615,"costUsd":0.0,"records":0,"sessions":0,)"
      R"("providers":[{"provider":"codex","costUsd":3.0,"totalTokens":7,"costShare":0.5,"tokenShare":1.0}],)"
      R"("models":[{"provider":"claude","model":"opus \"4\"","costUsd":1.5,"totalTokens":9,"costShare":0.25}],)"
      R"("daily":[{"day":"2024-12-31","costUsd":0.1,"totalTokens":2,)"
      R"("byProvider":[{"costUsd":0.1,"totalTokens":2},{"costUsd":0.0,"totalTokens":0}]}],)"
      R"("months":[{"firstDay":"2024-01-01","costUsd":2.0,"totalTokens":3,)"
      R"("byProvider":[{"costUsd":0.0,"totalTokens":0},{"costUsd":0.0,"totalTokens":0}],"sessions":4,"activeDays":31,)"
      R"("topModels":[["m1",1.0],["m2",1.23e-6]]}],)"
      R"("projects":[{"path":"/p/ü","costUsd":1.0,"totalTokens":5,)"
      R"("byProvider":[{"costUsd":0.0,"totalTokens":0},{"costUsd":0.0,"totalTokens":0}],"sessions":1,"costShare":0.5,)"
      R"("lastDay":null,"topModels":[]},)"
      R"({"path":"/q","costUsd":0.0,"totalTokens":0,)"
      R"("byProvider":[{"costUsd":0.0,"totalTokens":0},{"costUsd":0.0,"totalTokens":0}],"sessions":0,"costShare":0.0,)"
      R"("lastDay":"0999-05-09","topModels":[]}],)"
      R"("quality":{"providerReportedShare":0.25,"modelPricedShare":0.5,"unpricedShare":0.25,"cacheSavingsUsd":1e-7},)"
      R"("pricing":"fresh","scannedFiles":0,"skippedFiles":0,"errors":["cannot read /x","tab\there"],)"
      R"("scanDuration":{"secs":3,"nanos":999999999}})");

  // The value form matches the text form member for member.
  auto value = json::to_value(h);
  ASSERT_TRUE(value.has_value());
  // Turning the value back into text must give the same bytes as the direct writer, so member
  // order and number forms carry over to the value form.
  EXPECT_EQ(json::to_string(*value), written(h));
}

// planLabel and resetsAt are optional and are written as null when empty. resetsAt is signed, so
// -5 is written as it is.
TEST(UsagePayload, PlanUsage) {
  struct Case {
    PlanUsage usage;
    const char* json;
  };
  const Case cases[] = {
      {{"Max (20x)", {{"5-hour limit", 42.0, 1767225600}, {"Weekly", 100.0, std::nullopt}}},
       R"j({"planLabel":"Max (20x)","windows":[{"label":"5-hour limit","percent":42.0,"resetsAt":1767225600},)j"
       R"({"label":"Weekly","percent":100.0,"resetsAt":null}]})"},
      {{std::nullopt, {}}, R"({"planLabel":null,"windows":[]})"},
      {{std::nullopt, {{"x", 0.5, -5}}}, R"({"planLabel":null,"windows":[{"label":"x","percent":0.5,"resetsAt":-5}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.usage), c.json);
}

}  // namespace
}  // namespace orvo
