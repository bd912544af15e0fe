/*
 * Renders window screenshots and runs the live preview stream for one window. capture() sizes the
 * source rectangle with capture_size, renders the window's picture (or a flat colour when it has
 * no image file), draws the virtual cursor in and returns a PNG data URL. CaptureSessions::start
 * either swaps the target of a matching Session or stops every Session and starts one new thread,
 * so the map holds at most one entry once start returns. That thread looks at the window every
 * kFrameInterval and publishes a preview-sized frame through ComputerUsePreviewStore only when
 * frame_inputs or the cursor differ from the last published frame. operations_ guards the map,
 * target_lock the target shared with the thread, and wake_lock the stop flag.
 */
#include "computer_use_helper/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/base64.h"
#include "base/process.h"
#include "base/thread.h"
#include "computer_use_helper/entry.h"
#include "computer_use_helper/platform/desktop.h"

namespace orvo::computer_use_helper {
namespace fs = std::filesystem;
namespace {

// Integer division gives 66666 µs, about 66.7 ms between looks.
constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / 15);

CaptureSize limited_size(double w, double h, double max_w, double max_h) {
  const double wd = w > 1 ? w : 1, hd = h > 1 ? h : 1;
  const double scale = std::min({max_w / wd, max_h / hd, 1.0});
  auto side = [](double v) {
    const double r = std::round(v);  // halves away from zero
    return r < 1 || !std::isfinite(r) ? std::int64_t{1} : static_cast<std::int64_t>(r);
  };
  return CaptureSize{side(w * scale), side(h * scale)};
}

std::string data_url(const std::string& png) { return "data:image/png;base64," + base64::encode(png); }

// What a frame shows of the window: when it changes, the stream renders a new frame.
std::string frame_inputs(const platform::Window& window) {
  // Position, size and colour change the key directly. For an image file, its path, modification
  // time and size are added, so rewriting the picture changes the key even when the frame stays
  // put. A failed size lookup contributes 0.
  std::string key = std::to_string(window.frame.x) + "," + std::to_string(window.frame.y) + "," +
                    std::to_string(window.frame.width) + "," + std::to_string(window.frame.height) + "|" +
                    window.colour.value_or("");
  if (window.image) {
    std::error_code ec;
    const auto time = fs::last_write_time(*window.image, ec);
    const auto size = fs::file_size(*window.image, ec);
    key.append("|").append(window.image->string()).append("|");
    key.append(std::to_string(time.time_since_epoch().count())).append("|").append(std::to_string(ec ? 0 : size));
  }
  return key;
}

}  // namespace

CaptureSize capture_size(double width, double height) { return limited_size(width, height, 1440, 1200); }
CaptureSize preview_size(double width, double height) { return limited_size(width, height, 608, 480); }

std::optional<std::size_t> capture_display(const platform::Window& window,
                                           const std::vector<platform::Display>& displays) {
  // best_area starts at 0 and the comparison is strict, so an empty overlap never wins and a tie
  // keeps the earlier display. The result is nullopt when no display overlaps the window.
  std::optional<std::size_t> best;
  double best_area = 0;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const platform::Rect common = displays[i].frame.intersection(window.frame);
    if (common.empty()) continue;
    const double area = common.width * common.height;
    if (area > best_area) {
      best_area = area;
      best = i;
    }
  }
  return best;
}

platform::Rect source_rect(const platform::Window& window, const platform::Display& display) {
  const platform::Rect visible = window.frame.intersection(display.frame);
  return platform::Rect{visible.x - display.frame.x, visible.y - display.frame.y, visible.width, visible.height};
}

