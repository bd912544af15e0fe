#pragma once
// The daemon server's listening side: the bound listener with its loopback rule, and the
// accept loop with its connection limit, each connection on a thread of its own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "net/socket.h"

namespace orvo::server {

class Listener {
 public:
  int fd() const { return socket_.fd(); }
  // The bound address with its real port: "127.0.0.1:PORT" or "[::1]:PORT".
  const std::string& address() const { return address_; }

 private:
  friend Result<Listener> bind_listener(std::string_view, bool);
  net::Socket socket_;
  std::string address_;
};

// Resolves `bind_address` (a literal "ip:port" / "[ipv6]:port", or "host:port" looked up
// by the resolver), binds the first address that accepts and listens. The address actually
// bound must be IPv4 127.x.x.x or exactly ::1 unless `allow_non_loopback`.
Result<Listener> bind_listener(std::string_view bind_address, bool allow_non_loopback);

struct AcceptOptions {
  std::chrono::milliseconds poll_interval{25};  // longest wait before the flag is looked at
  std::size_t max_connections = 64;
  // The longest pause between tries while descriptors, memory or threads are short.
  std::chrono::milliseconds longest_shortage_pause{1000};
};

namespace detail {
struct SlotTable;
}

// A connection's place among the live ones. Until its peer has sent an accepted hello the
// connection may be ended to make room for a newer one when every place is taken: peers
// that never authenticate cannot keep the app out. A default ticket belongs to no table.
class ConnectionTicket {
 public:
  ConnectionTicket() = default;
  ConnectionTicket(std::shared_ptr<detail::SlotTable> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
  // The peer sent an accepted hello: the connection is no longer ended for a newer one.
  void authenticated() const;
  bool is_authenticated() const;

 private:
  std::shared_ptr<detail::SlotTable> table_;
  std::uint64_t id_ = 0;
};

// Runs on the new connection's thread with the accepted socket. An error is reported on
// standard error as "orvo-daemon connection ended: " and the chain (its control
// characters escaped; from peers that never authenticated, only a few lines a second).
using ConnectionBody = std::function<Result<void>(net::Socket)>;
using TicketedConnectionBody = std::function<Result<void>(net::Socket, ConnectionTicket)>;

// Accepts connections until `shutdown` is set, each on its own detached thread
// "orvo-daemon-connection". With `max_connections` live ones, a new connection takes the
// place of the oldest that has not authenticated (that one's socket is shut down), and is
// closed at once when every one has. A shortage of descriptors, memory or threads is
// waited through (one line on standard error, a pause that grows to
// `longest_shortage_pause` between tries): waiting clients are served once it has
// passed, but one whose thread could not be started is closed. Returns success at
// shutdown, an error only when the listener itself fails; the listener is closed on
// return.
Result<void> accept_loop(Listener listener, const std::atomic<bool>& shutdown, TicketedConnectionBody body,
                         AcceptOptions options = {});
Result<void> accept_loop(Listener listener, const std::atomic<bool>& shutdown, ConnectionBody body,
                         AcceptOptions options = {});

}  // namespace orvo::server
