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
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/json.h"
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
  ~StopFlag();

  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Sleeps until the flag is set or `limit` passes; whether it is set.
  bool wait_for(std::chrono::milliseconds limit) const;
  // Readable once the flag is set.
  int fd() const { return fd_; }

 private:
  std::atomic<bool> set_{false};
  int fd_ = -1;
};

// Lines of a pipe read through an 8192-byte buffer, without their "\n" or "\r\n".
// Reading ends at the end of the pipe, at a read error, at a line that is not valid
// UTF-8, and when `stop` is set; then the pipe is closed.
//
// A line of more than `max_line_bytes` bytes before its line feed is never held whole:
// its bytes are dropped as they arrive up to the next line feed, and the line after it
// is read as usual.
class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = std::size_t{64} << 20;

  explicit LineReader(process::UniqueFd fd, std::shared_ptr<const StopFlag> stop = nullptr,
                      std::size_t max_line_bytes = kDefaultMaxLine);

  struct Read {
    std::string line;      // empty when overlong
    bool overlong = false;  // a line over the cap was skipped here
  };
  // The next line, or the news that an over-long line was skipped; nothing at the end.
  std::optional<Read> read();
  // The next line; over-long lines are skipped silently.
  std::optional<std::string> next();
  // Lines that are not UTF-8 are repaired (U+FFFD) instead of ending the reading: for a
  // program's standard error, which must be drained to its end, or the program's next
  // write to it fails.
  LineReader& repair_utf8() {
    repair_ = true;
    return *this;
  }
  // Whether the reading ended at a line that is not UTF-8 (without repair_utf8).
  bool ended_at_invalid_utf8() const { return invalid_utf8_; }

 private:
  bool fill();
  std::optional<Read> end();

  process::UniqueFd fd_;
  std::shared_ptr<const StopFlag> stop_;
  std::size_t max_line_;
  std::string pending_;
  bool discarding_ = false;  // inside an over-long line: dropping bytes up to its line feed
  bool ended_ = false;
  bool repair_ = false;
  bool invalid_utf8_ = false;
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

// The last error message a driver's standard-error collector reported; read by its exit
// watcher after joining the collector.
struct StderrDetail {
  std::mutex mu;
  std::optional<std::string> message;
  void store(std::string m);
  std::optional<std::string> load();
};

// One report at the end of the pipe: the detail of the non-blank lines
// (stderr_error_detail) after `prefix` ("Amp: ", "Claude Code: "), stored and sent as
// `error`.
void collect_stderr_at_end(process::UniqueFd err, std::string prefix, std::shared_ptr<StderrDetail> detail,
                           DriverEventSender events, std::shared_ptr<const StopFlag> stop = nullptr);
// One report per line mentioning "error" (any case): the display name, ": " and the
// trimmed line, stored and sent as `error` at once.
void collect_stderr_error_lines(process::UniqueFd err, std::string display_name, std::shared_ptr<StderrDetail> detail,
                                DriverEventSender events, std::shared_ptr<const StopFlag> stop = nullptr);

struct ExitWatch {
  process::Child child;
  std::jthread reader;     // joined before anything is reported (may be empty)
  std::jthread collector;  // likewise, after the reader
  std::shared_ptr<StderrDetail> stderr_detail;
  DriverEventSender events;
  // The message of an abnormal exit when the collector reported nothing:
  // "errors.provider_exited" or "errors.provider_rpc_exited", filled with `provider`.
  std::string exit_key = "errors.provider_exited";
  std::string provider;
  // When set, a failed wait is reported with "errors.read_provider_exit_status" naming
  // this provider; otherwise it goes unreported.
  std::optional<std::string> wait_failure_provider;
  // Cleared to 0 once the child has ended, so that a later cancel signals nobody.
  std::shared_ptr<std::atomic<std::uint32_t>> pid_cell;
};

// Waits for the child (closing a standard input still held first), joins the reader and
// the collector, reports an abnormal exit that no standard-error message explained, and
// sends processExited last.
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
