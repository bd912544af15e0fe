#pragma once
// Starting child processes and collecting what they write.
//
// spawn() starts a child with posix_spawn, or, once raise_file_limit has raised this
// program's limit of open files, clones it itself so that it starts with the limit this
// program was given (posix_spawn cannot set it). Either way nothing runs in the child
// before its program but the prepared file, signal and limit actions, as system calls, and
// a program named without a folder is looked for in PATH as posix_spawnp does, with the
// same errors. Every child starts with default signal dispositions and an empty signal
// mask, whatever the daemon ignores or blocks, and with no descriptor of ours beyond its
// three standard streams. A `Child` owns the process: if it is dropped while the child may
// still run, it kills it (the whole group when the child leads one) and reaps it.
//
// Every child spawned here stays on a process-wide list until it is reaped, so that the
// program can end whatever it started before it exits (end_all_children), whichever
// thread still holds the child. A child leaves the list before it is reaped, so a pid on
// the list never belongs to another process. The sweeper (start_sweeper) keeps a copy of
// that list, as pidfds, in a process of its own, so that what is on it is ended even when
// this program is killed.
//
// run() and communicate() feed standard input and read both outputs in one thread with
// poll, optionally under a time limit. run_process() is the time-limited runner of the
// commit panel: own process group, capped outputs, the group killed on time-out.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvo::process {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to a blocking descriptor, carrying on after short writes and
// interruptions; the first other failure as os_error.
Result<void> write_all(int fd, std::string_view bytes);

// An eventfd: a descriptor that becomes readable when signalled, so a thread can wait
// for a socket (or a child's pipe) and a wake-up from another thread in one poll.
// Signals before a clear() coalesce into one wake-up.
class EventFd {
 public:
  // Non-blocking and close-on-exec.
  static Result<EventFd> create();

  // Makes the descriptor readable. Safe from any thread; never blocks.
  void signal() const;
  // Consumes every signal so far; the descriptor stays unreadable until the next one.
  void clear() const;
  // Sleeps until the descriptor is readable or `limit` passes; whether it is readable.
  // Does not consume the signal.
  bool wait_for(std::chrono::milliseconds limit) const;
  int fd() const { return fd_.get(); }

