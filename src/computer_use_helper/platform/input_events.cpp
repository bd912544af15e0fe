/*
 * Stands in for posting input to other applications: each post function records one event in the
 * desktop's log with the target pid and the event's fields, and delivers nothing. desktop_flag
 * reads a boolean from the current desktop and defaults to true, so a missing or empty desktop
 * grants both window location and the focus tap. window_location_available reads its flag once per
 * process, while start_focus_tap reads it on every call.
 */
#include "computer_use_helper/platform/input_events.h"

#include "computer_use_helper/platform/desktop.h"

namespace orvo::computer_use_helper::platform {
namespace {

void member(json::Object& fields, std::string key, json::Value value) {
  fields.push_back(json::Member{std::move(key), std::move(value)});
}

// An absent key, or one that does not hold a boolean, counts as true; only an explicit false turns
// the feature off.
bool desktop_flag(std::string_view key) {
  json::Value desktop = read_desktop();
  auto value = desktop.find_bool(key);
  return value.value_or(true);
}

}  // namespace

bool window_location_available() {
  // Cached on the first call, so later changes to the desktop do not change the answer in this
  // process.
  static const bool available = desktop_flag("windowServerBridge");
  return available;
}

void post_mouse(pid_t pid, const MouseEvent& e) {
  json::Object f;
  member(f, "pid", json::Value(static_cast<std::int64_t>(pid)));
  // The event type is written as its unsigned numeric value.
  member(f, "eventType", json::Value(static_cast<std::uint64_t>(e.type)));
  member(f, "x", json::Value(e.x));
  member(f, "y", json::Value(e.y));
  // Window coordinates are written only when both are present; a single one is dropped.
  if (e.window_x && e.window_y) {
    member(f, "windowX", json::Value(*e.window_x));
    member(f, "windowY", json::Value(*e.window_y));
  }
  member(f, "button", json::Value(e.button));
  member(f, "clickCount", json::Value(e.click_count));
  member(f, "pressure", json::Value(e.pressure));
  member(f, "eventNumber", json::Value(e.event_number));
  member(f, "windowId", json::Value(static_cast<std::uint64_t>(e.window_id)));
  record_event("mouse", std::move(f));
}

void post_key(pid_t pid, std::uint16_t key_code, bool down, std::uint64_t flags,
              const std::optional<std::string>& text) {
  json::Object f;
  member(f, "pid", json::Value(static_cast<std::int64_t>(pid)));
  member(f, "keyCode", json::Value(static_cast<std::uint64_t>(key_code)));
  member(f, "down", json::Value(down));
  member(f, "flags", json::Value(flags));
  if (text) member(f, "text", json::Value(*text));
  record_event("key", std::move(f));
}

void post_scroll(pid_t pid, std::int32_t delta_x, std::int32_t delta_y, std::optional<std::pair<double, double>> at) {
  json::Object f;
  member(f, "pid", json::Value(static_cast<std::int64_t>(pid)));
  // Deltas are widened to 64 bits for the JSON value and keep their sign.
  member(f, "deltaX", json::Value(static_cast<std::int64_t>(delta_x)));
  member(f, "deltaY", json::Value(static_cast<std::int64_t>(delta_y)));
  // Without a location, the scroll event carries no coordinates at all.
  if (at) {
    member(f, "x", json::Value(at->first));
    member(f, "y", json::Value(at->second));
  }
  record_event("scroll", std::move(f));
}

void post_appkit(pid_t pid, std::uint32_t type, std::uint16_t subtype, std::int64_t window_number,
                 std::uint64_t flags) {
  json::Object f;
  member(f, "pid", json::Value(static_cast<std::int64_t>(pid)));
  member(f, "eventType", json::Value(static_cast<std::uint64_t>(type)));
  member(f, "subtype", json::Value(static_cast<std::uint64_t>(subtype)));
  member(f, "windowNumber", json::Value(window_number));
  member(f, "flags", json::Value(flags));
  record_event("appkit", std::move(f));
}

bool start_focus_tap(pid_t pid) {
  // When the flag is false, no event is recorded.
  if (!desktop_flag("tapAvailable")) return false;
  json::Object f;
  member(f, "pid", json::Value(static_cast<std::int64_t>(pid)));
  member(f, "state", json::Value("started"));
  record_event("tap", std::move(f));
  return true;
}

// Records the stop even when start_focus_tap refused and logged no start.
void stop_focus_tap(pid_t pid) {
  json::Object f;
  member(f, "pid", json::Value(static_cast<std::int64_t>(pid)));
  member(f, "state", json::Value("stopped"));
  record_event("tap", std::move(f));
}

}  // namespace orvo::computer_use_helper::platform
