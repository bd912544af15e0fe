#pragma once
// The OpenCode driver. A task talks to a pooled `opencode serve` (opencode_pool) over
// loopback HTTP (opencode::http_request). Threads of a task, started in this
// order and all detached:
//   orvo-opencode-usage-metadata  reads the models' context windows once (GET /api/model)
//   orvo-opencode-events          reads the server's event stream (GET /event), keeps the
//                                 task's session's events and turns them into driver
//                                 events; answers permission requests that need no user
//   orvo-opencode-driver          the command loop: the only thread that posts prompts,
//                                 steers, aborts and answers to the server
//
// The OpenCodeDriver operations queue a Request (AgentDriver) and return, except fork and
// rollback, which talk to the server themselves. Releasing the driver closes the event
// stream (quietly: no error, no processExited), releases its lease and queues Shutdown;
// the command loop holds a second lease, so the server stops once that loop has ended
// and no other task uses it.
//
// Once the server has ended, nothing more is sent to its port, which any local user may
// bind then (ServerLink): the task refuses prompts, the command loop and the model
// metadata thread end, and processExited stays the task's last event.
//
// Shared records, each behind its own lock, never two held at once: UsageState (label
// lock, then separately the window lock), PermissionState, StreamHandle (socket slot;
// the stop flag is atomic and set before the lock is taken), TurnFlags; the command
// loop's gate (ServerLink) is held across one request, and only StreamHandle's and
// TurnFlags' locks and the server's process lock are taken under it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/json.h"
#include "core/computer_use/computer_use.h"
#include "core/driver/agent_process.h"
#include "core/driver/driver.h"
#include "core/driver/event.h"
#include "core/driver/opencode/opencode_pool.h"
#include "core/driver/opencode/opencode_session.h"
#include "core/driver/process_threads.h"
#include "core/driver/server_pool.h"

namespace orvo::driver::opencode {

// The name in the driver's messages.
inline constexpr std::string_view kProvider = "OpenCode";

// The longest line of the event stream that is read; a longer one is skipped.
inline constexpr std::size_t kMaxEventLine = std::size_t{16} << 20;

// Durations that tests shorten; the defaults are the system's.
struct Timing {
  std::chrono::milliseconds model_limits_total{30000};  // keep asking /api/model this long
  std::chrono::milliseconds model_limits_retry{2000};
  // After a cancel, how long an ended turn waits for OpenCode to record a prompt it
  // accepted before the cancel (so as to cancel that one too) before it ends anyway.
  std::chrono::milliseconds record_grace{30000};
  std::size_t max_event_line = kMaxEventLine;  // longer event lines are skipped
  // Between attempts to open the event stream while the server runs on (a connection or
  // its check that could not be made for a moment's shortage, say).
  std::chrono::milliseconds stream_retry{200};
  opencode::ServerTiming server;
};

// ---------------------------------------------------------------------------------
// Shared records.

struct UsageState {
  std::mutex label_mu;
  std::optional<std::string> model_label;  // "provider/model" of the latest message
  std::mutex windows_mu;
  std::map<std::string, std::uint64_t> context_windows;  // by model label
};

// The event stream's socket, for another thread to stop the stream; and whether the
// stream is set up, for the command loop to wait for.
class StreamHandle {
 public:
  // Sets the stop flag, then shuts down and closes the registered socket, if any.
  void close();
  // The stream's set-up is over, whatever came of it: open (the server sends it all it
  // sends from now on), or never to be.
  void set_up();
  // Waits until set_up() or close(), at most `limit`; whether one came.
  bool wait_set_up(std::chrono::milliseconds limit);
  // Ends the stream as the server's end does (the stop flag stays clear, so the task
  // sees processExited): the registered socket, or the one registered later, is shut
  // down.
  void end();
  // Registers the stream's socket (a second descriptor, taken over); false (and the
  // descriptor shut down and closed) once stopped.
  bool attach(int fd);
  // Takes the registered socket out and closes it.
  void detach();
  bool stopped() const { return stop_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::condition_variable set_up_cv_;
  int fd_ = -1;
  bool ended_ = false;
  bool set_up_ = false;
  std::atomic<bool> stop_{false};
};

// Whether a task may still call its server. Once the server's process has ended (it or
// its guardian has exited, or the task's event stream has ended, as it does when the
// server dies) nothing more goes to its port: anyone may bind that port then. A request
// asks again once its connection is made, before anything is sent.
struct ServerLink {
  // The guardian's record; none where only the flag counts (a stream without a server
  // of ours, in tests).
  std::shared_ptr<driver::ServerProcess> process{};
  // Set at the end of the event stream before processExited, by the command loop when
  // it finds the guardian gone, and when the driver is released. Prompts are refused
  // from then on (AgentDriver::watch_agent_exit).
  std::shared_ptr<StopFlag> ended = std::make_shared<StopFlag>();
  // The command loop serves each request under it; the event stream closes it before
  // processExited, so that nothing the loop reports comes after that event.
  std::shared_ptr<WriterGate> gate = std::make_shared<WriterGate>();

