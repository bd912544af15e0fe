#pragma once
// The small threads every agent program needs beside its driver: readers that drain a
// pipe line by line into a channel, standard-error collectors that turn what the
// program writes there into an error report, the exit watcher that reports how the
// program ended (always last), and the follower of a background task's output file.
//
// Each function is a thread body: the owner starts it as a named thread (spawn_named),
// handing over the pipe, child or sender it works on; when the body returns, the pipe is
// closed and the sender dropped, so the owner sees its channel end. Readers and the
// follower also end when their owner's StopFlag is set, so none of them outlives the
// driver that started it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/process.h"
#include "core/driver/event.h"

namespace orvo::driver {

// A flag its owner sets once to stop threads; they can sleep on it or poll its
// descriptor, and wake as soon as it is set.
class StopFlag {
 public:
  StopFlag();
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Sleeps until the flag is set or `limit` passes; whether it is set.
  bool wait_for(std::chrono::milliseconds limit) const;
  // Readable once the flag is set.
  int fd() const { return wake_ ? wake_->fd() : -1; }
  // Whether the flag got its descriptor: "could not create the stop flag's eventfd" over
  // the system's error when it did not. An owner that polls fd() checks it before relying
  // on the flag.
  Result<void> ready() const;

 private:
  std::atomic<bool> set_{false};
  // None when the system gave no descriptor (`refused` says why): the flag still works,
  // but a sleep on it lasts its whole limit and fd() never becomes readable.
  std::optional<process::EventFd> wake_;
  std::optional<Error> refused_;
};

// Lines of a pipe read through an 8192-byte buffer, without their "\n" or "\r\n".
// Reading ends at the end of the pipe, at a read error, at a line that is not valid
// UTF-8, and when `stop` is set; then the pipe is closed.
//
// A line of more than `max_line_bytes` bytes before its line feed is never held whole:
// its bytes are dropped as they arrive up to the next line feed, and it is reported at
// that line feed (or at the end of the pipe); the line after it is read as usual. An
// unterminated last line keeps a "\r" at its end.
class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = std::size_t{64} << 20;

  explicit LineReader(process::UniqueFd fd, std::shared_ptr<const StopFlag> stop = nullptr,
                      std::size_t max_line_bytes = kDefaultMaxLine);

  struct Read {
    std::string line;       // empty when overlong
    bool overlong = false;  // a line over the cap was skipped here
  };
  // The next line, or the news that an over-long line was skipped; nothing at the end.
  std::optional<Read> read();
  // The next line; over-long lines are skipped silently.
  std::optional<std::string> next();
  // Once read() or next() gave nothing: why, when it was not the end of the pipe or the
  // stop (the read error's text, or "stream did not contain valid UTF-8").
  const std::optional<std::string>& failure() const { return failure_; }
  // From now on a line that is not UTF-8 does not end the reading: its ill-formed
  // bytes become U+FFFD. For pipes whose writer must never find them closed early.
  void read_lossily() { lossy_ = true; }

 private:
  bool fill();
  std::optional<Read> end();

  process::UniqueFd fd_;
  std::shared_ptr<const StopFlag> stop_;
  lines::Splitter splitter_;
  std::vector<lines::Frame> frames_;  // split, not yet read from frames_[next_] on
  std::size_t next_ = 0;
  std::optional<std::string> failure_;
  bool lossy_ = false;
  bool drained_ = false;  // the pipe has given its last byte: what is split is all
  bool ended_ = false;
};

// What a JSON-lines reader does once nobody receives its values any more.
enum class WhenUnheard : std::uint8_t {
  stop,   // end at the first send that comes back
  drain,  // drop the value and read on to the end, so the child never blocks on its pipe
};

// Sends every line that parses as JSON; other lines are skipped.
void read_child_json_lines(process::UniqueFd out, Sender<json::Value> values, WhenUnheard when = WhenUnheard::drain,
                           std::shared_ptr<const StopFlag> stop = nullptr);
// Sends every line; a line nobody receives is dropped and the reading goes on.
void read_child_text_lines(process::UniqueFd out, Sender<std::string> lines,
                           std::shared_ptr<const StopFlag> stop = nullptr);

