#include "core/server/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/thread.h"
#include "base/utf8.h"

namespace orvo::server {
namespace {

std::string format_address(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
  ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  if (v6.sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", text, v6.sin6_scope_id, ntohs(v6.sin6_port));
  return fmt::format("[{}]:{}", text, ntohs(v6.sin6_port));
}

// IPv4 127/8, or exactly ::1 (an IPv4-mapped address does not count).
bool is_loopback(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return port;
}

// A literal "a.b.c.d:port" or "[v6]:port".
std::optional<sockaddr_storage> parse_literal(std::string_view text) {
  sockaddr_storage out{};
  if (text.starts_with('[')) {
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    return out;
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  if (!port || ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return std::nullopt;
  v4.sin_family = AF_INET;
  v4.sin_port = htons(*port);
  return out;
}

Result<std::vector<sockaddr_storage>> resolve(std::string_view text) {
  if (auto literal = parse_literal(text)) return std::vector{*literal};
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address", ErrorKind::invalid_input);
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return fail("invalid port value", ErrorKind::invalid_input);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  if (int rc = ::getaddrinfo(host_text.c_str(), nullptr, &hints, &found); rc != 0) {
    return fail(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc), ErrorKind::io);
  }
  std::vector<sockaddr_storage> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    sockaddr_storage addr{};
    std::memcpy(&addr, a->ai_addr, a->ai_addrlen);
    if (addr.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(addr).sin_port = htons(*port);
    } else {
      reinterpret_cast<sockaddr_in6&>(addr).sin6_port = htons(*port);
    }
    out.push_back(addr);
  }
  ::freeaddrinfo(found);
  return out;
}

socklen_t address_size(const sockaddr_storage& addr) {
  return addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Accept errors that name a problem of one pending connection, not of the listener; the
// next accept goes on with the others.
bool is_pending_connection_error(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

// Holds one place in the slot table until released.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<detail::SlotTable> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
  ConnectionSlot(ConnectionSlot&& o) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot();

 private:
  std::shared_ptr<detail::SlotTable> table_;
  std::uint64_t id_ = 0;
};

// Diagnostics of connections whose peer never authenticated: anyone who can reach the port
// can cause them, so only a few a second are written and the rest counted.
class DiagnosticLimiter {
 public:
  static constexpr std::size_t kPerSecond = 10;

  void write(const std::string& line) {
    std::size_t suppressed = 0;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (now - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = now;
        written_ = 0;
      }
      if (written_ >= kPerSecond) {
        ++suppressed_;
        return;
      }
      ++written_;
      suppressed = std::exchange(suppressed_, 0);
    }
    if (suppressed > 0) {
      write_stderr_line(
          fmt::format("orvo-daemon suppressed {} diagnostics of unauthenticated connections\n", suppressed));
    }
    write_stderr_line(line);
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  std::size_t written_ = 0;
  std::size_t suppressed_ = 0;
};

}  // namespace

namespace detail {

// The live connections in the order they were accepted. Each keeps a second descriptor of
// its socket, so that shutting it down for a newer connection can never reach a
// descriptor number the system has since given to another socket.
struct SlotTable {
  struct Entry {
    std::uint64_t id = 0;
    net::Socket socket;  // a duplicate, for shutdown only
    bool authenticated = false;
    bool evicted = false;
  };

  // A place for the accepted socket, or nothing when every live connection has
  // authenticated. An evicted connection no longer counts: it ends as soon as its thread
  // sees the shut-down socket.
  std::optional<std::uint64_t> admit(int fd, std::size_t max_connections) {
    net::Socket copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return std::nullopt;
    std::lock_guard lock(mutex);
    if (counted >= max_connections) {
      auto oldest = std::find_if(entries.begin(), entries.end(),
                                 [](const Entry& e) { return !e.authenticated && !e.evicted; });
      if (oldest == entries.end()) return std::nullopt;
      oldest->evicted = true;
      --counted;
      ::shutdown(oldest->socket.fd(), SHUT_RDWR);
    }
    const std::uint64_t id = next_id++;
    entries.push_back(Entry{id, std::move(copy), false, false});
    ++counted;
    return id;
  }

  void release(std::uint64_t id) {
    net::Socket closed;  // closed outside the lock
    std::lock_guard lock(mutex);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    if (it == entries.end()) return;
    if (!it->evicted) --counted;
    closed = std::move(it->socket);
    entries.erase(it);
  }

  void set_authenticated(std::uint64_t id) {
    std::lock_guard lock(mutex);
    for (Entry& e : entries) {
      if (e.id == id) e.authenticated = true;
    }
  }

  bool is_authenticated(std::uint64_t id) {
    std::lock_guard lock(mutex);
    for (const Entry& e : entries) {
      if (e.id == id) return e.authenticated;
    }
    return false;
  }

  std::mutex mutex;
  std::deque<Entry> entries;  // oldest first
  std::size_t counted = 0;    // entries not evicted
  std::uint64_t next_id = 0;
};

}  // namespace detail

namespace {
ConnectionSlot::~ConnectionSlot() {
  if (table_) table_->release(id_);
}
}  // namespace

void ConnectionTicket::authenticated() const {
  if (table_) table_->set_authenticated(id_);
}

bool ConnectionTicket::is_authenticated() const { return table_ && table_->is_authenticated(id_); }

std::string log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string cut_chain_text(const Error& error, std::size_t max_chars) {
  std::string out;
  for (const std::string& message : error.chain()) {
    if (!out.empty()) out += ": ";
    const std::string_view kept = utf8::truncate_chars(message, max_chars);
    out += kept;
    if (kept.size() < message.size()) out += fmt::format("… ({} more bytes)", message.size() - kept.size());
  }
  return out;
}

// ---- listener ----

Result<Listener> bind_listener(std::string_view bind_address, bool allow_non_loopback) {
  const std::string context = fmt::format("could not bind Orvo daemon to {}", bind_address);
  auto addresses = resolve(bind_address);
  if (!addresses) return std::unexpected(std::move(addresses.error().context(context)));
  if (addresses->empty()) return std::unexpected(Error("could not resolve to any addresses").context(context));

  Listener listener;
  Error last;
  for (const sockaddr_storage& addr : *addresses) {
    net::Socket s(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    if (!s.valid() || ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), address_size(addr)) != 0 ||
        ::listen(s.fd(), 128) != 0) {
      last = os_error(errno);
      continue;
    }
    listener.socket_ = std::move(s);
    break;
  }
  if (!listener.socket_.valid()) return std::unexpected(std::move(last.context(context)));

  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return std::unexpected(os_error(errno));
  }
  listener.address_ = format_address(local);
  if (!is_loopback(local) && !allow_non_loopback) {
    return fail(
        fmt::format("refusing non-loopback daemon bind {}; pass --allow-non-loopback only after configuring "
                    "authentication and exact browser origins",
                    listener.address_));
  }
  return listener;
}

// ---- accept loop ----

Result<void> accept_loop(Listener listener, const std::atomic<bool>& shutdown, ConnectionBody body,
                         AcceptOptions options) {
  return accept_loop(
      std::move(listener), shutdown,
      [body = std::move(body)](net::Socket socket, ConnectionTicket) { return body(std::move(socket)); }, options);
}

Result<void> accept_loop(Listener listener, const std::atomic<bool>& shutdown, TicketedConnectionBody body,
                         AcceptOptions options) {
  const int fd = listener.fd();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(os_error(errno).context("could not configure Orvo daemon listener"));
  }
  auto table = std::make_shared<detail::SlotTable>();
  auto shared_body = std::make_shared<TicketedConnectionBody>(std::move(body));

