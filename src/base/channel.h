#pragma once
// The one queue type between threads: unbounded, any number of senders and receivers,
// blocking and timed receive, close. A send after close hands the item back, so the
// caller still owns what could not be delivered.
//
// Use a Channel<T> directly when its owner outlives every user, or make_channel<T>()
// for counted handles: dropping the last Receiver closes the channel for the senders
// (and drops what is queued), dropping the last Sender closes it for the receivers once
// they have drained it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::optional<T>(std::move(item));
      queue_.push_back(std::move(item));
    }
    cv_.notify_one();
    return std::nullopt;
  }

  // Waits for an item; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return pop_locked();
  }

  std::expected<T, RecvError> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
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
    return queue_.size();
  }

 private:
  friend class Sender<T>;
  friend class Receiver<T>;

  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> item(std::move(queue_.front()));
    queue_.pop_front();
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
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(mu_);
      if (--receivers_ != 0) return;
      closed_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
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
