#pragma once
// One client connection of the daemon server, from its opening handshake to the end of
// its message loop. What the messages mean is decided by the caller: the connection hands
// each text message to a handler and writes what reaches its outbox.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/server/outbox.h"
#include "net/socket.h"
#include "net/websocket.h"

namespace orvo::server {

struct ConnectionTimeouts {
  std::chrono::milliseconds handshake{5000};  // until the hello is answered
  std::chrono::milliseconds serving{25};      // afterwards
  // After writing, how long the connection watches only its socket before it asks to be
  // woken for the next message. While messages keep coming this collects them into
  // larger writes and spares each publisher a wake-up per message and connection; it is
  // also the longest delay it adds to a message.
  std::chrono::microseconds linger{200};
  // A write that hands nothing to the system for this long ends the connection: a client
  // that stops reading cannot hold its thread and its backlog.
  std::chrono::milliseconds write_stall{5000};
  // Most bytes waiting in the connection's outbound queue; past it the connection is closed
  // (code 1013) and the client reconnects and resumes from its cursor.
  std::size_t max_backlog_bytes = 64u << 20;
};

// Largest message and frame before the hello is accepted, and after.
inline constexpr net::websocket::Limits handshake_limits{.max_message = 65536, .max_frame = 65536};
inline constexpr net::websocket::Limits session_limits{.max_message = 50331648, .max_frame = 50331648};

// The handshake refusal: HTTP/1.1 with that status, no header fields, `text` as the body.
std::string handshake_error_response(int status, std::string_view text);
// Compares in time that depends only on the length.
bool token_matches(std::string_view expected, std::string_view given);
// Whether the error is a read that ran out of time (would-block, timed out, interrupted).
bool is_timeout_error(const Error& error);

using AllowedOrigins = std::unordered_set<std::string>;

class Connection {
 public:
  enum class Flow { keep_serving, end };
  // Called with each text message while serving; may call send_text for direct replies.
  // `end` ends the connection in an orderly way; an error ends it with that error.
  using TextHandler = std::function<Result<Flow>(std::string text)>;

  // Puts the socket into blocking mode with the handshake receive time-out. From here the
  // handshake and the first message together have that time-out to arrive.
  static Result<Connection> open(net::Socket socket, ConnectionTimeouts timeouts = {});

  // The opening handshake: endpoint "/v1" (else 404 "unknown daemon endpoint"), then the
  // Origin, when present (else 403 "WebSocket origin is not allowed"), then the 101.
  // Every failure is "WebSocket handshake failed" with the cause under it.
  Result<void> handshake(const AllowedOrigins& allowed_origins);
  // The first text message. Pings are answered, binary and pong messages skipped; a close
  // is "client closed during daemon handshake".
  Result<std::string> read_first_text();
  // Writes one text message at once.
  Result<void> send_text(std::string_view text);
  // After an accepted hello: the larger limits and the short receive time-out.
  Result<void> begin_serving();

  // The message loop: writes everything queued, waits for the socket or the outbox (at
  // most the serving time-out), hands text to `on_text`, answers pings, and looks at
  // `shutdown` after every wait. A failed write of a queued message, the client's close and
  // the end of the stream end it in an orderly way; a read error ends it with
  // "Orvo daemon WebSocket failed". A client that takes nothing for the write stall time,
  // or lets the queue outgrow its byte limit, ends it with an error. `frames_of(item, out)` appends a queued item's
  // encoded frames to `out` as views valid while the item lives, and returns false when the item has none (it could not
  // be encoded), which ends the connection like a failed write.
  //
  // What is queued is taken at once and written with as few system calls as the socket
  // allows.
  template <class T, class FramesOf>
  Result<void> serve(OutboxReceiver<T>& outbox, FramesOf&& frames_of, const TextHandler& on_text,
                     const std::atomic<bool>& shutdown) {
    std::vector<T> items;
    auto take = [&](std::vector<std::string_view>& frames, bool arm) -> bool {
      items.clear();  // the previous batch has been written by now
      if (!outbox.drain(items, arm)) return true;
      for (const T& item : items) {
        if (!frames_of(item, frames)) return false;
      }
      return true;
    };
    return serve_loop(
        outbox.wake_fd(), [&] { outbox.clear_wake(); }, take, [&] { return outbox.overflowed(); }, on_text, shutdown);
  }
  // Each queued string is the text of one message.
  Result<void> serve(OutboxReceiver<std::string>& outbox, const TextHandler& on_text,
                     const std::atomic<bool>& shutdown) {
    std::deque<std::string> encoded;  // stable while the batch is written
    return serve(
        outbox,
        [&](const std::string& text, std::vector<std::string_view>& frames) {
          if (frames.empty()) encoded.clear();  // a new batch: the last one was written
          frames.push_back(encoded.emplace_back(
              net::websocket::encode_frame(net::websocket::Opcode::text, text, net::websocket::Role::server)));
          return true;
        },
        on_text, shutdown);
  }

  int fd() const { return socket_.fd(); }

 private:
  Connection(net::Socket socket, ConnectionTimeouts timeouts)
      : socket_(std::move(socket)),
        timeouts_(timeouts),
        handshake_deadline_(std::chrono::steady_clock::now() + timeouts.handshake) {}
  // `take` appends the frames of everything queued (nothing when the queue is empty; with
  // its flag set the next send then signals `wake_fd`) and returns false when an item had
  // none; the frames before it are still written.
  Result<void> serve_loop(int wake_fd, const std::function<void()>& clear_wake,
                          const std::function<bool(std::vector<std::string_view>&, bool)>& take,
                          const std::function<bool()>& overflowed, const TextHandler& on_text,
                          const std::atomic<bool>& shutdown);

  net::Socket socket_;
  ConnectionTimeouts timeouts_;
  // The handshake and the hello must both be done by then.
  std::chrono::steady_clock::time_point handshake_deadline_;
  std::optional<net::websocket::Session> session_;
};

}  // namespace orvo::server
