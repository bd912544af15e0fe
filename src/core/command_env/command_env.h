#pragma once
// Every child program started for the user's work (agents, git, version probes, the
// terminal's shell) is prepared here, so that it sees the environment of the user's
// login shell and finds the user's tools in the usual per-user folders.
//
// The login shell's environment is captured at most once per process (through
// refresh_from_default_shell_once) and kept in a process-wide cache; until then,
// children get the daemon's own environment and a PATH built from the daemon's PATH.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"

namespace orvo::command_env {

using EnvPair = std::pair<std::string, std::string>;  // name, value (bytes, not always UTF-8)

// The folders searched for programs, in order, without duplicates: the captured PATH,
// the daemon's PATH, the per-user tool folders under the home folder, then the system
// folders. Empty PATH segments are dropped: they would mean the current folder, and a
// file in the user's project must not run in place of a tool. Never triggers a capture.
std::vector<std::filesystem::path> search_directories();

// A name with a folder part (relative, "./x" or absolute) is returned as it is when it
// names an existing regular file; a bare name is looked up in search_directories().
// The execute permission is not checked.
std::optional<std::filesystem::path> find_executable(const std::filesystem::path& name);

// search_directories() followed by the folder of `program`, duplicates removed, joined
// with ":"; nothing when a folder contains ":".
std::optional<std::string> child_search_path(const std::filesystem::path& program);

// A copy of the captured pairs in the order the shell printed them; empty when nothing
// was captured. Never triggers a capture.
std::vector<EnvPair> shell_environment();

// A command for `program` (a name or a path) with the captured environment on top of
// the daemon's and PATH set to child_search_path(program) when it has one. Arguments,
// working folder and standard streams are the caller's.
process::Command command(const std::filesystem::path& program);

// Starts the command with SIGCHLD unblocked in the calling thread (its mask is restored
// afterwards). A bare program name is looked up on the PATH the child gets. The error
// is the operating system's, unchanged.
Result<process::Child> spawn(const process::Command& command);

// Runs the command with standard input on the null device and both outputs captured
// (whole: nothing is cut), and waits for it. Fails only when it cannot be started or
// read, or, with a limit, when it is still running at the limit: it then runs in its own
// process group, the whole group is killed and the error is "process timed out after N
// seconds".
Result<process::Output> output(process::Command command, std::optional<std::chrono::milliseconds> limit = std::nullopt);
// What output() does once its command has started (with both outputs piped), with its
// errors; once `stop` (a descriptor; -1 for none) is readable, the child is killed with
// its group and the error is "process was stopped".
Result<process::Output> collect_output(process::Child& child, std::optional<std::chrono::milliseconds> limit,
                                       int stop = -1);

// The effective user's shell from the user database.
std::optional<std::filesystem::path> login_shell();
// $SHELL (when set and not empty), login_shell(), "/bin/zsh"; duplicates removed.
std::vector<std::filesystem::path> shell_candidates();
// The first existing regular file of login_shell() and shell_candidates(); "/bin/sh"
// when none is.
std::filesystem::path default_terminal_shell();

// A user-configured program path: trimmed; "~/x" inside the home folder when that file
// exists; anything else through find_executable.
std::optional<std::filesystem::path> resolve_binary_override(std::string_view text);

// Captures the login shell's environment into the cache; true when the cache was filled.
// Blocks for up to 5 seconds (detail::CaptureLimits).
bool refresh_from_default_shell();
// The capture, run at most once per process: the first caller runs it, concurrent
// callers wait for it, and later callers get its result without running it again. A
// capture in which no shell could even be started is not kept: the next caller runs it.
bool refresh_from_default_shell_once();

// Owns a file path and removes the file (ignoring errors) when released.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A started child together with what its user attached to it. Released, it kills the
// child if it has not been reaped, closes its standard input, reaps it, then closes its
// outputs, the extra descriptor and the channel side.
struct ChildProcessGuard {
  process::Child child;
  process::UniqueFd extra;
  Receiver<json::Value> lines;

  explicit ChildProcessGuard(process::Child c) : child(std::move(c)) {}
  ChildProcessGuard(ChildProcessGuard&&) = default;
  ChildProcessGuard& operator=(ChildProcessGuard&&) = delete;
  ~ChildProcessGuard();
};

namespace detail {

struct CaptureLimits {
  std::chrono::milliseconds total{5000};        // all attempts together
  std::chrono::milliseconds interactive{3000};  // one "-i -l -c" attempt
  std::chrono::milliseconds poll{10};
};

// How a capture ended: the cache filled, a shell ran but gave nothing, or no shell could
// be started at all (no capture file or process could be made, or no such shell).
enum class Capture { filled, failed, not_run };

// The capture over the given shells and limits (refresh_from_default_shell uses
// shell_candidates() and the default limits).
Capture capture_from_shells(const std::vector<std::filesystem::path>& shells, const CaptureLimits& limits);
bool refresh_from_shells(const std::vector<std::filesystem::path>& shells, const CaptureLimits& limits);

// Replaces the limits refresh_from_default_shell uses (CaptureLimits{} until then). For
// tests, whose stand-in shell may be slow to start on a loaded machine.
void set_default_capture_limits(CaptureLimits limits);

// Parses the output of `env -0`, leaving out malformed entries and the capture's own
// variables.
std::vector<EnvPair> parse_env0(std::string_view bytes);

// Replaces the cache (an empty list: nothing captured). For tests.
void set_shell_environment(std::vector<EnvPair> pairs);

}  // namespace detail

}  // namespace orvo::command_env
