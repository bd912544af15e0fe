#include "core/server/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "net/http.h"

namespace orvo::server {

std::string handshake_error_response(int status, std::string_view text) { return net::http::response(status, text); }

bool token_matches(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  unsigned char same = 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char equal = static_cast<unsigned char>(expected[i] == given[i]);
    // The barrier keeps the compiler from ending the loop at the first difference.
    asm volatile("" : "+r"(equal));
    same &= equal;
    asm volatile("" : "+r"(same));
  }
  return same == 1;
}

bool is_timeout_error(const Error& error) { return error.kind() == ErrorKind::timed_out; }

Result<Connection> Connection::open(net::Socket socket, ConnectionTimeouts timeouts) {
  int flags = ::fcntl(socket.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
  if (auto r = net::set_receive_timeout(socket.fd(), timeouts.handshake); !r)
    return std::unexpected(std::move(r.error()));
  // Messages go out as soon as they are written: without this a small frame can wait for
  // the client's delayed acknowledgement of the previous one (tens of milliseconds). The
  // writer already gathers whatever is queued into one write. Not every socket is TCP.
  int one = 1;
  (void)::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Connection(std::move(socket), timeouts);
}

Result<void> Connection::handshake(const AllowedOrigins& allowed_origins) {
  constexpr std::string_view failed = "WebSocket handshake failed";
  auto head = net::http::read_head_until(socket_.fd(), net::http::max_head, handshake_deadline_);
  if (!head) return std::unexpected(std::move(head.error().context(std::string(failed))));
  auto request = net::websocket::parse_handshake_request(head->first);
  if (!request) return std::unexpected(std::move(request.error().context(std::string(failed))));

  auto refuse = [&](int status, std::string_view text) -> Result<void> {
    (void)net::write_all(socket_.fd(), handshake_error_response(status, text), timeouts_.write_stall);
    return std::unexpected(Error(fmt::format("refused with HTTP {}: {}", status, text)).context(std::string(failed)));
  };
  if (request->path != "/v1") return refuse(404, "unknown daemon endpoint");
  if (auto origin = net::http::find_header(request->headers, "origin")) {
    bool visible = true;
    for (char c : *origin) {
      if (c != '\t' && (c < 0x20 || c > 0x7E)) visible = false;
    }
    if (!visible || !allowed_origins.contains(std::string(*origin)))
      return refuse(403, "WebSocket origin is not allowed");
  }
  if (auto sent = net::write_all(socket_.fd(), net::websocket::switching_protocols_response(request->key),
                                 timeouts_.write_stall);
      !sent) {
    return std::unexpected(std::move(sent.error().context(std::string(failed))));
  }
  session_.emplace(socket_.fd(), net::websocket::Role::server, handshake_limits, head->second);
  session_->set_write_stall_limit(timeouts_.write_stall);
  return {};
}

Result<std::string> Connection::read_first_text() {
  for (;;) {
    // Pings or a trickle of bytes do not earn more time: the hello is due by the deadline.
    auto event = session_->read_until(handshake_deadline_);
    if (!event) return std::unexpected(std::move(event.error()));
    switch (event->status) {
      case net::websocket::ReadStatus::timed_out:
        return fail("no WebSocket message arrived in time", ErrorKind::timed_out);
      case net::websocket::ReadStatus::closed:
        return fail("the WebSocket connection closed without a close frame", ErrorKind::io);
      case net::websocket::ReadStatus::woken: continue;
      case net::websocket::ReadStatus::message: break;
    }
    net::websocket::Message& message = event->message;
    switch (message.type) {
      case net::websocket::MessageType::text: return std::move(message.data);
      case net::websocket::MessageType::ping:
        if (auto r = session_->send_pong(message.data); !r) return std::unexpected(std::move(r.error()));
        break;
      case net::websocket::MessageType::close: return fail("client closed during daemon handshake");
      case net::websocket::MessageType::binary:
      case net::websocket::MessageType::pong: break;
    }
  }
}

Result<void> Connection::send_text(std::string_view text) { return session_->send_text(text); }

Result<void> Connection::begin_serving() {
  session_->set_limits(session_limits);
  return net::set_receive_timeout(socket_.fd(), timeouts_.serving);
}

Result<void> Connection::serve_loop(int wake_fd, const std::function<void()>& clear_wake,
                                    const std::function<bool(std::vector<std::string_view>&, bool)>& take,
                                    const std::function<bool()>& overflowed, const TextHandler& on_text,
                                    const std::atomic<bool>& shutdown) {
  std::vector<std::string_view> frames;
  // Writes what is queued; false when the connection is to end. A queued message that
  // cannot be written ends it quietly, unless the client stopped taking bytes.
  bool wrote = false;
  std::optional<Error> stalled;
  auto write_queued = [&](bool arm) -> bool {
    for (;;) {
      frames.clear();
      const bool whole = take(frames, arm);
      if (!frames.empty()) {
        if (auto sent = session_->send_frames(frames); !sent) {
          if (is_timeout_error(sent.error())) stalled = std::move(sent.error());
          return false;
        }
      }
      if (!whole) return false;
      if (frames.empty()) return true;
      wrote = true;
    }
  };
  // How the connection ends when its client does not keep up. After a stalled write a
  // frame may be cut off, so nothing more is written; a queue over its limit is told
  // with a close frame, if the socket takes it at once.
  auto ended = [&]() -> Result<void> {
    if (stalled) {
      return std::unexpected(std::move(stalled->context("the client took no bytes in time; closing its connection")));
    }
    if (overflowed()) {
      session_->set_write_stall_limit(std::chrono::milliseconds(1));
      (void)session_->send_close(1013);
      return fail("the client fell too far behind reading its messages; closing its connection");
    }
    return {};
  };
  for (;;) {
    wrote = false;
    if (!write_queued(false)) return ended();
    // The wait may sleep on the wake-up only once the queue was found empty while asking
    // for it; a send wakes it only after that.
    const bool linger = wrote && timeouts_.linger.count() > 0;
    if (!linger && !write_queued(true)) return ended();
    if (overflowed()) return ended();
    auto event = linger ? session_->read(timeouts_.linger) : session_->read(timeouts_.serving, wake_fd);
    if (!event) return std::unexpected(std::move(event.error().context("Orvo daemon WebSocket failed")));
    if (event->status == net::websocket::ReadStatus::woken) clear_wake();
    if (event->status == net::websocket::ReadStatus::closed) return {};
    if (event->status == net::websocket::ReadStatus::message) {
      net::websocket::Message& message = event->message;
      switch (message.type) {
        case net::websocket::MessageType::text: {
          auto flow = on_text(std::move(message.data));
          if (!flow) return std::unexpected(std::move(flow.error()));
          if (*flow == Flow::end) return {};
          break;
        }
        case net::websocket::MessageType::ping: (void)session_->send_pong(message.data); break;
        case net::websocket::MessageType::close:
          // Answer the close so the client sees a complete closing handshake, then end.
          if (message.close_code) {
            (void)session_->send_close(*message.close_code);
          } else {
            (void)session_->send(net::websocket::Opcode::close, {});
          }
          return {};
        case net::websocket::MessageType::binary:
        case net::websocket::MessageType::pong: break;
      }
    }
    if (shutdown.load(std::memory_order_acquire)) return {};
  }
}
}  // namespace orvo::server
