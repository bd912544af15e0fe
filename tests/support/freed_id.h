#pragma once
// Starting a program under a given process id that was freed, as the system may hand it
// to any new process: the case a signal sent by id, after its process was reaped, hits.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "base/process.h"
#include "support/eventually.h"
#include "support/privilege.h"

namespace orvo::test_support {

inline constexpr const char* kLastProcessId = "/proc/sys/kernel/ns_last_pid";

// Makes `last` the last process id given out, so that the next one is the id after it
// where that is free: 0, or the errno of the call refused.
inline int write_last_process_id(const char* last, std::size_t size) {
  const int fd = ::open(kLastProcessId, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::write(fd, last, size) == static_cast<ssize_t>(size) ? 0 : errno;
  ::close(fd);
  return err;
}

// Writes back to ns_last_pid what it holds, so that the next id stays the system's own
// choice: 0, or the errno of the call refused.
inline int rewrite_last_process_id() {
  const int fd = ::open(kLastProcessId, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char last[32];
  const ssize_t got = ::read(fd, last, sizeof last);
  const int err = got < 0 ? errno : EIO;
  ::close(fd);
  return got > 0 ? write_last_process_id(last, static_cast<std::size_t>(got)) : err;
}

// Why this process may not choose the next process id (through ns_last_pid); none where
// it may. The write is tried: the kernel asks for more than the file's mode tells
// (CAP_SYS_ADMIN or CAP_CHECKPOINT_RESTORE), and a container's /proc/sys is read-only.
inline std::optional<std::string> refusal_to_choose_process_ids() {
  if (::geteuid() != 0) return std::string("it needs root");
  return refusal_of(rewrite_last_process_id);
}

// `sleep 300` started under exactly `id`, leading a session (and so a group) of its own,
// so that a signal to that id's group or session reaches it too. Any process started on
// the machine between the choice of the id and our start takes the id first; then the
// choice is made again, once that process has ended, until `within` has passed. An empty
// Child when the id could not be had in that time, or could not be chosen at all (a
// failure of the test: it asked refusal_to_choose_process_ids first).
inline process::Child start_under_freed_id(pid_t id, std::chrono::milliseconds within = std::chrono::seconds(60)) {
  process::Child taken;
  eventually(
      [&] {
        // Held (a process, a thread, or a zombie not reaped yet): nothing to do but wait.
        if (::kill(id, 0) == 0) return false;
        const std::string last = std::to_string(id - 1);
        if (const int err = write_last_process_id(last.data(), last.size())) {
          ADD_FAILURE() << "could not choose the next process id (ns_last_pid): " << ::strerrordesc_np(err);
          return true;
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
