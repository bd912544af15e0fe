#pragma once
// Dates of the machine's local time zone (as TZ or the system sets it).

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace orvo::platform {

// The local calendar date of an instant given in milliseconds since the Unix epoch;
// none when the system cannot represent it.
std::optional<std::chrono::year_month_day> local_date(std::int64_t unix_ms);

// local_date for many instants: the zone's offset from UTC is looked up once per
// quarter hour (zones change their offset on whole quarter hours); a quarter hour in
// which the offset changes is looked up instant by instant.
class LocalDateCache {
 public:
  std::optional<std::chrono::year_month_day> date(std::int64_t unix_ms);

 private:
  std::unordered_map<std::int64_t, std::optional<long>> offsets_;  // quarter hour -> seconds east of UTC
};

// Today's local date.
std::chrono::year_month_day local_today();

// The instant of local midnight at the start of `day`, in milliseconds since the Unix
// epoch. When a clock change makes midnight happen twice, the earlier instant; none when
// it does not happen at all (a clock change skipping it) or cannot be converted.
std::optional<std::int64_t> local_midnight_ms(std::chrono::year_month_day day);

}  // namespace orvo::platform
