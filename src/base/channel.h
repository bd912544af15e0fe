#pragma once
// The one queue type between threads: any number of senders and receivers, blocking and
// timed receive, close. A send after close hands the item back, so the caller still owns
// what could not be delivered.
//
// A channel is unbounded unless given a bound: then a send waits while what is queued
// costs the bound or more (each item's cost by the channel's measure, its bytes say), and
// goes on as soon as receivers have taken enough or the channel closes. One item is always
// let in below the bound, so an item larger than the bound still passes, alone; what is
// queued stays under the bound plus one item.
//
// A busy receiver can take what is queued a segment at a time (recv_all), and a sender
// only signals the condition variable while some receiver is waiting on it, so a
// producer that runs ahead of its consumer pays for the lock and the append, not a
// wake-up each.
//
// Items are kept in segments of bounded size (about 64 KiB each) rather than one growing
// buffer: a producer far ahead of its consumer never moves the whole backlog into a
// larger, freshly mapped buffer while holding the lock, and taken segments are handed
// back for reuse.
//
// Use a Channel<T> directly when its owner outlives every user, or make_channel<T>()
// for counted handles: dropping the last Receiver closes the channel for the senders
// (and drops what is queued), dropping the last Sender closes it for the receivers once
// they have drained it.
//
// A channel may carry a notifier, called after every queued item and when the channel
// closes: a thread that waits on two channels (or a channel and a socket) gives both the
// same eventfd and polls that. Channels without one pay a test of an empty function.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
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

  // Sets the notifier (see above). Only before the channel is shared with other threads:
  // it is read without the lock.
  void set_notifier(std::function<void()> notify) { notify_ = std::move(notify); }

  // Bounds the channel (see above). Only before the channel is shared with other threads.
  void set_bound(std::size_t limit, std::size_t (*cost)(const T&)) {
    limit_ = limit;
    cost_of_ = cost;
  }

  // Queues the item; returns it unchanged (not queued) when the channel is closed. On a
  // bounded channel it first waits for room.
  std::optional<T> send(T item) {
    bool wake;
    std::vector<T> fresh;
    const std::size_t cost = cost_of_ ? cost_of_(item) : 0;
    std::unique_lock lock(mu_);
    for (;;) {
      if (cost_of_) {
        while (!closed_ && queued_cost_ >= limit_) room_cv_.wait(lock);
      }
      if (closed_) return std::optional<T>(std::move(item));
      if (!segments_.empty() && segments_.back().size() < kSegmentItems) break;
      if (!spares_.empty()) {
        segments_.push_back(std::move(spares_.back()));
        spares_.pop_back();
        break;
      }
      if (segments_.empty() || fresh.capacity() > 0) {
        segments_.push_back(std::move(fresh));
        break;
      }
      // A sender this far ahead fills a whole segment: it is allocated, and its memory
      // touched, before the lock is taken again, so the receiver never waits on the
      // page faults of a fresh buffer.
      lock.unlock();
      fresh.reserve(kSegmentItems);
      touch(fresh);
      lock.lock();
    }
    segments_.back().push_back(std::move(item));
    ++count_;
    queued_cost_ += cost;
    wake = waiting_ > 0;
    lock.unlock();
    if (wake) cv_.notify_one();
    if (notify_) notify_();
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

  // Waits until something is queued, then appends the oldest queued items, in order, to
  // `out` under one lock: the oldest segment's worth, which is everything unless a
  // sender ran far ahead. False (and `out` untouched) once the channel is closed and
  // drained. Callers that clear `out` between calls trade buffers with the channel.
  bool recv_all(std::vector<T>& out) {
    std::vector<T> released;  // freed outside the lock
    std::unique_lock lock(mu_);
    wait_locked([&] {
      cv_.wait(lock);
      return true;
    });
    if (empty_locked()) return false;
    take_front_locked(out, released);
    return true;
  }

  // As recv_all, waiting at most `timeout` for something to be queued.
  std::expected<void, RecvError> recv_all_for(std::vector<T>& out, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<T> released;  // freed outside the lock
    std::unique_lock lock(mu_);
    wait_locked([&] { return cv_.wait_until(lock, deadline) == std::cv_status::no_timeout; });
    if (empty_locked()) return std::unexpected(closed_ ? RecvError::closed : RecvError::timeout);
    take_front_locked(out, released);
    return {};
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
    room_cv_.notify_all();
    if (notify_) notify_();
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  // What the queued items cost, on a bounded channel (0 on others).
  std::size_t queued_cost() const {
    std::lock_guard lock(mu_);
    return queued_cost_;
  }

 private:
  friend class Sender<T>;
  friend class Receiver<T>;

  // Items per segment, and how many emptied segments are kept for reuse: what one burst
  // leaves pinned is a few segments, not its peak.
  static constexpr std::size_t kSegmentItems = std::max<std::size_t>(16, 65536 / sizeof(T));
  static constexpr std::size_t kSpareSegments = 8;

  bool empty_locked() const { return count_ == 0; }

  // Moves the items of the oldest segment to the end of `out`.
  void take_front_locked(std::vector<T>& out, std::vector<T>& released) {
    std::vector<T>& front = segments_.front();
    count_ -= front.size() - head_;
    if (cost_of_) {
      const std::size_t before = queued_cost_;
      for (std::size_t i = head_; i < front.size(); ++i) queued_cost_ -= cost_of_(front[i]);
      if (before >= limit_ && queued_cost_ < limit_) room_cv_.notify_all();
    }
    if (head_ == 0 && out.empty()) {
      out.swap(front);  // the caller's emptied buffer becomes a spare
    } else {
      out.insert(out.end(), std::make_move_iterator(front.begin() + static_cast<std::ptrdiff_t>(head_)),
                 std::make_move_iterator(front.end()));
    }
    retire_front_locked(released);
  }

  // Writes one byte per page of the buffer's unused capacity, so that its page faults
  // happen now.
  static void touch(std::vector<T>& buffer) {
    auto* bytes = reinterpret_cast<volatile unsigned char*>(buffer.data());
    const std::size_t size = buffer.capacity() * sizeof(T);
    for (std::size_t i = 0; i < size; i += 4096) bytes[i] = 0;
  }

  // Drops the front segment, all of whose items have been taken; its buffer is kept as a
  // spare unless there are enough or it is much larger than a segment (then it goes to
  // `released`, to be freed after the lock).
  void retire_front_locked(std::vector<T>& released) {
    std::vector<T> front = std::move(segments_.front());
    segments_.pop_front();
    head_ = 0;
    front.clear();
    if (front.capacity() > 0 && front.capacity() <= 2 * kSegmentItems && spares_.size() < kSpareSegments) {
      spares_.push_back(std::move(front));
    } else {
      released = std::move(front);
    }
  }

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
    std::vector<T>& front = segments_.front();
    std::optional<T> item(std::move(front[head_]));
    ++head_;
    --count_;
    if (cost_of_) {
      const std::size_t before = queued_cost_;
      queued_cost_ -= cost_of_(*item);
      if (before >= limit_ && queued_cost_ < limit_) room_cv_.notify_all();
    }
    if (head_ == front.size()) {
      std::vector<T> released;  // at most a segment, kept by the segment size limit
      retire_front_locked(released);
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
    std::deque<std::vector<T>> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(mu_);
      if (--receivers_ != 0) return;
      closed_ = true;
      dropped.swap(segments_);
      head_ = 0;
      count_ = 0;
      queued_cost_ = 0;
    }
    cv_.notify_all();
    room_cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Queued items, oldest first: segments_.front()[head_..], then the later segments whole.
  // No segment is empty; only the last one is appended to.
  std::deque<std::vector<T>> segments_;
  std::vector<std::vector<T>> spares_;  // emptied segment buffers
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t waiting_ = 0;  // receivers asleep on cv_
  // A bounded channel's measure and bound; senders wait on room_cv_ while queued_cost_
  // is at the bound.
  std::size_t (*cost_of_)(const T&) = nullptr;
  std::size_t limit_ = 0;
  std::size_t queued_cost_ = 0;
  std::condition_variable room_cv_;
  bool closed_ = false;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  std::function<void()> notify_;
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
  std::expected<void, RecvError> recv_all_for(std::vector<T>& out, std::chrono::milliseconds timeout) {
    if (!ch_) return std::unexpected(RecvError::closed);
    return ch_->recv_all_for(out, timeout);
  }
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
std::pair<Sender<T>, Receiver<T>> make_channel(std::function<void()> notify = {}) {
  auto ch = std::make_shared<Channel<T>>();
  ch->set_notifier(std::move(notify));
  return {Sender<T>(ch), Receiver<T>(ch)};
}

// A bounded channel (see Channel): its sends wait while its items cost `limit` or more.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t limit, std::size_t (*cost)(const T&)) {
  auto ch = std::make_shared<Channel<T>>();
  ch->set_bound(limit, cost);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace orvo
