/*
 * Routes daemon requests. Commands tied to a session's runtime go into a per-session mailbox that
 * one worker thread serves in order; every other command runs on a detached thread of its own.
 * Both paths end in run_request. It replays the outcome remembered for a repeated request id, or
 * else runs the backend, remembers the outcome, updates the hub's session claims and task
 * catalogue, and sends the framed answer. A mailbox worker decides after each job whether to stay.
 * A retiring worker erases its own entry only while the generation still matches, so it never
 * removes a successor's entry.
 */
#include "core/server/router.h"

#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/thread.h"
#include "core/server/memory_return.h"
#include "net/websocket.h"
#include "protocol/command_index.h"

namespace orvo::server {
namespace {

// Start and OpenTerminal claim the session for the request's runtime before the backend runs; a
// failed claim is released again.
bool is_claiming(std::size_t index) {
  return index == command_index<Command::Start> || index == command_index<Command::OpenTerminal>;
}

// Null for a failed outcome, or for a successful one whose payload is not a SessionRuntime.
const payload::SessionRuntime* session_runtime(const Outcome& outcome) {
  return outcome ? std::get_if<payload::SessionRuntime>(&outcome->value) : nullptr;
}

// Starts a detached thread; the error text when the system refuses.
template <class F>
std::optional<std::string> start_detached(std::string name, F&& body) {
  // The name is moved in, so each call needs its own string.
  auto thread = spawn_named(std::move(name), std::forward<F>(body));
  if (!thread) return thread.error().message();
  thread->detach();
  return std::nullopt;
}

}  // namespace

OutboundMessage response_message(const Uuid& request_id, const Outcome& outcome) {
  // Written after room for the frame header, so a large answer is not copied into a frame.
  auto text = std::make_shared<std::string>(net::websocket::max_frame_header, '\0');
  if (auto written = append_response(*text, request_id, outcome); !written) {
    // A payload that cannot be written (a file name that is not UTF-8 in a listing) is
    // answered with that error: the app hears back and the connection lives on, where a
    // failed send would end it and every retry would end the next one.
    Outcome refused = std::unexpected(RpcError{written.error().message()});
    // Drops the half-written failed answer but keeps the reserved header room before the error is
    // written in its place.
    text->resize(net::websocket::max_frame_header);
    if (auto again = append_response(*text, request_id, refused); !again) {
      // Only when even the error answer cannot be written does the message carry an error instead
      // of frames.
      return OutboundMessage(Result<std::string>(std::unexpected(std::move(again.error()))));
    }
  }
  return OutboundMessage::framed_in_place(std::move(text));
}

bool routes_to_mailbox(const Command& command) {
  const std::size_t i = command.value.index();
  // Commands at or before Fork, the three session-editing commands, and everything from
  // OpenTerminal on are serialised per session; everything else may run in parallel on its own
  // thread.
  return i <= command_index<Command::Fork> || i == command_index<Command::RemoveSession> ||
         i == command_index<Command::ForkSessionFromResponse> || i == command_index<Command::RewindSessionToMessage> ||
         i >= command_index<Command::OpenTerminal>;
}

RequestRun run_request(Request request, OutboundSender& reply, std::uint64_t subscription_id, Backend& backend,
                       const std::shared_ptr<RuntimeEventHub>& hub) {
  const std::size_t index = request.command.value.index();
  const Uuid request_id = request.request_id;
  const Uuid session_id = request.session_id;
  const Uuid runtime_id = request.runtime_id;
  const bool announce = index == command_index<Command::RemoveSession> ||
                        index == command_index<Command::ForkSessionFromResponse> ||
                        index == command_index<Command::RewindSessionToMessage>;
  const bool rebuild = index == command_index<Command::LoadTaskState>;
  // The save's own list of projects: the payload only reports the tasks.
  std::optional<std::vector<Project>> saved_projects;
  if (auto* save = std::get_if<Command::SaveTaskState>(&request.command.value)) saved_projects = save->projects;

  RequestRun run;
  std::optional<ForgottenResponses> forgotten;   // freed after the answer is sent
  std::optional<OutboundMessage> reply_message;  // made once: it also measures the outcome
  std::optional<Outcome> recalled;
  // A nil request id expects no answer, so nothing is recalled, remembered or sent for it.
  if (!request_id.is_nil()) recalled = hub->recall_response(request_id);
  if (recalled) {
    run.outcome = std::make_shared<Outcome>(std::move(*recalled));
    // A repeated request id is answered from the hub's memory, and the backend does not run a
    // second time.
    run.ran = false;
  } else {
    if (is_claiming(index)) hub->claim_session(session_id, runtime_id);
    Result<ResponsePayload> handled = backend.handle(std::move(request), RequestContext{hub, session_id, runtime_id});
    // One outcome, shared by the answer, the remembered outcome and the catalogue: a
    // large task list is never copied.
    auto outcome = std::make_shared<Outcome>(
        handled ? Outcome(std::move(*handled)) : Outcome(std::unexpected(RpcError::from(std::move(handled.error())))));
    run.ran = true;
    if (!request_id.is_nil()) {
      // The message is built here so its frame size can be reported to the hub; the later send
      // reuses it instead of writing it again.
      reply_message.emplace(response_message(request_id, *outcome));
      auto frames = reply_message->frames();
      forgotten.emplace(hub->remember_response(request_id, outcome, frames ? frames->size() : 0));
    }
    // Undoes the claim made above when the backend refused the Start or OpenTerminal.
    if (is_claiming(index) && !*outcome) hub->release_session(session_id, true, runtime_id);

    // Catalogue updates follow only a successful outcome, and at most one of the three branches
    // runs for a given command.
    if (*outcome) {
      if (announce) {
        hub->announce_task_state_changed(subscription_id);
      } else if (saved_projects) {
        if (auto* saved = std::get_if<payload::TaskStateSaved>(&(*outcome)->value)) {
          hub->record_saved_task_state(*saved_projects, saved->sessions, subscription_id);
        }
      } else if (rebuild) {
        if (auto* state = std::get_if<payload::TaskState>(&(*outcome)->value)) {
          hub->rebuild_task_catalog(state->projects, state->sessions);
        }
      }
    }
    run.outcome = std::move(outcome);
  }
  if (!request_id.is_nil()) {
    // Reached on a recalled outcome, when no message was built earlier.
    if (!reply_message) reply_message.emplace(response_message(request_id, *run.outcome));
    auto frames = reply_message->frames();
    // A large answer goes with as much again of the request's own working memory.
    const std::size_t answered = frames ? frames->size() : 0;
    (void)reply.send(std::move(*reply_message));
    // Counted as freed after the send: the answer's frames and the request's working memory become
    // reclaimable.
    release_memory_after(answered);
  }
  return run;
}

void respond_with_error(const Uuid& request_id, OutboundSender& reply, RuntimeEventHub& hub, std::string message) {
  if (request_id.is_nil()) return;
  Outcome outcome = std::unexpected(RpcError{std::move(message)});
  // A remembered outcome for the same id wins over the new error, so a retried request gets the
  // answer it already had.
  if (auto recalled = hub.recall_response(request_id)) outcome = std::move(*recalled);
  OutboundMessage answer = response_message(request_id, outcome);
  auto frames = answer.frames();
  hub.remember_response(request_id, std::move(outcome), frames ? frames->size() : 0);
  (void)reply.send(std::move(answer));
}

void run_runtime_worker(Receiver<RequestJob> queue, std::weak_ptr<Mailboxes> mailboxes,
                        std::shared_ptr<Backend> backend, std::shared_ptr<RuntimeEventHub> hub, Uuid generation,
                        Uuid session_id) {
  // `live` means this worker is serving a running session. `owner` is the runtime it belongs to.
  // `last_owner` restores the previous owner when a later claim fails.
  bool live = false;
  std::optional<Uuid> owner;
  std::optional<Uuid> last_owner;

  // Runs one job; whether the worker stays (true) or retires (false).
  auto process = [&](RequestJob job) -> bool {
    const std::size_t index = job.request.command.value.index();
    const Uuid runtime_id = job.request.runtime_id;
    RequestRun run = run_request(std::move(job.request), job.reply, job.subscription_id, *backend, hub);
    // A recalled answer changes nothing: the worker keeps its current state.
    if (!run.ran) return live;
    if (is_claiming(index)) {
      if (!*run.outcome) {
        owner = last_owner;
        return false;
      }
      live = true;
      owner = runtime_id;
      last_owner = runtime_id;
      return true;
    }
    // Any other command whose answer names a runtime makes that runtime the owner.
    if (auto* sr = session_runtime(*run.outcome); sr && sr->runtime_id) {
      owner = *sr->runtime_id;
      live = true;
      return true;
    }
    const bool removing = index == command_index<Command::RemoveSession>;
    if (removing || index == command_index<Command::CloseTerminal> || index == command_index<Command::CloseSession>) {
      // Only the owning runtime may close a live session, while a successful RemoveSession always
      // releases it. For example, a CloseSession from another runtime leaves the worker live and
      // the session claimed.
      if (*run.outcome && (removing || (live && owner == runtime_id))) {
        hub->release_session(session_id, !removing, runtime_id);
        return false;
      }
      return live;
    }
    if (live) return true;
    // A worker with no live session retires after a failed command, and after one that answered
    // with a SessionRuntime without a runtime id.
    if (!*run.outcome || session_runtime(*run.outcome)) return false;
    live = true;
    owner = runtime_id;
    return true;
  };

  for (;;) {
    std::optional<RequestJob> job = queue.recv();
    if (!job) return;  // the mailbox entry, or the whole map, is gone
    bool stay = process(std::move(*job));
    while (!stay) {
      auto map = mailboxes.lock();
      // With the map gone there is no entry to remove, so queued jobs are run until the queue is
      // empty.
      if (!map) {
        auto next = queue.try_recv();
        if (!next) return;
        live = false;
        stay = process(std::move(*next));
        continue;
      }
      std::unique_lock lock(map->mutex);
      // Submitters queue under this lock, so a job is either seen here or finds no entry.
      auto next = queue.try_recv();
      if (next) {
        lock.unlock();
        // Each job processed after a retire decision starts from a non-live state.
        live = false;
        stay = process(std::move(*next));
        continue;
      }
      // A newer worker may already own this session's entry; only the matching generation is
      // erased.
      if (auto it = map->map.find(session_id); it != map->map.end() && it->second.generation == generation) {
        map->map.erase(it);
      }
      return;
    }
  }
}

void submit_request(RequestRouter& router, Request request, OutboundSender reply, std::uint64_t subscription_id) {
  if (!routes_to_mailbox(request.command)) {
    const Uuid request_id = request.request_id;
    // The closure copies `reply`, so the error path below can still answer.
    auto error = start_detached("orvo-daemon-request", [request = std::move(request), reply, subscription_id,
                                                        backend = router.backend, hub = router.hub]() mutable {
      (void)run_request(std::move(request), reply, subscription_id, *backend, hub);
    });
    if (error) respond_with_error(request_id, reply, *router.hub, "could not start daemon request worker: " + *error);
    return;
  }

  const Uuid session_id = request.session_id;
  const Uuid request_id = request.request_id;
  RequestJob job{std::move(reply), std::move(request), subscription_id};
  std::unique_lock lock(router.mailboxes->mutex);
  auto& map = router.mailboxes->map;
  // Sending while holding the map's lock means a retiring worker either sees the job or has
  // already erased its entry.
  for (;;) {
    auto it = map.find(session_id);
    if (it == map.end()) break;
    auto back = it->second.queue.send(std::move(job));
    // An empty result means the job was queued for a worker that is still running.
    if (!back) return;
    // The worker has ended and let its queue go: replace the stale entry.
    job = std::move(*back);
    map.erase(it);
  }

  // Marks this entry so that only the worker started here can erase it.
  const Uuid generation = Uuid::new_v4();
  auto [tx, rx] = make_channel<RequestJob>();
  // Kept because the job moves into the channel, yet the error path still needs a way to answer.
  OutboundSender reply_copy = job.reply;
  (void)tx.send(std::move(job));
  map.insert_or_assign(session_id, RuntimeMailbox{std::move(tx), generation});
  auto error = start_detached("orvo-daemon-runtime-" + session_id.to_string(),
                              [rx = std::move(rx), weak = std::weak_ptr<Mailboxes>(router.mailboxes),
                               backend = router.backend, hub = router.hub, generation, session_id]() mutable {
                                run_runtime_worker(std::move(rx), std::move(weak), std::move(backend), std::move(hub),
                                                   generation, session_id);
                              });
  if (error) {
    // The entry is removed before the error answer is sent, so the next request starts a fresh
    // worker.
    if (auto it = map.find(session_id); it != map.end() && it->second.generation == generation) map.erase(it);
    // The lock is released before answering, so sending and the hub's bookkeeping do not run under
    // the mailboxes lock.
    lock.unlock();
    respond_with_error(request_id, reply_copy, *router.hub, "could not start runtime worker: " + *error);
  }
}

}  // namespace orvo::server
