#pragma once
// The daemon server's socket side: the bound listener with its loopback rule, the accept
// loop with its connection limit, and one client connection from its opening handshake to
// the end of its message loop. What the messages mean is decided by the caller: the
// connection hands each text message to a handler and writes what reaches its outbox.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/channel.h"
#include "base/error.h"
#include "core/server/websocket.h"

namespace orvo::server {

// ---- listener ----

class Listener {
 public:
  int fd() const { return socket_.fd(); }
  // The bound address with its real port: "127.0.0.1:PORT" or "[::1]:PORT".
  const std::string& address() const { return address_; }

 private:
  friend Result<Listener> bind_listener(std::string_view, bool);
  websocket::Socket socket_;
  std::string address_;
};

// Resolves `bind_address` (a literal "ip:port" / "[ipv6]:port", or "host:port" looked up
// by the resolver), binds the first address that accepts and listens. The address actually
// bound must be IPv4 127.x.x.x or exactly ::1 unless `allow_non_loopback`.
Result<Listener> bind_listener(std::string_view bind_address, bool allow_non_loopback);

struct AcceptOptions {
  std::chrono::milliseconds poll_interval{25};  // longest wait before the flag is looked at
  std::size_t max_connections = 64;
};

// Runs on the new connection's thread with the accepted socket. An error is reported on
// standard error as "orvo-daemon connection ended: " and the chain.
using ConnectionBody = std::function<Result<void>(websocket::Socket)>;

// Accepts connections until `shutdown` is set, each on its own detached thread
// "orvo-daemon-connection"; a connection beyond `max_connections` live ones is closed at
// once. Returns success at shutdown; the listener is closed on return.
Result<void> accept_loop(Listener listener, const std::atomic<bool>& shutdown, ConnectionBody body,
                         AcceptOptions options = {});

// ---- outbox: a channel that also wakes a poll ----

// An eventfd shared by the ends of an outbox.
class WakeFd {
 public:
  static Result<std::shared_ptr<WakeFd>> create();
  void signal();
  void clear();
  int fd() const { return socket_.fd(); }

 private:
  websocket::Socket socket_;
};

template <class T>
class OutboxSender {
 public:
  OutboxSender(Sender<T> sender, std::shared_ptr<WakeFd> wake) : sender_(std::move(sender)), wake_(std::move(wake)) {}
  // Queues the item and wakes the connection; hands the item back once the connection is gone.
  std::optional<T> send(T item) {
    auto back = sender_.send(std::move(item));
    if (!back) wake_->signal();
    return back;
  }
  bool is_closed() const { return sender_.is_closed(); }

 private:
  Sender<T> sender_;
  std::shared_ptr<WakeFd> wake_;
};

template <class T>
class OutboxReceiver {
 public:
  OutboxReceiver(Receiver<T> receiver, std::shared_ptr<WakeFd> wake)
      : receiver_(std::move(receiver)), wake_(std::move(wake)) {}
  int wake_fd() const { return wake_->fd(); }
  // Clears the wake-up; call it before taking what is queued.
  void clear_wake() { wake_->clear(); }
  std::expected<T, TryRecvError> try_recv() { return receiver_.try_recv(); }
  void close() { receiver_.close(); }

 private:
  Receiver<T> receiver_;
  std::shared_ptr<WakeFd> wake_;
};

// An unbounded multi-producer queue whose receiver can wait for it and a socket at once.
// Copies of the sender count as further senders; dropping the receiver closes it.
template <class T>
Result<std::pair<OutboxSender<T>, OutboxReceiver<T>>> make_outbox() {
  auto wake = WakeFd::create();
  if (!wake) return std::unexpected(std::move(wake.error()));
  auto [tx, rx] = make_channel<T>();
  return std::pair{OutboxSender<T>(std::move(tx), *wake), OutboxReceiver<T>(std::move(rx), *wake)};
}

// ---- connection ----

struct ConnectionTimeouts {
  std::chrono::milliseconds handshake{5000};  // until the hello is answered
  std::chrono::milliseconds serving{25};      // afterwards
};

// Largest message and frame before the hello is accepted, and after.
inline constexpr websocket::Limits handshake_limits{65536, 65536};
inline constexpr websocket::Limits session_limits{50331648, 50331648};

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

  // Puts the socket into blocking mode with the handshake receive time-out.
  static Result<Connection> open(websocket::Socket socket, ConnectionTimeouts timeouts = {});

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
  // "Orvo daemon WebSocket failed". `encode` turns a queued item into its text and may
  // return std::string or Result<std::string>.
  template <class T, class Encode>
  Result<void> serve(OutboxReceiver<T>& outbox, Encode&& encode, const TextHandler& on_text,
                     const std::atomic<bool>& shutdown) {
    auto next = [&]() -> std::optional<Result<std::string>> {
      auto item = outbox.try_recv();
      if (!item) return std::nullopt;
      return Result<std::string>(encode(std::move(*item)));
    };
    return serve_loop(outbox.wake_fd(), [&] { outbox.clear_wake(); }, next, on_text, shutdown);
  }
  Result<void> serve(OutboxReceiver<std::string>& outbox, const TextHandler& on_text,
                     const std::atomic<bool>& shutdown) {
    return serve(outbox, [](std::string&& s) { return std::move(s); }, on_text, shutdown);
  }

  int fd() const { return socket_.fd(); }

 private:
  Connection(websocket::Socket socket, ConnectionTimeouts timeouts) : socket_(std::move(socket)), timeouts_(timeouts) {}
  Result<void> serve_loop(int wake_fd, const std::function<void()>& clear_wake,
                          const std::function<std::optional<Result<std::string>>()>& next, const TextHandler& on_text,
                          const std::atomic<bool>& shutdown);

  websocket::Socket socket_;
  ConnectionTimeouts timeouts_;
  std::optional<websocket::Session> session_;
};

}  // namespace orvo::server
