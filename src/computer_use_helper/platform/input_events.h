#pragma once
// Posting synthetic input to one process. On the simulated desktop every posted event is
// one events.jsonl line:
//   {"type":"mouse","pid","eventType","x","y","windowX","windowY","button","clickCount",
//    "pressure","eventNumber","windowId"}   (windowX/Y only with the window-server bridge)
//   {"type":"key","pid","keyCode","down","flags"[,"text"]}
//   {"type":"scroll","pid","deltaX","deltaY"[,"x","y"]}
//   {"type":"appkit","pid","eventType","subtype","windowNumber","flags"}
//   {"type":"tap","pid","state":"started"|"stopped"}
// desktop.json's "tapAvailable" false makes event taps fail to start, and
// "windowServerBridge" false (read once per process) hides the window-location function.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orvo::computer_use_helper::platform {

struct MouseEvent {
  std::uint32_t type = 0;
  double x = 0, y = 0;
  std::optional<double> window_x, window_y;
  std::int64_t button = 0;
  std::int64_t click_count = 0;
  double pressure = 0;
  std::int64_t event_number = 0;
  std::uint32_t window_id = 0;
};

// Whether the window-local location of mouse events can be set; resolved once.
bool window_location_available();

void post_mouse(pid_t pid, const MouseEvent& event);
void post_key(pid_t pid, std::uint16_t key_code, bool down, std::uint64_t flags,
              const std::optional<std::string>& text = std::nullopt);
void post_scroll(pid_t pid, std::int32_t delta_x, std::int32_t delta_y, std::optional<std::pair<double, double>> at);
void post_appkit(pid_t pid, std::uint32_t type, std::uint16_t subtype, std::int64_t window_number, std::uint64_t flags);

// Starts an event tap that swallows focus-stealing events meant for `pid`; false when the
// system refuses one.
bool start_focus_tap(pid_t pid);
void stop_focus_tap(pid_t pid);

}  // namespace orvo::computer_use_helper::platform