  // Whether the server still runs: false once the flag is set or the server has ended
  // (ServerProcess::running); the error of a check that could not be made, which tells
  // nothing of its end. A request asks this once its connection is made.
  Result<bool> running() const;
  // False only once the server is known to have ended (running() said so).
  bool alive() const { return !driver::known_ended(running()); }
  // alive(); once it is not, the task ends with its server: the flag is set and the
  // stream ended, so the task sees processExited even if the stream itself runs on. A
  // check that could not be made ends nothing: the use goes on and fails alone at its
  // own check.
  bool usable(StreamHandle& stream) const;
};

// Whether a turn runs, and what its end waits for. OpenCode may record a prompt seconds
// after it accepted it, and a cancel in between ends nothing: the session goes idle, then
// runs the prompt anyway. So the turn a cancel ended stays open until each prompt it
// accepted before the cancel has been recorded and cancelled again.
struct TurnFlags {
  std::mutex mu;
  bool active = false;
  std::uint32_t unrecorded = 0;  // prompts and steers posted whose user message has not come
  std::uint32_t to_cancel = 0;   // of those, the ones posted before a cancel
  std::uint32_t recancels = 0;   // repeated cancels posted and not answered yet
  bool idle_pending = false;     // the session went idle while the turn could not end yet

  // With the lock held: whether an idle session ends the turn now.
  bool may_end() const { return to_cancel == 0 && recancels == 0; }
  // With the lock held: the turn is over.
  void end() {
    active = false;
    idle_pending = false;
    unrecorded = to_cancel = 0;
  }
};

struct PendingPermission {
  std::string permission;
  std::vector<std::string> patterns;
  std::vector<std::string> always;
};

struct PermissionState {
  std::mutex mu;
  std::map<std::string, PendingPermission> pending;
  std::set<std::string> answered;
  std::set<std::pair<std::string, std::string>> always_rules;  // (permission glob, pattern glob)
};

// ---------------------------------------------------------------------------------
// Permissions.

// "*" any run (slashes too), "?" one character, anything else itself; "\" reads as "/";
// "dir/*" also matches "dir".
bool wildcard_match(std::string_view text, std::string_view pattern);
std::string permission_title(std::string_view permission);
// Whether the state's always-rules cover every pattern (none: never covered).
bool covered(const PermissionState& state, std::string_view permission, const std::vector<std::string>& patterns);

// One permission request of the event stream (or of the listing at connect): answered
// "once" at once when `approve_all` or the always-rules cover it, else put to the user.
// A request already pending or answered is passed over.
void handle_permission_request(const json::Value& value, const DriverEventSender& events, Sender<Request>& commands,
                               PermissionState& state, bool approve_all);

// The replies `respond` sends for the user's choice, in order. "always" becomes "once"
// for the request and for every other pending request the new rules cover.
std::vector<request::PermissionReply> permission_replies(PermissionState& state, const std::string& request_id,
                                                         const std::string& option_id);

// ---------------------------------------------------------------------------------
// The event stream.

// The context tokens of a message's info: tokens.total, else the sum of input, output,
// cache.read and cache.write; none for 0.
std::optional<std::uint64_t> context_tokens(const json::Value& info);

struct EventStreamStart {
  DriverEventSender events;
  Sender<Request> commands;
  std::string session_id;
  std::shared_ptr<UsageState> usage;
  std::shared_ptr<PermissionState> permissions;
  std::shared_ptr<StreamHandle> stream;
  std::shared_ptr<TurnFlags> turn;
  std::uint16_t port = 0;
  std::string authorization;
  bool approve_all = false;
  std::size_t max_line = kMaxEventLine;
  std::chrono::milliseconds record_grace = Timing{}.record_grace;
  ServerLink link{};
  std::chrono::milliseconds stream_retry = Timing{}.stream_retry;
};

// The events of the stream, one "data:" line at a time.
class EventReader {
 public:
  explicit EventReader(EventStreamStart& start) : s_(start) {}
  // One line of the stream body, line ending removed.
  void handle_line(std::string_view line);
  void handle(const json::Value& event);
  // When a turn the session ended waits for a cancelled prompt: the time at which it
  // ends anyway (expire()).
  std::optional<std::chrono::steady_clock::time_point> due() const { return due_; }
  void expire();

