#pragma once
// The simulated desktop that stands in for the macOS services the helper asks about.
//
// ORVO_COMPUTER_USE_DESKTOP names its folder; unset or empty, the desktop is empty and
// grants nothing, and events go nowhere. In the folder:
//   desktop.json   the desktop's state, read afresh by every query (so a test or another
//                  process may change it between two requests); changed only under an
//                  exclusive flock of desktop.lock, by writing a new file and renaming it
//                  over the old one, so a reader sees one whole state or the other.
//   events.jsonl   what the helper did to the desktop: one compact JSON object per line,
//                  {"type":…,"t":<CLOCK_MONOTONIC milliseconds>,…}, each line appended
//                  with one write so that lines of several processes never interleave.
// A missing or unreadable desktop.json reads as the empty object.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orvo::computer_use_helper::platform {

std::optional<std::filesystem::path> desktop_folder();

// The state as it is now: always an object.
json::Value read_desktop();

// Reads the state of the desktop in `folder` under the lock, lets `change` edit it and
// puts the result in place. For whoever drives the desktop (tests, tools); fails when the
// file cannot be written.
Result<void> update_desktop(const std::filesystem::path& folder, const std::function<void(json::Value&)>& change);

// CLOCK_MONOTONIC in milliseconds, the desktop's clock.
std::uint64_t monotonic_ms();

// Appends {"type":type,"t":now,…fields} to events.jsonl; failures are dropped (the
// desktop's log is a side channel).
void record_event(std::string_view type, json::Object fields = {});

}  // namespace orvo::computer_use_helper::platform
