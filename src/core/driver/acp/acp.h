#pragma once
// The driver of the agents that speak the Agent Client Protocol (Cursor CLI, Fx, Grok
// Build, Kimi Code): JSON-RPC 2.0 over the agent's standard input and output.
//
// Threads: one per task, `orvo-<id>-acp` (orvo-cursor-acp, orvo-grok-acp, ...). It owns
// the agent process (started through /usr/bin/env, leading its own process group), the
// JSON-RPC peer and all session state, and waits in one poll on the agent's standard
// output and standard error, the command queue's eventfd and the agent's pidfd. Start-up
// requests (initialize, session opening) wait for their replies while the agent's other
// messages are still served; a prompt's reply is handled whenever it arrives. The
// agent's permission requests and questions are answered on this thread too, when the
// user's answer comes through the command queue. After a successful Grok Build turn,
// `orvo-grok-title` looks for the session's title for up to 28 s, at most one at a time.
//
// The AcpDriver operations only queue a command and signal the eventfd. Releasing the
// driver queues Shutdown; the thread then answers every open request cancelled, ends a
// title refresh, kills the agent's process group, reaps the agent and sends
// processExited. A run that fails sends `error` "<display name>: <detail>" first.
//
// The thread never blocks in a write to the agent: while its standard input is full the
// poll goes on (standard error read, the output read ahead up to 4 MiB, the queue
// watched), so that Shutdown still ends the run at once, and an agent that has not taken
// a message within Limits::input_write_limit ends the run as a failure. Past the
// read-ahead bound the output is left in its pipe: an agent that writes on without
// reading then waits on its own output, and the write limit still ends the run.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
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
#include "core/computer_use/computer_use.h"
#include "core/driver/agent_process.h"
#include "core/driver/driver.h"
#include "core/driver/event.h"
#include "core/driver/process_threads.h"
#include "core/driver/question.h"
#include "rpc/rpc.h"

