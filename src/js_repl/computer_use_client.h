#pragma once
// The Computer Use bridge: the body of __orvoSkyCall, and the helper process it drives.
//
// The helper is the program named by ORVO_COMPUTER_USE_SERVER, started with the one
// argument "mcp" on the first sky operation and spoken to in MCP, one JSON-RPC line each
// way, over its standard input and output. It lives in KernelState::computer_use_client,
// so a kernel reset keeps it; a failed request (or an error result) shuts it down and
// empties the cell, and the next operation starts a new one.
//
// Threads, besides the kernel's thread that makes every request and blocks in it:
//   orvo-js-repl-computer-use-timeout  one per helper, armed with each request's
//       deadline. At the deadline it runs /bin/kill -TERM on the helper; when the request
//       has not ended kill_grace later (a helper that ignores TERM), it sends SIGKILL and
//       wakes the reader, so no call outlives its deadline by more than the grace. The
//       request stands it down, waiting for a kill in progress, before anything reaps the
//       helper, and it is joined before the helper is reaped, so no signal reaches a
//       reaped (and perhaps reused) pid.
//   orvo-js-repl-computer-use-stderr   one per helper, detached: it owns the helper's
//       error pipe and echoes each line on our standard error after
//       "Orvo Computer Use: ", until end of file or a line that is not UTF-8. A line
//       longer than kMaxEchoedLine is echoed as its first kMaxEchoedLine bytes (cut back
//       to a whole character); the rest of it is dropped as it is read.
//
// Lines from the helper are capped at max_line bytes (screenshots travel as data URLs
// in one line); a longer line fails the request as invalid JSON.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "js_repl/host.h"
#include "rpc/rpc.h"

namespace orvo::js_repl {

class HelperWatchdog;

inline constexpr std::size_t kMaxHelperLine = std::size_t{64} << 20;
inline constexpr std::size_t kMaxEchoedLine = std::size_t{64} << 10;
inline constexpr std::chrono::milliseconds kHelperKillGrace{2000};

struct ComputerUseOptions {
  std::size_t max_line = kMaxHelperLine;
  std::chrono::milliseconds kill_grace = kHelperKillGrace;
};

class ComputerUseClient {
 public:
  // Starts `program` with "mcp", starts its echo thread and completes the handshake
  // (initialize, then notifications/initialized) within the deadline. On failure the
  // helper is already shut down.
  static Result<std::unique_ptr<ComputerUseClient>> start(const std::string& program, std::optional<Instant> deadline,
                                                          const ComputerUseOptions& options = {});
  // Shuts the helper down.
  ~ComputerUseClient();
  ComputerUseClient(const ComputerUseClient&) = delete;
  ComputerUseClient& operator=(const ComputerUseClient&) = delete;

  // One request with the next id; the answer's "result". Every failure leaves the
  // helper to be shut down by the caller.
  Result<json::Value> request(std::string_view method, json::Value params, std::optional<Instant> deadline);

  pid_t pid() const { return child_.pid(); }

 private:
  ComputerUseClient(process::Child child, std::unique_ptr<process::EventFd> gave_up, const ComputerUseOptions& options);
  enum class Ended : std::uint8_t { no, at_eof };
  // Writes the line and reads until the answer to `id`; `ended` tells an end of file.
  Result<json::Value> exchange(std::uint64_t id, std::string_view line, Ended& ended);
  Result<void> write_all(std::string_view bytes);
  // The next line from the helper; none at end of file.
  Result<std::optional<rpc::Frame>> next_frame();
  Result<void> notify(std::string_view method, json::Value params);
  void shutdown_helper();

  process::Child child_;
  process::UniqueFd in_;
  process::UniqueFd out_;
  std::unique_ptr<process::EventFd> gave_up_;  // signalled by the watchdog once it has sent SIGKILL
  std::unique_ptr<HelperWatchdog> watchdog_;   // refers to gave_up_; goes first
  ComputerUseOptions options_;
  rpc::LineSplitter splitter_;
  std::deque<rpc::Frame> frames_;
  bool out_ended_ = false;
  std::uint64_t next_id_ = 1;
};

// One line from the helper while the request `id` waits: its "result", the failure it
// decides (an "error" member, no result, or a line that is not JSON), or none when the
// line is passed over (not an object, another id or none: notifications, old answers).
std::optional<Result<json::Value>> helper_answer(std::string_view line, std::uint64_t id);

// What a sky operation answers for a tool result: list_apps the app list (its
// structuredContent, else its text read as JSON), get_app_state {app, text, screenshot}
// (`app` when the result names none), the others null.
Result<json::Value> sky_value(std::string_view name, const json::Value& result, const json::Value& app);

// __orvoSkyCall (name, argumentsJson): the HostEnvelope text {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. Holds the cell's lock for the whole operation.
std::string host_sky_call(KernelState& state, std::string_view name, std::string_view arguments_json,
                          const ComputerUseOptions& options = {});

// Shuts down the helper the cell holds, if any (the server's end).
void release_computer_use(KernelState& state);

}  // namespace orvo::js_repl
