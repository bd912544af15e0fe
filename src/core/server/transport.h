#pragma once
// The daemon server's socket side: the bound listener with its loopback rule, the accept
// loop with its connection limit, and one client connection from its opening handshake to
// the end of its message loop. What the messages mean is decided by the caller: the
// connection hands each text message to a handler and writes what reaches its outbox.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/process.h"
#include "net/socket.h"
#include "net/websocket.h"

namespace orvo::server {

// Tells that `bytes` were just freed. Once large amounts have been, and none for a quiet
// moment, the memory the allocator keeps unused is handed back to the system (by the
// MemoryReturn thread, if one runs): a burst does not leave the daemon's footprint at its
// peak, and a run of large requests reuses its pages instead of faulting them in afresh.
void release_memory_after(std::size_t bytes);

// The thread that hands freed memory back after `quiet`; stops when destroyed.
class MemoryReturn {
 public:
  static Result<MemoryReturn> start(std::chrono::milliseconds quiet);

 private:
  MemoryReturn() = default;
  std::jthread thread_;
};

// ---- listener ----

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
// closed at once when every one has. Returns success at shutdown; the listener is closed
// on return.
Result<void> accept_loop(Listener listener, const std::atomic<bool>& shutdown, TicketedConnectionBody body,
                         AcceptOptions options = {});
Result<void> accept_loop(Listener listener, const std::atomic<bool>& shutdown, ConnectionBody body,
                         AcceptOptions options = {});

// ---- outbox: a queue that also wakes a poll ----

// An eventfd shared by the ends of an outbox.
using WakeFd = process::EventFd;

// What a queued item costs in bytes, for an outbox with a byte limit; specialised per type.
template <class T>
struct OutboxItemBytes {
  static std::size_t of(const T&) { return 0; }
};
template <>
struct OutboxItemBytes<std::string> {
  static std::size_t of(const std::string& s) { return s.size(); }
};

namespace detail {

// The state both ends of an outbox share. The eventfd is written only when the receiver
// has found the queue empty and may be about to wait on it: a burst of sends costs one
// wake-up, not one system call per item.
template <class T>
struct OutboxState {
  explicit OutboxState(std::shared_ptr<WakeFd> w) : wake(std::move(w)) {}

  // Called with the lock held after items were added; true when the receiver must be woken.
  bool take_waiting() { return std::exchange(waiting, false); }

  // Adds an item's bytes; past the limit the outbox overflows: it closes, and what it held
  // is moved to `dropped` to be freed outside the lock. True when it overflowed now.
  bool count_locked(std::size_t item_bytes, std::vector<T>& dropped) {
    bytes += item_bytes;
    if (bytes <= limit) return false;
    overflowed = true;
    closed = true;
    dropped.swap(queue);
    head = 0;
    bytes = 0;
    return true;
  }

  std::mutex mutex;
  std::vector<T> queue;  // oldest first
  std::size_t head = 0;  // items before it were taken by try_recv
  std::size_t senders = 0;
  bool closed = false;  // the receiver is gone, or the outbox overflowed
  bool waiting = true;  // the receiver saw the queue empty and has not looked since
  bool overflowed = false;
  std::size_t bytes = 0;  // of the items queued
  std::size_t limit = static_cast<std::size_t>(-1);
  std::shared_ptr<WakeFd> wake;
};

// Frees what an overflowing outbox dropped, and gives the memory back.
template <class T>
void free_dropped(std::vector<T>& dropped) {
  std::size_t freed = 0;
  for (const T& item : dropped) freed += OutboxItemBytes<T>::of(item);
  dropped.clear();
  dropped.shrink_to_fit();
  release_memory_after(freed);
}

}  // namespace detail

template <class T>
class OutboxSender {
 public:
  explicit OutboxSender(std::shared_ptr<detail::OutboxState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  OutboxSender(const OutboxSender& o) : OutboxSender(o.state_) {}
  OutboxSender(OutboxSender&& o) noexcept : state_(std::move(o.state_)) {}
  OutboxSender& operator=(OutboxSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~OutboxSender() {
    if (!state_) return;
    bool wake;
    {
      std::lock_guard lock(state_->mutex);
      // The last sender gone is news for a waiting receiver too.
      wake = --state_->senders == 0 && state_->take_waiting();
    }
    if (wake) state_->wake->signal();
  }

  // Queues the item and wakes the connection; hands the item back once the connection is gone.
  std::optional<T> send(T item) {
    bool wake;
    std::vector<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return std::optional<T>(std::move(item));
      if (state_->count_locked(OutboxItemBytes<T>::of(item), dropped)) {
        wake = true;
      } else {
        state_->queue.push_back(std::move(item));
        wake = state_->take_waiting();
      }
    }
    if (wake) state_->wake->signal();
    if (!dropped.empty()) detail::free_dropped(dropped);
    return std::nullopt;
  }
  // What a deferred send did: `queued` false when the connection is gone (nothing was
  // queued); `wake` true when the caller owes the connection a wake-up.
  struct Queued {
    bool queued = false;
    bool wake = false;
  };
  // Queues a copy of the item, but leaves a due wake-up to the caller, who signals
  // waker() once its own locks are released.
  Queued send_deferred(const T& item) {
    std::vector<T> dropped;
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return {};
    if (state_->count_locked(OutboxItemBytes<T>::of(item), dropped)) {
      lock.unlock();
      detail::free_dropped(dropped);
      return {true, true};  // the connection is woken to end
    }
    state_->queue.push_back(item);
    return {true, state_->take_waiting()};
  }
  // The wake-up a deferred send asked for; it may outlive this sender.
  std::shared_ptr<WakeFd> waker() const { return state_->wake; }

  // Queues every item in order, under one lock and with at most one wake-up; false
  // (nothing queued) once the connection is gone.
  bool send_all(std::vector<T>&& items) {
    if (items.empty()) return !is_closed();
    bool wake;
    std::size_t added = 0;
    for (const T& item : items) added += OutboxItemBytes<T>::of(item);
    std::vector<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      if (state_->count_locked(added, dropped)) {
        items.clear();
      } else if (state_->head == state_->queue.size()) {
        state_->queue.swap(items);
        state_->head = 0;
      } else {
        state_->queue.insert(state_->queue.end(), std::make_move_iterator(items.begin()),
                             std::make_move_iterator(items.end()));
      }
      wake = state_->overflowed || state_->take_waiting();
    }
    items.clear();  // what the queue held before: nothing, or what was just moved out
    if (wake) state_->wake->signal();
    if (!dropped.empty()) detail::free_dropped(dropped);
    return true;
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  std::shared_ptr<detail::OutboxState<T>> state_;
};

template <class T>
class OutboxReceiver {
 public:
  explicit OutboxReceiver(std::shared_ptr<detail::OutboxState<T>> state) : state_(std::move(state)) {}
  OutboxReceiver(OutboxReceiver&&) noexcept = default;
  OutboxReceiver& operator=(OutboxReceiver&& o) noexcept {
    OutboxReceiver gone(std::move(*this));
    state_ = std::move(o.state_);
    return *this;
  }
  ~OutboxReceiver() {
    if (!state_) return;
    std::vector<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      dropped.swap(state_->queue);
      state_->head = 0;
      state_->bytes = 0;
    }
    detail::free_dropped(dropped);
  }
  // Whether more was queued than the outbox's byte limit allows; it is closed then, and
  // what it held was dropped.
  bool overflowed() const {
    std::lock_guard lock(state_->mutex);
    return state_->overflowed;
  }

