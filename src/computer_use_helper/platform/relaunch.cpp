/*
 * Spawns a bundle's executable in its own session, with all three standard streams on the null
 * device. It then records a "relaunch" event with the child's pid, the background flag and the
 * arguments.
 */
#include "computer_use_helper/platform/relaunch.h"

#include "computer_use_helper/platform/bundles.h"
#include "computer_use_helper/platform/desktop.h"

namespace orvo::computer_use_helper::platform {

Result<process::Child> launch_application(const std::filesystem::path& bundle,
                                          const std::vector<std::string>& arguments, bool background) {
  process::Command command(bundle_executable(bundle).string(), arguments);
  command.in = process::Stdio::null;
  command.out = process::Stdio::null;
  command.err = process::Stdio::null;
  command.new_session = true;
  auto child = process::spawn(command);
  // A spawn failure is returned as is and records no event. The background flag only goes into the
  // event and does not change how the child is started.
  if (!child) return child;
  json::Array args;
  for (const auto& a : arguments) args.emplace_back(a);
  json::Object fields;
  fields.push_back({"pid", json::Value(static_cast<std::int64_t>(child->pid()))});
  fields.push_back({"background", json::Value(background)});
  fields.push_back({"arguments", json::Value(std::move(args))});
  record_event("relaunch", std::move(fields));
  return child;
}

}  // namespace orvo::computer_use_helper::platform
