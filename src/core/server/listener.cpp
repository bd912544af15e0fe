#include "core/server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/thread.h"
#include "core/server/diagnostics.h"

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

// A shortage of descriptors, memory or threads is waited through: a pause after each
// failed try that grows to about a second, and one line on standard error for each spell
// of it, not one per try.
class ShortageWait {
 public:
  enum class Kind { descriptors, thread };

  explicit ShortageWait(const AcceptOptions& options)
      : step_(options.poll_interval), longest_(options.longest_shortage_pause) {}

  // After a try that met the shortage: pauses, looking at the flag as often as the
  // accept loop does.
  void wait(Kind kind, const Error& why, const std::atomic<bool>& shutdown) {
    if (!kind_) write_stderr_line("orvo-daemon waits for resources: " + log_text(why.chain_text()) + "\n");
    kind_ = kind;
    pause_ = pause_.count() == 0 ? step_ : std::min(pause_ * 2, longest_);
    const auto until = std::chrono::steady_clock::now() + pause_;
    for (auto now = std::chrono::steady_clock::now(); now < until && !shutdown.load(std::memory_order_acquire);
         now = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step_, until - now));
    }
    paused_until_ = std::chrono::steady_clock::now();
  }
  // Nothing waits in the listener's queue. A shortage of descriptors has passed: the
  // system had one to give. One of threads is known to have passed only once a thread
  // starts, which takes a connection; after a quiet while (no try failed for as long as
  // the longest pause) it is taken as passed all the same. The next shortage is then
  // another spell: said anew, paced from the first pause.
  void queue_empty() {
    if (kind_ == Kind::descriptors || (kind_ && std::chrono::steady_clock::now() - paused_until_ >= longest_)) end();
  }
  // A connection's thread runs: whatever was short has passed.
  void connection_started() { end(); }

 private:
  void end() {
    kind_.reset();
    pause_ = {};
  }

  // The accept loop's poll interval: the first pause, and how often the flag is looked
  // at while pausing.
  std::chrono::milliseconds step_, longest_;
  std::chrono::milliseconds pause_{};
  std::chrono::steady_clock::time_point paused_until_{};  // the end of the last pause
  std::optional<Kind> kind_;                              // none outside a spell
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

  // A place for the accepted socket; refused with 0 when every live connection has
  // authenticated, or with the system's error when no descriptor was left for the copy.
  // An evicted connection no longer counts: it ends as soon as its thread sees the
  // shut-down socket.
  std::expected<std::uint64_t, int> admit(int fd, std::size_t max_connections) {
    net::Socket copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return std::unexpected(errno);
    std::lock_guard lock(mutex);
    if (counted >= max_connections) {
      auto oldest = std::find_if(entries.begin(), entries.end(),
                                 [](const Entry& e) { return !e.authenticated && !e.evicted; });
      if (oldest == entries.end()) return std::unexpected(0);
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
  ShortageWait shortage(options);
  // A connection accepted but not yet admitted, because no descriptor was left for its
  // slot: it waits, as those still in the listener's queue do, until that has passed.
  net::Socket pending;

  for (;;) {
    if (shutdown.load(std::memory_order_acquire)) return {};
    if (!pending.valid()) {
      pending = net::Socket(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!pending.valid()) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          shortage.queue_empty();
          // Waiting on the listener instead of sleeping accepts a new client at once; the
          // time-out still bounds how late the shutdown flag is noticed.
          pollfd p{fd, POLLIN, 0};
          ::poll(&p, 1, static_cast<int>(options.poll_interval.count()));
          continue;
        }
        if (err == EINTR || is_pending_connection_error(err)) continue;
        // The system takes the descriptor before it looks for a connection, so this comes
        // whether anyone is waiting or not; whoever is stays queued until it has passed.
        if (is_resource_shortage(err)) {
          shortage.wait(ShortageWait::Kind::descriptors, os_error(err).context("could not accept a connection"),
                        shutdown);
          continue;
        }
        return std::unexpected(os_error(err).context("Orvo daemon listener failed"));
      }
    }

    auto admitted = table->admit(pending.fd(), options.max_connections);
    if (!admitted) {
      if (admitted.error() == 0) {
        pending.reset();  // every place is taken: closed, nothing read or written
      } else {
        shortage.wait(ShortageWait::Kind::descriptors,
                      os_error(admitted.error()).context("could not admit a connection"), shutdown);
      }
      continue;
    }

    ConnectionSlot slot(table, *admitted);
    ConnectionTicket ticket(table, *admitted);
    auto thread = spawn_named(
        "orvo-daemon-connection", [shared_body, socket = std::move(pending), slot = std::move(slot), ticket]() mutable {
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
    pending = net::Socket();
    if (!thread) {
      // The socket and the slot went with the body that never ran: the client sees its
      // connection closed, as when every place is taken, and may come again.
      shortage.wait(ShortageWait::Kind::thread, thread.error().context("could not start Orvo daemon connection thread"),
                    shutdown);
      continue;
    }
    thread->detach();
    shortage.connection_started();
  }
}

}  // namespace orvo::server
