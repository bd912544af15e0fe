#include "core/driver/event.h"

namespace orvo::driver {

struct NotifySlot {
  std::mutex mu;
  std::condition_variable cv;
  bool full = false;
  bool receiver_alive = true;
};

void NotifySender::try_notify() const {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->full || !slot_->receiver_alive) return;
    slot_->full = true;
  }
  slot_->cv.notify_one();
}

NotifyReceiver& NotifyReceiver::operator=(NotifyReceiver&& o) noexcept {
  if (this != &o) {
    NotifyReceiver old(std::move(*this));
    slot_ = std::move(o.slot_);
  }
  return *this;
}

NotifyReceiver::~NotifyReceiver() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mu);
  slot_->receiver_alive = false;
  slot_->full = false;
}

bool NotifyReceiver::try_take() {
  if (!slot_) return false;
  std::lock_guard lock(slot_->mu);
  return std::exchange(slot_->full, false);
}

bool NotifyReceiver::wait_for(std::chrono::milliseconds limit) {
  if (!slot_) return false;
  std::unique_lock lock(slot_->mu);
  slot_->cv.wait_for(lock, limit, [&] { return slot_->full; });
  return std::exchange(slot_->full, false);
}

std::pair<NotifySender, NotifyReceiver> notify_slot() {
  auto slot = std::make_shared<NotifySlot>();
  return {NotifySender(slot), NotifyReceiver(slot)};
}

std::expected<void, DriverEvent> DriverEventSender::send(DriverEvent event) const {
  if (auto back = events_.send(std::move(event))) return std::unexpected(std::move(*back));
  notify_.try_notify();
  return {};
}

std::pair<DriverEventSender, Receiver<DriverEvent>> event_channel(NotifySender notify) {
  auto [tx, rx] = make_channel<DriverEvent>();
  return {DriverEventSender(std::move(tx), std::move(notify)), std::move(rx)};
}

}  // namespace orvo::driver
