/*
 * Runs the daemon's WebSocket side. serve starts the memory hand-back thread and builds one event
 * hub and one request router, shared by every connection thread that accept_loop spawns. Each
 * connection passes through connection_main in a fixed order: WebSocket handshake, a hello checked
 * for protocol version and token, a hub subscription, the server hello, and then the serve loop.
 * Client requests go to the router, and their answers come back through the same outbox the hub's
 * events use.
 */
#include "core/server/server.h"

#include <unistd.h>

#include <cerrno>
#include <variant>

#include <fmt/format.h>

#include "core/server/diagnostics.h"
#include "core/server/memory_return.h"
#include "protocol/client_message.h"
#include "protocol/server_message.h"

namespace orvo::server {
namespace {

// An encoding failure is returned without writing anything to the socket.
Result<void> send_message(Connection& connection, const ServerMessage& message) {
  auto text = encode_server_message(message);
  if (!text) return std::unexpected(std::move(text.error()));
  return connection.send_text(*text);
}

}  // namespace

Result<void> connection_main(net::Socket socket, const std::string& token, RequestRouter& router,
                             const std::shared_ptr<RuntimeEventHub>& hub, std::atomic<bool>& shutdown,
                             const ServerOptions& options, ConnectionTimeouts timeouts, ConnectionTicket ticket) {
  auto opened = Connection::open(std::move(socket), timeouts);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Connection& connection = *opened;
  if (auto r = connection.handshake(options.allowed_origins); !r) return r;

  auto first = connection.read_first_text();
  if (!first) return std::unexpected(std::move(first.error()));
  auto parsed = ClientMessage::parse(*first);
  if (!parsed) return std::unexpected(parsed.error().to_error());
  auto* hello = std::get_if<Hello>(&parsed->value);
  if (!hello) return fail("first daemon message was not a hello");
  // A version or token mismatch sends Rejected and returns the send's result, so a rejection that
  // was delivered ends the connection as success rather than as an error.
  if (hello->protocol_version != kProtocolVersion) {
    return send_message(connection, ServerMessage{Rejected{fmt::format("protocol {} is unsupported; expected {}",
                                                                       hello->protocol_version, kProtocolVersion)}});
  }
  if (!token_matches(token, hello->token)) {
    return send_message(connection, ServerMessage{Rejected{"authentication failed"}});
  }
  // Marks the slot as authenticated: admit never evicts it for a newer connection, and its
  // end-of-connection diagnostics bypass the rate limiter.
  ticket.authenticated();

  auto outbox = make_outbox<OutboundMessage>(timeouts.max_backlog_bytes);
  if (!outbox) return std::unexpected(std::move(outbox.error()));
  auto& [sender, receiver] = *outbox;
  // Registered before the hello goes out, so a client that has its hello misses no
  // announcement made after it; what is queued meanwhile (the events it missed first)
  // is written only once serving starts, after the hello.
  const std::uint64_t subscription = hub->subscribe(hello->resume_from, sender);
  auto hello_sent = send_message(connection, ServerMessage{ServerHello{}});
  // begin_serving swaps in the serving limits and receive timeout, and only runs once the hello
  // has actually been written.
  if (hello_sent) hello_sent = connection.begin_serving();
  // A shutdown raised during the hello ends this connection as success, after unsubscribing so the
  // hub stops queueing to it.
  if (!hello_sent || shutdown.load(std::memory_order_acquire)) {
    hub->unsubscribe(subscription);
    return hello_sent;
  }

  auto on_text = [&](std::string text) -> Result<Connection::Flow> {
    release_memory_after(text.size());  // freed with this call, what it was read into soon after
    auto message = ClientMessage::parse(text);
    if (!message) {
      // A malformed message is logged with its control characters escaped and then ignored, so the
      // connection stays open.
      write_stderr_line("orvo-daemon ignored invalid message: " + log_text(message.error().to_string()) + "\n");
      return Connection::Flow::keep_serving;
    }
    if (auto* request = std::get_if<Request>(&message->value)) {
      // Returns without waiting for the request to run; the answer arrives later through the
      // shared sender.
      submit_request(router, std::move(*request), sender, subscription);
      return Connection::Flow::keep_serving;
    }
    if (std::holds_alternative<Shutdown>(message->value)) {
      // Refusing a shutdown keeps the connection serving.
      if (!options.allow_client_shutdown) {
        if (auto r = send_message(connection,
                                  ServerMessage{Rejected{"daemon shutdown is managed by its service owner"}});
            !r) {
          return std::unexpected(std::move(r.error()));
        }
        return Connection::Flow::keep_serving;
      }
      // ShuttingDown is sent before the flag is set, and only if sending it succeeded.
      if (auto r = send_message(connection, ServerMessage{ShuttingDown{}}); !r)
        return std::unexpected(std::move(r.error()));
      // The accept loop and every other connection's serve loop read this flag.
      shutdown.store(true, std::memory_order_release);
      return Connection::Flow::end;
    }
    return Connection::Flow::keep_serving;  // a later hello is ignored
  };

  auto frames_of = [](const OutboundMessage& m, std::vector<std::string_view>& out) {
    auto frames = m.frames();
    // A message whose frames cannot be produced contributes nothing to out and returns false.
    if (!frames) return false;
    out.push_back(*frames);
    return true;
  };
  auto served = connection.serve(receiver, frames_of, on_text, shutdown);
  // After an error the hub finds the closed queue by itself on its next delivery.
  if (served) hub->unsubscribe(subscription);
  return served;
}

Result<void> serve(Listener listener, std::string token, std::shared_ptr<Backend> backend,
                   std::shared_ptr<std::atomic<bool>> shutdown, ServerOptions options, ServeTuning tuning) {
  auto memory = MemoryReturn::start(std::chrono::seconds(1));
  if (!memory) return std::unexpected(std::move(memory.error().context("could not start the daemon")));
  auto hub = std::make_shared<RuntimeEventHub>(Uuid::new_v4(), tuning.hub);
  auto router = std::make_shared<RequestRouter>(backend, hub);
  auto shared_options = std::make_shared<const ServerOptions>(std::move(options));
  auto shared_token = std::make_shared<const std::string>(std::move(token));

  // Every capture is a shared pointer or a copied value, and each spawned thread holds this body,
  // so its objects live on after serve returns.
  auto body = [router, hub, shutdown, shared_options, shared_token, timeouts = tuning.timeouts](
                  net::Socket socket, ConnectionTicket ticket) -> Result<void> {
    // Each connection keeps its own copy of the token.
    const std::string token_copy = *shared_token;
    return connection_main(std::move(socket), token_copy, *router, hub, *shutdown, *shared_options, timeouts,
                           std::move(ticket));
  };
  auto accepted = accept_loop(std::move(listener), *shutdown, std::move(body), tuning.accept);
  if (!accepted) return accepted;
  // Reached only when accept_loop returned success after seeing the shutdown flag; any error
  // returns above without shutting the backend down.
  backend->shutdown();
  return {};
}

}  // namespace orvo::server
