/*
 * Reads and changes the simulated desktop's application list. running_applications and
 * frontmost_pid decode a given desktop state. open_application records a "launch" event and then
 * applies the desktop's "launch" entry for the bundle identifier: a refusal, extra app fields,
 * windows and a delay. It appends the new app and its windows to desktop.json through
 * update_desktop. shareable_content hides those windows until their "appearsAt" time has passed.
 */
#include "computer_use_helper/platform/workspace.h"

#include <algorithm>

#include "computer_use_helper/platform/bundles.h"
#include "computer_use_helper/platform/desktop.h"

namespace orvo::computer_use_helper::platform {
namespace {

// A value that is not a text counts as absent, the same as a missing key.
std::optional<std::string> text(const json::Value& v, std::string_view key) {
  const std::string* t = v.find_text(key);
  if (t == nullptr) return std::nullopt;
  return *t;
}

}  // namespace

std::vector<RunningApplication> running_applications(const json::Value& desktop) {
  std::vector<RunningApplication> out;
  const json::Value* apps = desktop.find("apps");
  if (apps == nullptr || !apps->is_array()) return out;
  for (const json::Value& app : apps->as_array()) {
    const json::Value* pid = app.find("pid");
    auto number = pid ? pid->number_i64() : std::nullopt;
    if (!number) continue;
    RunningApplication r;
    r.pid = static_cast<pid_t>(*number);
    r.bundle_id = text(app, "bundleId");
    r.localized_name = text(app, "name");
    r.bundle_path = text(app, "bundlePath");
    r.executable_path = text(app, "executable");
    // Any other text, "regular" included, leaves the default regular policy.
    if (auto policy = text(app, "activationPolicy")) {
      if (*policy == "accessory") r.activation_policy = ActivationPolicy::accessory;
      if (*policy == "prohibited") r.activation_policy = ActivationPolicy::prohibited;
    }
    r.terminated = app.find_bool("terminated").value_or(false);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RunningApplication> running_applications() { return running_applications(read_desktop()); }

std::optional<pid_t> frontmost_pid(const json::Value& desktop) {
  const json::Value* pid = desktop.find("frontmostPid");
  auto n = pid ? pid->number_i64() : std::nullopt;
  if (!n) return std::nullopt;
  return static_cast<pid_t>(*n);
}

Result<void> open_application(const std::filesystem::path& bundle, const std::string& bundle_id,
                              const std::string& name) {
  auto folder = desktop_folder();
  // Without a desktop folder nothing is recorded or written.
  if (!folder) return fail("The application could not be launched: no desktop");
  const json::Value desktop = read_desktop();
  const json::Value* launch = desktop.find("launch");
  const json::Value* entry = launch ? launch->find(bundle_id) : nullptr;
  json::Object event;
  event.push_back(json::Member{"bundleId", json::Value(bundle_id)});
  event.push_back(json::Member{"activates", json::Value(false)});
  // The launch is recorded before the entry is examined, so a refused launch still leaves its
  // event.
  record_event("launch", std::move(event));
  if (entry != nullptr)
    if (const std::string* refusal = entry->find_text("fail")) return fail(*refusal);
  // This is the windows' appearance time on the desktop clock. For example, now 5000 ms with
  // "delayMs" 300 gives appearsAt 5300. With no entry or no delay the windows count as present at
  // once, since only a time later than now hides them.
  const std::uint64_t appears_at = monotonic_ms() + (entry ? entry->find_u64("delayMs").value_or(0) : 0);
  return update_desktop(*folder, [&](json::Value& state) {
    json::Value* apps = state.find("apps");
    if (apps == nullptr || !apps->is_array()) apps = &state.set("apps", json::Value::array());
    // The new pid is one above the highest numeric pid already listed, but at least 1000. Pids 998
    // and 1203 give 1204; an empty list gives 1000.
    std::int64_t next_pid = 1000;
    for (const auto& a : apps->as_array())
      if (const json::Value* p = a.find("pid"))
        if (auto n = p->number_i64()) next_pid = std::max(next_pid, *n + 1);
    // The entry's "app" object is copied as the base. Its own keys win over the filled-in
    // defaults, a given "pid" included.
    json::Value app = entry && entry->find("app") && entry->find("app")->is_object() ? *entry->find("app")
                                                                                     : json::Value::object();
    if (!app.find("pid")) app.set("pid", json::Value(next_pid));
    if (!app.find("bundleId")) app.set("bundleId", json::Value(bundle_id));
    if (!app.find("name")) app.set("name", json::Value(name));
    if (!app.find("bundlePath")) app.set("bundlePath", json::Value(bundle.string()));
    if (!app.find("executable")) app.set("executable", json::Value(bundle_executable(bundle).string()));
    // Copied before the app is moved so that each of the entry's windows can be tied to the app's
    // pid.
    const json::Value pid = *app.find("pid");
    apps->push(std::move(app));
    const json::Value* windows = entry ? entry->find("windows") : nullptr;
    // Without a "windows" array only the app is added, so it runs without windows.
    if (windows == nullptr || !windows->is_array()) return;
    json::Value* placed = state.find("windows");
    if (placed == nullptr || !placed->is_array()) placed = &state.set("windows", json::Value::array());
    for (json::Value w : windows->as_array()) {
      if (!w.is_object()) continue;
      // A window keeps its own "pid" if it has one. Every window gets the same appearsAt,
      // replacing any it had.
      if (!w.find("pid")) w.set("pid", pid);
      w.set("appearsAt", json::Value(appears_at));
      placed->push(std::move(w));
    }
  });
}

}  // namespace orvo::computer_use_helper::platform