  int wake_fd() const { return state_->wake->fd(); }
  // Clears the wake-up; call it after the wait on wake_fd() ended.
  void clear_wake() { state_->wake->clear(); }
  // One item; `empty` (after which the next send wakes wake_fd()) or `closed` when there is none.
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.head == s.queue.size()) return std::unexpected(empty_locked());
    T item = std::move(s.queue[s.head++]);
    s.bytes -= std::min(s.bytes, OutboxItemBytes<T>::of(item));
    if (s.head == s.queue.size()) {
      s.queue.clear();
      s.head = 0;
    }
    return item;
  }
  // Moves everything queued to the end of `out`, in order. Returns false when nothing was
  // queued; with `arm`, the next send then wakes wake_fd(), else nothing wakes it.
  bool drain(std::vector<T>& out, bool arm = true) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.head == s.queue.size()) {
      if (arm) (void)empty_locked();
      return false;
    }
    if (s.head == 0 && out.empty()) {
      out.swap(s.queue);
    } else {
      out.insert(out.end(), std::make_move_iterator(s.queue.begin() + static_cast<std::ptrdiff_t>(s.head)),
                 std::make_move_iterator(s.queue.end()));
    }
    s.queue.clear();
    s.head = 0;
    s.bytes = 0;
    return true;
  }
  // Refuses further sends; what is queued can still be taken.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }

 private:
  TryRecvError empty_locked() {
    state_->waiting = true;
    return state_->senders == 0 ? TryRecvError::closed : TryRecvError::empty;
  }

  std::shared_ptr<detail::OutboxState<T>> state_;
};

// A multi-producer queue whose receiver can wait for it and a socket at once. Copies of
// the sender count as further senders; dropping the receiver closes it. With a byte
// limit, a send that would take the queued bytes past it closes the outbox instead,
// dropping what it held (the receiver sees overflowed()).
template <class T>
Result<std::pair<OutboxSender<T>, OutboxReceiver<T>>> make_outbox(
    std::size_t byte_limit = static_cast<std::size_t>(-1)) {
  auto wake = WakeFd::create();
  if (!wake) return std::unexpected(std::move(wake.error()).context("could not create the connection's wake-up"));
  auto state = std::make_shared<detail::OutboxState<T>>(std::make_shared<WakeFd>(std::move(*wake)));
  state->limit = byte_limit;
  return std::pair{OutboxSender<T>(state), OutboxReceiver<T>(state)};
}

// ---- connection ----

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
inline constexpr net::websocket::Limits handshake_limits{65536, 65536};
inline constexpr net::websocket::Limits session_limits{50331648, 50331648};

// The handshake refusal: HTTP/1.1 with that status, no header fields, `text` as the body.
std::string handshake_error_response(int status, std::string_view text);
// Compares in time that depends only on the length.
bool token_matches(std::string_view expected, std::string_view given);
// Whether the error is a read that ran out of time (would-block, timed out, interrupted).
bool is_timeout_error(const Error& error);

// Peer text made fit for one line of the diagnostic log: line breaks, tabs and the other
// control characters written as escapes.
std::string log_text(std::string_view text);

// The error's chain as one text (as Error::chain_text), each message cut after
// `max_chars` characters and marked with how many bytes were left out.
std::string cut_chain_text(const Error& error, std::size_t max_chars);
// How much of each message a diagnostic of a peer that never authenticated keeps: errors
// quote what the peer sent (a hello's type, say), and anyone who reaches the port is such
// a peer.
inline constexpr std::size_t kPeerQuoteChars = 200;

// Writes the whole line to standard error with one write where it can, so lines from
// several connection threads do not interleave; failures are ignored.
void write_stderr_line(const std::string& line);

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
