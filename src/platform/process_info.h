#pragma once
// What the system records about running processes.

#include <sys/types.h>

#include <filesystem>

#include "base/error.h"

namespace orvo::platform {

// The executable a process runs, as the system records it (the /proc/<pid>/exe link).
// The error is the operating system's.
Result<std::filesystem::path> executable_path(pid_t pid);

// The executable of the running program.
Result<std::filesystem::path> current_executable();

}  // namespace orvo::platform
