#pragma once
// Starting a program under a given process id that was freed, as the system may hand it
// to any new process: the case a signal sent by id, after its process was reaped, hits.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "base/process.h"
#include "support/eventually.h"

namespace orvo::test_support {

// Whether this process may choose the next process id (root, through ns_last_pid).
inline bool can_choose_process_ids() { return ::geteuid() == 0 && ::access("/proc/sys/kernel/ns_last_pid", W_OK) == 0; }

// `sleep 300` started under exactly `id`, leading a session (and so a group) of its own,
// so that a signal to that id's group or session reaches it too. Any process started on
// the machine between the choice of the id and our start takes the id first; then the
// choice is made again, once that process has ended, until `within` has passed. An empty
// Child when the id could not be had in that time.
inline process::Child start_under_freed_id(pid_t id, std::chrono::milliseconds within = std::chrono::seconds(60)) {
  process::Child taken;
  eventually(
      [&] {
        // Held (a process, a thread, or a zombie not reaped yet): nothing to do but wait.
        if (::kill(id, 0) == 0) return false;
        {
          std::ofstream last("/proc/sys/kernel/ns_last_pid");
          last << id - 1;
          // Not ours to choose: no use trying again.
          if (!last.flush()) return true;
        }
        process::Command command("/bin/sleep", {"300"});
        command.in = command.out = command.err = process::Stdio::null;
        command.new_session = true;
        auto child = process::spawn(command);
        if (!child || child->pid() != id) return false;
        taken = std::move(*child);
        return true;
      },
      within);
  return taken;
}

}  // namespace orvo::test_support