 private:
  struct RunningTool {
    ActivityKind kind;
    std::string title;
  };
  void part_delta(const json::Value& props);
  void part_updated(const json::Value& props);
  void message_updated(const json::Value& props);
  void session_idle();
  void prompt_recorded(const std::string& message_id);
  void question_asked(const json::Value& props);
  void send(DriverEvent e) { (void)s_.events.send(std::move(e)); }

  EventStreamStart& s_;
  std::unordered_set<std::string> reasoning_parts_;
  std::unordered_map<std::string, RunningTool> running_tools_;
  std::unordered_set<std::string> user_messages_;  // ids of the user messages seen
  std::optional<std::chrono::steady_clock::time_point> due_;
};

// The thread body: connects, lists pending permissions, reads events to the stream's
// end; then marks the server ended, waits for the command loop's request under way and
// sends processExited, unless stopped. A connection that could not be made, or not be
// checked, while the server is not known to have ended is tried again after
// `stream_retry` (StreamRetry); a server without a guardian's record (a test's) is not
// waited for.
void read_events(EventStreamStart start);

// ---------------------------------------------------------------------------------
// The command loop.

// {"agent", "parts":[{"type":"text","text"}], "model":{"providerID","modelID"} when the
// model has a "/"}.
json::Value prompt_body(std::string_view text, const std::optional<std::string>& model, std::string_view agent);

struct CommandLoopStart {
  DriverEventSender events;
  Receiver<Request> commands;
  std::string session_id;
  std::optional<std::string> model;
  std::shared_ptr<TurnFlags> turn;
  std::string agent;
  opencode::Lease lease;
  ServerLink link;
  std::shared_ptr<StreamHandle> stream;
};

// Serves the requests until Shutdown, or until the server has ended: what is queued
// then is dropped unsent. Serves nothing before the event stream is set up (or a
// request's time has passed): the server keeps nothing for a stream that is not open
// yet, and a turn whose events went nowhere would never be seen to end.
void command_loop(CommandLoopStart start);

// ---------------------------------------------------------------------------------
// The task start.

// "plan" in plan runtime or interaction mode, else "build".
std::string_view agent_for(RuntimeMode runtime, InteractionMode interaction);
// The session's permission rules for the modes and agent.
json::Value permission_rules(RuntimeMode runtime, std::string_view agent);

// Reads /api/model until it lists models (or the time is up), then records the
// windows and reports the current label's. Stops, sending nothing more, once the
// server or the task has ended (the link).
void fetch_model_limits(DriverEventSender events, std::shared_ptr<UsageState> usage, std::uint16_t port,
                        std::string authorization, ServerLink link, Timing timing);

class OpenCodeDriver final : public AgentDriver {
 public:
  OpenCodeDriver(Sender<Request> commands, std::string session_id, std::shared_ptr<PermissionState> permissions,
                 std::shared_ptr<StreamHandle> stream, opencode::Lease lease, ServerLink link,
                 InteractionMode interaction_mode, RuntimeMode runtime_mode,
                 std::unique_ptr<computer_use::ComputerUseRuntime> computer_use = nullptr);
  // Ends the Computer Use helpers, the event stream and this lease, queues Shutdown;
  // the run environment (previews, process directory) goes last.
  ~OpenCodeDriver() override;

  // Ends the run's Computer Use helpers; previews go on.
  void cancel_computer_use() override;

  // Queues OpenCode's reply to each permission request the choice answers.
  void respond(std::string request_id, std::string option_id) override;
  // Nothing to queue: true when the options keep the runtime and interaction modes.
  bool apply_options(SessionOptions options) override;
  // Refused with "errors.agent_exited" once the server has ended.
  Result<void> prompt(std::string text) override;
  Result<void> steer(std::string text) override;
  Result<std::optional<ProviderResumeCursor>> rollback(std::uint64_t turns) override;
  Result<ProviderResumeCursor> fork(std::uint64_t turns_to_remove) override;

 private:
  std::string session_id_;
  std::shared_ptr<PermissionState> permissions_;
  std::shared_ptr<StreamHandle> stream_;
  std::mutex lease_mu_;
  opencode::Lease lease_;
  ServerLink link_;
  InteractionMode interaction_mode_;
  RuntimeMode runtime_mode_;
  std::unique_ptr<computer_use::ComputerUseRuntime> computer_use_;
};

// Opens (or resumes) the task's OpenCode session on a pooled server (a dedicated one,
// configured with the Computer Use MCP server, when Computer Use is on), sets its
// permission rules and starts the three threads. Blocks until the session is set up.
Result<std::unique_ptr<OpenCodeDriver>> start(DriverStartOptions options, DriverEventSender events, Timing timing = {});

}  // namespace orvo::driver::opencode
