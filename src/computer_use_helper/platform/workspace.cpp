#include "computer_use_helper/platform/workspace.h"

#include "computer_use_helper/platform/desktop.h"

namespace orvo::computer_use_helper::platform {
namespace {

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

}  // namespace orvo::computer_use_helper::platform
