/*
 * Builds the capture snapshot from a desktop state. Displays are kept when their frame is well
 * formed. Windows are kept when they have a 32-bit id and a frame and have already appeared. Each
 * window is joined to its live owning application by pid. The no-argument form reads desktop.json
 * first and uses that.
 */
#include "computer_use_helper/platform/shareable_content.h"

#include <algorithm>

#include "computer_use_helper/platform/desktop.h"
#include "computer_use_helper/platform/workspace.h"

namespace orvo::computer_use_helper::platform {
namespace {

// Accepts only an array of exactly four numbers, read as x, y, width, height. Anything else makes
// the caller drop that display or window.
std::optional<Rect> rect_of(const json::Value* v) {
  if (v == nullptr || !v->is_array() || v->as_array().size() != 4) return std::nullopt;
  double n[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto d = v->as_array()[i].number_f64();
    if (!d) return std::nullopt;
    n[i] = *d;
  }
  return Rect{n[0], n[1], n[2], n[3]};
}

}  // namespace

Rect Rect::intersection(const Rect& other) const {
  const double left = std::max(x, other.x), top = std::max(y, other.y);
  const double right = std::min(max_x(), other.max_x()), bottom = std::min(max_y(), other.max_y());
  // The negated comparisons also give the empty result when an edge is NaN. For example,
  // {0,0,10,10} and {20,0,5,5} give left 20 and right 10, so the result is {20,0,0,0}.
  if (!(right > left) || !(bottom > top)) return Rect{left, top, 0, 0};
  return Rect{left, top, right - left, bottom - top};
}

ShareableContent shareable_content(const json::Value& desktop) {
  ShareableContent content;
  if (const json::Value* displays = desktop.find("displays"); displays && displays->is_array())
    for (const json::Value& d : displays->as_array())
      if (auto frame = rect_of(d.find("frame"))) content.displays.push_back(Display{*frame});
  const auto apps = running_applications(desktop);
  const auto folder = desktop_folder();
  const std::uint64_t now = monotonic_ms();
  if (const json::Value* windows = desktop.find("windows"); windows && windows->is_array()) {
    for (const json::Value& w : windows->as_array()) {
      const json::Value* id_value = w.find("id");
      // A missing or non-numeric id becomes UINT64_MAX, which the range check below rejects along
      // with any id above 32 bits.
      const std::uint64_t id = id_value ? id_value->number_u64().value_or(UINT64_MAX) : UINT64_MAX;
      auto frame = rect_of(w.find("frame"));
      if (id > UINT32_MAX || !frame) continue;
      // A launched application's window that has not opened yet.
      if (auto at = w.find_u64("appearsAt"); at && *at > now) continue;
      Window window;
      window.id = static_cast<std::uint32_t>(id);
      window.frame = *frame;
      if (const std::string* title = w.find_text("title")) window.title = *title;
      // A window without "onScreen" counts as on screen.
      window.on_screen = w.find_bool("onScreen").value_or(true);
      if (const json::Value* layer = w.find("layer"))
        if (auto n = layer->number_i64()) window.layer = *n;
      if (const json::Value* pid = w.find("pid"))
        if (auto n = pid->number_i64()) {
          // Only a running application with the same pid that is not terminated becomes the owner;
          // otherwise owner stays empty. A missing identifier or name becomes an empty text.
          for (const auto& app : apps)
            if (app.pid == *n && !app.terminated) {
              window.owner = OwningApplication{app.pid, app.bundle_id.value_or(""), app.localized_name.value_or("")};
              break;
            }
        }
      // The image name is joined to the desktop folder, and is dropped when there is no folder.
      if (const std::string* image = w.find_text("image"); image && folder) window.image = *folder / *image;
      if (const std::string* colour = w.find_text("color")) window.colour = *colour;
      content.windows.push_back(std::move(window));
    }
  }
  return content;
}

ShareableContent shareable_content() { return shareable_content(read_desktop()); }

}  // namespace orvo::computer_use_helper::platform