Result<Image> render_window(const platform::Window& window, const platform::Display& display,
                            const platform::Rect& source, CaptureSize size) {
  const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
  // A window without an image file renders as its parsed colour, or opaque white when there is no
  // colour or it does not parse.
  if (!window.image) {
    auto colour = window.colour ? parse_colour(*window.colour) : std::nullopt;
    return Image::filled(w, h, colour.value_or(Rgba{255, 255, 255, 255}));
  }
  auto picture = read_png(*window.image);
  if (!picture) return HelperError::capture_failed();
  // The picture covers the frame; the source rectangle picks its part on the display.
  const double sx = picture->width / std::max(window.frame.width, 1e-9);
  const double sy = picture->height / std::max(window.frame.height, 1e-9);
  // These lines turn the display-relative source back into window-relative offsets. For example, a
  // window at x = −200 on a display at x = 0 has source.x = 0, so left = 200: the crop starts 200
  // points into the picture, then is multiplied by sx.
  const double left = source.x + display.frame.x - window.frame.x;
  const double top = source.y + display.frame.y - window.frame.y;
  return scaled_region(*picture, left * sx, top * sy, source.width * sx, source.height * sy, w, h);
}

Result<Capture> capture(const platform::Window& window, const platform::Display& display, const platform::Rect& source,
                        std::optional<Point> cursor, const std::optional<Target>& coordinate_space) {
  // The output size comes from the source rectangle in points, not from the picture's pixel size.
  const CaptureSize size = capture_size(source.width, source.height);
  auto image = render_window(window, display, source, size);
  if (!image) return std::unexpected(std::move(image.error()));
  Image drawn = draw_virtual_cursor(std::move(*image), cursor, coordinate_space);
  auto png = encode_png(drawn);
  if (!png) return HelperError::capture_failed();
  return Capture{data_url(*png), drawn.width, drawn.height};
}

// Every failure (no directory, failed serialisation, open, write or rename) returns silently, and
// a failed write or rename unlinks the temporary file. O_EXCL and O_NOFOLLOW make open fail rather
// than reuse or follow anything already at the temporary path. rename replaces the preview in one
// step.
void ComputerUsePreviewStore::publish(const Target& target, const Capture& capture) {
  auto directory = command_line_argument(process_arguments(), "--process-directory");
  if (!directory) return;
  auto encoded = json::serialize(ComputerUsePreviewUpdate{target, capture.imageUrl});
  if (!encoded) return;
  const std::string& text = *encoded;
  const std::string escaped = escape_solidus(text);
  const fs::path folder(*directory);
  const fs::path file = folder / ("preview-" + std::to_string(target.windowId) + ".json");
  // The pid and the shared atomic counter give concurrent writers, such as the capture thread and
  // a screenshot request, distinct temporary names.
  static std::atomic<std::uint64_t> counter{0};
  const fs::path temp = folder / (".preview-" + std::to_string(target.windowId) + "." + std::to_string(::getpid()) +
                                  "." + std::to_string(counter++) + ".tmp");
  // 0600: the file holds what is on the user's screen.
  process::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  const bool written = process::write_all(fd.get(), escaped).has_value();
  // Closes the descriptor before the rename.
  fd.reset();
  if (!written || ::rename(temp.c_str(), file.c_str()) != 0) ::unlink(temp.c_str());
}

// source and window_id are fixed at creation. target is written by start and read by the thread
// under target_lock. stopping is only read or written under wake_lock.
struct CaptureSessions::Session {
  platform::Rect source;
  std::uint32_t window_id = 0;
  std::mutex target_lock;
  Target target;
  std::mutex wake_lock;
  std::condition_variable wake;
  bool stopping = false;
  std::jthread thread;

  // wake_lock is held except while rendering. wait_for returns true only once stopping is set,
  // whether it is woken by stop() or by the timeout.
  void run(std::string baseline) {
    std::string last = std::move(baseline);
    std::optional<Point> last_cursor;
    std::unique_lock lock(wake_lock);
    for (;;) {
      if (wake.wait_for(lock, kFrameInterval, [&] { return stopping; })) return;
      lock.unlock();
      render_if_changed(last, last_cursor);
      lock.lock();
    }
  }

