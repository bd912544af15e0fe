#include "computer_use_helper/synthetic_input.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/utf8.h"
#include "computer_use_helper/platform/desktop.h"
#include "computer_use_helper/platform/input_events.h"
#include "computer_use_helper/platform/workspace.h"
#include "computer_use_helper/wire.h"

namespace orvo::computer_use_helper {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kShift = 0x20000, kControl = 0x40000, kOption = 0x80000, kCommand = 0x100000;
constexpr std::uint32_t kAppKitDefined = 13, kRouteMarker = 21;
constexpr std::uint16_t kActivated = 1, kDeactivated = 2, kMarkerSubtype = 0x8000;
constexpr std::size_t kTypedRun = 32;

std::int64_t next_event_number() {
  static std::mutex lock;
  static std::int64_t value = 0;
  std::lock_guard guard(lock);
  return value++;
}

void post_mouse(pid_t pid, std::uint32_t type, Point at, Point local, std::int64_t number, std::int64_t count,
                double pressure, MouseButton button, std::uint32_t window) {
  platform::MouseEvent e;
  e.type = type;
  e.x = at.x;
  e.y = at.y;
  if (platform::window_location_available()) {
    e.window_x = local.x;
    e.window_y = local.y;
  }
  e.button = static_cast<std::int64_t>(button);
  e.click_count = count;
  e.pressure = pressure;
  e.event_number = number;
  e.window_id = window;
  platform::post_mouse(pid, e);
}

std::optional<pid_t> frontmost() { return platform::frontmost_pid(platform::read_desktop()); }

// Swallows the focus-stealing events meant for one process while it lives.
class FocusStealSuppression {
 public:
  static std::unique_ptr<FocusStealSuppression> make(pid_t pid) {
    if (!platform::start_focus_tap(pid)) return nullptr;
    return std::unique_ptr<FocusStealSuppression>(new FocusStealSuppression(pid));
  }
  ~FocusStealSuppression() { platform::stop_focus_tap(pid_); }
  FocusStealSuppression(const FocusStealSuppression&) = delete;
  FocusStealSuppression& operator=(const FocusStealSuppression&) = delete;

