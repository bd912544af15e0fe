// The Harness's event streams: the router, the WebSocket client threads and the
// process monitor.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "core/driver/deepseek/deepseek_pool.h"
#include "core/driver/deepseek/deepseek_session.h"
#include "net/http.h"
#include "net/socket.h"
#include "net/websocket.h"

namespace orvo::driver::deepseek {

namespace {

// One frame, and one reassembled message, of at most 32 MiB.
constexpr net::websocket::Limits kLimits{.max_message = 33'554'432, .max_frame = 33'554'432};

void close_socket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

json::Value server_request(std::string_view id_prefix, std::string_view method, json::Value payload) {
  json::Value m = json::Value::object();
  m.push("type", "server-request");
  m.push("rpcId", fmt::format("{}{}", id_prefix, Uuid::new_v4().to_string()));
  m.push("method", method);
  m.push("payload", std::move(payload));
  return m;
}

void deliver_text(std::string_view text, const std::string& stream, EventRouter& router) {
  auto value = json::parse(text);
  if (value) {
    router.route(std::move(*value));
  } else {
    router.route(stream_error_message(
        fmt::format("DeepSeek Harness sent invalid {} event JSON: {}", stream, value.error().to_string())));
  }
}

}  // namespace

// The reason a connection ended is not reported.
Result<void> detail::read_frames(int fd, const std::string& stream, EventRouter& router, std::string_view pending) {
  using net::websocket::MessageType;
  net::websocket::Session session(fd, net::websocket::Role::client, kLimits, pending);
  for (;;) {
    // A stream may stay silent for long; stop() ends the wait by shutting the socket down.
    auto event = session.read(std::chrono::hours(1));
    if (!event) return std::unexpected(std::move(event.error()));
    if (event->status == net::websocket::ReadStatus::closed) return {};
    if (event->status != net::websocket::ReadStatus::message) continue;
    net::websocket::Message& message = event->message;
    switch (message.type) {
      case MessageType::close: return {};
      case MessageType::ping:
        if (auto w = session.send_pong(message.data); !w) return w;
        break;
      case MessageType::text: deliver_text(message.data, stream, router); break;
      case MessageType::binary:
      case MessageType::pong: break;
    }
  }
}

namespace {

// A connection that has made its handshake; none when the server has ended, before the
// connection or once it is made, so that nothing goes over it. A check that could not be
// made fails like the connection.
Result<std::optional<net::Socket>> connect_stream(std::string_view path, const driver::ServerAddress& server,
                                                  const Timing& timing, std::string& pending) {
  // Once the server has ended its port is anyone's: the stream ends with it.
  auto runs = server.reaches_server();
  if (!runs) return std::unexpected(std::move(runs.error()));
  if (!*runs) return std::nullopt;
  auto socket = net::connect_tcp("127.0.0.1", server.port, timing.handshake_timeout);
  if (!socket) return std::unexpected(std::move(socket.error()));
  runs = server.reaches_server();
  if (!runs) return std::unexpected(std::move(runs.error()));
  if (!*runs) return std::nullopt;
  const int fd = socket->fd();
  const std::string key = detail::new_key();
  if (auto w = net::write_all(fd, detail::handshake_request(path, server.port, key), timing.handshake_timeout); !w)
    return std::unexpected(std::move(w.error()));
  auto head = net::http::read_head(fd, net::http::max_head, timing.handshake_timeout);
  if (!head) return std::unexpected(std::move(head.error()));
  if (auto c = detail::check_handshake(head->first, key); !c) return std::unexpected(std::move(c.error()));
  pending = std::move(head->second);
  return std::optional<net::Socket>(std::move(*socket));
}

}  // namespace

// ---------------------------------------------------------------------------------

Receiver<json::Value> EventRouter::subscribe(const std::string& session_id, std::function<void()> notify) {
  auto [tx, rx] = make_channel<json::Value>(std::move(notify));
  std::lock_guard lock(mu_);
  sessions_[session_id].push_back(std::move(tx));
  return std::move(rx);
}

namespace {

// Sends the message to each sender of the list, in order, dropping those whose receiver
// is gone. With `move_last` the last one gets the message itself instead of a copy.
void send_each(std::vector<Sender<json::Value>>& list, json::Value& message, bool move_last) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::optional<json::Value> back;
    if (move_last && i + 1 == list.size()) {
      back = list[i].send(std::move(message));
      if (back) message = std::move(*back);
    } else {
      back = list[i].send(message);
    }
    if (back) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
}

}  // namespace

void EventRouter::route(json::Value message) {
  const json::Value* id = json::pointer(message, "/payload/sessionId");
  // Read before any send: the last send may take the message it points into.
  const std::string* session = id ? id->if_string() : nullptr;
  std::lock_guard lock(mu_);
  if (session) {
    auto it = sessions_.find(*session);
    if (it == sessions_.end()) return;
    send_each(it->second, message, true);
    if (it->second.empty()) sessions_.erase(it);
    return;
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    send_each(it->second, message, std::next(it) == sessions_.end());
    it = it->second.empty() ? sessions_.erase(it) : std::next(it);
  }
}

std::size_t EventRouter::session_count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