  for (;;) {
    if (shutdown.load(std::memory_order_acquire)) return {};
    net::Socket socket(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket.valid()) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Waiting on the listener instead of sleeping accepts a new client at once; the
        // time-out still bounds how late the shutdown flag is noticed.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(options.poll_interval.count()));
        continue;
      }
      if (err == EINTR || is_pending_connection_error(err)) continue;
      return std::unexpected(os_error(err).context("Orvo daemon listener failed"));
    }

    auto admitted = table->admit(socket.fd(), options.max_connections);
    if (!admitted) continue;  // the socket closes here, nothing read or written

    ConnectionSlot slot(table, *admitted);
    ConnectionTicket ticket(table, *admitted);
    auto thread = spawn_named(
        "orvo-daemon-connection", [shared_body, socket = std::move(socket), slot = std::move(slot), ticket]() mutable {
          Result<void> result = (*shared_body)(std::move(socket), ticket);
          if (result) return;
          // One line per diagnostic, whatever the peer put into the error.
          const std::string prefix = "orvo-daemon connection ended: ";
          if (ticket.is_authenticated()) {
            write_stderr_line(prefix + log_text(result.error().chain_text()) + "\n");
          } else {
            static DiagnosticLimiter unauthenticated_log;
            unauthenticated_log.write(prefix + log_text(cut_chain_text(result.error(), kPeerQuoteChars)) + "\n");
          }
        });
    if (!thread)
      return std::unexpected(std::move(thread.error().context("could not start Orvo daemon connection thread")));
    thread->detach();
  }
}

