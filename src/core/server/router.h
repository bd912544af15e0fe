#pragma once
// Request routing. Requests about one task (or terminal) go to that task's mailbox and
// run one after another on its worker thread, whichever app runtime sends them; every
// other request runs at once on a one-off thread. Either way the answer goes back
// through the requesting connection's outbound queue.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/channel.h"
#include "base/uuid.h"
#include "core/server/backend_contract.h"
#include "core/server/event_hub.h"
#include "protocol/client_message.h"

namespace orvo::server {

struct RequestJob {
  OutboundSender reply;
  Request request;
  std::uint64_t subscription_id = 0;
};

struct RuntimeMailbox {
  Sender<RequestJob> queue;  // the only sending end; the worker holds the receiver
  Uuid generation;           // tells a worker whether the entry is still its own
};

struct Mailboxes {
  std::mutex mutex;
  std::unordered_map<Uuid, RuntimeMailbox, UuidHash> map;
};

struct RequestRouter {
  RequestRouter(std::shared_ptr<Backend> backend_, std::shared_ptr<RuntimeEventHub> hub_)
      : backend(std::move(backend_)), hub(std::move(hub_)), mailboxes(std::make_shared<Mailboxes>()) {}

  std::shared_ptr<Backend> backend;
  std::shared_ptr<RuntimeEventHub> hub;
  std::shared_ptr<Mailboxes> mailboxes;
};

// Whether the command goes to the mailbox of the request's sessionId.
bool routes_to_mailbox(const Command& command);

// Queues the request or starts its thread; does not wait for it to run.
void submit_request(RequestRouter& router, Request request, OutboundSender reply, std::uint64_t subscription_id);

struct RequestRun {
  std::shared_ptr<const Outcome> outcome;  // shared with the remembered outcome
  bool ran = false;                        // false when the outcome was remembered and nothing ran
};

// The response message for the app; an outcome whose payload cannot be written becomes
// the error that says why.
OutboundMessage response_message(const Uuid& request_id, const Outcome& outcome);

// Runs one request with its bookkeeping: the remembered outcome of a repeated requestId,
// the stream claim of `start` and `openTerminal`, the task-state announcements, and the
// answer (none for the nil requestId).
RequestRun run_request(Request request, OutboundSender& reply, std::uint64_t subscription_id, Backend& backend,
                       const std::shared_ptr<RuntimeEventHub>& hub);

// Answers a request that could not be started.
void respond_with_error(const Uuid& request_id, OutboundSender& reply, RuntimeEventHub& hub, std::string message);

// The body of a mailbox's worker thread.
void run_runtime_worker(Receiver<RequestJob> queue, std::weak_ptr<Mailboxes> mailboxes,
                        std::shared_ptr<Backend> backend, std::shared_ptr<RuntimeEventHub> hub, Uuid generation,
                        Uuid session_id);

}  // namespace orvo::server