EventStreamControl::~EventStreamControl() {
  for (auto& [name, fd] : sockets_) close_socket(fd);
}

void EventStreamControl::stop() {
  stop_.store(true);
  std::map<std::string, int> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(sockets_);
  }
  for (auto& [name, fd] : taken) close_socket(fd);
}

void EventStreamControl::register_socket(const std::string& stream, int fd) {
  int old = -1;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = sockets_.try_emplace(stream, fd);
    if (!inserted) old = std::exchange(it->second, fd);
  }
  if (old >= 0) close_socket(old);
}

void EventStreamControl::remove_socket(const std::string& stream, int fd) {
  {
    std::lock_guard lock(mu_);
    auto it = sockets_.find(stream);
    if (it == sockets_.end() || it->second != fd) return;
    sockets_.erase(it);
  }
  ::close(fd);
}

json::Value stream_error_message(std::string_view text) {
  json::Value error = json::Value::object();
  error.push("code", "internal");
  error.push("message", text);
  error.push("details", json::Value::object());
  json::Value payload = json::Value::object();
  payload.push("type", "stream/error");
  payload.push("error", std::move(error));
  return server_request("orvo-stream-", "stream/error", std::move(payload));
}

json::Value process_exited_message(std::string_view text) {
  json::Value payload = json::Value::object();
  payload.push("type", "orvo/process-exited");
  payload.push("message", text);
  return server_request("orvo-process-", "orvo/process-exited", std::move(payload));
}

void run_event_stream(std::string stream, std::string path, std::shared_ptr<EventRouter> router,
                      std::shared_ptr<EventStreamControl> control, driver::ServerAddress server, Timing timing) {
  driver::StreamRetry retry;
  auto failed = [&] {
    if (retry.failed())
      router->route(stream_error_message(fmt::format("DeepSeek Harness {} event stream could not reconnect", stream)));
  };
  while (!control->stopping()) {
    std::string pending;
    auto connected = connect_stream(path, server, timing, pending);
    if (connected && !*connected) return;
    if (!connected) {
      failed();
    } else {
      net::Socket socket = std::move(**connected);
      // The stop needs a descriptor of its own to wake the read: without one (a moment's
      // shortage), the connection goes and another is tried.
      const int registered = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
      if (registered < 0) {
        failed();
      } else {
        if (control->stopping()) {
          close_socket(registered);
          return;
        }
        control->register_socket(stream, registered);
        if (!control->stopping()) (void)detail::read_frames(socket.fd(), stream, *router, pending);
        control->remove_socket(stream, registered);
        retry.connected();
      }
    }
    if (control->stopping()) return;
    std::this_thread::sleep_for(timing.reconnect_delay);
  }
}

void watch_process(std::shared_ptr<driver::ServerProcess> process, std::shared_ptr<EventRouter> router,
                   std::shared_ptr<EventStreamControl> control, Timing timing) {
  auto poll = [&process] {
    std::lock_guard lock(process->mutex());
    return process->poll_locked();
  };
  // Whether the last look found the Harness's socket gone while its process ran on.
  bool gone_before = false;
  while (!control->stopping()) {
    Result<std::optional<process::ExitStatus>> state = poll();
    if (!state) {
      router->route(process_exited_message("could not observe DeepSeek Harness: " + state.error().message()));
      return;
    }
    if (*state) {
      router->route(process_exited_message(fmt::format("DeepSeek Harness exited ({})", (*state)->to_string())));
      return;
    }
    // A Harness that closed its socket and runs on has ended all the same: its port is
    // anyone's. One whose process has ended takes its guardian with it, which tells how it
    // ended; a dying process closes its socket a moment before it counts as ended, so
    // only a second look in a row decides. A check that could not be made tells nothing.
    bool gone = false;
    if (driver::known_ended(process->running())) {
      auto died = process->server_ended();
      gone = died && !*died;
    }
    if (gone && gone_before) {
      if (!control->stopping()) router->route(process_exited_message("DeepSeek Harness no longer listens on its port"));
      return;
    }
    gone_before = gone;
    std::this_thread::sleep_for(timing.monitor_poll);
  }
}

namespace detail {

std::string handshake_request(std::string_view path, std::uint16_t port, std::string_view key) {
  return net::websocket::client_handshake_request(fmt::format("127.0.0.1:{}", port), path, key);
}

std::string new_key() {
  const Uuid id = Uuid::new_v4();
  const auto& bytes = id.bytes();
  return base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<void> check_handshake(std::string_view head, std::string_view key) {
  if (!utf8::is_valid(head)) {
    Error e("stream did not contain valid UTF-8", ErrorKind::invalid_data);
    return std::unexpected(std::move(e).context("invalid WebSocket response headers"));
  }
  const std::string_view status = net::http::status_line(head);
  if (!net::websocket::upgrade_accepted(status))
    return fail(fmt::format("DeepSeek Harness refused WebSocket upgrade: {}", status));
  auto response = net::http::parse_response_head(head);
  if (!response) return std::unexpected(std::move(response.error()));
  return net::websocket::check_upgrade_response(*response, key);
}

}  // namespace detail

}  // namespace orvo::driver::deepseek