 private:
  explicit FocusStealSuppression(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

struct Route {
  pid_t pid = 0;
  std::uint32_t window = 0;
  std::unique_ptr<FocusStealSuppression> suppression;
};

std::mutex route_lock;
std::optional<Route> current_route;

// Ends a route that is no longer wanted: a background process is told it was
// deactivated; either way the suppression stops with the route.
void release(Route route) {
  if (frontmost() != route.pid) platform::post_appkit(route.pid, kAppKitDefined, kDeactivated, 0, 0);
  route.suppression.reset();
}

// The UTF-8 text cut into runs of at most 32 UTF-16 units; a character of two units
// that would straddle a cut starts the next run instead, so no run holds half of it.
std::vector<std::string> typed_runs(std::string_view text) {
  std::vector<std::string> runs;
  std::string run;
  std::size_t units = 0;
  const std::string valid = utf8::lossy(text);
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t need = len == 4 ? 2 : 1;
    if (units + need > kTypedRun) {
      runs.push_back(std::move(run));
      run.clear();
      units = 0;
    }
    run.append(valid, i, len);
    units += need;
    i += len;
  }
  if (!run.empty()) runs.push_back(std::move(run));
  return runs;
}

}  // namespace

MouseButton mouse_button(const std::optional<std::string_view>& text) {
  if (!text) return MouseButton::left;
  const std::string name = utf8::to_lower(utf8::trim(*text));
  if (name == "r" || name == "right" || name == "secondary") return MouseButton::right;
  if (name == "m" || name == "middle" || name == "center") return MouseButton::centre;
  return MouseButton::left;
}

std::pair<std::uint32_t, std::uint32_t> mouse_event_types(MouseButton button) {
  switch (button) {
    case MouseButton::right: return {3, 4};
    case MouseButton::centre: return {25, 26};
    case MouseButton::left: break;
  }
  return {1, 2};
}

std::optional<std::uint16_t> virtual_key_code(std::string_view name) {
  static const std::unordered_map<std::string_view, std::uint16_t> keys = {
      {"a", 0},           {"s", 1},          {"d", 2},       {"f", 3},        {"h", 4},
      {"g", 5},           {"z", 6},          {"x", 7},       {"c", 8},        {"v", 9},
      {"b", 11},          {"q", 12},         {"w", 13},      {"e", 14},       {"r", 15},
      {"y", 16},          {"t", 17},         {"o", 31},      {"u", 32},       {"i", 34},
      {"p", 35},          {"l", 37},         {"j", 38},      {"k", 40},       {"n", 45},
      {"m", 46},          {"1", 18},         {"2", 19},      {"3", 20},       {"4", 21},
      {"6", 22},          {"5", 23},         {"9", 25},      {"7", 26},       {"8", 28},
      {"0", 29},          {"=", 24},         {"-", 27},      {"]", 30},       {"[", 33},
      {"'", 39},          {";", 41},         {"\\", 42},     {",", 43},       {"/", 44},
      {".", 47},          {"`", 50},         {"return", 36}, {"enter", 36},   {"tab", 48},
      {"space", 49},      {"backspace", 51}, {"delete", 51}, {"escape", 53},  {"command", 55},
      {"shift", 56},      {"capslock", 57},  {"option", 58}, {"control", 59}, {"volumeup", 72},
      {"volumedown", 73}, {"mute", 74},      {"home", 115},  {"pageup", 116}, {"forwarddelete", 117},
      {"end", 119},       {"pagedown", 121}, {"left", 123},  {"right", 124},  {"down", 125},
      {"up", 126},        {"f1", 122},       {"f2", 120},    {"f3", 99},      {"f4", 118},
      {"f5", 96},         {"f6", 97},        {"f7", 98},     {"f8", 100},     {"f9", 101},
      {"f10", 109},       {"f11", 103},      {"f12", 111},   {"f13", 105},    {"f14", 107},
      {"f15", 113},       {"f16", 106},      {"f17", 64},    {"f18", 79},     {"f19", 80},
      {"f20", 90},
  };
  static const std::unordered_map<std::string_view, std::string_view> aliases = {
      {"backspace", "delete"}, {"esc", "escape"}, {"page_down", "pagedown"}, {"page_up", "pageup"}, {"period", "."},
      {"greater", "."},        {"kp_0", "0"},     {"numpad_0", "0"},         {"spacebar", "space"},
  };
  std::string lowered = utf8::to_lower(utf8::trim(name));
  std::string_view key = lowered;
  if (auto a = aliases.find(key); a != aliases.end()) key = a->second;
  auto it = keys.find(key);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

Result<KeyCombination> key_and_modifiers(std::string_view combination) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = combination.find('+', start);
    pieces.emplace_back(utf8::trim(combination.substr(start, plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (pieces.empty() || pieces.back().empty()) return HelperError::invalid_request("Key is empty");
  static const std::unordered_map<std::string_view, std::string_view> words = {
      {"cmd", "command"},     {"command", "command"}, {"command_l", "command"}, {"command_r", "command"},
      {"super", "command"},   {"super_l", "command"}, {"super_r", "command"},   {"meta", "command"},
      {"ctrl", "control"},    {"control", "control"}, {"control_l", "control"}, {"control_r", "control"},
      {"alt", "option"},      {"alt_l", "option"},    {"alt_r", "option"},      {"option", "option"},
      {"option_l", "option"}, {"option_r", "option"}, {"shift", "shift"},       {"shift_l", "shift"},
      {"shift_r", "shift"},
  };
  KeyCombination out;
  out.key = pieces.back();
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto it = words.find(utf8::to_lower(pieces[i]));
    out.modifiers.push_back(it == words.end() ? pieces[i] : std::string(it->second));
  }
  return out;
}

Result<void> click(Point at, Point local_point, int count, MouseButton button, std::uint32_t window_id, pid_t pid) {
  const auto [down, up] = mouse_event_types(button);
  for (int i = 1; i <= count; ++i) {
    const std::int64_t number = next_event_number();
    post_mouse(pid, down, at, local_point, number, i, 1.0, button, window_id);
    std::this_thread::sleep_for(35ms);
    post_mouse(pid, up, at, local_point, number, i, 0.0, button, window_id);
    std::this_thread::sleep_for(70ms);
  }
  return {};
}

Result<void> press_key(std::string_view key, const std::vector<std::string>& modifiers, pid_t pid) {
  auto code = virtual_key_code(key);
  if (!code) return HelperError::invalid_request("Unsupported key: " + std::string(key));
  std::uint64_t flags = 0;
  for (const auto& m : modifiers) {
    const std::string lowered = utf8::to_lower(m);
    if (lowered == "command") flags |= kCommand;
    if (lowered == "control") flags |= kControl;
    if (lowered == "option") flags |= kOption;
    if (lowered == "shift") flags |= kShift;
  }
  platform::post_key(pid, *code, true, flags);
  std::this_thread::sleep_for(35ms);
  platform::post_key(pid, *code, false, flags);
  return {};
}

Result<void> type_text(std::string_view text, pid_t pid) {
  for (const auto& run : typed_runs(text)) {
    platform::post_key(pid, 0, true, 0, run);
    platform::post_key(pid, 0, false, 0, run);
    std::this_thread::sleep_for(8ms);
  }
  return {};
}

Result<void> scroll(double delta_x, double delta_y, std::optional<Point> at, pid_t pid) {
  if (!std::isfinite(delta_x) || !std::isfinite(delta_y)) return HelperError::event_creation_failed();
  // Rounded half away from zero; beyond the signed 32-bit range a delta is clamped.
  auto field = [](double d) {
    const double r = std::round(d);
    return static_cast<std::int32_t>(std::clamp(r, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::max())));
  };
  std::optional<std::pair<double, double>> point;
  if (at) point = std::pair{at->x, at->y};
  platform::post_scroll(pid, field(delta_x), field(delta_y), point);
  return {};
}

std::optional<double> number_argument(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_bool()) return v->as_bool() ? 1.0 : 0.0;
  return v->is_number() ? v->number_f64() : std::nullopt;
}

Result<int> click_count(const json::Value& arguments) {
  const double count = number_argument(arguments, "click_count").value_or(1);
  if (!std::isfinite(count) || count != std::floor(count) || count < 1 || count > 10)
    return HelperError::invalid_request("click_count must be an integer from 1 through 10");
  return static_cast<int>(count);
}

Result<void> perform_coordinate_click(const json::Value& arguments, const ResolvedAppWindow& resolved) {
  auto count = click_count(arguments);
  if (!count) return std::unexpected(std::move(count.error()));
  const auto x = number_argument(arguments, "x"), y = number_argument(arguments, "y");
  update_virtual_cursor(x, y, resolved.window, resolved.target);
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y))
    return HelperError::invalid_request("Pointer actions require finite x and y coordinates");
  const double w = std::max<double>(resolved.target.width, 1), h = std::max<double>(resolved.target.height, 1);
  const auto& frame = resolved.window.frame;
  const Point at{frame.x + std::clamp(*x, 0.0, w) / w * frame.width,
                 frame.y + std::clamp(*y, 0.0, h) / h * frame.height};
  const Point local{at.x - frame.x, at.y - frame.y};
  std::optional<std::string_view> button_text;
  if (const std::string* b = arguments.find_text("mouse_button")) button_text = *b;
  const MouseButton button = mouse_button(button_text);
  if (auto routed = TargetProcessInputRouting::ensure_inactive_window_routing(resolved.process_id, resolved.window.id,
                                                                              at, local, button == MouseButton::right);
      !routed)
    return routed;
  return click(at, local, *count, button, resolved.window.id, resolved.process_id);
}

