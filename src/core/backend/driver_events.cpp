#include "core/backend/driver_events.h"

#include <chrono>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/thread.h"
#include "core/server/event_hub.h"

namespace orvo::backend {
namespace {

using namespace driver;

constexpr std::string_view kCouldNotEncode = "could not encode daemon event: ";

// How long the forwarding thread keeps a large write buffer with no events coming.
constexpr std::chrono::milliseconds kForwarderQuiet{250};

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
  Result<RuntimeEvent> operator()(event::RuntimeCursor&) const {
    return fail("client-only runtime cursors cannot be sent by the daemon");
  }
  Result<RuntimeEvent> operator()(event::Connected& e) const { return record_event("connected", e.cursor); }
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
  Result<RuntimeEvent> operator()(event::PlanUsageUpdated& e) const {
    return record_event("planUsageUpdated", e.usage);
  }
  Result<RuntimeEvent> operator()(event::TurnFinished& e) const { return record_event("turnFinished", e); }
  Result<RuntimeEvent> operator()(event::Error& e) const {
    return RuntimeEvent{"error", json::Value(std::move(e.message))};
  }
  Result<RuntimeEvent> operator()(event::ProcessExited&) const { return RuntimeEvent{"processExited", json::Value()}; }
};

// The same events written straight into the tails of their messages, with no value tree
// in between: byte for byte what the encoder above makes of them (a test holds the two
// together for every kind). This is the forwarding thread's own per-event work.
struct Write {
  server::EventTails& out;

  template <class T>
  Result<void> operator()(const BoxedEvent<T>& boxed) const {
    return (*this)(*boxed);
  }
  Result<void> operator()(const event::RuntimeCursor&) const {
    return fail("client-only runtime cursors cannot be sent by the daemon");
  }
  Result<void> operator()(const event::Connected& e) const { return record("connected", e.cursor); }
  Result<void> operator()(const event::AgentPresetSelected& e) const {
    return optional_text("agentPresetSelected", e.preset);
  }
  Result<void> operator()(const event::AutoTitleUpdated& e) const { return optional_text("autoTitleUpdated", e.title); }
  Result<void> operator()(const event::AvailableCommands& e) const { return record("availableCommands", e.commands); }
  Result<void> operator()(const event::TurnStarted&) const { return null("turnStarted"); }
  Result<void> operator()(const event::TextDelta& e) const { return text("textDelta", e.text); }
  Result<void> operator()(const event::ReasoningDelta& e) const { return text("reasoningDelta", e.text); }
  Result<void> operator()(const event::Activity& e) const { return record("activity", e); }
  Result<void> operator()(const event::RichActivity& e) const { return record("richActivity", e.item); }
  Result<void> operator()(const event::BackgroundWork& e) const { return record("backgroundWork", e.event); }
  Result<void> operator()(const event::Permission& e) const { return record("permission", e); }
  Result<void> operator()(const event::UserInputRequested& e) const { return record("userInputRequested", e); }
  Result<void> operator()(const event::ComputerUseUpdated& e) const { return record("computerUseUpdated", e); }
  Result<void> operator()(const event::SteerAccepted& e) const { return record("steerAccepted", e); }
  Result<void> operator()(const event::SteerRejected& e) const { return record("steerRejected", e); }
  Result<void> operator()(const event::UsageUpdated& e) const { return record("usageUpdated", e); }
  Result<void> operator()(const event::PlanUsageUpdated& e) const { return record("planUsageUpdated", e.usage); }
  Result<void> operator()(const event::TurnFinished& e) const { return record("turnFinished", e); }
  Result<void> operator()(const event::Error& e) const { return text("error", e.message); }
  Result<void> operator()(const event::ProcessExited&) const { return null("processExited"); }

 private:
  Result<void> null(std::string_view kind) const {
    out.begin(kind);
    out.text() += "null";
    out.end();
    return {};
  }
  Result<void> text(std::string_view kind, std::string_view text) const {
    out.begin(kind);
    json::write_string(out.text(), text);
    out.end();
    return {};
  }
  Result<void> optional_text(std::string_view kind, const std::optional<std::string>& text) const {
    return text ? this->text(kind, *text) : null(kind);
  }
  template <class T>
  Result<void> record(std::string_view kind, const T& record) const {
    out.begin(kind);
    if (auto written = json::serialize(out.text(), record); !written) {
      out.abandon();
      return written;
    }
    out.end();
    return {};
  }
};

}  // namespace

Result<RuntimeEvent> serialize_driver_event(DriverEvent&& event) { return std::visit(Encode{}, event.value); }

void append_driver_event(server::EventTails& out, const DriverEvent& event) {
  if (auto written = std::visit(Write{out}, event.value); !written) {
    out.add(RuntimeEvent{"error", json::Value(std::string(kCouldNotEncode) + written.error().message())});
  }
}

void forward_driver_events(Receiver<DriverEvent> events, server::RequestContext context) {
  server::EventTails written;
  forward_driver_events(std::move(events), std::move(context), written, kForwarderQuiet);
  // Counted with what the closed task's replay frees, so that it all goes back together.
  written.release();
}

void forward_driver_events(Receiver<DriverEvent> events, server::RequestContext context, server::EventTails& written,
                           std::chrono::milliseconds quiet) {
  // Whatever queued up while the last events were published is taken in one go, so a
  // driver that sends fast does not meet this thread at the channel's lock per event,
  // and published together, in order, so each subscriber's queue is locked once per batch.
  //
  // A turn of large payloads grows the buffer the events are written into; it is kept
  // from batch to batch while they keep coming and given back once the driver has been
  // quiet for a moment, so an open task does not hold its largest batch for ever.
  std::vector<DriverEvent> pending;
  written.keep_large_buffer(true);
  for (;;) {
    if (written.holds_large_buffer()) {
      auto got = events.recv_all_for(pending, quiet);
      if (!got && got.error() == RecvError::timeout) {
        written.release();
        continue;
      }
      if (!got) return;
    } else if (!events.recv_all(pending)) {
      return;
    }
    for (const DriverEvent& event : pending) append_driver_event(written, event);
    pending.clear();
    context.hub->publish_all(context.session_id, context.runtime_id, written, true);
  }
}

Result<void> start_event_forwarding(Receiver<DriverEvent> events, server::RequestContext context) {
  std::string name = "orvo-daemon-events-" + context.session_id.to_string();
  auto thread = spawn_named(std::move(name), [events = std::move(events), context = std::move(context)]() mutable {
    forward_driver_events(std::move(events), std::move(context));
  });
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread->detach();
  return {};
}

}  // namespace orvo::backend
