#pragma once
// The one queue type between threads: unbounded, any number of senders and receivers,
// blocking and timed receive, close. A send after close hands the item back, so the
// caller still owns what could not be delivered.
//
// A busy receiver can take everything queued at once (recv_all), and a sender only
// signals the condition variable while some receiver is waiting on it, so a producer
// that runs ahead of its consumer pays for the lock and the append, not a wake-up each.
//
// Use a Channel<T> directly when its owner outlives every user, or make_channel<T>()
// for counted handles: dropping the last Receiver closes the channel for the senders
// (and drops what is queued), dropping the last Sender closes it for the receivers once
// they have drained it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace orvo {

enum class RecvError { timeout, closed };
enum class TryRecvError { empty, closed };

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues the item; returns it unchanged (not queued) when the channel is closed.
  std::optional<T> send(T item) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::optional<T>(std::move(item));
      items_.push_back(std::move(item));
      wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
    return std::nullopt;
  }

  // Waits for an item; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    wait_locked([&] {
      cv_.wait(lock);
      return true;
    });
    return pop_locked();
  }

  // Waits until something is queued, then appends every queued item, in order, to `out`
  // under one lock. False (and `out` untouched) once the channel is closed and drained.
  // Callers that clear `out` between calls let the channel reuse its buffer.
  bool recv_all(std::vector<T>& out) {
    if (out.empty() && out.capacity() > kReuseLimit) std::vector<T>().swap(out);  // freed outside the lock
    std::unique_lock lock(mu_);
    wait_locked([&] {
      cv_.wait(lock);
      return true;
    });
    if (empty_locked()) return false;
    if (head_ == 0 && out.empty()) {
      out.swap(items_);  // the channel goes on with the caller's emptied buffer
    } else {
      out.insert(out.end(), std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(head_)),
                 std::make_move_iterator(items_.end()));
      items_.clear();
      head_ = 0;
    }
    return true;
  }

  std::expected<T, RecvError> recv_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    wait_locked([&] { return cv_.wait_until(lock, deadline) == std::cv_status::no_timeout; });
    if (auto item = pop_locked()) return std::move(*item);
    return std::unexpected(closed_ ? RecvError::closed : RecvError::timeout);
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(mu_);
    if (auto item = pop_locked()) return std::move(*item);
    return std::unexpected(closed_ ? TryRecvError::closed : TryRecvError::empty);
  }

  // Refuses further sends and wakes every waiting receiver; queued items can still be
  // received.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size() - head_;
  }

 private:
  friend class Sender<T>;
  friend class Receiver<T>;

  // A drained buffer larger than this many items is released instead of kept for reuse,
  // so one burst does not pin its peak memory for the channel's whole life.
  static constexpr std::size_t kReuseLimit = 4096;

  bool empty_locked() const { return head_ == items_.size(); }

  // Blocks while nothing is queued and the channel is open; `wait` sleeps once and says
  // false when its deadline has passed. Senders only notify while `waiting_` is non-zero,
  // and they read it under the same lock that a receiver holds until it sleeps.
  template <class Wait>
  void wait_locked(Wait wait) {
    while (empty_locked() && !closed_) {
      ++waiting_;
      const bool in_time = wait();
      --waiting_;
      if (!in_time) return;
    }
  }

  std::optional<T> pop_locked() {
    if (empty_locked()) return std::nullopt;
    std::optional<T> item(std::move(items_[head_]));
    ++head_;
    if (empty_locked()) {
      if (items_.capacity() > kReuseLimit) {
        std::vector<T>().swap(items_);
      } else {
        items_.clear();
      }
      head_ = 0;
    } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
      // Taken items are moved-from shells; drop them once they are the larger part.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return item;
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    bool last;
    {
      std::lock_guard lock(mu_);
      last = --senders_ == 0;
    }
    if (last) close();
  }
  void add_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
  }
  void drop_receiver() {
    std::vector<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(mu_);
      if (--receivers_ != 0) return;
      closed_ = true;
      dropped.swap(items_);
      head_ = 0;
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;  // queued items are items_[head_..]
  std::size_t head_ = 0;
  std::size_t waiting_ = 0;  // receivers asleep on cv_
  bool closed_ = false;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
};

// A counted handle for the sending side. Copies count as further senders.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {
    if (ch_) ch_->add_sender();
  }
  Sender(const Sender& o) : Sender(o.ch_) {}
  Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(ch_, o.ch_);
    return *this;
  }
  ~Sender() { reset(); }

  std::optional<T> send(T item) { return ch_ ? ch_->send(std::move(item)) : std::optional<T>(std::move(item)); }
  void close() {
    if (ch_) ch_->close();
  }
  bool is_closed() const { return !ch_ || ch_->is_closed(); }
  // Drops this handle now (as the destructor would).
  void reset() {
    if (auto ch = std::exchange(ch_, nullptr)) ch->drop_sender();
  }
  explicit operator bool() const { return ch_ != nullptr; }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

// A counted handle for the receiving side. Copies count as further receivers.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {
    if (ch_) ch_->add_receiver();
  }
  Receiver(const Receiver& o) : Receiver(o.ch_) {}
  Receiver(Receiver&& o) noexcept : ch_(std::move(o.ch_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(ch_, o.ch_);
    return *this;
  }
  ~Receiver() { reset(); }

  std::optional<T> recv() { return ch_ ? ch_->recv() : std::nullopt; }
  bool recv_all(std::vector<T>& out) { return ch_ && ch_->recv_all(out); }
  std::expected<T, RecvError> recv_for(std::chrono::milliseconds timeout) {
    if (!ch_) return std::unexpected(RecvError::closed);
    return ch_->recv_for(timeout);
  }
  std::expected<T, TryRecvError> try_recv() {
    if (!ch_) return std::unexpected(TryRecvError::closed);
    return ch_->try_recv();
  }
  void close() {
    if (ch_) ch_->close();
  }
  bool is_closed() const { return !ch_ || ch_->is_closed(); }
  void reset() {
    if (auto ch = std::exchange(ch_, nullptr)) ch->drop_receiver();
  }
  explicit operator bool() const { return ch_ != nullptr; }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto ch = std::make_shared<Channel<T>>();
  return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace orvo