Result<void> drag(std::optional<double> x, std::optional<double> y, std::optional<double> to_x,
                  std::optional<double> to_y, const platform::Window& window, const Target& coordinate_space,
                  pid_t pid) {
  update_virtual_cursor(to_x, to_y, window, coordinate_space);
  const auto& frame = window.frame;
  const double w = std::max<double>(coordinate_space.width, 1), h = std::max<double>(coordinate_space.height, 1);
  auto map = [&](std::optional<double> px, std::optional<double> py) -> std::optional<Point> {
    if (!px || !py || !std::isfinite(*px) || !std::isfinite(*py)) return std::nullopt;
    return Point{frame.x + frame.width * std::clamp(*px, 0.0, w) / w,
                 frame.y + frame.height * std::clamp(*py, 0.0, h) / h};
  };
  const auto start = map(x, y), end = map(to_x, to_y);
  if (!start || !end) return HelperError::invalid_request("Pointer actions require finite x and y coordinates");
  const Point local_start{start->x - frame.x, start->y - frame.y}, local_end{end->x - frame.x, end->y - frame.y};
  if (auto routed = TargetProcessInputRouting::ensure_inactive_window_routing(pid, window.id, *start, local_start,
                                                                              false);
      !routed)
    return routed;
  const std::int64_t a = next_event_number(), b = next_event_number();
  post_mouse(pid, 1, *start, local_start, a, 1, 1.0, MouseButton::left, window.id);
  post_mouse(pid, 6, *start, local_start, b, 0, 1.0, MouseButton::left, window.id);
  for (int i = 1; i <= 12; ++i) {
    const double f = i / 12.0;
    const Point at{start->x + (end->x - start->x) * f, start->y + (end->y - start->y) * f};
    const Point local{local_start.x + (local_end.x - local_start.x) * f,
                      local_start.y + (local_end.y - local_start.y) * f};
    post_mouse(pid, 6, at, local, b, 0, 1.0, MouseButton::left, window.id);
  }
  post_mouse(pid, 2, *end, local_end, a, 1, 1.0, MouseButton::left, window.id);
  return {};
}

