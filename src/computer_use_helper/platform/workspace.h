#pragma once
// The running applications, as the workspace reports them. On the simulated desktop they
// are desktop.json's "apps": [{"pid","bundleId","name","bundlePath","executable",
// "activationPolicy":"regular"|"accessory"|"prohibited","terminated","signature"}], every
// key but "pid" optional.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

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

}  // namespace orvo::computer_use_helper::platform
