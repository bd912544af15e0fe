/*
 * Runs the status agent and drives it from the helper. StatusAgentProcess spawns the running
 * executable with "status-agent" and writes one JSON object per line to its stdin. "track" lines
 * name an application; "cursor" lines place a software cursor over a window. In the agent,
 * serve_status_agent reads those lines on a reader thread into a channel. handle_line applies each
 * one, writing the status item (status-item.png, status-item.json) or the cursor overlays
 * (overlays.json) into the desktop folder. While overlays exist the loop also refreshes them every
 * 100 ms.
 */
#include "computer_use_helper/status_agent.h"

#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <vector>

#include "base/channel.h"
#include "base/thread.h"
#include "computer_use_helper/image.h"
#include "computer_use_helper/platform/desktop.h"
#include "computer_use_helper/platform/workspace.h"
#include "computer_use_helper/self_bundle.h"
#include "platform/process_info.h"

namespace orvo::computer_use_helper {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTitle = "Orvo Computer Use";
// How long the agent waits for a line before an idle overlay refresh.
constexpr auto kRefreshInterval = std::chrono::milliseconds(100);
constexpr auto kStopGrace = std::chrono::seconds(1);

// Writes a per-process temporary file beside the target, then renames it over the target. Readers
// see either the old file or the whole new one. Any failure removes the temporary and leaves the
// target as it was; failures are not reported. O_NOFOLLOW makes the open fail when the temporary
// path is a symbolic link.
void write_atomically(const fs::path& file, std::string_view bytes) {
  const fs::path temp = file.string() + ".tmp." + std::to_string(::getpid());
  process::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  const bool written = process::write_all(fd.get(), bytes).has_value();
  fd.reset();
  if (!written || ::rename(temp.c_str(), file.c_str()) != 0) ::unlink(temp.c_str());
}

struct TrackedApp {
  std::string bundle_id;
  std::string name;
};

// The icon of the first running application with the identifier, from its bundle.
std::optional<Image> icon_of(const std::string& bundle_id) {
  // Only the first application with the identifier is tried. If it has no bundle path or no
  // readable Contents/Resources/AppIcon.png, later matches are not consulted.
  for (const auto& app : platform::running_applications()) {
    if (app.bundle_id != bundle_id) continue;
    if (!app.bundle_path) return std::nullopt;
    auto icon = read_png(fs::path(*app.bundle_path) / "Contents" / "Resources" / "AppIcon.png");
    if (!icon) return std::nullopt;
    return std::move(*icon);
  }
  return std::nullopt;
}

// Traces the four corner arcs from the top-right corner round to the top-left, in cairo's y-down
// space, as one closed sub-path ready to fill or clip.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The surface draws straight into the image's pixels without copying them, so the image must
// outlive the surface. The stride is four bytes per pixel.
cairo_surface_t* surface_over(const Image& image) {
  return cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(image.pixels.data())), CAIRO_FORMAT_ARGB32,
      image.width, image.height, image.width * 4);
}

// The item's picture; geometry given bottom-up, drawn here top-down (y' = 22 − y − h).
Image status_item_image(const std::vector<TrackedApp>& apps, int shown) {
  // Width grows 8 px per shown icon beyond the first: one icon gives 54, four give 78.
  constexpr int kHeight = 22;
  const int width = 54 + 8 * (shown - 1);
  Image image = Image::filled(width, kHeight, Rgba{});
  cairo_surface_t* surface = surface_over(image);
  cairo_t* cr = cairo_create(surface);
  rounded_rect(cr, 0.5, 0.5, width - 1, 21, 10.5);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.58);
  cairo_fill(cr);
  for (int i = 0; i < shown; ++i) {
    // Icons are 20 px wide but only 8 px apart, so each later icon overlaps the one before it. y
    // is 1, leaving a 1 px margin at the top and bottom of the 22 px picture.
    const double x = 7 + 8 * i, y = kHeight - 1 - 20;
    cairo_save(cr);
    rounded_rect(cr, x, y, 20, 20, 5);
    cairo_clip(cr);
    // An application without a loadable icon shows a plain light grey square in its slot.
    if (auto icon = icon_of(apps[static_cast<std::size_t>(i)].bundle_id)) {
      cairo_surface_t* picture = surface_over(*icon);
      cairo_translate(cr, x, y);
      cairo_scale(cr, 20.0 / icon->width, 20.0 / icon->height);
      cairo_set_source_surface(cr, picture, 0, 0);
      cairo_paint(cr);
      cairo_surface_destroy(picture);
    } else {
      cairo_set_source_rgb(cr, 0.925, 0.925, 0.925);  // the window background colour
      cairo_paint(cr);
    }
    cairo_restore(cr);
  }
  // The cursor sits just after the last icon: x 29 for one icon, 53 for four. It is left out when
  // the menu-bar asset is unavailable.
  if (const auto& cursor = CursorAssets::menu_bar()) {
    cairo_surface_t* picture = surface_over(*cursor);
    const double x = 29 + 8 * (shown - 1), y = kHeight - 2 - 17;
    cairo_translate(cr, x, y);
    cairo_scale(cr, 19.0 / cursor->width, 17.0 / cursor->height);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(picture);
  }
  cairo_destroy(cr);
  // Flushed so that everything cairo drew is in the image's pixels before it is returned.
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return image;
}

