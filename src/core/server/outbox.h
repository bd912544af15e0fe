#pragma once
// A queue that also wakes a poll: what the daemon's connections write is queued here by
// any thread, and the connection waits for its socket and its outbox at once.

#include <algorithm>
#include <cstddef>
#include <expected>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/process.h"
#include "core/server/memory_return.h"

namespace orvo::server {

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

}  // namespace orvo::server