// What a driver's standard-error collector found, read by its exit watcher after joining
// the collector: the last error message it reported, and the last lines the program
// wrote there (the reason of a failed exit that reported no error).
struct StderrDetail {
  std::mutex mu;
  std::optional<std::string> message;
  std::optional<std::string> last_lines;
  void store(std::string m);
  std::optional<std::string> load();
};

// The last non-blank lines of a standard error, bounded: at most kLines lines, each
// without control sequences and trimmed, and kChars characters in all.
class StderrTail {
 public:
  static constexpr std::size_t kLines = 5;
  static constexpr std::size_t kChars = 800;
  void add(std::string_view line);
  // The lines joined by line feeds, the oldest dropped first past kChars; nothing when
  // no line was kept.
  std::optional<std::string> text() const;

 private:
  std::deque<std::string> lines_;
};

// Both collectors read their pipe to its end, lines that are not UTF-8 included (their
// ill-formed bytes as U+FFFD): a collector that stopped early would close the pipe, and
// the agent's next write there would fail (ending a Node program).
//
// One report at the end of the pipe: the error detail of the non-blank lines
// (StderrErrorDetail, which keeps only what the detail shows) after `prefix` ("Amp: ",
// "Claude Code: "), stored and sent as `error`.
void collect_stderr_at_end(process::UniqueFd err, std::string prefix, std::shared_ptr<StderrDetail> detail,
                           DriverEventSender events, std::shared_ptr<const StopFlag> stop = nullptr);
// One report per line mentioning "error" (any case): the display name, ": " and the
// trimmed line, stored and sent as `error` at once.
void collect_stderr_error_lines(process::UniqueFd err, std::string display_name, std::shared_ptr<StderrDetail> detail,
                                DriverEventSender events, std::shared_ptr<const StopFlag> stop = nullptr);

// The process id of a running agent, for drivers that signal it themselves (cancel).
// The exit watcher clears it once the agent has ended but before reaping it, under the
// lock that a signaller holds while it signals: the agent cannot be reaped, and its pid
// handed to another process, while a signal to it is under way.
class PidCell {
 public:
  explicit PidCell(std::uint32_t pid = 0) : pid_(pid) {}
  PidCell(const PidCell&) = delete;
  PidCell& operator=(const PidCell&) = delete;

  // Calls `use(pid)` under the lock unless the agent has ended; whether it was called.
  template <class F>
  bool with_pid(F&& use) {
    std::lock_guard lock(mu_);
    if (pid_ == 0) return false;
    use(pid_);
    return true;
  }
  std::uint32_t load() {
    std::lock_guard lock(mu_);
    return pid_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    pid_ = 0;
  }

 private:
  std::mutex mu_;
  std::uint32_t pid_;
};

// Whether a turn is open: set when a prompt's turn starts, taken (read and cleared in
// one step) by whoever ends it. Locked only to read or change the flag, never while
// writing to the agent or sending an event.
class TurnFlag {
 public:
  void open();
  bool is_open();
  bool take();

 private:
  std::mutex mu_;
  bool active_ = false;
};

// Puts a writer's reports before the exit watcher's, so that processExited stays last:
// the writer serves each request (its start-up too) inside `serve`, and the watcher
// closes the gate before it reports the exit, waiting for the request under way. Once
// the agent has ended, `serve` refuses: the writer ends, and what is queued afterwards
// goes nowhere.
class WriterGate {
 public:
  // `serve()` under the gate; false, without calling it, once the gate is closed.
  template <class F>
  bool serve(F&& serve) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    return serve();
  }
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
};

// The lookups a driver makes for its task beside the agent (its title lookups), tied to
// the agent's life and the task's: the exit watcher ends them as soon as the agent has
// ended (end_with_agent), the driver when it is released (end). Once they have ended a
// sleep wakes, no program is started, a program under way is killed with its group by
// the thread that started it (which watches stop()), and nothing more is reported.
class LookupLife {
 public:
  // Ends the lookups, waiting only for a program being started, never for a report: a
  // report may wait on a full event channel that the caller is the one to drain.
  void end();
  // end(), then waits for a report under way: what the caller sends afterwards
  // (processExited) follows every report.
  void end_with_agent();
  bool ended() const { return stop_->is_set(); }
  // Set once the lookups have ended, for a thread that waits on something else too.
  std::shared_ptr<const StopFlag> stop() const { return stop_; }
  // Sleeps `limit` unless the lookups end first; whether they go on.
  bool sleep(std::chrono::milliseconds limit) const { return !stop_->wait_for(limit); }
  // Calls `report()` unless the lookups have ended; whether it was called.
  template <class F>
  bool report(F&& report) {
    std::lock_guard lock(report_mu_);
    if (ended()) return false;
    report();
    return true;
  }
  // Starts a lookup's program (through command_env, leading a process group of its own)
  // unless the lookups have ended: none starts once end() has returned. Its starter
  // kills the group as soon as stop() is set.
  Result<process::Child> spawn(process::Command command);
  // Runs a lookup's program as command_env::output does (input from the null device,
  // both outputs read whole), unless the lookups have ended. The program is killed with
  // its group when it still runs at `limit` ("process timed out after N seconds") or
  // when the lookups end ("process was stopped").
  Result<process::Output> output(process::Command command, std::chrono::milliseconds limit);

