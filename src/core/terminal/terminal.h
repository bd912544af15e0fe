#pragma once
// Terminals beside a task: the user's shell as a login shell ("-l") on a pseudo-terminal,
// in a new session with the terminal as its controlling terminal, in the folder the app
// names. What the shell prints reaches the app as live events (never kept for replay)
// under the terminal's id and the runtime that opened it:
//   "terminalOutput" {"data": Base64 of the bytes read}, "terminalExited" null,
//   "terminalError" "<read error>".
//
// Threads: `orvo-daemon-terminal-output`, one per open terminal, reads a close-on-exec
// duplicate of the master side (descriptor 3 or above) and publishes; it takes the
// terminal's lock only to check whether the shell has exited. Writes take a lock of
// their own, so a shell that reads nothing blocks only its own writers, for at most the
// write limit. A dropped terminal's shell is reaped in the background
// (`orvo-daemon-terminal-reaper`): SIGHUP to its group at the drop; whatever of the
// terminal's session is still running after the grace period (the shell, and its jobs in
// groups of their own) gets SIGKILL. The shell is not reaped before the terminal is
// dropped.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/process.h"
#include "core/server/backend_contract.h"

namespace orvo::terminal::platform {

struct TerminalOptions {
  std::chrono::milliseconds write_limit{5000};   // then "write terminal input" fails
  std::chrono::milliseconds hangup_grace{2000};  // SIGHUP, then SIGKILL
};

class DaemonTerminal {
 public:
  // Starts the shell with columns max(cols, 2) and rows max(rows, 1). The events go to
  // the publisher's hub under its session (the terminal id) and runtime. Errors:
  // "terminal working directory does not exist: <cwd>", "spawn terminal in <cwd>",
  // "create terminal wake-up eventfd", "clone terminal output", "start terminal output
  // thread" (each over the system's error).
  static Result<std::unique_ptr<DaemonTerminal>> open(const std::filesystem::path& cwd, std::uint16_t cols,
                                                      std::uint16_t rows, server::RequestContext publisher,
                                                      TerminalOptions options = {});

  // Writes the bytes unchanged; empty data does nothing. Fails with "write terminal
  // input" (the OS error as cause), also when the shell takes nothing for the write limit.
  Result<void> write(std::string_view data);
  // The same clamps as open; a size the system refuses is ignored.
  void resize(std::uint16_t cols, std::uint16_t rows);

  // Ends the terminal at once: stops the output thread and hands the shell to the reaper.
  ~DaemonTerminal();
  DaemonTerminal(const DaemonTerminal&) = delete;
  DaemonTerminal& operator=(const DaemonTerminal&) = delete;

  // For tests and diagnostics.
  pid_t shell_pid() const { return shell_pid_; }

  struct Shared;

 private:
  DaemonTerminal() = default;

  std::shared_ptr<Shared> shared_;
  process::UniqueFd master_;  // non-blocking; written and resized here, read by the thread's duplicate
  std::mutex write_mutex_;    // one write at a time
  std::jthread output_thread_;
  pid_t shell_pid_ = -1;
  TerminalOptions options_;
};

// Waits until every dropped terminal's shell has been reaped (each within its grace
// period). Called at shutdown, so that no shell, nor any of its jobs, outlives the daemon
// for ignoring SIGHUP.
void wait_for_dropped_shells();

}  // namespace orvo::terminal::platform
