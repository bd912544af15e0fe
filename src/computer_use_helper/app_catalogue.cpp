/*
 * Finds application bundles by walking the search roots and adding the bundles of running
 * applications, then reads each bundle's information to build the targetable list, resolve an
 * argument to a bundle, or launch one. search_roots feeds both the walk and launch_application's
 * containment check. Bundle information supplies identifiers and names, and is_blocked filters
 * installed and running entries alike. Each call recomputes from the file system and the
 * running-application list, so two calls can disagree.
 */
#include "computer_use_helper/app_catalogue.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "base/utf8.h"
#include "computer_use_helper/platform/bundles.h"
#include "computer_use_helper/platform/desktop.h"
#include "computer_use_helper/platform/workspace.h"
#include "computer_use_helper/wire.h"

namespace orvo::computer_use_helper {
namespace fs = std::filesystem;
namespace {

// Matched with starts_with against the lower-cased identifier, so entries here must be written in
// lower case to ever match.
constexpr std::array<std::string_view, 4> kRefusedPrefixes = {"com.1password.", "2bua8c4s2c.com.1password.",
                                                              "com.bitwarden.", "com.lastpass."};
constexpr std::array<std::string_view, 9> kRefusedIdentifiers = {
    "com.apple.loginwindow",    "com.apple.securityagent", "com.apple.systempreferences",
    "com.apple.systemsettings", "com.apple.terminal",      "com.apple.keychainaccess",
    "com.googlecode.iterm2",    "com.mitchellh.ghostty",   "org.alacritty"};

// The desktop roots come only when desktop_folder yields one, and an unset or empty HOME adds
// nothing. With no roots at all, only the bundles of running applications are found.
std::vector<fs::path> search_roots() {
  std::vector<fs::path> roots;
  if (auto desktop = platform::desktop_folder()) {
    roots.push_back(*desktop / "Applications");
    roots.push_back(*desktop / "System" / "Applications");
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    roots.push_back(fs::path(home) / "Applications");
  return roots;
}

// Falls back to the path as given when canonicalization fails, so a bundle whose path cannot be
// resolved is still listed rather than dropped.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path : real;
}

void walk(const fs::path& root, std::set<fs::path>& found) {
  std::error_code ec;
  // Any error, whether from the root's status, opening the iterator or advancing it, silently ends
  // this root's walk and keeps what was already found.
  if (!fs::exists(fs::symlink_status(root, ec))) return;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    // Hidden entries are skipped and never descended into.
    if (!name.empty() && name.front() == '.') {
      it.disable_recursion_pending();
      continue;
    }
    // The extension is compared in lower case, so "Foo.APP" counts. Recursion stops at a bundle so
    // bundles nested inside it are not listed, and the resolved path lets a link and its target
    // collapse into one set entry.
    if (utf8::to_lower(path.extension().string()) == ".app") {
      found.insert(resolved(path));
      it.disable_recursion_pending();
    }
  }
}

// Display name, bundle name, then the file name without its extension.
std::string bundle_name(const fs::path& bundle, const std::optional<json::Value>& info) {
  if (info) {
    if (const std::string* name = info->find_text("CFBundleDisplayName")) return *name;
    if (const std::string* name = info->find_text("CFBundleName")) return *name;
  }
  return bundle.stem().string();
}

}  // namespace

// Example: "Com.Apple.Terminal" lower-cases to an exact entry and is blocked.
bool is_blocked(std::string_view bundle_id) {
  const std::string lower = utf8::to_lower(bundle_id);
  for (auto prefix : kRefusedPrefixes)
    if (lower.starts_with(prefix)) return true;
  for (auto id : kRefusedIdentifiers)
    if (lower == id) return true;
  return false;
}

// The byte tie-break makes the order total for texts equal ignoring case: "ABC" sorts before "abc"
// because 'A' (65) is below 'a' (97).
bool less_ignoring_case(std::string_view a, std::string_view b) {
  const std::string la = utf8::to_lower(a), lb = utf8::to_lower(b);
  if (la != lb) return la < lb;
  return a < b;
}

std::vector<fs::path> installed_application_urls() {
  std::set<fs::path> found;
  for (const auto& root : search_roots()) walk(root, found);
  for (const auto& app : platform::running_applications())
    if (app.bundle_path) found.insert(resolved(*app.bundle_path));
  std::vector<fs::path> out(found.begin(), found.end());
  // The set already removed exact duplicates; stable_sort keeps the set's byte order among paths
  // equal ignoring case.
  std::stable_sort(out.begin(), out.end(),
                   [](const fs::path& a, const fs::path& b) { return less_ignoring_case(a.string(), b.string()); });
  return out;
}

