#pragma once
// Synthetic input posted straight to a background process: clicks, key presses, typed
// text and scrolls, and the input route that lets the process accept them without coming
// to the front.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "computer_use_helper/virtual_cursor.h"
#include "computer_use_helper/window_resolution.h"

namespace orvo::computer_use_helper {

enum class MouseButton : std::uint8_t { left = 0, right = 1, centre = 2 };

// The button a text names: r/right/secondary, m/middle/center, else left.
MouseButton mouse_button(const std::optional<std::string_view>& text);
// The down and up event types of a button.
std::pair<std::uint32_t, std::uint32_t> mouse_event_types(MouseButton button);

std::optional<std::uint16_t> virtual_key_code(std::string_view name);

struct KeyCombination {
  std::string key;
  std::vector<std::string> modifiers;
};
Result<KeyCombination> key_and_modifiers(std::string_view combination);

// The number an MCP tool argument holds: none when absent or of another kind (a text is
// not parsed); a boolean reads as 1 or 0, so `false` meets each tool's own range check
// instead of passing for an absent argument.
std::optional<double> number_argument(const json::Value& arguments, std::string_view key);

// "click_count": 1 when absent or not a number; else a whole number from 1 through 10
// (a boolean is refused).
Result<int> click_count(const json::Value& arguments);

// Posts `count` clicks (35 ms down to up, 70 ms after each up).
Result<void> click(Point at, Point local_point, int count, MouseButton button, std::uint32_t window_id, pid_t pid);
Result<void> press_key(std::string_view key, const std::vector<std::string>& modifiers, pid_t pid);
Result<void> type_text(std::string_view text, pid_t pid);
Result<void> scroll(double delta_x, double delta_y, std::optional<Point> at, pid_t pid);

// The coordinate click of the MCP click tool: "x", "y", "click_count", "mouse_button" in
// screenshot pixels of the resolved window.
Result<void> perform_coordinate_click(const json::Value& arguments, const ResolvedAppWindow& resolved);

// A left-button drag between two points in screenshot pixels of `coordinate_space`: a
// press, a drag event at the start, twelve drag events on the way to the end, a release,
// posted back to back after routing to the window.
Result<void> drag(std::optional<double> x, std::optional<double> y, std::optional<double> to_x,
                  std::optional<double> to_y, const platform::Window& window, const Target& coordinate_space,
                  pid_t pid);

// Carries out the actions of a list in order against the window, pointer coordinates
// being in screenshot pixels of `coordinate_space`; stops at the first failure. Each
// action is followed by a 90 ms pause.
Result<void> perform(const std::vector<Action>& actions, const platform::Window& window,
                     const Target& coordinate_space);

// The process that receives routed input while it stays in the background.
class TargetProcessInputRouting {
 public:
  static Result<void> ensure_inactive_window_routing(pid_t pid, std::uint32_t window_id, Point activation_point,
                                                     Point activation_local_point, bool synthesize_activation_click);
  static void end_route();
};

// Ends the input route when it goes out of scope: a serving loop holds one, so that
// however the loop ends no background app is left routed.
struct EndRouteOnExit {
  EndRouteOnExit() = default;
  EndRouteOnExit(const EndRouteOnExit&) = delete;
  EndRouteOnExit& operator=(const EndRouteOnExit&) = delete;
  ~EndRouteOnExit() { TargetProcessInputRouting::end_route(); }
};

}  // namespace orvo::computer_use_helper
