/*
 * Table-driven checks of the two label functions: a window length in minutes becomes an hour, day
 * or weekly label, and a raw plan string maps by exact spelling to a display name or to none.
 */
#include <gtest/gtest.h>

#include "core/usage/plan_usage.h"

namespace orvo::usage {
namespace {

TEST(PlanUsageLabels, WindowLabelFromMinutes) {
  struct Case {
    std::optional<std::int64_t> minutes;
    std::string label;
  };
  // The cases pin the boundaries: a missing, zero or negative length gives the generic label, and
  // 61 minutes rounds up to 2 hours. 1439 is still hours while 1440 switches to days. Only exactly
  // 10080 (seven days) is weekly, so 10079 and 10081 read as 7 and 8 days.
  const Case cases[] = {{std::nullopt, "Usage limit"}, {0, "Usage limit"},     {-5, "Usage limit"},
                        {1, "1-hour limit"},           {61, "2-hour limit"},   {300, "5-hour limit"},
                        {1439, "24-hour limit"},       {1440, "1-day limit"},  {10079, "7-day limit"},
                        {10080, "Weekly limit"},       {10081, "8-day limit"}, {43200, "30-day limit"}};
  for (const Case& c : cases) EXPECT_EQ(window_label_from_minutes(c.minutes), c.label) << c.minutes.value_or(-1);
}

TEST(PlanUsageLabels, ZururuPlanLabel) {
  struct Case {
    std::optional<std::string_view> plan;
    std::optional<std::string> label;
  };
  // Several raw spellings share one label, but matching is exact: capitalised "Pro" and the empty
  // string give no label, just like a missing plan.
  const Case cases[] = {{"free", "Free"},
                        {"guest", "Free"},
                        {"free_workspace", "Free"},
                        {"go", "Go"},
                        {"plus", "Plus"},
                        {"pro", "Pro (20x)"},
                        {"prolite", "Pro (5x)"},
                        {"pro_lite", "Pro (5x)"},
                        {"team", "Team"},
                        {"business", "Business"},
                        {"self_serve_business_usage_based", "Business"},
                        {"edu", "Edu"},
                        {"education", "Edu"},
                        {"k12", "Edu"},
                        {"enterprise", "Enterprise"},
                        {"ent26", "Enterprise"},
                        {"enterprise_cbp_usage_based", "Enterprise"},
                        {"Pro", std::nullopt},
                        {"", std::nullopt},
                        {std::nullopt, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(zururu_plan_label(c.plan), c.label) << c.plan.value_or("<none>");
}

}  // namespace
}  // namespace orvo::usage
