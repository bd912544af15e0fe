#pragma once
// A snapshot of the displays and windows that screen capture may show. On the simulated
// desktop: desktop.json's "displays" [{"frame":[x,y,w,h]}] (the first is the primary
// display) and "windows" [{"id","pid","title","frame":[x,y,w,h],"onScreen","layer",
// "image": a PNG file in the desktop folder, or "color":"#rrggbb", "appearsAt": the
// desktop clock's milliseconds before which the window is not there yet}]. A window's owning
// application is the running application with its pid; frames are in screen points,
// origin at the primary display's top-left corner, y down.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvo::computer_use_helper::platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double max_x() const { return x + width; }
  double max_y() const { return y + height; }
  // The common part; width and height 0 when there is none.
  Rect intersection(const Rect& other) const;
  bool empty() const { return !(width > 0) || !(height > 0); }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Display {
  Rect frame;
};

struct OwningApplication {
  pid_t pid = 0;
  std::string bundle_id;
  std::string name;
};

struct Window {
  std::uint32_t id = 0;
  Rect frame;
  std::optional<std::string> title;
  bool on_screen = true;
  std::int64_t layer = 0;
  std::optional<OwningApplication> owner;
  // The window's picture: a PNG file, else a colour, else white.
  std::optional<std::filesystem::path> image;
  std::optional<std::string> colour;
};

struct ShareableContent {
  std::vector<Display> displays;
  std::vector<Window> windows;
};

ShareableContent shareable_content(const json::Value& desktop);
ShareableContent shareable_content();

}  // namespace orvo::computer_use_helper::platform
