#pragma once
// What the system records about running processes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvo::platform {

// The executable a process runs, as the system records it (the /proc/<pid>/exe link).
// The error is the operating system's.
Result<std::filesystem::path> executable_path(pid_t pid);

// The executable of the running program.
Result<std::filesystem::path> current_executable();

// The children of a process's main thread, as the system lists them (the
// /proc/<pid>/task/<pid>/children file; a kernel without it gives the error).
Result<std::vector<pid_t>> child_processes(pid_t pid);

// The parent of a process (from /proc/<pid>/stat).
Result<pid_t> parent_process(pid_t pid);

// Whether the process holds a descriptor on the socket of that inode (its descriptors'
// links under /proc/<pid>/fd name it "socket:[<inode>]"). The error is the system's; where
// this program may not read the process's descriptors (another user's process, or one of
// its own that is not dumpable) it is of kind permission_denied.
Result<bool> holds_socket(pid_t pid, std::uint64_t inode);

// A process's arguments as it holds them: each followed by a NUL byte (/proc/<pid>/cmdline).
Result<std::string> command_line(pid_t pid);

}  // namespace orvo::platform
