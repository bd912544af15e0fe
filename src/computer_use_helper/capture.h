#pragma once
// Window screenshots and the live preview stream.
//
// A screenshot draws the window's picture scaled to its frame, keeps the part on one
// display (the source rectangle) and scales that to capture_size, never enlarging it and
// at most 1440 × 1200 pixels; the virtual cursor is drawn in. The preview stream of the
// window being worked on (at most one at a time, thread "orvo-cu-capture") looks at the
// window 15 times a second and renders a frame, at most 608 × 480 pixels, whenever its
// picture, frame or cursor changed. Screenshots and frames are published as preview files
// "preview-<windowId>.json" in the --process-directory folder: written to a temporary
// file of mode 0600 and renamed over the old one, so a reader sees a whole file.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "computer_use_helper/platform/shareable_content.h"
#include "computer_use_helper/virtual_cursor.h"
#include "computer_use_helper/wire.h"

namespace orvo::computer_use_helper {

struct CaptureSize {
  std::int64_t width = 1;
  std::int64_t height = 1;
  friend bool operator==(const CaptureSize&, const CaptureSize&) = default;
};

CaptureSize capture_size(double width, double height);
CaptureSize preview_size(double width, double height);

// The index of the display that shows most of the window (the earlier one on a tie).
std::optional<std::size_t> capture_display(const platform::Window& window,
                                           const std::vector<platform::Display>& displays);

// The window's frame on the display, relative to the display's top-left corner.
platform::Rect source_rect(const platform::Window& window, const platform::Display& display);

struct Capture {
  std::string imageUrl;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The window's picture within `source` (display-relative) at `size`; captureFailed when
// the picture cannot be read.
Result<Image> render_window(const platform::Window& window, const platform::Display& display,
                            const platform::Rect& source, CaptureSize size);

Result<Capture> capture(const platform::Window& window, const platform::Display& display, const platform::Rect& source,
                        std::optional<Point> cursor, const std::optional<Target>& coordinate_space);

struct ComputerUsePreviewStore {
  // Writes the preview file when the process has a --process-directory; never fails.
  static void publish(const Target& target, const Capture& capture);
};

class CaptureSessions {
 public:
  static CaptureSessions& shared();
  ~CaptureSessions();

  // Starts the window's stream, or only replaces the target of a running one made for the
  // same source rectangle; any other stream is stopped first.
  Result<void> start(const platform::Window& window, const platform::Display& display, const platform::Rect& source,
                     const Target& target);
  void stop_all();

 private:
  struct Session;
  std::mutex operations_;
  std::map<std::uint32_t, std::unique_ptr<Session>> sessions_;
};

}  // namespace orvo::computer_use_helper
