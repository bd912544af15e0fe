#pragma once
// The DeepSeek Harness driver. A task's Harness session lives on a pooled `dsh web`
// server (deepseek_pool); its events, background jobs, projections and server requests
// arrive as JSON on the session's router queue (deepseek_session) and are turned here
// into the task's driver events.
//
// The mapping below is pure bookkeeping over `DeepSeekStreamState`: it runs on the
// driver thread only. The one shared piece is the list of turn ends, which fork and
// rollback read from the caller's thread under its lock.
//
// Threads: one per task, `orvo-deepseek-driver`. It waits in one poll on an eventfd that
// both of its queues signal: the command queue (filled by the DeepSeekDriver operations)
// and the session's stream queue (filled by the server's event-stream threads). It makes
// every Harness request after the start, one at a time. Fork and rollback run on the
// caller's thread. The start runs on the caller's thread too, and returns once the
// session is open, configured and reported.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "core/driver/agent_process.h"
#include "core/driver/deepseek/deepseek_pool.h"
#include "core/driver/driver.h"
#include "core/driver/event.h"
#include "core/driver/question.h"
#include "protocol/model/activity.h"
#include "protocol/model/background.h"
#include "protocol/model/provider.h"
#include "protocol/start_options.h"

namespace orvo::driver::deepseek {

// The name in the driver's messages.
inline constexpr std::string_view kProvider = "DeepSeek Harness";

// ---------------------------------------------------------------------------------
// Stream state.

// A tool call seen in "tool/call", kept until its "tool/result".
struct ToolCallRecord {
  std::string name;  // "tool" when the call gave none
  std::string title;
  json::Value arguments;
  ActivityKind kind = ActivityKind::tool;
};

// The sequence numbers of the session's turn ends, oldest first; fork and rollback
// count turns back from its end.
struct TurnEnds {
  std::mutex mu;
  std::vector<std::uint64_t> seqs;
};

// A server request waiting for the user, by its rpcId.
struct PendingApproval {
  std::string approval_id;
};
struct PendingQuestion {
  std::vector<std::pair<std::string, std::set<std::string>>> questions;  // id, option labels
};
using PendingRequest = std::variant<PendingApproval, PendingQuestion>;

struct DeepSeekStreamState {
  std::set<std::string> command_names;  // the session's slash commands
  std::map<std::string, PendingRequest> pending;
  std::int64_t last_seq = -1;  // the last session event handled; -1 none
  bool turn_active = false;    // as far as the app was told
  std::shared_ptr<TurnEnds> turn_ends = std::make_shared<TurnEnds>();
  // (turn, step) of model steps whose text or reasoning came as chunks: their complete
  // message is not shown again.
  std::set<std::pair<std::uint64_t, std::uint64_t>> streamed_steps;
  std::map<std::string, ToolCallRecord> tool_calls;  // by call id
};

// ---------------------------------------------------------------------------------
// Event mapping.

// One session event ({"seq","type","data"}) with the view that travelled beside it (null
// when none). Events at or below `last_seq` were handled already and are dropped.
void handle_event(const json::Value& event, const json::Value& view, const DriverEventSender& events,
                  DeepSeekStreamState& state);

void tool_call_activity(const json::Value& data, const json::Value& view, const DriverEventSender& events,
                        DeepSeekStreamState& state);
void tool_result_activity(const json::Value& data, const json::Value& view, const DriverEventSender& events,
                          DeepSeekStreamState& state);

// The text a turn end is reported with for its reason kind (none: no reason given);
// none for a completed turn.
std::optional<std::string> turn_end_message(const json::Value& data, const std::string* reason_kind);

// usageUpdated with the sum of a usage object's token counts, unless it is 0.
void report_usage(const json::Value& usage, const DriverEventSender& events);

void apply_projection(std::string_view key, const json::Value& value, const DriverEventSender& events);
// apply_projection for every member of the projections object, in order.
void apply_context_pressure(const json::Value& projections, const DriverEventSender& events);

// The activity kind a card view names; none when it names none (the caller falls back
// to the tool's name).
std::optional<ActivityKind> card_kind(const json::Value& card_view);

// One element of a "session/jobs" list; none when it is not an object with a text "id".
std::optional<BackgroundWorkItem> background_job_item(const json::Value& job, std::uint64_t now_ms);

// The questions of a "question/requested" payload and, for each, its id and option
// labels (to match the user's answers against later).
struct ParsedQuestions {
  std::vector<UserInputQuestion> questions;
  std::vector<std::pair<std::string, std::set<std::string>>> labels;
};
ParsedQuestions parse_questions(const json::Value& questions);
std::optional<UserInputOption> parse_question_option(const json::Value& option);

// ---------------------------------------------------------------------------------
// Session, history, commands.

// {"cwd", "sessionId", "agentPreset" only when given}; a cwd that is not UTF-8 is
// sent with U+FFFD in place of its bad bytes.
json::Value session_payload(std::string_view cwd, std::string_view session_id,
                            const std::optional<std::string>& agent_preset);

struct SessionHistory {
  std::vector<json::Value> events;  // entries by seq, each seq once
  std::optional<json::Value> projections;
  std::vector<std::uint64_t> turn_ends;
  std::int64_t last_seq = -1;
  bool turn_open = false;
};

// Reads the session's whole history, 200 messages a page, newest page first.
Result<SessionHistory> read_session_history(const driver::ServerAddress& server, std::string_view session_id);

struct HarnessCommand {
  std::string name;
  std::string description;  // empty when the Harness gives none
  friend bool operator==(const HarnessCommand&, const HarnessCommand&) = default;
};

Result<std::vector<HarnessCommand>> list_commands(const driver::ServerAddress& server, std::string_view session_id);

// ---------------------------------------------------------------------------------
// Prompts, slash commands, session options.

// "session.prompt" with {"sessionId", "mode" ("queue" or "steer"), "content":[text]}.
Result<json::Value> send_prompt(const driver::ServerAddress& server, std::string_view session_id, std::string_view text,
                                std::string_view mode);

struct CommandOutcome {
  bool ok = false;
  std::optional<std::string> text;
  friend bool operator==(const CommandOutcome&, const CommandOutcome&) = default;
};

// Runs one slash command line through "commands/execute"; a Harness that refuses the
// "images" member gets the line once more without it.
Result<CommandOutcome> execute_command(const driver::ServerAddress& server, std::string_view session_id,
                                       std::string_view line);

// Brings the session's model, permissions and Plan mode in line with the options.
// `projections` are the session's current ones, when known.
Result<void> apply_session_options(const driver::ServerAddress& server, std::string_view session_id,
                                   const SessionOptions& options, const std::optional<json::Value>& projections,
                                   const std::set<std::string>& command_names);

// ---------------------------------------------------------------------------------
// The driver thread.

// The task's runtime mode, which decides how approval requests are answered.
class RuntimeModeCell {
 public:
  explicit RuntimeModeCell(RuntimeMode mode) : mode_(mode) {}
  RuntimeMode get() const {
    std::lock_guard lock(mu_);
    return mode_;
  }
  void set(RuntimeMode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }

