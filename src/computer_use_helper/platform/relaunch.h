#pragma once
// Starting a new instance of an application bundle, as Launch Services would: the
// bundle's executable in a session of its own, its standard streams on the null device,
// with the given arguments. "Background" launches do not bring the application forward.
// Recorded as {"type":"relaunch","pid":…,"background":…,"arguments":[…]}.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace orvo::computer_use_helper::platform {

// The running instance; dropping the Child kills and reaps it.
Result<process::Child> launch_application(const std::filesystem::path& bundle,
                                          const std::vector<std::string>& arguments, bool background);

}  // namespace orvo::computer_use_helper::platform
