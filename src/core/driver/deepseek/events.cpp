// The Harness's event streams: the router, the WebSocket client threads and the
// process monitor.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "core/driver/deepseek/deepseek_pool.h"
#include "core/driver/deepseek/deepseek_session.h"
#include "net/socket.h"
#include "net/websocket.h"

namespace orvo::deepseek_session {

namespace {

constexpr std::size_t kMaxHead = 65536;
constexpr std::uint64_t kMaxPayload = 33'554'432;  // one frame, and one reassembled message
constexpr std::uint32_t kReportAfterFailures = 25;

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

// Buffered reads of whole byte counts from a blocking socket.
class SocketReader {
 public:
  explicit SocketReader(int fd) : fd_(fd) { buffer_.reserve(kChunk); }

  // The next `n` bytes; fails at the end of the stream or on a read error.
  Result<std::string_view> take(std::size_t n) {
    if (pos_ > 0 && buffer_.size() - pos_ < n) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    while (buffer_.size() - pos_ < n) {
      const std::size_t have = buffer_.size();
      buffer_.resize(have + std::max(kChunk, n - (have - pos_)));
      ssize_t r = ::recv(fd_, buffer_.data() + have, buffer_.size() - have, 0);
      if (r < 0 && errno == EINTR) r = 0;
      else if (r <= 0) {
        const int e = errno;
        buffer_.resize(have);
        if (r == 0) return fail("unexpected end of stream");
        return std::unexpected(net::socket_error("failed to read from DeepSeek Harness", e));
      }
      buffer_.resize(have + static_cast<std::size_t>(r));
    }
    std::string_view out(buffer_.data() + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  static constexpr std::size_t kChunk = 65536;
  int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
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
Result<void> detail::read_frames(int fd, const std::string& stream, EventRouter& router) {
  SocketReader in(fd);
  bool fragmented = false;
  bool fragment_text = false;
  std::string message;
  for (;;) {
    auto head = in.take(2);
    if (!head) return std::unexpected(std::move(head.error()));
    const auto b0 = static_cast<unsigned char>((*head)[0]);
    const auto b1 = static_cast<unsigned char>((*head)[1]);
    if (b0 & 0x70) return fail("DeepSeek Harness used unsupported WebSocket extensions");
    const bool fin = b0 & 0x80;
    const int opcode = b0 & 0x0f;
    std::uint64_t length = b1 & 0x7f;
    if (length == 126) {
      auto ext = in.take(2);
      if (!ext) return std::unexpected(std::move(ext.error()));
      length = big_endian(*ext);
    } else if (length == 127) {
      auto ext = in.take(8);
      if (!ext) return std::unexpected(std::move(ext.error()));
      length = big_endian(*ext);
      if (length > kMaxPayload) return fail("DeepSeek Harness WebSocket frame is too large");
    }
    std::array<unsigned char, 4> key{};
    const bool masked = b1 & 0x80;
    if (masked) {
      auto k = in.take(4);
      if (!k) return std::unexpected(std::move(k.error()));
      std::memcpy(key.data(), k->data(), 4);
    }
    auto data = in.take(static_cast<std::size_t>(length));
    if (!data) return std::unexpected(std::move(data.error()));
    std::string unmasked;
    std::string_view payload = *data;
    if (masked) {
      unmasked.assign(payload);
      for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] = static_cast<char>(unmasked[i] ^ key[i % 4]);
      payload = unmasked;
    }
    switch (opcode) {
      case 8: return {};
      case 9: {
        if (payload.size() > 125) return fail("WebSocket control frame is too large");
        const std::string pong = net::websocket::encode_frame(net::websocket::Opcode::pong, payload,
                                                              net::websocket::Role::client);
        if (auto w = net::write_all(fd, pong); !w) return w;
        break;
      }
      case 10: break;
      case 1:
      case 2:
        if (!fin) {
          fragmented = true;
          fragment_text = opcode == 1;
          message.assign(payload);
        } else if (opcode == 1) {
          if (!utf8::is_valid(payload)) return fail("DeepSeek Harness sent non-UTF-8 WebSocket text");
          deliver_text(payload, stream, router);
        }
        break;
      case 0:
        if (!fragmented) return fail("unexpected DeepSeek Harness WebSocket continuation frame");
        if (message.size() + payload.size() > kMaxPayload)
          return fail("DeepSeek Harness WebSocket message is too large");
        message.append(payload);
        if (fin) {
          fragmented = false;
          if (fragment_text) {
            if (!utf8::is_valid(message)) return fail("DeepSeek Harness sent non-UTF-8 WebSocket text");
            deliver_text(message, stream, router);
          }
          message.clear();
        }
        break;
      default: return fail(fmt::format("DeepSeek Harness sent unsupported WebSocket opcode {}", opcode));
    }
  }
}

namespace {

// Reads the handshake response one byte at a time, so nothing of the frames is taken.
Result<std::string> read_handshake_head(int fd) {
  std::string head;
  for (;;) {
    char c;
    ssize_t r = ::recv(fd, &c, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(net::socket_error("failed to read from DeepSeek Harness", errno));
    if (r == 0) return fail("unexpected end of stream");
    if (head.size() == kMaxHead) return fail("DeepSeek Harness WebSocket response headers are too large");
    head.push_back(c);
    if (head.ends_with("\r\n\r\n")) return head;
  }
}

Result<net::Socket> connect_stream(std::string_view path, std::uint16_t port, const Timing& timing) {
  auto socket = net::connect_tcp("127.0.0.1", port, timing.handshake_timeout);
  if (!socket) return std::unexpected(std::move(socket.error()));
  const int fd = socket->fd();
  if (auto r = net::set_receive_timeout(fd, timing.handshake_timeout); !r) return std::unexpected(std::move(r.error()));
  if (auto r = net::set_send_timeout(fd, timing.handshake_timeout); !r) return std::unexpected(std::move(r.error()));
  if (auto w = net::write_all(fd, detail::handshake_request(path, port, detail::new_key())); !w)
    return std::unexpected(std::move(w.error()));
  auto head = read_handshake_head(fd);
  if (!head) return std::unexpected(std::move(head.error()));
  if (auto c = detail::check_handshake(*head); !c) return std::unexpected(std::move(c.error()));
  if (auto r = net::set_receive_timeout(fd, {}); !r) return std::unexpected(std::move(r.error()));
  if (auto r = net::set_send_timeout(fd, {}); !r) return std::unexpected(std::move(r.error()));
  return socket;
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
                      std::shared_ptr<EventStreamControl> control, std::uint16_t port, Timing timing) {
  std::uint32_t failures = 0;
  while (!control->stopping()) {
    auto connected = connect_stream(path, port, timing);
    if (!connected) {
      if (failures < UINT32_MAX) ++failures;
      if (failures == kReportAfterFailures)
        router->route(
            stream_error_message(fmt::format("DeepSeek Harness {} event stream could not reconnect", stream)));
    } else {
      net::Socket socket = std::move(*connected);
      const int registered = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
      if (registered < 0) return;
      if (control->stopping()) {
        close_socket(registered);
        return;
      }
      control->register_socket(stream, registered);
      if (!control->stopping()) (void)detail::read_frames(socket.fd(), stream, *router);
      control->remove_socket(stream, registered);
      failures = 0;
    }
    if (control->stopping()) return;
    std::this_thread::sleep_for(timing.reconnect_delay);
  }
}

void watch_process(std::shared_ptr<driver::ServerProcess> process, std::shared_ptr<EventRouter> router,
                   std::shared_ptr<EventStreamControl> control, Timing timing) {
  while (!control->stopping()) {
    Result<std::optional<process::ExitStatus>> state;
    {
      std::lock_guard lock(process->mutex());
      state = process->poll_locked();
    }
    if (!state) {
      router->route(process_exited_message("could not observe DeepSeek Harness: " + state.error().message()));
      return;
    }
    if (*state) {
      router->route(process_exited_message(fmt::format("DeepSeek Harness exited ({})", (*state)->to_string())));
      return;
    }
    std::this_thread::sleep_for(timing.monitor_poll);
  }
}

namespace detail {

std::string handshake_request(std::string_view path, std::uint16_t port, std::string_view key) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
      "{}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      path, port, key);
}

std::string new_key() {
  const Uuid id = Uuid::new_v4();
  const auto& bytes = id.bytes();
  return base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<void> check_handshake(std::string_view head) {
  if (!utf8::is_valid(head)) {
    Error e("stream did not contain valid UTF-8", ErrorKind::invalid_data);
    return std::unexpected(std::move(e).context("invalid WebSocket response headers"));
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < head.size();) {
    std::size_t nl = head.find('\n', start);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  const std::string_view status = lines.empty() ? std::string_view() : lines.front();
  if (status != "HTTP/1.1 101" && !status.starts_with("HTTP/1.1 101 "))
    return fail(fmt::format("DeepSeek Harness refused WebSocket upgrade: {}", status));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon != 7) continue;
    if (utf8::ascii_lower(lines[i].substr(0, 7)) != "upgrade") continue;
    if (utf8::ascii_lower(utf8::trim(lines[i].substr(8))) == "websocket") return {};
  }
  return fail("DeepSeek Harness returned no WebSocket upgrade header");
}

}  // namespace detail

}  // namespace orvo::deepseek_session
