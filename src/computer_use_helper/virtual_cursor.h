#pragma once
// The helper's own cursor: per window, the last point at which it acted, in that window's
// screenshot space; drawn into every screenshot and preview frame.
//
// Its pictures come from the helper bundle's Contents/Resources: "overlay-cursor.svg"
// (32 × 32 points, tip at (4, 3) from the top-left) and "menubar-cursor.png". Without the
// SVG no cursor is drawn and no overlay shown; without the PNG the status item has no
// cursor glyph.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "computer_use_helper/image.h"
#include "computer_use_helper/platform/shareable_content.h"
#include "computer_use_helper/wire.h"

namespace orvo::computer_use_helper {

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct CursorAssets {
  static constexpr int kOverlaySize = 32;
  static constexpr Point kOverlayHotspot{4, 3};
  // Each read once on first use.
  static const std::optional<std::string>& overlay_image();  // the SVG document
  static const std::optional<Image>& overlay();              // rendered at 32 × 32
  static const std::optional<Image>& menu_bar();
};

class VirtualCursorStore {
 public:
  static VirtualCursorStore& shared();
  // The stored point; the first call for a window stores the centre (W / 2, H / 2).
  Point position(std::uint32_t window, double width, double height);
  // Stores the point clamped into 0…max(W, 1) × 0…max(H, 1) and returns it.
  Point move(std::uint32_t window, Point to, double width, double height);

 private:
  std::mutex lock_;
  std::map<std::uint32_t, Point> positions_;
};

// Moves the window's cursor (absent or non-finite coordinates change nothing) and tells
// the status agent.
void update_virtual_cursor(std::optional<double> x, std::optional<double> y, const platform::Window& window,
                           const Target& coordinate_space);

// The picture with the cursor drawn at `cursor` (screenshot space of `coordinate_space`,
// scaled to the picture); unchanged without a cursor, a space of non-zero size or the
// overlay picture.
Image draw_virtual_cursor(Image image, std::optional<Point> cursor, const std::optional<Target>& coordinate_space);

}  // namespace orvo::computer_use_helper
