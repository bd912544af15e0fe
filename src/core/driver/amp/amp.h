#pragma once
// The Amp driver. Amp runs as a child process in streaming-input mode, always with every
// tool permission granted: each prompt or steer is one stream-json line on its standard
// input, each event one JSON line on its standard output. Threads of a task:
//   orvo-amp-reader   turns Amp's output lines into events; at a turn's end it may
//                     start orvo-amp-title, which looks up the thread's title
//   orvo-amp-writer   the only writer of Amp's standard input (detached)
//   orvo-amp-stderr   collects standard error and reports its error detail at the end
//   orvo-amp-process  waits for Amp, joins the reader and the collector, reports an
//                     abnormal exit and then processExited, always last
//
// The AmpDriver operations queue a request for the writer and return; cancel runs
// "/bin/kill -INT <pid>" itself. Releasing the driver closes Amp's standard input: Amp
// ends by itself and the exit watcher reports it.
//
// Shared between the threads: the turn flag (reader and writer; locked only to read or
// change it, never while writing to Amp or sending an event), the title state (reader
// and title thread; atomic) and the pid cell (driver and exit watcher).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "core/driver/agent_process.h"
#include "core/driver/amp/amp_session.h"
#include "core/driver/driver.h"
#include "core/driver/event.h"
#include "core/driver/process_threads.h"

namespace orvo::driver::amp {

// The name in the driver's messages.
inline constexpr std::string_view kProvider = "Amp";

// Durations that tests shorten; the defaults are the system's.
struct Timing {
  // The waits before each title lookup after a turn's end.
  std::vector<std::chrono::milliseconds> title_waits{std::chrono::milliseconds(500), std::chrono::seconds(2)};
  // How long one `amp threads ...` run may take.
  std::chrono::milliseconds command_limit = kCommandLimit;
  std::size_t max_line_bytes = LineReader::kDefaultMaxLine;  // of one output line
};

// The turn flag (TurnFlag) is set by the writer when it writes a prompt and taken by the
// reader at the turn's end, by the writer when writing fails, and by the exit watcher
// when Amp ends in the middle of a turn.

// Set by the reader once Amp has asked for a login instead of reading prompts: the
// error reported then. The writer writes nothing more, since Amp would read the next
// line as its login code.
using LoginNeeded = Locked<std::optional<std::string>>;

// Title lookups: 0 idle, 1 a title thread runs, 2 a title was found (final).
enum class TitleState : std::uint8_t { idle = 0, polling = 1, found = 2 };

// What the reader needs to look up the thread's title at a turn's end.
struct TitleLookup {
  std::filesystem::path binary;
  std::filesystem::path cwd;
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::milliseconds command_limit = kCommandLimit;
  std::shared_ptr<std::atomic<TitleState>> state = std::make_shared<std::atomic<TitleState>>(TitleState::idle);
  // The lookups end with Amp and with the task (AgentRun::lookups).
  std::shared_ptr<LookupLife> life = std::make_shared<LookupLife>();
};

// The title thread's body: after each wait, one lookup; the first non-blank title is
// reported and ends the polling for good; when none is found the state goes back to
// idle so that the next turn's end polls again. Once the lookups have ended (Amp or the
// task has) the polling stops at once, unreported.
void poll_title(DriverEventSender events, TitleLookup lookup, std::string thread_id);

// Amp's output lines turned into events.
class StreamReader {
 public:
  StreamReader(DriverEventSender events, std::shared_ptr<TurnFlag> turn, TitleLookup title,
               std::optional<std::string> thread_id,
               std::shared_ptr<LoginNeeded> login = std::make_shared<LoginNeeded>());

  // One output line: blank lines, lines that are not JSON objects with a string "type"
  // and unknown types are passed over, except Amp's notice that it starts its login
  // flow: reported once as an error, ending an open turn.
  void handle_line(std::string_view line);
  void handle(const json::Value& line);

  const std::optional<std::string>& thread_id() const { return thread_id_; }
  const DriverEventSender& events() const { return events_; }

 private:
  struct PendingTool {
    ActivityKind kind = ActivityKind::tool;
    std::string title;
  };

  void system(const json::Value& line);
  void assistant(const json::Value& line);
  void user(const json::Value& line);
  void result(const json::Value& line);
  void end_turn();
  void start_title_poll();
  void login_notice(std::string_view line);

  DriverEventSender events_;
  std::shared_ptr<TurnFlag> turn_;
  TitleLookup title_;
  std::optional<std::string> thread_id_;
  std::unordered_map<std::string, PendingTool> pending_tools_;
  std::shared_ptr<LoginNeeded> login_;
};

// The reader thread's body: reads Amp's standard output to its end (or its first line
// that is not UTF-8); a line over the cap is reported as an error and skipped.
void read_stream(process::UniqueFd out, std::size_t max_line_bytes, StreamReader reader);

// What the writer thread is given.
struct WriterStart {
  DriverEventSender events;
  Receiver<Request> requests;
  std::shared_ptr<TurnFlag> turn;
  // The resumed cursor's forkContext: sent in front of the first prompt, then dropped.
  std::optional<std::string> branch_context;
  process::UniqueFd stdin_fd;
  std::shared_ptr<LoginNeeded> login = std::make_shared<LoginNeeded>();
  // Every request is served under it (see WriterGate).
  std::shared_ptr<WriterGate> gate = std::make_shared<WriterGate>();
};

// The writer thread's body: serves prompts and steers until Shutdown, the end of the
// queue, a failed write or Amp's end, then closes Amp's standard input. Once Amp has
// asked for a login, a prompt is refused (error and a failed turnFinished) unwritten.
void run_writer(WriterStart start);

// One stream-json user message line, "\n" included: {"type":"user", "steer":true only
// for a steer, "message":{"role":"user","content":[{"type":"text","text":...}]}}.
std::string user_line(std::string_view text, bool steer);

// Amp's arguments for the options: the thread to continue (when known), the streaming
// flags, then --mode, --effort (only when this Amp offers it: `effort`) and --fast as
// the options ask.
std::vector<std::string> arguments(const DriverStartOptions& options, const std::optional<std::string>& thread_id,
                                   bool effort = true);

// ---------------------------------------------------------------------------------
// The driver.

class AmpDriver final : public AgentDriver {
 public:
  AmpDriver(Sender<Request> requests, InteractionMode interaction_mode, RuntimeMode runtime_mode,
            std::shared_ptr<PidCell> pid);

  // Runs "/bin/kill -INT <pid>" (with the daemon's own environment) and waits for it,
  // unless Amp has ended; its outcome is ignored. The turn ends when Amp says so.
  void cancel() override;
  // Amp never asks for permission.
  void respond(std::string request_id, std::string option_id) override;
  // Model, effort and tier are Amp's command line: they take effect at the next start.
  bool apply_options(SessionOptions options) override;

 private:
  std::shared_ptr<PidCell> pid_;
};

// Starts Amp for the task (Build with Full access only) with its four threads; when it
// continues a thread, reports `connected` with that thread before anything else. A
// thread id that is not one (check_thread_id) is refused before anything
// runs. A start that fails after the spawn kills and reaps Amp.
Result<std::unique_ptr<AmpDriver>> start(DriverStartOptions options, DriverEventSender events, Timing timing = {});

}  // namespace orvo::driver::amp
