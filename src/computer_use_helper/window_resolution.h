#pragma once
// The windows the helper may target, and the Target record of one.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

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

// One concrete window for an application argument.
struct ResolvedAppWindow {
  platform::ShareableContent content;
  platform::Window window;  // one of content's windows, with an owning application
  Target target;            // with the title
  pid_t process_id = 0;
};

// The argument trimmed and lower-cased; "app is required" when nothing is left.
Result<std::string> normalized_app_identifier(std::string_view argument);

// The available windows whose application's name, bundle identifier, bundle path or
// executable's name (without extension), lower-cased, equals the normalized argument.
Result<std::vector<platform::Window>> matching_windows(std::string_view argument, const json::Value& desktop);

// The best of `windows`: the frontmost application's, then an on-screen one, then the
// larger; fails when they belong to several applications and none matched exactly.
Result<std::optional<platform::Window>> choose_window(const std::vector<platform::Window>& windows,
                                                      std::string_view identifier, const json::Value& desktop);

// Resolves the argument to a window; with `launch_if_needed` an application without one
// is launched and waited for (50 more looks, 100 ms apart).
Result<ResolvedAppWindow> resolve_app_window(std::string_view argument, bool launch_if_needed);

}  // namespace orvo::computer_use_helper
