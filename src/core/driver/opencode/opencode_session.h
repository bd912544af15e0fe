#pragma once
// Talking to an `opencode serve` process: its requests (over net::http's loopback
// client), starting and stopping a server, and the provider-native fork of an OpenCode
// session at a turn.
//
// Every OpenCode server gets a fresh random password: without one any local user could
// drive it, and in the approve-all modes the daemon would grant their tool calls. Each
// request to it carries the matching Basic authorization; the password reaches no
// event, error or log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "core/driver/server_pool.h"
#include "protocol/model/provider.h"

namespace orvo::driver::opencode {

// Sends `method path` with the JSON body (if any) and returns the response body as JSON
// (null when empty or blank). `timeout_seconds` bounds each read and write (0: none).
// `authorization`, when not empty, is sent as the Authorization header's value. Failures
// name OpenCode: a status outside 200-299 is "OpenCode session request failed with HTTP
// <status>: <body>". `server_runs`, when given, is asked once the connection is made
// (ServerProcess::running): when the server has ended by then, its port may be another
// program's, and the request fails unsent with "errors.agent_exited"; where it could not
// tell, the request fails unsent with its error.
Result<json::Value> http_request(std::uint16_t port, std::string_view method, std::string_view path,
                                 const std::optional<json::Value>& body, std::uint64_t timeout_seconds,
                                 std::string_view authorization = {},
                                 const std::function<Result<bool>()>& server_runs = {});

// Percent-encodes every byte but ASCII letters, digits and "-._~": one path segment.
std::string encode_path_segment(std::string_view text);

// The user name the daemon gives each server it starts, with that run's password.
inline constexpr std::string_view kServerUser = "opencode";

// ---------------------------------------------------------------------------------
// Servers.

// Durations that tests shorten; the defaults are the system's.
struct ServerTiming {
  // From the spawn to a healthy answer: OpenCode takes seconds to start on an idle
  // machine and several times that on a loaded one.
  std::chrono::milliseconds startup_limit{60000};
  std::chrono::milliseconds health_poll{40};   // between failed health checks
  std::chrono::milliseconds stop_grace{5000};  // SIGTERM to SIGKILL (the guardian's too)
};

// A running `opencode serve` on a loopback port, under the pools' guardian
// (driver::guarded_command): it ends with the daemon, however the daemon ends. Dropped
// while its process runs, it kills its whole group and reaps the guardian.
class OpenCodeServer {
 public:
  OpenCodeServer(std::shared_ptr<driver::ServerProcess> process, std::uint16_t port, std::string authorization,
                 ServerTiming timing);
  OpenCodeServer(const OpenCodeServer&) = delete;
  OpenCodeServer& operator=(const OpenCodeServer&) = delete;
  ~OpenCodeServer();

  std::uint16_t port() const { return port_; }
  // The Authorization header value every request to this server carries.
  const std::string& authorization() const { return authorization_; }
  // The guardian's, which is also the server's process group.
  pid_t pid() const { return process_->pid(); }
  // The guardian's record, for a thread that holds no lease to see whether the server
  // still runs.
  const std::shared_ptr<driver::ServerProcess>& process() const { return process_; }

  // The exit status once the process has ended; none while it runs. Does not block.
  Result<std::optional<process::ExitStatus>> try_wait();
  // Whether the process still runs (ServerProcess::running: the error of a check that
  // could not be made tells nothing of its end). Does not block.
  Result<bool> running() { return process_->running(); }
  // False only once the server is known to have ended: the pool's liveness.
  bool alive() { return !driver::known_ended(running()); }
  // SIGTERM to the group, then SIGKILL to what is left of it once stop_grace has
  // passed; records the exit status. Nothing more on later calls.
  void shutdown();

 private:
  std::shared_ptr<driver::ServerProcess> process_;
  bool stopped_ = false;  // under the process's mutex: the group has been ended
  std::uint16_t port_;
  std::string authorization_;
  ServerTiming timing_;
};

// http_request to the server with its authorization; refused with "errors.agent_exited"
// once the server's process has ended (looked at before the connection and again once it
// is made), as anyone may bind its port then, and with the check's error where a look
// could not be made.
Result<json::Value> server_request(OpenCodeServer& server, std::string_view method, std::string_view path,
                                   const std::optional<json::Value>& body, std::uint64_t timeout_seconds);

// Starts `executable serve --hostname 127.0.0.1 --port 0` in `cwd` with a fresh
// password and the extra variables (in order), learns its port from the line it prints
// once it listens ("opencode server listening on http://127.0.0.1:<port>"), and waits
// until it answers GET /global/health there. The server picks its own port, so nothing
// another user binds beforehand can pose as it. No process survives a failed start.
Result<std::unique_ptr<OpenCodeServer>> start_server(const std::filesystem::path& executable,
                                                     const std::filesystem::path& cwd,
                                                     const std::vector<std::pair<std::string, std::string>>& extra_env,
                                                     ServerTiming timing = {});

// The port of the line `opencode serve` prints once it listens; none for other lines.
std::optional<std::uint16_t> listening_port(std::string_view line);

// ---------------------------------------------------------------------------------
// Forks.

// The id of a message that opens a turn: a user message with a text part that is not
// synthetic.
std::optional<std::string> turn_message_id(const json::Value& message);

// The ids of the session's turns, oldest first.
Result<std::vector<std::string>> list_turn_message_ids(OpenCodeServer& server, std::string_view session_id);

// Copies the session keeping its first `keep` turns; the new session's cursor.
Result<ProviderResumeCursor> fork_session(OpenCodeServer& server, std::string_view session_id,
                                          const std::vector<std::string>& turn_ids, std::uint64_t keep);

// The fork behind forkProviderSession: a lease on the pooled server of (executable,
// cwd), then fork_session keeping `turn_count` turns.
Result<ProviderResumeCursor> fork_session_at_turn(const std::filesystem::path& executable,
                                                  const std::filesystem::path& cwd, std::string_view session_id,
                                                  std::uint64_t turn_count);

}  // namespace orvo::driver::opencode
