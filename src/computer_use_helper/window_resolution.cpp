#include "computer_use_helper/window_resolution.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/utf8.h"

#include "computer_use_helper/app_catalogue.h"
#include "computer_use_helper/capture.h"
#include "computer_use_helper/platform/desktop.h"
#include "computer_use_helper/platform/signing.h"
#include "computer_use_helper/platform/workspace.h"

namespace orvo::computer_use_helper {

constexpr int kLaunchAttempts = 50;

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

namespace {

struct Identity {
  std::optional<std::string> bundle_path;  // lower-cased
  std::optional<std::string> executable;   // lower-cased, without extension
};

Identity identity_of(pid_t pid, const std::vector<platform::RunningApplication>& running) {
  Identity out;
  for (const auto& app : running) {
    if (app.pid != pid) continue;
    if (app.bundle_path) {
      std::string path = *app.bundle_path;
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      out.bundle_path = utf8::to_lower(path);
    }
    if (app.executable_path)
      out.executable = utf8::to_lower(std::filesystem::path(*app.executable_path).stem().string());
    break;
  }
  return out;
}

bool exact_match(const platform::Window& w, const std::string& n,
                 const std::vector<platform::RunningApplication>& running) {
  if (!w.owner) return false;
  if (utf8::to_lower(w.owner->bundle_id) == n) return true;
  return identity_of(w.owner->pid, running).bundle_path == n;
}

Result<std::optional<ResolvedAppWindow>> attempt(std::string_view argument) {
  json::Value desktop = platform::read_desktop();
  auto matching = matching_windows(argument, desktop);
  if (!matching) return std::unexpected(std::move(matching.error()));
  auto chosen = choose_window(*matching, argument, desktop);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!*chosen || !(*chosen)->owner) return std::optional<ResolvedAppWindow>{};
  ResolvedAppWindow r;
  r.content = platform::shareable_content(desktop);
  r.window = std::move(**chosen);
  r.target = target(r.window, true);
  r.process_id = r.window.owner->pid;
  return std::optional<ResolvedAppWindow>(std::move(r));
}

}  // namespace

Result<std::string> normalized_app_identifier(std::string_view argument) {
  std::string n = utf8::to_lower(utf8::trim(argument));
  if (n.empty()) return HelperError::invalid_request("app is required");
  return n;
}

Result<std::vector<platform::Window>> matching_windows(std::string_view argument, const json::Value& desktop) {
  auto n = normalized_app_identifier(argument);
  if (!n) return std::unexpected(std::move(n.error()));
  const auto running = platform::running_applications(desktop);
  std::vector<platform::Window> out;
  for (auto& w : available_windows(platform::shareable_content(desktop))) {
    if (!w.owner) continue;
    bool match = utf8::to_lower(w.owner->name) == *n || utf8::to_lower(w.owner->bundle_id) == *n;
    if (!match) {
      const Identity id = identity_of(w.owner->pid, running);
      match = id.bundle_path == *n || id.executable == *n;
    }
    if (match) out.push_back(std::move(w));
  }
  return out;
}

Result<std::optional<platform::Window>> choose_window(const std::vector<platform::Window>& windows,
                                                      std::string_view identifier, const json::Value& desktop) {
  if (windows.empty()) return std::optional<platform::Window>{};
  auto n = normalized_app_identifier(identifier);
  if (!n) return std::unexpected(std::move(n.error()));
  const auto running = platform::running_applications(desktop);
  bool any_exact = false;
  std::set<std::string> bundles;
  for (const auto& w : windows) {
    if (!w.owner) continue;
    bundles.insert(w.owner->bundle_id);
    any_exact = any_exact || exact_match(w, *n, running);
  }
  if (!any_exact && bundles.size() > 1) {
    std::string list;
    for (const auto& b : bundles) list += (list.empty() ? "" : ", ") + b;
    return HelperError::invalid_request("App '" + std::string(identifier) +
                                        "' is ambiguous. Retry with a bundle identifier from list_apps(): " + list);
  }
  if (windows.size() == 1) return std::optional<platform::Window>(windows.front());
  const auto front = platform::frontmost_pid(desktop);
  auto frontmost = [&](const platform::Window& w) { return front && w.owner && w.owner->pid == *front; };
  const platform::Window* best = &windows.front();
  for (std::size_t i = 1; i < windows.size(); ++i) {
    const platform::Window& w = windows[i];
    if (frontmost(w) != frontmost(*best)) {
      if (frontmost(w)) best = &w;
      continue;
    }
    if (w.on_screen != best->on_screen) {
      if (w.on_screen) best = &w;
      continue;
    }
    if (w.frame.width * w.frame.height > best->frame.width * best->frame.height) best = &w;
  }
  return std::optional<platform::Window>(*best);
}

Result<ResolvedAppWindow> resolve_app_window(std::string_view argument, bool launch_if_needed) {
  auto first = attempt(argument);
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first) return std::move(**first);
  const std::string quoted = "App '" + std::string(argument) + "'";
  if (!launch_if_needed)
    return HelperError::invalid_request(quoted +
                                        " has no targetable window. Call list_apps() to confirm the app identifier.");
  if (auto launched = launch_application(argument); !launched) return std::unexpected(std::move(launched.error()));
  for (int i = 0; i < kLaunchAttempts; ++i) {
    auto found = attempt(argument);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return HelperError::invalid_request(quoted + " launched but did not open a targetable window.");
}

}  // namespace orvo::computer_use_helper
