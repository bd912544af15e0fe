#pragma once
// The driver of Pi and Oh My Pi in their RPC mode: one JSON command per line to the
// agent's standard input, one JSON message per line (large ones split into base64
// "rpc_chunk" pieces) from its standard output. One driver serves both agents; the
// `oh_my_pi` flag picks the few words and arguments where they differ.
//
// Threads of a task: "orvo-pi-reader" maps the agent's messages to events and hands
// responses to the request waiting for them; "orvo-pi-writer" opens the session and
// then serves the task's requests one at a time (forks and rollbacks included);
// "orvo-pi-stderr" reports error lines; "orvo-pi-process" reports the exit, last.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "core/computer_use/computer_use.h"
#include "core/driver/agent_process.h"
#include "core/driver/driver.h"
#include "core/driver/event.h"

namespace orvo::driver::pi {

using namespace std::chrono_literals;

// How long the driver waits for the agent; tests shorten them.
struct Timing {
  std::chrono::milliseconds request_timeout = 10s;  // one RPC response
  // One response of the session start-up: the first one waits for the program itself to
  // start, which takes seconds on a loaded machine.
  std::chrono::milliseconds startup_timeout = 60s;
  std::chrono::milliseconds reply_wait = 60s;  // a fork or rollback's outcome
  std::chrono::milliseconds copy_wait = 30s;   // Oh My Pi's session copy run
};

// "Pi" or "Oh My Pi".
std::string_view display_name(bool oh_my_pi);

// The Computer Use files and folders a Pi run is given.
struct ComputerUsePaths {
  std::filesystem::path extension;
  std::filesystem::path skill;
  std::filesystem::path js_repl;
  std::string helper_command;
  std::filesystem::path process_directory;
};

// The agent's command: program, arguments, environment, folder and pipes. Computer Use
// paths are only used for Pi, and so is `approve`: whether this Pi offers "--approve"
// (newer releases refuse it).
process::Command command_line(bool oh_my_pi, const DriverStartOptions& options,
                              const std::optional<ComputerUsePaths>& computer_use, bool approve = true);

// "provider/model" split at the first "/", both parts non-empty after trimming.
Result<std::pair<std::string, std::string>> split_model(std::string_view model);

// ---------------------------------------------------------------------------------
// Framing.

inline constexpr std::uint64_t kMaxChunkedFrame = std::uint64_t{64} << 20;

// One chunked message being joined.
struct ChunkAssembly {
  std::string chunk_id;
  std::string bytes;
  std::uint64_t count = 0;
  std::uint64_t next_index = 0;
  std::uint64_t byte_length = 0;
};

// A complete message, nothing yet (both empty), or the text of a framing fault.
struct Reassembled {
  std::optional<json::Value> message;
  std::optional<std::string> error;
};
Reassembled reassemble_chunk(std::optional<ChunkAssembly>& assembly, json::Value value);

using Reply = std::expected<json::Value, std::string>;

// Requests waiting for their response, by id. Once the agent's output has ended,
// `ended` holds the failure every later request meets at once: no response can come.
struct PendingRequests {
  std::mutex mu;
  std::map<std::string, Sender<Reply>> slots;
  std::optional<std::string> ended;
};

// Hands a "response" message to its waiting request (ignored when none waits).
void route_response(PendingRequests& pending, const json::Value& response, bool oh_my_pi);
// Fails every waiting request, and every later one, with `text`.
void fail_pending(PendingRequests& pending, const std::string& text);

// The writer's side of the channel: numbers commands "orvo-N" and waits for each answer.
class Rpc {
 public:
  Rpc(int fd, std::shared_ptr<PendingRequests> pending, std::chrono::milliseconds timeout)
      : fd_(fd), pending_(std::move(pending)), timeout_(timeout) {}
  // The whole response object, or the failure text; no response within the timeout
  // given at construction (or `timeout`) fails with "<type> timed out".
  Reply request(json::Value command);
  Reply request(json::Value command, std::chrono::milliseconds timeout);
  // One line written without an id of ours and without waiting; the failure text.
  std::optional<std::string> write_line(const json::Value& message);

 private:
  int fd_;
  std::shared_ptr<PendingRequests> pending_;
  std::chrono::milliseconds timeout_;
  std::uint64_t counter_ = 0;
};

// A command object {"type": type}.
json::Value command(std::string_view type);

// Reads the copy run's output until the message with id "orvo-clone" and sends it.
void read_single_reply(process::UniqueFd out, Sender<json::Value> reply);

// ---------------------------------------------------------------------------------
// Reading.

// The cursor of the live session from a get_state response; none without a session id.
std::optional<ProviderResumeCursor> resume_cursor_from_state(bool oh_my_pi, const json::Value& response);
// The context tokens of an assistant message's usage.
std::optional<std::uint64_t> usage_tokens(const json::Value& message);
// The "error", "errorMessage" or "reason" text, else "<name> reported an error".
std::string error_text(const json::Value& object, bool oh_my_pi);

struct ReaderStart {
  process::UniqueFd out;
  Sender<Request> commands;
  std::shared_ptr<PendingRequests> pending;
  DriverEventSender events;
  bool oh_my_pi = false;
  // Open from a turn's start to its end; a turn the agent leaves by exiting is ended by
  // the exit watcher.
  std::shared_ptr<TurnFlag> turn = std::make_shared<TurnFlag>();
};
void run_reader(ReaderStart start);

// ---------------------------------------------------------------------------------
// Writing, forks and rollbacks.

struct WriterStart {
  process::UniqueFd in;
  Receiver<Request> commands;
  std::shared_ptr<PendingRequests> pending;
  DriverEventSender events;
  std::filesystem::path binary;
  std::filesystem::path cwd;
  std::optional<std::string> resume_session_file;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  bool oh_my_pi = false;
  Timing timing;
  // The start-up and every request are served under it (see WriterGate).
  std::shared_ptr<WriterGate> gate = std::make_shared<WriterGate>();
};
void run_writer(WriterStart start);

struct ForkPlace {
  std::filesystem::path binary;
  std::filesystem::path cwd;
  std::chrono::milliseconds copy_wait = 30s;
};
// Has the agent fork (or roll back) its session `turns` turns from the end; a fork
// (`return_to_source`) brings the agent back to `current` afterwards.
Result<ProviderResumeCursor> fork_session(bool oh_my_pi, Rpc& rpc, const ForkPlace& place,
                                          const ProviderResumeCursor& current, std::uint64_t turns,
                                          bool return_to_source);

// ---------------------------------------------------------------------------------
// The task's control object.

class PiDriver : public AgentDriver {
 public:
  PiDriver(Sender<Request> commands, bool oh_my_pi, std::chrono::milliseconds reply_wait,
           std::unique_ptr<computer_use::ComputerUseRuntime> computer_use = nullptr);
  // Ends the Computer Use helpers, queues Shutdown, then releases the run environment
  // (previews and process directory).
  ~PiDriver() override;
  // Ends the run's Computer Use helpers; previews go on.
  void cancel_computer_use() override;
  void respond(std::string request_id, std::string option_id) override;
  Result<std::optional<ProviderResumeCursor>> rollback(std::uint64_t turns) override;
  Result<ProviderResumeCursor> fork(std::uint64_t turns_to_remove) override;

 private:
  bool oh_my_pi_;
  std::chrono::milliseconds reply_wait_;
  std::unique_ptr<computer_use::ComputerUseRuntime> computer_use_;
};

Result<std::unique_ptr<PiDriver>> start(bool oh_my_pi, DriverStartOptions options, DriverEventSender events,
                                        Timing timing = {});

}  // namespace orvo::driver::pi
