#include "core/usage/plan_usage.h"

#include <array>
#include <utility>

#include "protocol/i18n.h"

namespace orvo::usage {

std::string window_label_from_minutes(std::optional<std::int64_t> minutes) {
  if (!minutes || *minutes < 1) return i18n::translate("usage.usage_limit");
  const std::int64_t m = *minutes;
  if (m == 10080) return i18n::translate("usage.weekly_limit");
  if (m >= 1440) return i18n::translate_filled("usage.day_limit", {"count"}, {std::to_string((m + 1439) / 1440)});
  return i18n::translate_filled("usage.hour_limit", {"count"}, {std::to_string((m + 59) / 60)});
}

std::optional<std::string> zururu_plan_label(std::optional<std::string_view> plan_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kLabels{{
      {"free", "Free"},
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
  }};
  if (!plan_type) return std::nullopt;
  for (const auto& [type, label] : kLabels)
    if (type == *plan_type) return std::string(label);
  return std::nullopt;
}

}  // namespace orvo::usage