// ---- connection ----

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

namespace {

// Freed bytes not yet handed back, and when the last of them were freed. Counted without
// a lock: frees are reported on the event path too.
struct FreedMemory {
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::chrono::steady_clock::rep> last{0};
  std::mutex mutex;
  std::condition_variable_any enough;  // told when `bytes` reaches kTrimAfter
};

FreedMemory& freed_memory() {
  static FreedMemory* freed = new FreedMemory;  // never destroyed: threads may still free while the process exits
  return *freed;
}

// Trimming walks the allocator's arenas: worth it after megabytes, not after every free.
constexpr std::size_t kTrimAfter = 16u << 20;

std::chrono::steady_clock::time_point last_freed(const FreedMemory& freed) {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(freed.last.load(std::memory_order_relaxed)));
}

}  // namespace

void release_memory_after(std::size_t bytes) {
  if (bytes == 0) return;
  FreedMemory& freed = freed_memory();
  freed.last.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  const std::size_t before = freed.bytes.fetch_add(bytes, std::memory_order_relaxed);
  if (before < kTrimAfter && before + bytes >= kTrimAfter) {
    std::lock_guard lock(freed.mutex);
    freed.enough.notify_all();
  }
}

Result<MemoryReturn> MemoryReturn::start(std::chrono::milliseconds quiet) {
  auto thread = spawn_named("orvo-daemon-memory", [quiet](std::stop_token stop) {
    FreedMemory& freed = freed_memory();
    for (;;) {
      std::unique_lock lock(freed.mutex);
      if (!freed.enough.wait(lock, stop, [&] { return freed.bytes.load(std::memory_order_relaxed) >= kTrimAfter; }))
        return;
      // Each new free moves the hand-back on: a client working through a large task list
      // frees about as much as its next request takes again.
      for (auto until = last_freed(freed) + quiet; std::chrono::steady_clock::now() < until;
           until = last_freed(freed) + quiet) {
        freed.enough.wait_until(lock, stop, until, [] { return false; });
        if (stop.stop_requested()) return;
      }
      lock.unlock();
      freed.bytes.store(0, std::memory_order_relaxed);
#if defined(__GLIBC__)
      ::malloc_trim(0);
#endif
    }
  });
  if (!thread) return std::unexpected(std::move(thread.error()));
  MemoryReturn out;
  out.thread_ = std::move(*thread);
  return out;
}

void write_stderr_line(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace orvo::server
