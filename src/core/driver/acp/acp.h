#pragma once
// The driver of the agents that speak the Agent Client Protocol (Cursor CLI, Fx, Grok
// Build, Kimi Code): JSON-RPC 2.0 over the agent's standard input and output.
//
// Threads: one per task, `orvo-<id>-acp` (orvo-cursor-acp, orvo-grok-acp, ...). It owns
// the agent process (started through /usr/bin/env, leading its own process group), the
// JSON-RPC peer and all session state, and waits in one poll on the agent's standard
// output and standard error, the command queue's eventfd and the agent's pidfd. Start-up
// requests (initialize, session opening) wait for their replies while the agent's other
// messages are still served; a prompt's reply is handled whenever it arrives.
//
// The AcpDriver operations only queue a command and signal the eventfd. Releasing the
// driver queues Shutdown; the thread then kills the agent's process group, reaps the
// agent and sends processExited. A run that fails sends `error` "<display name>: <detail>"
// first.

#include <atomic>
#include <cstddef>
#include <deque>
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
#include "core/driver/driver.h"
#include "core/driver/event.h"
#include "rpc/rpc.h"

namespace orvo::driver::acp {

// Limits that tests change; the defaults are the system's.
struct Limits {
  std::size_t max_message_bytes = std::size_t{64} << 20;  // one line from the agent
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
            InteractionMode interaction_mode, RuntimeMode runtime_mode);
  ~AcpDriver() override;
  bool supports_steer() const override { return supports_steer_; }

 private:
  bool supports_steer_;
};

// Starts the agent's runtime thread. Fails (with nothing left running) for a cursor of
// another provider, a provider without ACP, Computer Use for Grok Build, an executable
// path that is not UTF-8 or holds "=", or a working folder that is not UTF-8.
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

}  // namespace orvo::driver::acp
