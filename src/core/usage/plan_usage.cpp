/*
 * Turns raw plan data into display labels. Window lengths in minutes become hour, day or week
 * labels, and plan codes or rate-limit tier strings become plan names. The functions are
 * independent, hold no mutable state, and return none when nothing matches, so callers can leave a
 * label out.
 */
#include "core/usage/plan_usage.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "protocol/i18n.h"

namespace orvo::usage {

// Rounding is always up. 300 minutes gives (300+59)/60 = 5 hours and 1441 gives 2 days. Only
// exactly 10080 is weekly, so 10079 gives 7 days and 20160 gives 14 days.
std::string window_label_from_minutes(std::optional<std::int64_t> minutes) {
  if (!minutes || *minutes < 1) return i18n::translate("usage.usage_limit");
  const std::int64_t m = *minutes;
  if (m == 10080) return i18n::translate("usage.weekly_limit");
  if (m >= 1440) return i18n::translate_filled("usage.day_limit", {"count"}, {std::to_string((m + 1439) / 1440)});
  return i18n::translate_filled("usage.hour_limit", {"count"}, {std::to_string((m + 59) / 60)});
}

// The type must match a code exactly and case-sensitively. Several codes share one label.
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

namespace {

// Decimal digits that fit 32 bits unsigned, one leading "+" allowed.
bool is_u32(std::string_view text) {
  // One leading '+' is dropped, and a second sign is then rejected, so "++5" and "+-5" fail.
  // from_chars must consume the whole text and fit in 32 bits, so "4294967296" fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Lowercases and splits on space, hyphen and underscore. "tier_max_20x" gives
// ["tier","max","20x"]. Runs of separators leave empty words ("a__b" gives ["a","","b"]), and an
// empty tier gives one empty word.
std::vector<std::string> tier_words(std::string_view tier) {
  std::vector<std::string> words(1);
  for (char c : utf8::ascii_lower(tier)) {
    if (c == ' ' || c == '-' || c == '_') words.emplace_back();
    else words.back() += c;
  }
  return words;
}

}  // namespace

// A given plan name decides the label even when a tier is also present; the tier then only
// supplies the Max multiplier.
std::optional<std::string> claude_plan_label(std::optional<std::string_view> plan,
                                             std::optional<std::string_view> tier) {
  std::vector<std::string> words;
  if (tier) words = tier_words(*tier);
  auto has_word = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };

  std::string name;
  if (plan) {
    name = utf8::ascii_lower(*plan);
    // An empty plan name gives none, without falling back to the tier.
    if (name.empty()) return std::nullopt;
  } else {
    // Without a plan, candidates are tried in this priority, not in the order the tier lists them.
    for (std::string_view candidate : {"max", "pro", "team", "enterprise"}) {
      if (has_word(candidate)) {
        name = candidate;
        break;
      }
    }
    if (name.empty()) return std::nullopt;
  }

  if (name == "max") {
    // The multiplier is the word right after the first "max". "max_20x" gives "Max (20x)", while
    // "max_x" or "max_big" gives plain "Max", as does a "max" plan with no tier.
    auto first = std::find(words.begin(), words.end(), "max");
    if (first != words.end() && first + 1 != words.end()) {
      const std::string& next = *(first + 1);
      if (!next.empty() && next.ends_with('x') && is_u32(std::string_view(next).substr(0, next.size() - 1))) {
        return "Max (" + next + ")";
      }
    }
    return "Max";
  }
  if (name == "pro") return "Pro";
  if (name == "team") return "Team";
  if (name == "enterprise") return "Enterprise";
  // Any other plan name gets its first UTF-8 character uppercased, so "free" becomes "Free".
  const std::size_t first_len = utf8::decode_next(name).length;
  return utf8::to_upper(std::string_view(name).substr(0, first_len)) + name.substr(first_len);
}

}  // namespace orvo::usage