class ComputerUseStatusItem {
 public:
  // A known identifier has its name updated in place and keeps its position; a new one is
  // appended. The picture shows only the first four tracked apps, while the menu lists every one
  // under the title and a separator.
  void track(const std::string& bundle_id, const std::string& name) {
    bool found = false;
    for (auto& app : apps_)
      if (app.bundle_id == bundle_id) {
        app.name = name;
        found = true;
      }
    if (!found) apps_.push_back(TrackedApp{bundle_id, name});
    auto folder = platform::desktop_folder();
    // Without a desktop folder the app is still remembered, so a later call draws it.
    if (!folder) return;
    const int shown = static_cast<int>(std::min<std::size_t>(4, apps_.size()));
    Image picture = status_item_image(apps_, shown);
    json::Value menu = json::Value::array();
    menu.push(json::Value(kTitle));
    menu.push(json::Value("-"));
    for (const auto& app : apps_) menu.push(json::Value(app.name));
    json::Value item = json::Value::object();
    item.push("toolTip", json::Value(kTitle));
    item.push("length", json::Value(static_cast<std::int64_t>(picture.width)));
    item.push("menu", std::move(menu));
    // A PNG encoding failure only skips the picture; the JSON is still written.
    if (auto png = encode_png(picture)) write_atomically(*folder / "status-item.png", *png);
    write_atomically(*folder / "status-item.json", json::to_string(item));
  }

 private:
  std::vector<TrackedApp> apps_;
};

class SoftwareCursorOverlay {
 public:
  // normalized is the cursor as a fraction of the window's size, and fallback is the screen point
  // used when the window is not found. x and y are the overlay's computed bottom-up origin.
  struct State {
    pid_t process_id = 0;
    std::int64_t window_layer = 0;
    Point normalized;
    Point fallback;
    bool visible = false;
    double x = 0, y = 0;
  };

  void show(std::uint32_t window, pid_t pid, std::int64_t layer, Point normalized, Point fallback) {
    // Without the overlay image no state is kept, so active() stays false and the agent never
    // refreshes.
    if (!CursorAssets::overlay_image()) return;
    // One state per window id; a later show for the same window replaces the earlier position.
    State& state = states_[window];
    state.process_id = pid;
    state.window_layer = layer;
    state.normalized = normalized;
    state.fallback = fallback;
    refresh();
  }

  bool active() const { return !states_.empty(); }