 private:
  std::shared_ptr<StopFlag> stop_ = std::make_shared<StopFlag>();
  std::mutex spawn_mu_;
  std::mutex report_mu_;
};

// How long an agent whose input has ended may take to end by itself before its process
// group is killed.
inline constexpr std::chrono::milliseconds kInputEndGrace{5000};

struct ExitWatch {
  std::jthread reader;     // joined before anything is reported (may be empty)
  std::jthread collector;  // likewise, after the reader
  // Declared after the threads, so that a watch dropped without being run (its thread
  // could not start) kills and reaps the child first: its pipes end and the reader and
  // collector can then be joined.
  process::Child child;
  std::shared_ptr<StderrDetail> stderr_detail;
  DriverEventSender events;
  // The message of an abnormal exit when the collector reported nothing:
  // "errors.provider_exited" or "errors.provider_rpc_exited", filled with `provider`;
  // when the program left lines on its standard error, `exit_reason_key` (the same text
  // followed by those lines) instead.
  std::string exit_key = "errors.provider_exited";
  std::string exit_reason_key = "errors.provider_exited_reason";
  std::string provider;
  // Closed once the reading threads are joined, before anything is reported.
  std::shared_ptr<WriterGate> writer_gate;
  // A turn still open when the agent has ended: finished unsuccessfully with
  // `unfinished_turn_summary`, after the exit's error and before processExited.
  std::shared_ptr<TurnFlag> turn;
  std::string unfinished_turn_summary;
  // When set, a failed wait is reported with "errors.read_provider_exit_status" naming
  // this provider; otherwise it goes unreported.
  std::optional<std::string> wait_failure_provider;
  // Cleared once the child has ended and before it is reaped, so that a later cancel
  // signals nobody.
  std::shared_ptr<PidCell> pid_cell;
  // Set once the agent's input has ended (its writer is gone): from then on the agent
  // has `grace` to end by itself before it is killed with its group. Without it the
  // agent is waited for as long as it runs.
  std::shared_ptr<const StopFlag> ending;
  std::chrono::milliseconds grace = kInputEndGrace;
  // Set as soon as the agent has ended, before its last output is read and anything is
  // reported: the driver refuses new prompts from then on.
  std::shared_ptr<StopFlag> exited;
  // Ended at the same moment (LookupLife::end_with_agent): no title lookup outlives the
  // agent, and none reports after processExited.
  std::shared_ptr<LookupLife> lookups;
};

// Waits for the child (closing a standard input still held first; killing it with its
// group once `ending` is set and the grace has passed), kills what is left of the
// child's group (a tool still holding the agent's output open) before reaping it, joins
// the reader and the collector, closes the writer's gate, reports an abnormal exit that
// no standard-error message explained, ends a turn left open, and sends processExited
// last. The driver's lookups end as soon as the agent has ended.
void watch_exit(ExitWatch watch);

struct TaskOutputFollow {
  std::string session_id;
  std::string task_id;
  BackgroundWorkKey key;
  std::shared_ptr<const StopFlag> stop;
  DriverEventSender events;
  std::filesystem::path temp_root = "/tmp";
  std::chrono::milliseconds interval{1000};
};

// Follows a Claude Code background task's output file (found under
// <temp_root>/claude-<euid>/*/<session>/tasks/<task>.output, searched again every
// interval until it exists) and sends what is appended as outputDelta, never splitting
// a character; once `stop` is set it reads one final time and ends.
void follow_task_output(TaskOutputFollow follow);

}  // namespace orvo::driver
