#pragma once
// Plan usage: how much of the user's subscription plan an agent has used, as limit
// windows with labels the app shows. The labels are shared by every source of plan
// usage (the fetchers and the running Codex driver).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::usage {

// The label of a limit window of this many minutes: "Usage limit" for none or less
// than one, "Weekly limit" for exactly a week, else whole days (from one day up) or
// whole hours, rounded up.
std::string window_label_from_minutes(std::optional<std::int64_t> minutes);

// The display name of a ZuruRU plan type; none for an absent or unknown one.
std::optional<std::string> zururu_plan_label(std::optional<std::string_view> plan_type);

}  // namespace orvo::usage