 private:
  mutable std::mutex mu_;
  RuntimeMode mode_;
};

// What the driver thread works with besides its queues.
struct DriverContext {
  driver::ServerAddress server;
  std::string session_id;
  DriverEventSender events;
  std::shared_ptr<RuntimeModeCell> runtime_mode;
  DeepSeekStreamState state;
};

// One request; false for Shutdown. Requests this driver does not serve are passed over.
bool handle_command(Request command, DriverContext& ctx);
// One message of the session's stream queue; false once the Harness has exited.
bool handle_stream_message(const json::Value& message, DriverContext& ctx);

// What the driver thread owns besides its context: its two queues, the eventfd both
// signal, and its lease on the server.
struct DriverThread {
  DriverContext ctx;
  Receiver<Request> commands;
  Receiver<json::Value> stream;
  std::shared_ptr<const process::EventFd> wake;
  deepseek::Lease server;
};

// The body of `orvo-deepseek-driver`: handles commands and stream messages as they come,
// either first when both wait, and sleeps on the eventfd when neither does. Ends at
// Shutdown, when either queue closes, or once the Harness has exited.
void driver_loop(DriverThread thread);

// A new session holding the conversation without its last `turns_to_remove` turns: a
// Harness fork at the end of the last kept turn, or a new empty session when no turn is
// kept. Holds the turn-end list's lock throughout, so no turn end is recorded meanwhile.
Result<ProviderResumeCursor> fork_session(const driver::ServerAddress& server, std::string_view session_id,
                                          std::string_view cwd, const std::optional<std::string>& agent_preset,
                                          TurnEnds& turn_ends, std::uint64_t turns_to_remove);

// ---------------------------------------------------------------------------------
// The task's driver.

// The operations queue a Request for the driver thread and never block (AgentDriver);
// once the thread has ended what they queue is dropped (apply_options then says false).
// Fork and rollback ask the Harness for a new session on the caller's thread.
class DeepSeekDriver final : public AgentDriver {
 public:
  DeepSeekDriver(Sender<Request> commands, std::string session_id, std::string cwd,
                 std::optional<std::string> agent_preset, std::shared_ptr<TurnEnds> turn_ends, deepseek::Lease server,
                 InteractionMode interaction_mode, RuntimeMode runtime_mode);
  ~DeepSeekDriver() override;

  // Queued whatever modes they change: the Harness session follows them.
  bool apply_options(SessionOptions options) override;
  // No cursor for 0 turns; otherwise the fork's.
  Result<std::optional<ProviderResumeCursor>> rollback(std::uint64_t turns) override;
  Result<ProviderResumeCursor> fork(std::uint64_t turns_to_remove) override;

  const std::string& session_id() const { return session_id_; }
  const std::optional<std::string>& agent_preset() const { return agent_preset_; }

  // What dropping the driver does, once: the server lease released (the last release
  // stops the pooled server), then Shutdown queued and the queue let go. Later requests
  // are dropped and forks fail with "DeepSeek Harness driver is shutting down".
  void shut_down();

 private:
  std::string session_id_;
  std::string cwd_;
  std::optional<std::string> agent_preset_;
  std::shared_ptr<TurnEnds> turn_ends_;
  std::mutex mu_;  // guards the lease, never across a request
  deepseek::Lease server_;
};

// Opens (or resumes, from the options' cursor) the task's session on the pooled server of
// the options' executable, brings it in line with the options, reports it and starts the
// driver thread. Events of the history are not replayed: they only set the thread's state.
Result<std::unique_ptr<DeepSeekDriver>> start(DriverStartOptions options, DriverEventSender events,
                                              deepseek::Timing timing = {});

}  // namespace orvo::driver::deepseek
