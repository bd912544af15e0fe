#pragma once
// A running task's driver events on their way to the apps: each event becomes a runtime
// event (kind and JSON payload) and is published to the hub under the task and its
// owning app runtime, kept for replay.

#include <chrono>
#include <memory>

#include "base/channel.h"
#include "base/error.h"
#include "core/driver/event.h"
#include "core/server/backend_contract.h"
#include "protocol/server_message.h"

namespace orvo::server {
class EventTails;
}  // namespace orvo::server

namespace orvo::backend {

// The event's kind and payload as the app reads them. The runtime-cursor kind belongs to
// the app alone and fails with "client-only runtime cursors cannot be sent by the daemon".
Result<RuntimeEvent> serialize_driver_event(driver::DriverEvent&& event);

// Appends the event to the tails of event messages, written straight from the event,
// with the same bytes as its kind and payload above would give; an event that cannot be
// encoded is appended as an "error" event saying so.
void append_driver_event(server::EventTails& out, const driver::DriverEvent& event);

// The body of "orvo-daemon-events-<sessionId>": publishes every event of the channel in
// order until every sender is gone. An event that cannot be encoded is published as an
// "error" event saying so.
void forward_driver_events(Receiver<driver::DriverEvent> events, server::RequestContext context);
// The same, writing into `written`: a buffer grown large by big payloads is kept while
// events keep coming and given back once none has come for `quiet`.
void forward_driver_events(Receiver<driver::DriverEvent> events, server::RequestContext context,
                           server::EventTails& written, std::chrono::milliseconds quiet);

// Starts that thread, detached; the system error when it cannot be started.
Result<void> start_event_forwarding(Receiver<driver::DriverEvent> events, server::RequestContext context);

}  // namespace orvo::backend
