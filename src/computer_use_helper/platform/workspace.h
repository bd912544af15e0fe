#pragma once
// The running applications, as the workspace reports them. On the simulated desktop they
// are desktop.json's "apps": [{"pid","bundleId","name","bundlePath","executable",
// "activationPolicy":"regular"|"accessory"|"prohibited","terminated","signature"}], every
// key but "pid" optional.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvo::computer_use_helper::platform {

enum class ActivationPolicy : std::uint8_t { regular = 0, accessory = 1, prohibited = 2 };

struct RunningApplication {
  pid_t pid = 0;
  std::optional<std::string> bundle_id;
  std::optional<std::string> localized_name;
  std::optional<std::string> bundle_path;
  std::optional<std::string> executable_path;
  ActivationPolicy activation_policy = ActivationPolicy::regular;
  bool terminated = false;
};

// In the system's order; entries without a numeric "pid" are passed over.
std::vector<RunningApplication> running_applications(const json::Value& desktop);
std::vector<RunningApplication> running_applications();

// The process id of the frontmost application: desktop.json's "frontmostPid".
std::optional<pid_t> frontmost_pid(const json::Value& desktop);

// Opens the application bundle without bringing it forward and returns once the system
// has launched it or refused to (its refusal is the error). On the simulated desktop
// "launch" {bundleId: {"app":{…},"windows":[…],"delayMs":n} or {"fail":text}} says what
// happens: the app joins "apps" at once (its pid, bundleId, name and bundlePath filled in
// when missing) and its windows appear delayMs later; without an entry the app runs
// without windows. Recorded as {"type":"launch","bundleId","activates":false}.
Result<void> open_application(const std::filesystem::path& bundle, const std::string& bundle_id,
                              const std::string& name);

}  // namespace orvo::computer_use_helper::platform
