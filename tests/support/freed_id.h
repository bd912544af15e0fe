#pragma once
// Starting a program under a given process id that was freed, as the system may hand it
// to any new process: the case a signal sent by id, after its process was reaped, hits.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>

#include "base/process.h"

namespace orvo::test_support {

// Whether this process may choose the next process id (root, through ns_last_pid).
inline bool can_choose_process_ids() { return ::geteuid() == 0 && ::access("/proc/sys/kernel/ns_last_pid", W_OK) == 0; }

// `sleep 300` started under exactly `id`, leading a session (and so a group) of its own,
// so that a signal to that id's group or session reaches it too. Another process may
// take the id first: tried up to `attempts` times. An empty Child when the id went
// elsewhere every time.
inline process::Child start_under_freed_id(pid_t id, int attempts = 100) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << id - 1;
      if (!last.flush()) return {};
    }
    process::Command command("/bin/sleep", {"300"});
    command.in = command.out = command.err = process::Stdio::null;
    command.new_session = true;
    auto child = process::spawn(command);
    if (child && child->pid() == id) return std::move(*child);
  }
  return {};
}

}  // namespace orvo::test_support
