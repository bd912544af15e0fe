#pragma once
// Talking to a DeepSeek Harness web server on a loopback port: the client requests and
// responses (one HTTP POST each, over net::http's loopback client), and the two WebSocket
// event streams that carry the Harness's events and server requests to the tasks that
// share the server.
//
// The streams are read with net::websocket in the client role (the server's accept key
// checked, masked server frames refused, messages capped at 32 MiB); the client sends only
// its handshake and its pongs, and reconnects for as long as the server lives.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/json.h"
#include "core/driver/server_pool.h"

namespace orvo::driver::deepseek {

// Durations that tests shorten; the defaults are the system's.
struct Timing {
  std::chrono::milliseconds help_limit{10000};         // the `web --help` probe
  std::chrono::milliseconds startup_limit{20000};      // spawn to the ready line
  std::chrono::milliseconds startup_poll{20};          // when no output line waits
  std::chrono::milliseconds startup_kill_grace{2000};  // after a start-up time-out
  std::chrono::milliseconds stop_grace{5000};          // SIGTERM to SIGKILL on shutdown
  std::chrono::milliseconds handshake_timeout{5000};   // each read and write of the handshake
  std::chrono::milliseconds reconnect_delay{200};      // between connection attempts
  std::chrono::milliseconds monitor_poll{100};         // between looks at the guardian
  std::uint64_t request_timeout_seconds = 30;          // each read and write of an RPC
};

// ---------------------------------------------------------------------------------
// RPC.

// Calls a Harness method: POST /api/<method> with a client request, and returns the
// value of a successful server response (null when it has none). HTTP failures name the
// Harness: a status outside 200-299 is "DeepSeek Harness request failed with HTTP
// <status>: <body>". Like every request here, sent only once the connection is made and
// found to reach the server's own socket (ServerAddress), else refused unsent with
// "errors.agent_exited".
Result<json::Value> client_request(const driver::ServerAddress& server, std::string_view method,
                                   const json::Value& payload, std::uint64_t timeout_seconds = 30);
// Answers a server request with a value.
Result<void> respond(const driver::ServerAddress& server, std::string_view rpc_id, const json::Value& value,
                     std::uint64_t timeout_seconds = 30);
// Declines a server request with a message (error code "cancelled").
Result<void> respond_cancelled(const driver::ServerAddress& server, std::string_view rpc_id, std::string_view message,
                               std::uint64_t timeout_seconds = 30);

// ---------------------------------------------------------------------------------
// Events.

// Hands each stream message to the subscribers of the Harness session its
// /payload/sessionId names, or to every subscriber when it names none. A subscriber
// whose receiver is gone is dropped at the next message it would get.
class EventRouter {
 public:
  // A new unbounded channel for the session's messages; subscribe before the session
  // can send anything. `notify`, when given, is the channel's notifier (base/channel.h).
  Receiver<json::Value> subscribe(const std::string& session_id, std::function<void()> notify = {});
  void route(json::Value message);
  // Sessions with at least one subscriber (tests).
  std::size_t session_count() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Sender<json::Value>>> sessions_;
};

// The connected sockets of a server's streams, and the flag that ends the streams and
// the process monitor.
class EventStreamControl {
 public:
  EventStreamControl() = default;
  EventStreamControl(const EventStreamControl&) = delete;
  EventStreamControl& operator=(const EventStreamControl&) = delete;
  ~EventStreamControl();

  bool stopping() const { return stop_.load(); }
  // Sets the stop flag, then shuts down and closes every registered socket, which
  // wakes a stream blocked in a read.
  void stop();
  // Registers a stream's socket (a duplicate the control owns), replacing and closing
  // an earlier one of the same name.
  void register_socket(const std::string& stream, int fd);
  // Removes and closes the stream's socket when it is still `fd`.
  void remove_socket(const std::string& stream, int fd);

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, int> sockets_;
};

// {"type":"server-request","rpcId":"orvo-stream-<uuid>","method":"stream/error",
//  "payload":{"type":"stream/error","error":{"code":"internal","message":text,"details":{}}}}
json::Value stream_error_message(std::string_view text);
// The same envelope with "orvo/process-exited" and {"type", "message": text}.
json::Value process_exited_message(std::string_view text);

// One stream ("mux" at /api/events.mux, "host" at /api/events.host): connects,
// routes every text message, reconnects, until the stop flag is set or the server is
// known to have ended. Each connection is used only once it is found to reach the
// server's own socket; one whose check (or second descriptor) could not be made is
// dropped unused and counts as a failed connection (driver::StreamRetry).
void run_event_stream(std::string stream, std::string path, std::shared_ptr<EventRouter> router,
                      std::shared_ptr<EventStreamControl> control, driver::ServerAddress server, Timing timing = {});

// Reports the server's end to every subscriber: its guardian's exit (or a failure to
// observe it), or the end of the server itself or of its socket while the guardian runs
// on (ServerProcess::running).
void watch_process(std::shared_ptr<driver::ServerProcess> process, std::shared_ptr<EventRouter> router,
                   std::shared_ptr<EventStreamControl> control, Timing timing = {});

namespace detail {
// The handshake request for `path` with `key`.
std::string handshake_request(std::string_view path, std::uint16_t port, std::string_view key);
// A fresh key: 16 random bytes with the version-4 UUID bits, base64 (24 characters).
std::string new_key();
// Checks a response head (through its blank line) to an upgrade sent with `key`: the
// status line "HTTP/1.1 101", then net::websocket's check of the upgrade and accept key.
Result<void> check_handshake(std::string_view head, std::string_view key);
// Reads messages from a connected socket (`pending`: bytes read past the handshake),
// routing text messages and answering pings, until the connection ends; why it ended.
Result<void> read_frames(int fd, const std::string& stream, EventRouter& router, std::string_view pending = {});
}  // namespace detail

}  // namespace orvo::driver::deepseek