 private:
  explicit EventFd(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// How a child ended, from the wait status.
class ExitStatus {
 public:
  ExitStatus() = default;
  static ExitStatus from_wait_status(int raw) { return ExitStatus(raw); }
  static ExitStatus from_code(int code) { return ExitStatus((code & 0xff) << 8); }

  bool success() const { return code() == 0; }
  std::optional<int> code() const;
  std::optional<int> signal() const;
  bool core_dumped() const;
  int raw() const { return raw_; }
  // "exit status: 3", or "signal: 9 (SIGKILL)" (with " (core dumped)" when it did).
  std::string to_string() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  explicit ExitStatus(int raw) : raw_(raw) {}
  int raw_ = 0;
};

enum class Stdio : std::uint8_t { inherit, null, pipe };

struct Command {
  std::string program;              // a name without '/' is looked up on the daemon's own PATH
  std::vector<std::string> args;    // after the program name
  std::optional<std::string> arg0;  // the child's argv[0] when it is not `program`
  std::optional<std::filesystem::path> cwd;
  // false: the daemon's environment with `env` set on top and `env_remove` taken out;
  // true: exactly `env`.
  bool clear_env = false;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  bool own_process_group = false;  // the child leads a new group (group id = its pid)
  bool new_session = false;        // the child leads a new session (and so a new group)
  // A terminal device (a pseudo-terminal's subsidiary side): the child starts a new
  // session, opens it as its controlling terminal and uses it as its three standard
  // streams (`in`, `out` and `err` are then not used). It leads its own group.
  std::optional<std::filesystem::path> terminal;

  Command() = default;
  explicit Command(std::string prog, std::vector<std::string> arguments = {})
      : program(std::move(prog)), args(std::move(arguments)) {}
  Command& set_env(std::string name, std::string value);
};

struct Output;
struct CommunicateOptions;
struct CommunicateError;

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills (SIGKILL) and reaps a child that has not been reaped yet.
  ~Child();

  pid_t pid() const { return pid_; }
  bool owns_group() const { return own_group_; }
  bool owns_session() const { return own_session_; }
  bool reaped() const { return status_.has_value(); }
  // The parent's ends of the pipes asked for; empty otherwise.
  UniqueFd& stdin_pipe() { return in_; }
  UniqueFd& stdout_pipe() { return out_; }
  UniqueFd& stderr_pipe() { return err_; }

  // Blocks until the child ends (interrupted waits are repeated).
  Result<ExitStatus> wait();
  // Blocks until the child has ended, leaving it unreaped: its pid, and the id of the
  // group it leads, stay taken, so what is left of that group can still be killed safely.
  // Once `ending` (a descriptor; -1 for none) becomes readable, the child has `grace`
  // more to end by itself; then it is killed (kill()). Fails only when the wait fails.
  Result<void> wait_ended(int ending = -1, std::chrono::milliseconds grace = {});
  // wait_ended() for a child that has been asked to end: it has `grace` from now, then
  // it is killed. Works in a shortage of descriptors too (the child is then looked at on
  // a short tick).
  Result<void> wait_ended_within(std::chrono::milliseconds grace);
  // Does not block; none while the child runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Does not block: whether the child has ended, leaving it unreaped (as wait_ended
  // does). True once it is reaped.
  Result<bool> has_ended();
  // Does not block: how the child ended (what reaping it gives, or gave), leaving it
  // unreaped; none while it runs.
  Result<std::optional<ExitStatus>> peek() const;
  // For a child that leads a session and is not reaped yet: whether a process of that
  // session other than the child still runs (ended ones not counted).
  bool session_has_others() const;
  // Asks a running child to end: `signal` to its group when it leads one, else to the
  // child; when it has not ended `grace` later, kill(). Then reaps it. Waits on a pidfd
  // where the system has one, else looks at the child on a short tick. A child that has
  // already ended is only reaped. Fails only when a wait fails (the child is then left
  // as it is: its pid may no longer be ours to signal).
  Result<ExitStatus> terminate(int signal, std::chrono::milliseconds grace);
  // SIGKILL to the child's group when it leads one, to every process of its session when
  // it leads one (a terminal's jobs run in groups of their own), then to the child
  // itself. No effect once the child is reaped. The session's processes are signalled
  // through pidfds: one that ends and is reaped meanwhile is passed over, and whatever
  // takes its id is not reached.
  void kill();

 private:
  friend Result<Child> spawn(const Command&);
  friend std::expected<Output, CommunicateError> communicate(Child&, const CommunicateOptions&);
  void destroy() noexcept;
  // wait_ended() with, when given, the moment the child is killed at.
  Result<void> wait_ended_by(std::optional<std::chrono::steady_clock::time_point> deadline, int ending,
                             std::chrono::milliseconds grace);
  // peek() with the error as errno (0: none).
  int peek_status(std::optional<ExitStatus>& status) const;
  // Reaps the child once it has ended (with WNOHANG: only when it has); 0 when reaped or
  // still running, else errno. It leaves the list of live children first.
  int reap(int flags);

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool own_session_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd in_, out_, err_;
};

// The error is the operating system's (for a missing program: "No such file or directory").
// A child that would start with a limit of open files of its own fails to start where
// the descriptors can be neither closed at once nor listed and the hard limit leaves too
// many numbers to look at one after another, as posix_spawn's start fails there.
Result<Child> spawn(const Command& command);

// Raises this program's soft limit of open files to its hard limit, so that a busy
// program runs short of descriptors later; children spawned from then on start with the
// soft limit it had (some programs cannot use descriptors past the usual 1,024 with
// select()). Nothing changes where the two limits are equal.
Result<void> raise_file_limit();

// For a program that is about to exit: waits until every child it spawned has been
// reaped by its owner, at most `grace`, then kills (SIGKILL, as Child::kill) every child
// still on the list, and returns without waiting further.
void end_all_children(std::chrono::milliseconds grace);

// Ties whatever this program spawns to its life, even when it is killed (SIGKILL
// included). Forks the sweeper: a small process in a group of its own, ignoring hang-up,
// interrupt and terminate, holding nothing of this program's but one end of a socket
// (its copy of the environment is cleared). It is told every child on the list of live
// children, now and as they come and go, each with a pidfd opened while the child was
// still unreaped, so it knows each by identity, not by id. Telling never blocks: notes the
// socket does not take at once are queued and sent by a thread of this program, which
// also reaps the sweeper and says so on standard error if it ends first.
// When the socket ends (this program exited or was killed), the sweeper sends SIGTERM to
// each child still on it, to its group when it leads one and to every process of its
// session when it leads one; it sends SIGKILL to whatever of those is still running
// `grace` later (each is looked at on a short tick), and exits once nothing is left (at
// most a second after the SIGKILL). It signals only through pidfds: a child, and a
// process found in a child's group or session while that group or session is known to
// still be the child's (the child not yet reaped, or the group not empty, or the
// process's parent one found there before). A process whose id was freed and taken again
// is never signalled. A process that left its group and session (setsid) is beyond it.
// Children spawned before the call are told to it too; later calls do nothing. Call it
// early: the fork copies the whole program as it is.
Result<void> start_sweeper(std::chrono::milliseconds grace);

// The running processes of a process group (ended ones left out), as /proc lists them.
// An id is the group's member only while the group's leader is known not to be reaped.
// A process this program may not read (another user's, where /proc hides them) is none
// of its own and is left out. The system's error where a process could not be looked at
// for another reason (a shortage of descriptors, say): a list that may miss a member is
// no answer.
Result<std::vector<pid_t>> group_members(pid_t group);

namespace detail {
// For tests: when set, a kill (as Child::kill) calls it with each process it has found
// in the session of the child, after finding it and before signalling it. Set it only
// while no kill runs.
inline void (*on_session_member_found)(pid_t member) = nullptr;
}  // namespace detail

// ---------------------------------------------------------------------------------
// Feeding and collecting.

struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

struct CommunicateOptions {
  std::string_view input;  // written to the child's stdin pipe, which is then closed
  // The child is killed (its group first when it leads one) when it is still running at
  // the limit. When the child has ended but a descendant still holds an output pipe at
  // the limit, the descendants in its group are killed and the output read so far kept.
  std::optional<std::chrono::milliseconds> limit;
  std::size_t stdout_cap = SIZE_MAX;  // bytes kept; the rest is read and dropped
  std::size_t stderr_cap = SIZE_MAX;
  // A descriptor (an eventfd, say; -1 for none): once it is readable, the child is
  // killed (its group first when it leads one) and reaped, and the output dropped.
  int stop = -1;
};

struct CommunicateError {
  enum class Stage : std::uint8_t { write_input, wait, timed_out, stopped };
  Stage stage;
  int os_error = 0;                           // errno for write_input and wait
  Error to_error(std::string message) const;  // the message, caused by the os error
};

// Writes the input, reads stdout and stderr until end of file and reaps the child.
// Pipes the child was not given are simply not used. On a timeout the child is killed
// and reaped and the output dropped. On a failed input write the child is left to the
// caller (its guard kills it).
std::expected<Output, CommunicateError> communicate(Child& child, const CommunicateOptions& options = {});

// How a runner starts a child; `spawn` when none is given. A caller that prepares
// children its own way (another search path, another signal mask) passes its own.
using Spawner = Result<Child> (*)(const Command&);

// spawn + communicate, for callers without texts of their own: stdin is the input
// (a pipe when input is given, else the null device), both outputs piped.
// Errors: "could not start process", "could not write to process", "could not wait for
// process", "process timed out after N seconds" (N = the limit in whole seconds).
struct RunOptions {
  std::optional<std::string> input;
  std::optional<std::chrono::milliseconds> limit;
  std::size_t stdout_cap = SIZE_MAX;
  std::size_t stderr_cap = SIZE_MAX;
  Spawner spawner = nullptr;
};
Result<Output> run(Command command, const RunOptions& options = {});

// ---------------------------------------------------------------------------------
// The time-limited runner of the commit panel's git and agent commands.

using ProcessOutput = Output;
inline constexpr std::size_t kStdoutCap = 1'048'576;
inline constexpr std::size_t kStderrCap = 262'144;

// Runs the command in its own process group, keeping the first kStdoutCap / kStderrCap
// bytes of its outputs; stdin is `input` when given, else the null device. When `limit`
// passes, the whole group is killed: "process timed out after <limit> seconds". A child
// that exits unsuccessfully is not an error here (see failure_text). The other errors
// are run()'s.
Result<ProcessOutput> run_process(Command command, std::chrono::seconds limit, Spawner spawner = nullptr,
                                  std::optional<std::string> input = std::nullopt);

// The message for a failed run: stderr (lossy UTF-8, control sequences removed, trimmed),
// cut to 4000 characters with "\n…output truncated"; when empty, "process exited with "
// and the status.
std::string failure_text(const ProcessOutput& output);

// The text without ANSI control sequences (ESC '[' ... final byte in '@'..'~').
std::string strip_ansi(std::string_view text);

}  // namespace orvo::process