namespace {

constexpr std::size_t kMaxTypedBytes = 10000;

Result<void> perform_one(const Action& action, const platform::Window& window, const Target& space, pid_t pid) {
  const auto& frame = window.frame;
  const double w = std::max<double>(space.width, 1), h = std::max<double>(space.height, 1);
  auto map = [&](std::optional<double> px, std::optional<double> py) -> Result<Point> {
    if (!px || !py || !std::isfinite(*px) || !std::isfinite(*py))
      return HelperError::invalid_request("Pointer actions require finite x and y coordinates");
    return Point{frame.x + frame.width * std::clamp(*px, 0.0, w) / w,
                 frame.y + frame.height * std::clamp(*py, 0.0, h) / h};
  };
  auto route_to_centre = [&] {
    const Point local{frame.width / 2, frame.height / 2};
    return TargetProcessInputRouting::ensure_inactive_window_routing(
        pid, window.id, Point{frame.x + local.x, frame.y + local.y}, local, false);
  };
  const std::string& type = action.type;
  if (type == "click" || type == "double_click") {
    update_virtual_cursor(action.x, action.y, window, space);
    auto at = map(action.x, action.y);
    if (!at) return std::unexpected(std::move(at.error()));
    const MouseButton button = mouse_button(action.mouseButton ? std::optional<std::string_view>(*action.mouseButton)
                                                               : std::nullopt);
    const Point local{at->x - frame.x, at->y - frame.y};
    if (auto routed = TargetProcessInputRouting::ensure_inactive_window_routing(pid, window.id, *at, local,
                                                                                button == MouseButton::right);
        !routed)
      return routed;
    return click(*at, local, type == "click" ? 1 : 2, button, window.id, pid);
  }
  if (type == "move") {
    update_virtual_cursor(action.x, action.y, window, space);
    auto at = map(action.x, action.y);
    if (!at) return std::unexpected(std::move(at.error()));
    platform::MouseEvent moved;
    moved.type = 5;
    moved.x = at->x;
    moved.y = at->y;
    platform::post_mouse(pid, moved);
    return {};
  }
  if (type == "drag") return drag(action.x, action.y, action.toX, action.toY, window, space, pid);
  if (type == "scroll") {
    if (auto routed = route_to_centre(); !routed) return routed;
    return scroll(action.deltaX.value_or(0), action.deltaY.value_or(0), std::nullopt, pid);
  }
  if (type == "type") {
    if (!action.text || action.text->size() > kMaxTypedBytes)
      return HelperError::invalid_request("Typed text is missing or too long");
    if (auto routed = route_to_centre(); !routed) return routed;
    return type_text(*action.text, pid);
  }
  if (type == "keypress") {
    if (!action.key) return HelperError::invalid_request("keypress requires a key");
    if (auto routed = route_to_centre(); !routed) return routed;
    return press_key(*action.key, action.modifiers.value_or(std::vector<std::string>{}), pid);
  }
  if (type == "wait") {
    if (action.durationMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(*action.durationMs, 2000)));
    return {};
  }
  return HelperError::unsupported_action(type);
}

}  // namespace

Result<void> perform(const std::vector<Action>& actions, const platform::Window& window,
                     const Target& coordinate_space) {
  if (!window.owner) return HelperError::target_unavailable();
  const pid_t pid = window.owner->pid;
  for (const auto& action : actions) {
    if (auto done = perform_one(action, window, coordinate_space, pid); !done) return done;
    std::this_thread::sleep_for(90ms);
  }
  return {};
}

Result<void> TargetProcessInputRouting::ensure_inactive_window_routing(pid_t pid, std::uint32_t window_id,
                                                                       Point activation_point,
                                                                       Point activation_local_point,
                                                                       bool synthesize_activation_click) {
  std::lock_guard guard(route_lock);
  if (frontmost() == pid) {
    current_route.reset();  // an active application needs no route
    return {};
  }
  if (current_route && current_route->pid == pid) return {};
  if (current_route) {
    Route old = std::move(*current_route);
    current_route.reset();
    release(std::move(old));
  }
  auto suppression = FocusStealSuppression::make(pid);
  if (!suppression) return HelperError::event_creation_failed();
  current_route = Route{pid, window_id, std::move(suppression)};
  platform::post_appkit(pid, kAppKitDefined, kActivated, window_id, kControl | kOption);
  if (synthesize_activation_click) {
    const std::int64_t number = next_event_number();
    post_mouse(pid, 1, activation_point, activation_local_point, number, 1, 1.0, MouseButton::left, window_id);
    post_mouse(pid, 2, activation_point, activation_local_point, number, 1, 0.0, MouseButton::left, window_id);
  }
  platform::post_appkit(pid, kRouteMarker, kMarkerSubtype, 0, 0);
  return {};
}

void TargetProcessInputRouting::end_route() {
  std::lock_guard guard(route_lock);
  if (!current_route) return;
  Route old = std::move(*current_route);
  current_route.reset();
  release(std::move(old));
}

}  // namespace orvo::computer_use_helper
