#pragma once
// The daemon's WebSocket server: the objects every connection shares (the stream epoch,
// the event hub, the request router), the accept loop, and one client connection from
// its handshake through the hello to the end of its message loop.

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/server/backend_contract.h"
#include "core/server/connection.h"
#include "core/server/event_hub.h"
#include "core/server/listener.h"
#include "core/server/router.h"

namespace orvo::server {

struct ServerOptions {
  AllowedOrigins allowed_origins;      // exact texts; with none, every Origin is refused
  bool allow_client_shutdown = false;  // only a daemon with a parent to watch obeys a client
};

// Tuning for tests; the defaults are the daemon's.
struct ServeTuning {
  AcceptOptions accept{};
  ConnectionTimeouts timeouts{};
  HubLimits hub{};
};

// Serves until the shutdown flag is set, then shuts the backend down and returns
// success. A listener failure, or a connection thread that cannot start, returns the
// error without shutting the backend down.
Result<void> serve(Listener listener, std::string token, std::shared_ptr<Backend> backend,
                   std::shared_ptr<std::atomic<bool>> shutdown, ServerOptions options, ServeTuning tuning = {});

// One connection: success for an orderly end, else the error to report.
Result<void> connection_main(net::Socket socket, const std::string& token, RequestRouter& router,
                             const std::shared_ptr<RuntimeEventHub>& hub, std::atomic<bool>& shutdown,
                             const ServerOptions& options, ConnectionTimeouts timeouts = {},
                             ConnectionTicket ticket = {});

}  // namespace orvo::server