  // The cursor seen first is the one of the caller's screenshot (its request places it
  // before the stream's first look); only later moves count as changes.
  void render_if_changed(std::string& last, std::optional<Point>& last_cursor) {
    // The window is looked up by id in fresh content on each tick; if it is gone or on no display,
    // this tick is skipped and the loop goes on.
    const auto content = platform::shareable_content();
    const platform::Window* window = nullptr;
    for (const auto& w : content.windows)
      if (w.id == window_id) window = &w;
    auto display_index = window ? capture_display(*window, content.displays) : std::nullopt;
    if (!display_index) return;
    // Copying the target under its lock lets start replace it while this thread renders.
    Target copy;
    {
      std::lock_guard guard(target_lock);
      copy = target;
    }
    const Point cursor = VirtualCursorStore::shared().position(copy.windowId, copy.width, copy.height);
    std::string inputs = frame_inputs(*window);
    if (!last_cursor) last_cursor = cursor;
    if (inputs == last && cursor == *last_cursor) return;
    const auto& display = content.displays[*display_index];
    // This uses the source rectangle fixed when the session was started, not one recomputed from
    // the window's current frame.
    auto image = render_window(*window, display, source, preview_size(source.width, source.height));
    if (!image) return;
    Image drawn = draw_virtual_cursor(std::move(*image), cursor, copy);
    auto png = encode_png(drawn);
    if (!png) return;
    // last and last_cursor are only updated after a successful encode, so a failed render is
    // retried on the next tick.
    last = std::move(inputs);
    last_cursor = cursor;
    // The published target carries the frame's pixel size in place of the caller's.
    copy.width = static_cast<std::uint32_t>(drawn.width);
    copy.height = static_cast<std::uint32_t>(drawn.height);
    ComputerUsePreviewStore::publish(copy, Capture{data_url(*png), drawn.width, drawn.height});
  }

  // Setting stopping under wake_lock before notifying means the thread cannot miss the wake-up
  // between its check and its wait. join blocks until any render in progress finishes.
  void stop() {
    {
      std::lock_guard guard(wake_lock);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }
};

CaptureSessions& CaptureSessions::shared() {
  static CaptureSessions sessions;
  return sessions;
}

CaptureSessions::~CaptureSessions() { stop_all(); }

// The same window id with an equal source only replaces the target, and the running thread keeps
// its baseline. Otherwise every existing session is stopped and joined while operations_ is held.
// If the thread cannot be spawned, the new session is dropped, so no stream runs.
Result<void> CaptureSessions::start(const platform::Window& window, const platform::Display& /*display*/,
                                    const platform::Rect& source, const Target& target) {
  std::lock_guard guard(operations_);
  if (auto it = sessions_.find(window.id); it != sessions_.end() && it->second->source == source) {
    std::lock_guard target_guard(it->second->target_lock);
    it->second->target = target;
    return {};
  }
  auto old = std::move(sessions_);
  sessions_.clear();
  for (auto& [id, session] : old) session->stop();
  auto session = std::make_unique<Session>();
  session->source = source;
  session->window_id = window.id;
  session->target = target;
  // The picture as it is now is the one the caller's screenshot shows; frames follow changes.
  std::string baseline = frame_inputs(window);
  // The thread gets a raw pointer; the Session stays owned by the map, and stop() joins the thread
  // before the Session can be destroyed.
  Session* raw = session.get();
  auto thread = spawn_named("orvo-cu-capture",
                            [raw, baseline = std::move(baseline)]() mutable { raw->run(std::move(baseline)); });
  if (!thread) return std::unexpected(std::move(thread.error()).context("could not start the window capture thread"));
  session->thread = std::move(*thread);
  sessions_.emplace(window.id, std::move(session));
  return {};
}

// The map is swapped out under the lock and the sessions are stopped after it is released, so
// joining threads does not hold operations_.
void CaptureSessions::stop_all() {
  std::map<std::uint32_t, std::unique_ptr<Session>> old;
  {
    std::lock_guard guard(operations_);
    old.swap(sessions_);
  }
  for (auto& [id, session] : old) session->stop();
}

}  // namespace orvo::computer_use_helper