  void refresh() {
    auto folder = platform::desktop_folder();
    const auto content = platform::shareable_content();
    // Overlay y is measured up from the bottom of the first display. With no display the height is
    // 0.
    const double screen_height = content.displays.empty() ? 0 : content.displays.front().frame.max_y();
    for (auto& [id, state] : states_) {
      const platform::Window* window = nullptr;
      // If ids repeat, the last matching window wins.
      for (const auto& w : content.windows)
        if (w.id == id) window = &w;
      Point point = state.fallback;
      if (window) {
        // A window without a running owner falls back to the pid in the raw desktop entry, or -1
        // when that has none.
        const pid_t owner = window->owner ? window->owner->pid : raw_pid(id);
        // The cursor is hidden when the window's owner differs from the pid given with the cursor,
        // or when the window is off screen. The previous x and y are kept.
        if (owner != state.process_id || !window->on_screen) {
          state.visible = false;
          continue;
        }
        // For example, frame {100,50,400,300} with normalized {0.5,0.25} gives the point
        // {300,125}.
        point = Point{window->frame.x + state.normalized.x * window->frame.width,
                      window->frame.y + state.normalized.y * window->frame.height};
      }
      state.visible = true;
      // Moves from the hotspot point to the image's corner and flips y so the origin is bottom-up.
      state.x = point.x - CursorAssets::kOverlayHotspot.x;
      state.y = screen_height - point.y - (CursorAssets::kOverlaySize - CursorAssets::kOverlayHotspot.y);
    }
    if (!folder) return;
    json::Value overlays = json::Value::object();
    for (const auto& [id, state] : states_) {
      json::Value entry = json::Value::object();
      entry.push("visible", json::Value(state.visible));
      entry.push("x", json::Value(state.x));
      entry.push("y", json::Value(state.y));
      entry.push("level", json::Value(state.window_layer));
      overlays.push(std::to_string(id), std::move(entry));
    }
    std::string text = json::to_string(overlays);
    // Unchanged content is not rewritten, so the periodic refresh only touches the file when
    // something moved.
    if (text == written_) return;
    write_atomically(*folder / "overlays.json", text);
    written_ = std::move(text);
  }

 private:
  // The owner of a window whose process is not among the running applications: the
  // window's own "pid", read from the desktop.
  static pid_t raw_pid(std::uint32_t id) {
    // desktop.json is read again for each such window on every refresh.
    const json::Value desktop = platform::read_desktop();
    if (const json::Value* windows = desktop.find("windows"); windows && windows->is_array())
      for (const auto& w : windows->as_array())
        if (w.find("id") && w.find("id")->number_u64() == std::optional<std::uint64_t>(id))
          if (const json::Value* pid = w.find("pid"))
            if (auto n = pid->number_i64()) return static_cast<pid_t>(*n);
    return -1;
  }

  std::map<std::uint32_t, State> states_;
  std::string written_;
};

// Booleans count as 1 or 0; any other value that is not a number gives nothing.
std::optional<double> number(const json::Value& line, std::string_view key) {
  const json::Value* v = line.find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_bool()) return v->as_bool() ? 1.0 : 0.0;
  return v->number_f64();
}

void handle_line(const json::Value& line, ComputerUseStatusItem& item, SoftwareCursorOverlay& overlay) {
  const std::string* type = line.find_text("type");
  if (type != nullptr && *type == "cursor") {
    // All seven keys must be present and numeric, or the whole line is dropped.
    double v[7];
    const std::string_view keys[7] = {"windowID", "processID", "windowLayer", "normalizedX", "normalizedY", "x", "y"};
    for (int i = 0; i < 7; ++i) {
      auto n = number(line, keys[i]);
      if (!n) return;
      v[i] = *n;
    }
    // The id passes through a 64-bit integer first, so an out-of-range value wraps into 32 bits
    // instead of converting a double straight to unsigned.
    overlay.show(static_cast<std::uint32_t>(static_cast<std::int64_t>(v[0])), static_cast<pid_t>(v[1]),
                 static_cast<std::int64_t>(v[2]), Point{v[3], v[4]}, Point{v[5], v[6]});
    return;
  }
  // Any line that is not a cursor line, whatever its type, updates the status item when it has
  // both texts.
  const std::string* bundle_id = line.find_text("bundleID");
  const std::string* name = line.find_text("name");
  if (bundle_id && name) item.track(*bundle_id, *name);
}

}  // namespace

StatusAgentProcess& StatusAgentProcess::shared() {
  // Allocated and never deleted, so the instance outlives static destruction and stays usable at
  // exit.
  static auto* instance = new StatusAgentProcess;
  return *instance;
}

