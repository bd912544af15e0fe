#include "computer_use_helper/window_resolution.h"

#include <algorithm>

#include "computer_use_helper/app_catalogue.h"
#include "computer_use_helper/capture.h"
#include "computer_use_helper/platform/signing.h"

namespace orvo::computer_use_helper {

std::vector<platform::Window> available_windows(const platform::ShareableContent& content) {
  std::vector<platform::Window> out;
  for (const auto& window : content.windows) {
    if (!window.owner || window.owner->bundle_id.empty()) continue;
    if (!(window.frame.width >= 80) || !(window.frame.height >= 60)) continue;
    if (is_blocked(window.owner->bundle_id)) continue;
    out.push_back(window);
  }
  // UTF-8 byte order is code-point order.
  std::stable_sort(out.begin(), out.end(), [](const platform::Window& a, const platform::Window& b) {
    if (a.owner->name != b.owner->name) return a.owner->name < b.owner->name;
    return a.title.value_or("") < b.title.value_or("");
  });
  return out;
}

Target target(const platform::Window& window, bool include_title) {
  Target t;
  t.windowId = window.id;
  if (window.owner) {
    t.bundleId = window.owner->bundle_id;
    t.appName = window.owner->name;
    if (auto info = platform::signing_information(window.owner->pid))
      if (const std::string* team = info->find_text("team")) t.teamId = *team;
  }
  t.windowTitle = include_title ? window.title.value_or("Untitled window") : "Window";
  const CaptureSize size = capture_size(window.frame.width, window.frame.height);
  t.width = static_cast<std::uint32_t>(size.width);
  t.height = static_cast<std::uint32_t>(size.height);
  return t;
}

}  // namespace orvo::computer_use_helper