namespace orvo::driver::acp {

// Limits that tests change; the defaults are the system's.
struct Limits {
  std::size_t max_message_bytes = std::size_t{64} << 20;  // one line from the agent
  std::vector<std::chrono::milliseconds> grok_title_schedule = {
      std::chrono::milliseconds(0),    std::chrono::milliseconds(250),  std::chrono::milliseconds(750),
      std::chrono::milliseconds(1500), std::chrono::milliseconds(3000), std::chrono::milliseconds(5000),
      std::chrono::milliseconds(7500), std::chrono::milliseconds(10000)};
  // How long a silent Kimi Code turn's end waits for its failure in the wire log.
  std::chrono::milliseconds kimi_failure_deadline{1000};
  // How long one message to the agent may wait for room in its standard input: an agent
  // that takes nothing of it for that long has stopped reading, and the run ends.
  std::chrono::milliseconds input_write_limit{30000};
};

// ---------------------------------------------------------------------------------
// Launch.

// The provider's line of the launch table; none for providers without an ACP command.
struct AgentProfile {
  std::string_view display_name;
  std::string_view id;  // in the thread name
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
std::optional<AgentProfile> agent_profile(ProviderKind provider);

// `/usr/bin/env -C <cwd> -- <binary> <args>` with the login shell's environment and the
// provider's variables, in its own process group, all three streams piped.
Result<process::Command> agent_command(ProviderKind provider, const DriverStartOptions& options);

// The last standard-error lines of the agent: at most 128, blank ones never kept.
class RecentStderr {
 public:
  static constexpr std::size_t kMaxLines = 128;
  // Keeps the line as written unless it is blank; the oldest goes past 128.
  void record(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// The standard-error handler: keeps lines of stream 2 (standard error) only.
void record_stderr_line(RecentStderr& recent, std::string line, int stream);

class AcpDriver final : public AgentDriver {
 public:
  AcpDriver(Sender<Request> commands, std::shared_ptr<const process::EventFd> wake, bool supports_steer,
            InteractionMode interaction_mode, RuntimeMode runtime_mode,
            std::unique_ptr<computer_use::ComputerUseRuntime> computer_use = nullptr);
  // Ends the Computer Use helpers, queues Shutdown, then releases the run environment.
  ~AcpDriver() override;
  bool supports_steer() const override { return supports_steer_; }
  // Ends the run's Computer Use helpers (Grok Build only); previews go on.
  void cancel_computer_use() override;

 private:
  bool supports_steer_;
  std::unique_ptr<computer_use::ComputerUseRuntime> computer_use_;
};

// Starts the agent's runtime thread. Fails (with nothing left running) for a cursor of
// another provider, a provider without ACP, a failed Computer Use preparation (Grok
// Build only; the other agents ignore the flag), an executable path that is not UTF-8
// or holds "=", or a working folder that is not UTF-8.
Result<std::unique_ptr<AcpDriver>> start(ProviderKind provider, DriverStartOptions options, DriverEventSender events,
                                         Limits limits = {});

// ---------------------------------------------------------------------------------
// Session updates.

struct AcpToolCall {
  ActivityKind kind = ActivityKind::tool;
  std::string title;
};

// Shared by the update handling and the prompt turn, under `mu`.
struct AcpUpdateState {
  std::mutex mu;
  std::unordered_map<std::string, AcpToolCall> tool_calls;  // unfinished calls by id
  bool agent_output_seen = false;                           // cleared by every prompt
};

// The activity kind of an ACP tool kind (exact match).
ActivityKind classify(std::string_view kind);
// The entries that are objects with a string name, in order.
std::vector<AvailableCommand> available_commands(const json::Array& entries);

// One `session/update` notification's params; at most one event. Dropped while
// `replaying` is set.
void handle_session_update(const json::Value* params, ProviderKind provider, const std::atomic<bool>& replaying,
                           AcpUpdateState& state, const DriverEventSender& events);

// ---------------------------------------------------------------------------------
// Prompt turns.

struct PendingPrompt {
  std::string session_id;
  std::optional<std::string> prompt_id;  // Grok Build only
  json::Value request_id;
  std::uint64_t wire_offset = 0;  // Kimi Code only: its wire log's length when the prompt went out
};

struct PendingPrompts {
  std::mutex mu;
  std::vector<PendingPrompt> list;  // in sending order
};

// True when the record was found and removed and the list is now empty.
bool remove_pending_prompt(PendingPrompts& prompts, const json::Value& request_id);

// The end events of a turn for its last reply (a response, an error response, or the
// failure to send the request), with a Kimi Code failure text when there is one; whether
// the turn succeeded.
bool report_prompt_outcome(const Result<rpc::Response>& reply, const std::optional<std::string>& kimi_failure,
                           const DriverEventSender& events);

// `_x.ai/session/prompt_complete`: ends the matching prompt; the session id when it
// ended the turn successfully.
std::optional<std::string> finish_xai_prompt_complete(const json::Value* params, PendingPrompts& prompts,
                                                      const DriverEventSender& events);

// ---------------------------------------------------------------------------------
// Permission requests and questions. The agent's request stays open until the user
// answers, the turn is cancelled or the driver stops; every one is answered once.

using rpc::request_id_text;

// The trimmed content texts of the tool call, joined by "\n", cut to 400 characters
// with "…"; nothing when there are none.
std::optional<std::string> permission_reason(const json::Value* params);
// The `permission` event of a session/request_permission request.
event::Permission permission_event(std::string request_id, const json::Value* params);
// The answer given without asking: the first allow_always option, else the first
// allow_once, else cancelled.
json::Value auto_permission_outcome(const json::Value* params);
// A JSON object of these members, in this order.
using json::object_of;

json::Value selected_permission_outcome(std::string option_id);
json::Value cancelled_permission_outcome();

// Which question form a method is: true for the xAI methods, false for Cursor's;
// nothing for any other method.
std::optional<bool> question_form(std::string_view method);
// What the questions are read from (the xAI form may wrap its params once more).
json::Value question_payload(const json::Value* params, bool xai);
std::vector<UserInputQuestion> cursor_user_input_questions(const json::Value& payload);
std::vector<UserInputQuestion> xai_user_input_questions(const json::Value& payload);
json::Value cursor_user_input_response(const json::Value& payload, const std::vector<UserInputAnswer>& answers);
json::Value xai_user_input_response(const json::Value& payload, const std::vector<UserInputAnswer>& answers);
json::Value cancelled_user_input_response(bool xai);

// The open requests of a task, by request-id text (an id asked again replaces the entry).
struct PendingPermissions {
  std::mutex mu;
  std::map<std::string, json::Value> open;  // the request's JSON-RPC id
};
struct PendingUserInput {
  json::Value id;
  json::Value payload;  // what the questions were read from, for the reply
  bool xai = false;
};
struct PendingUserInputs {
  std::mutex mu;
  std::map<std::string, PendingUserInput> open;
};

// session/request_permission: answered at once when `auto_approve`, else announced as
// `permission` and kept open (answered cancelled when the event cannot be delivered).
void handle_permission_request(const rpc::Request& request, bool auto_approve, PendingPermissions& pending,
                               rpc::Peer& peer, const DriverEventSender& events);
// The question methods; false (nothing done) for any other method.
bool handle_extension_request(const rpc::Request& request, PendingUserInputs& pending, rpc::Peer& peer,
                              const DriverEventSender& events);
// The user's answers; an id that is not open changes nothing.
void answer_permission(PendingPermissions& pending, rpc::Peer& peer, const std::string& request_id,
                       std::string option_id);
void answer_user_input(PendingUserInputs& pending, rpc::Peer& peer, const std::string& request_id,
                       const std::vector<UserInputAnswer>& answers);
// Answer every open request cancelled and forget it.
void cancel_pending_permissions(PendingPermissions& pending, rpc::Peer& peer);
void cancel_pending_user_inputs(PendingUserInputs& pending, rpc::Peer& peer);

// ---------------------------------------------------------------------------------
// Mode, model and reasoning-effort selection.

// The session mode to switch to right after opening; nothing when none is wanted, the
// agent lists none, or it is already current. `modes` is the session's "modes" member.
std::optional<std::string> desired_mode(ProviderKind provider, const json::Value* modes, RuntimeMode runtime_mode,
                                        InteractionMode interaction_mode);

// The choice values of a select option in the agent's order (groups flattened); empty
// for any other kind.
std::vector<std::string> session_config_select_values(const json::Value& option);

struct CursorModelSelection {
  std::string value;       // one of the model option's values
  std::string parameters;  // what followed the value and a "-", possibly empty
  friend bool operator==(const CursorModelSelection&, const CursorModelSelection&) = default;
};
std::optional<CursorModelSelection> cursor_model_selection(const json::Value& option, std::string_view requested);
std::optional<std::string> cursor_desired_select_value(const json::Value& option, const CursorModelSelection& selection,
                                                       const std::optional<std::string>& effort);
const json::Value* fx_model_option(const json::Array& options);
// The provider option to switch to "gateway" first, for a model no model option offers.
std::optional<std::pair<const json::Value*, std::string>> fx_model_provider_switch(const json::Array& options,
                                                                                   std::string_view model);

// Sends one request to the agent and waits for its reply: the result, the agent's
// error, or nothing when the run ended meanwhile (the selection then stops silently).
using AcpRequest = std::function<std::optional<Result<json::Value>>(std::string_view method, json::Value params)>;

// Applies the model and the reasoning effort; a failure is reported as one `error`
// event ("Could not select the model: ...") and ends the selection.
void select_model(const AcpRequest& request, const std::string& session_id, const json::Value* config_options,
                  const std::optional<std::string>& model, const std::optional<std::string>& effort,
                  const DriverEventSender& events, ProviderKind provider);

// ---------------------------------------------------------------------------------
// Grok Build titles.

enum class GrokTitleState : std::uint8_t { idle, running, found };

// What a task's title refresh shares with its driver. Releasing the driver sets `stop`,
// which ends a refresh's sleeps at once.
struct GrokTitleShared {
  std::atomic<GrokTitleState> state{GrokTitleState::idle};
  StopFlag stop;
  // Held while a title is sent and while `stop` is set, so that no title follows the
  // driver's processExited.
  std::mutex send_mu;
  void release() {
    std::lock_guard lock(send_mu);
    stop.set();
  }
};

// Starts `orvo-grok-title` unless a refresh runs or a title was found: it sleeps each
// wait of `schedule` in turn and then looks for the title in the session's summary,
// reporting the first one found as autoTitleUpdated. `home` is the task's own Grok
// home, when it has one (else the user's, looked up on every attempt).
void start_grok_title_refresh(const std::optional<std::filesystem::path>& home, std::string session_id,
                              std::shared_ptr<GrokTitleShared> shared, DriverEventSender events,
                              std::vector<std::chrono::milliseconds> schedule);

}  // namespace orvo::driver::acp