void StatusAgentProcess::start() {
  std::lock_guard guard(lock_);
  // Starts at most one agent. A spawn failure leaves no process, so the next call tries again.
  if (process_) return;
  // The running executable, not argv[0]: a caller chooses argv[0].
  process::Command command(orvo::platform::current_executable().value_or(std::filesystem::path()).string(),
                           {"status-agent"});
  // Only stdin is a pipe; the agent's output is discarded.
  command.in = process::Stdio::pipe;
  command.out = process::Stdio::null;
  command.err = process::Stdio::null;
  auto child = process::spawn(command);
  if (!child) return;
  process_ = std::move(*child);
}

void StatusAgentProcess::send(const json::Value& message) {
  std::lock_guard guard(lock_);
  // Messages are dropped when no agent is running or its stdin is closed.
  if (!process_ || !process_->stdin_pipe()) return;
  std::string escaped = escape_solidus(json::to_string(message));
  // The newline ends one message per line, which is how the agent's reader splits its input.
  escaped.push_back('\n');
  (void)process::write_all(process_->stdin_pipe().get(), escaped);
}

void StatusAgentProcess::track(const std::string& bundle_id, const std::string& name) {
  // Every call starts the agent if needed, so the first tracked application launches it.
  start();
  json::Value line = json::Value::object();
  line.push("type", json::Value("track"));
  line.push("bundleID", json::Value(bundle_id));
  line.push("name", json::Value(name));
  send(line);
}

void StatusAgentProcess::show_cursor(const platform::Window& window, Point local_point,
                                     const Target& coordinate_space) {
  // A window without a running owner shows no cursor and does not start the agent.
  if (!window.owner) return;
  start();
  // Dividing by at least 1 keeps a zero width or height from dividing by zero. For example, the
  // point {150,75} in a 300×150 target gives 0.5 and 0.5.
  const double nx = local_point.x / std::max<double>(coordinate_space.width, 1);
  const double ny = local_point.y / std::max<double>(coordinate_space.height, 1);
  json::Value line = json::Value::object();
  line.push("type", json::Value("cursor"));
  line.push("windowID", json::Value(window.id));
  line.push("processID", json::Value(static_cast<std::int64_t>(window.owner->pid)));
  line.push("windowLayer", json::Value(window.layer));
  line.push("normalizedX", json::Value(nx));
  line.push("normalizedY", json::Value(ny));
  // The screen point from the window's current frame, which the agent falls back on when it cannot
  // find the window.
  line.push("x", json::Value(window.frame.x + nx * window.frame.width));
  line.push("y", json::Value(window.frame.y + ny * window.frame.height));
  send(line);
}

void StatusAgentProcess::stop() {
  std::optional<process::Child> child;
  {
    std::lock_guard guard(lock_);
    // The child is taken out under the lock and terminated outside it, so other callers are not
    // held for the grace period. A later start spawns a fresh agent.
    child.swap(process_);
  }
  if (!child) return;
  // Closing stdin first gives the agent end of input, which closes its channel and ends its loop.
  child->stdin_pipe().reset();
  (void)child->terminate(SIGTERM, kStopGrace);
}

int serve_status_agent(int input) {
  orvo::Channel<json::Value> lines;
  // Lines are parsed on this thread so the main loop can still wake for refreshes. Text that is
  // not a JSON object is skipped. End of input or a read error closes the channel.
  auto reader = spawn_named("orvo-cu-agent-reader", [&lines, input] {
    StreamReader stream(input);
    for (;;) {
      auto line = stream.read_line();
      if (!line || !*line) break;
      auto parsed = json::parse(**line);
      if (!parsed || !parsed->is_object()) continue;
      lines.send(std::move(*parsed));
    }
    lines.close();
  });
  // The reader thread could not be started, so the agent exits with status 1.
  if (!reader) return 1;
  ComputerUseStatusItem item;
  SoftwareCursorOverlay overlay;
  for (;;) {
    // Waits at most 100 ms. A timeout refreshes the overlays so they follow windows that move or
    // change owner.
    auto line = lines.recv_for(kRefreshInterval);
    if (line) {
      handle_line(*line, item, overlay);
    } else if (line.error() == RecvError::closed) {
      // A closed channel ends the agent with status 0.
      break;
    } else if (overlay.active()) {
      overlay.refresh();
    }
  }
  return 0;
}

}  // namespace orvo::computer_use_helper
