#pragma once
// Dates of the machine's local time zone (as TZ or the system sets it).

#include <chrono>
#include <cstdint>
#include <optional>

namespace orvo::platform {

// The local calendar date of an instant given in milliseconds since the Unix epoch;
// none when the system cannot represent it.
std::optional<std::chrono::year_month_day> local_date(std::int64_t unix_ms);

// Today's local date.
std::chrono::year_month_day local_today();

// The instant of local midnight at the start of `day`, in milliseconds since the Unix
// epoch. When a clock change makes midnight happen twice, the earlier instant; none when
// it does not happen at all (a clock change skipping it) or cannot be converted.
std::optional<std::int64_t> local_midnight_ms(std::chrono::year_month_day day);

}  // namespace orvo::platform
