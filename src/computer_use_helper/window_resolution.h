#pragma once
// The windows the helper may target, and the Target record of one.

#include <vector>

#include "computer_use_helper/platform/shareable_content.h"
#include "computer_use_helper/wire.h"

namespace orvo::computer_use_helper {

// The windows with an owning application of non-empty, unrefused bundle identifier and a
// frame at least 80 × 60 points, sorted stably by application name, then title, in
// code-point order (a missing title counts as empty).
std::vector<platform::Window> available_windows(const platform::ShareableContent& content);

// The window's Target: with `include_title` its title ("Untitled window" when it has
// none), else "Window"; the team of the owning process when it is signed with one.
Target target(const platform::Window& window, bool include_title);

}  // namespace orvo::computer_use_helper
