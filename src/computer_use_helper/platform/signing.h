#pragma once
// Code-signing information of running processes. On the simulated desktop a process is
// signed when desktop.json lists its real executable (the target of /proc/<pid>/exe)
// under "signatures": {"<path>":{"identifier":"…","team":"…"}}, "team" being optional,
// or when an application of "apps" has its pid and a "signature" object (which then is
// the answer; such an application without one is unsigned).

#include <sys/types.h>

#include <optional>

#include "base/json.h"

namespace orvo::computer_use_helper::platform {

// The signing dictionary of the process: an object that holds "identifier" and, when
// the code has one, "team" (either may be of another kind if the entry is written so;
// callers read them as texts). None for a process that is gone or has no valid signature.
std::optional<json::Value> signing_information(pid_t pid);

}  // namespace orvo::computer_use_helper::platform
