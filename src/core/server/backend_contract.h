#pragma once
// The one interface through which the server runs the daemon's work. The server and its
// connections never see the implementation; request threads call `handle` concurrently,
// so an implementation guards its own state.

#include <cstdint>
#include <expected>
#include <memory>

#include "base/error.h"
#include "base/uuid.h"
#include "protocol/client_message.h"
#include "protocol/payload.h"
#include "protocol/rpc_error.h"

namespace orvo::server {

class RuntimeEventHub;

// What a request hands to `handle` besides itself: the way back to the app for events.
// `start` keeps it for the task's event forwarding and `openTerminal` for the terminal;
// every other command lets it go when it returns.
struct RequestContext {
  std::shared_ptr<RuntimeEventHub> hub;
  Uuid session_id;
  Uuid runtime_id;
};

// The result of one request as the app sees it.
using Outcome = std::expected<ResponsePayload, RpcError>;

class Backend {
 public:
  virtual ~Backend() = default;
  // Runs the request's command; the error's outermost message is what the app is told.
  virtual Result<ResponsePayload> handle(Request request, RequestContext context) = 0;
  // Stops everything the backend keeps running (task runtimes, terminals). Called once,
  // when the daemon shuts down.
  virtual void shutdown() = 0;
};

}  // namespace orvo::server
