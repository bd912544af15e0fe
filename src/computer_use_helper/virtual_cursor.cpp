#include "computer_use_helper/virtual_cursor.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "computer_use_helper/self_bundle.h"
#include "computer_use_helper/status_agent.h"

namespace orvo::computer_use_helper {
namespace {

std::optional<std::string> resource(std::string_view name) {
  auto bundle = containing_application_bundle();
  if (!bundle) return std::nullopt;
  std::ifstream in(*bundle / "Contents" / "Resources" / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  return ss.str();
}

}  // namespace

const std::optional<std::string>& CursorAssets::overlay_image() {
  static const std::optional<std::string> document = resource("overlay-cursor.svg");
  return document;
}

const std::optional<Image>& CursorAssets::overlay() {
  static const std::optional<Image> image = [] -> std::optional<Image> {
    if (!overlay_image()) return std::nullopt;
    return rasterize_svg(*overlay_image(), kOverlaySize);
  }();
  return image;
}

const std::optional<Image>& CursorAssets::menu_bar() {
  static const std::optional<Image> image = [] -> std::optional<Image> {
    auto bytes = resource("menubar-cursor.png");
    if (!bytes) return std::nullopt;
    auto decoded = decode_png(*bytes);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }();
  return image;
}

VirtualCursorStore& VirtualCursorStore::shared() {
  static VirtualCursorStore store;
  return store;
}

Point VirtualCursorStore::position(std::uint32_t window, double width, double height) {
  std::lock_guard guard(lock_);
  auto [it, added] = positions_.try_emplace(window, Point{width / 2, height / 2});
  return it->second;
}

Point VirtualCursorStore::move(std::uint32_t window, Point to, double width, double height) {
  const Point clamped{std::min(std::max(width, 1.0), std::max(to.x, 0.0)),
                      std::min(std::max(height, 1.0), std::max(to.y, 0.0))};
  std::lock_guard guard(lock_);
  positions_[window] = clamped;
  return clamped;
}

void update_virtual_cursor(std::optional<double> x, std::optional<double> y, const platform::Window& window,
                           const Target& coordinate_space) {
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return;
  const Point p = VirtualCursorStore::shared().move(window.id, Point{*x, *y}, coordinate_space.width,
                                                    coordinate_space.height);
  StatusAgentProcess::shared().show_cursor(window, p, coordinate_space);
}

Image draw_virtual_cursor(Image image, std::optional<Point> cursor, const std::optional<Target>& coordinate_space) {
  if (!cursor || !coordinate_space || coordinate_space->width == 0 || coordinate_space->height == 0) return image;
  const auto& overlay = CursorAssets::overlay();
  if (!overlay) return image;
  const double px = cursor->x / coordinate_space->width * image.width;
  const double py = cursor->y / coordinate_space->height * image.height;
  // The 32 × 32 picture's top-left corner sits 4 pixels left of and 7 above the point.
  draw_with_shadow(image, *overlay, px - 4, py - 7, 0.55, 2);
  return image;
}

}  // namespace orvo::computer_use_helper
