#include "core/driver/event.h"

namespace orvo::driver {

std::expected<void, DriverEvent> DriverEventSender::send(DriverEvent event) const {
  if (auto back = events_.send(std::move(event))) return std::unexpected(std::move(*back));
  return {};
}

std::pair<DriverEventSender, Receiver<DriverEvent>> event_channel() {
  auto [tx, rx] = make_channel<DriverEvent>();
  return {DriverEventSender(std::move(tx)), std::move(rx)};
}

}  // namespace orvo::driver
