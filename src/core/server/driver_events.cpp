/*
 * Turns each driver event into a runtime event with a fixed kind and a JSON payload, and runs one
 * detached thread per session that drains the driver's channel in batches and publishes each batch
 * to the hub under the context's session and runtime ids. An event that cannot be encoded is
 * published as an error event in its place, so the events after it still go out in order.
 */
#include "core/server/driver_events.h"

#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/thread.h"
#include "core/server/event_hub.h"

namespace orvo::daemon {
namespace {

using namespace driver;

// Serialises the record through json::to_value; if the conversion fails, its error is returned
// instead of an event.
template <class T>
Result<RuntimeEvent> record_event(std::string kind, const T& record) {
  auto value = json::to_value(record);
  if (!value) return std::unexpected(std::move(value.error()));
  return RuntimeEvent{std::move(kind), std::move(*value)};
}

struct Encode {
  template <class T>
  Result<RuntimeEvent> operator()(BoxedEvent<T>& boxed) const {
    return (*this)(*boxed);
  }
  // A runtime cursor has no encoding here, so it yields an error, which forwarding publishes as an
  // error event.
  Result<RuntimeEvent> operator()(event::RuntimeCursor&) const {
    return fail("client-only runtime cursors cannot be sent by the daemon");
  }
  Result<RuntimeEvent> operator()(event::Connected& e) const { return record_event("connected", e.cursor); }
  // An absent preset, like an absent title below, becomes a JSON null payload.
  Result<RuntimeEvent> operator()(event::AgentPresetSelected& e) const {
    return RuntimeEvent{"agentPresetSelected", e.preset ? json::Value(std::move(*e.preset)) : json::Value()};
  }
  Result<RuntimeEvent> operator()(event::AutoTitleUpdated& e) const {
    return RuntimeEvent{"autoTitleUpdated", e.title ? json::Value(std::move(*e.title)) : json::Value()};
  }
  Result<RuntimeEvent> operator()(event::AvailableCommands& e) const {
    return record_event("availableCommands", e.commands);
  }
  Result<RuntimeEvent> operator()(event::TurnStarted&) const { return RuntimeEvent{"turnStarted", json::Value()}; }
  Result<RuntimeEvent> operator()(event::TextDelta& e) const {
    return RuntimeEvent{"textDelta", json::Value(std::move(e.text))};
  }
  Result<RuntimeEvent> operator()(event::ReasoningDelta& e) const {
    return RuntimeEvent{"reasoningDelta", json::Value(std::move(e.text))};
  }
  Result<RuntimeEvent> operator()(event::Activity& e) const { return record_event("activity", e); }
  Result<RuntimeEvent> operator()(event::RichActivity& e) const { return record_event("richActivity", e.item); }
  Result<RuntimeEvent> operator()(event::BackgroundWork& e) const { return record_event("backgroundWork", e.event); }
  Result<RuntimeEvent> operator()(event::Permission& e) const { return record_event("permission", e); }
  Result<RuntimeEvent> operator()(event::UserInputRequested& e) const { return record_event("userInputRequested", e); }
  Result<RuntimeEvent> operator()(event::ComputerUseUpdated& e) const { return record_event("computerUseUpdated", e); }
  Result<RuntimeEvent> operator()(event::SteerAccepted& e) const { return record_event("steerAccepted", e); }
  Result<RuntimeEvent> operator()(event::SteerRejected& e) const { return record_event("steerRejected", e); }
  Result<RuntimeEvent> operator()(event::UsageUpdated& e) const { return record_event("usageUpdated", e); }
  Result<RuntimeEvent> operator()(event::PlanUsageUpdated& e) const { return record_event("planUsageUpdated", e.usage); }
  Result<RuntimeEvent> operator()(event::TurnFinished& e) const { return record_event("turnFinished", e); }
  Result<RuntimeEvent> operator()(event::Error& e) const {
    return RuntimeEvent{"error", json::Value(std::move(e.message))};
  }
  Result<RuntimeEvent> operator()(event::ProcessExited&) const { return RuntimeEvent{"processExited", json::Value()}; }
};

}  // namespace

// std::visit picks the Encode overload for the variant's current alternative; payloads are moved
// out of the event.
Result<RuntimeEvent> serialize_driver_event(DriverEvent&& event) { return std::visit(Encode{}, event.value); }

void forward_driver_events(Receiver<DriverEvent> events, server::RequestContext context) {
  // Whatever queued up while the last events were published is taken in one go, so a
  // driver that sends fast does not meet this thread at the channel's lock per event,
  // and published together, in order, so each subscriber's queue is locked once per batch.
  std::vector<DriverEvent> pending;
  std::vector<RuntimeEvent> converted;
  // recv_all fills pending with whatever is queued; when it returns false the loop ends, and so
  // does the thread.
  while (events.recv_all(pending)) {
    for (DriverEvent& event : pending) {
      // A failed encoding becomes an error event carrying the cause, so the batch keeps its order
      // and its count.
      Result<RuntimeEvent> encoded = serialize_driver_event(std::move(event));
      converted.push_back(
          encoded ? std::move(*encoded)
                  : RuntimeEvent{"error", json::Value("could not encode daemon event: " + encoded.error().message())});
    }
    pending.clear();
    context.hub->publish_all(context.session_id, context.runtime_id, converted, true);
  }
}

Result<void> start_event_forwarding(Receiver<DriverEvent> events, server::RequestContext context) {
  // The thread is named after the session, so each session's forwarder can be told apart.
  std::string name = "orvo-daemon-events-" + context.session_id.to_string();
  try {
    // The lambda owns the receiver and the context; because the thread is detached, it runs until
    // recv_all returns false.
    spawn_named(std::move(name), [events = std::move(events), context = std::move(context)]() mutable {
      forward_driver_events(std::move(events), std::move(context));
    }).detach();
  } catch (const std::system_error& e) {
    return fail(e.code().message(), ErrorKind::io);
  }
  return {};
}

}  // namespace orvo::daemon