// Installed bundles are entered first, with their running flag taken from running_ids. Running
// applications then overwrite their entry with running true. A running application with a
// prohibited activation policy overwrites nothing, but its installed entry stays and is marked
// running.
std::vector<AppEntry> list_targetable_apps() {
  std::vector<platform::RunningApplication> running;
  std::set<std::string> running_ids;
  for (auto& app : platform::running_applications()) {
    if (app.terminated) continue;
    if (app.bundle_id) running_ids.insert(*app.bundle_id);
    running.push_back(std::move(app));
  }
  std::map<std::string, std::pair<std::string, bool>> entries;
  for (const auto& url : installed_application_urls()) {
    auto info = platform::bundle_information(url);
    // Bundles without readable information or without an identifier are left out.
    if (!info) continue;
    const std::string* id = info->find_text("CFBundleIdentifier");
    if (id == nullptr || id->empty() || is_blocked(*id)) continue;
    entries[*id] = {bundle_name(url, info), running_ids.contains(*id)};
  }
  for (const auto& app : running) {
    if (!app.bundle_id || is_blocked(*app.bundle_id) || app.activation_policy == platform::ActivationPolicy::prohibited)
      continue;
    std::string name;
    // Name order: the localized name, else the installed bundle's name, else the identifier
    // itself.
    if (app.localized_name) {
      name = *app.localized_name;
    } else if (auto it = entries.find(*app.bundle_id); it != entries.end()) {
      name = it->second.first;
    } else {
      name = *app.bundle_id;
    }
    entries[*app.bundle_id] = {std::move(name), true};
  }
  std::vector<AppEntry> out;
  out.reserve(entries.size());
  // The map yields entries sorted by identifier, so after the stable sort, equal display names
  // stay ordered by identifier.
  for (auto& [id, value] : entries) out.push_back(AppEntry{id, std::move(value.first), value.second});
  std::stable_sort(out.begin(), out.end(), [](const AppEntry& a, const AppEntry& b) {
    return less_ignoring_case(a.display_name, b.display_name);
  });
  return out;
}

std::optional<fs::path> application_url(std::string_view argument) {
  const std::string trimmed(utf8::trim(argument));
  std::error_code ec;
  // A path is tried only when the argument contains '/'. An existence error counts as not
  // existing, and the search falls through to identifiers and names.
  if (trimmed.find('/') != std::string::npos && fs::exists(fs::path(trimmed), ec)) return fs::path(trimmed);
  const auto installed = installed_application_urls();
  for (const auto& url : installed) {
    auto info = platform::bundle_information(url);
    const std::string* id = info ? info->find_text("CFBundleIdentifier") : nullptr;
    // Identifiers are compared ignoring case, and the first match in the sorted installed order
    // wins.
    if (id != nullptr && utf8::to_lower(*id) == utf8::to_lower(trimmed)) return url;
  }
  const std::string lower = utf8::to_lower(trimmed);
  for (const auto& url : installed) {
    if (utf8::to_lower(bundle_name(url, platform::bundle_information(url))) == lower ||
        utf8::to_lower(url.stem().string()) == lower)
      return url;
  }
  return std::nullopt;
}

Result<void> launch_application(std::string_view argument) {
  auto not_found = [&] {
    return HelperError::invalid_request("App '" + std::string(argument) +
                                        "' was not found. Call list_apps() to inspect targetable apps.");
  };
  auto url = application_url(argument);
  if (!url) return not_found();
  // The path is resolved first, so a link inside a root that points elsewhere is judged by its
  // target.
  const fs::path bundle = resolved(*url);
  bool inside = false;
  for (const auto& root : search_roots()) {
    const fs::path r = resolved(root);
    auto rel = bundle.lexically_relative(r);
    // The relative path must exist, must not climb with "..", and must not be "." (the root
    // itself). Example: root /Users/x/Applications and bundle /Users/x/Applications/Foo.app give
    // "Foo.app", which is inside; /tmp/Foo.app gives a path starting with "..", which is outside.
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") inside = true;
  }
  if (!inside) return not_found();
  auto info = platform::bundle_information(bundle);
  const std::string* id = info ? info->find_text("CFBundleIdentifier") : nullptr;
  // The block list is checked again on the resolved bundle, so naming a refused application by its
  // path still gives "not found".
  if (id == nullptr || id->empty() || is_blocked(*id)) return not_found();
  return platform::open_application(bundle, *id, bundle_name(bundle, info));
}

json::Value app_entries_json(const std::vector<AppEntry>& entries) {
  json::Value array = json::Value::array();
  for (const auto& e : entries) {
    json::Value object = json::Value::object();
    // The keys are pushed in alphabetical order.
    object.push("displayName", json::Value(e.display_name));
    object.push("id", json::Value(e.id));
    object.push("isRunning", json::Value(e.is_running));
    array.push(std::move(object));
  }
  return array;
}

}  // namespace orvo::computer_use_helper
