// Starting a task on a pooled Harness server, and the task's DriverControl object.

#include <fmt/format.h>

#include "base/thread.h"
#include "base/uuid.h"
#include "core/driver/deepseek/deepseek.h"
#include "core/driver/deepseek/deepseek_session.h"

namespace orvo::driver::deepseek {

namespace {

// Error text that fork returns once shut_down has taken the lease, so no new session is started on
// a server being released.
constexpr std::string_view kShuttingDown = "DeepSeek Harness driver is shutting down";

}  // namespace

// Order matters: resolve the session ID, lease a server, subscribe to its router, create the
// session, read history, list commands, apply options, re-read history, report the start, then
// spawn the driver thread. Any failure before the spawn returns an error, and the lease and
// subscription are dropped with the locals.
Result<std::unique_ptr<DeepSeekDriver>> start(DriverStartOptions options, DriverEventSender events,
                                              deepseek::Timing timing) {
  std::string session_id;
  bool resumed = false;
  // Resuming needs a DeepSeek cursor with a non-empty session ID; any other provider's cursor
  // fails and the message names that provider. A new task gets a fresh v4 UUID, which is sent as
  // the requested ID.
  if (options.provider_cursor) {
    const auto* own = std::get_if<cursor::DeepSeek>(&options.provider_cursor->value);
    if (!own || own->session_id.empty())
      return fail(fmt::format("cannot resume DeepSeek Harness from a {} cursor",
                              provider_kind::display_name(options.provider_cursor->provider())));
    session_id = own->session_id;
    resumed = true;
  } else {
    session_id = Uuid::new_v4().to_string();
  }

  // A failed acquire is returned with its error unchanged; the lease is later copied into the
  // thread and moved into the driver.
  auto lease = deepseek::acquire(options.binary, timing);
  if (!lease) return std::unexpected(std::move(lease.error()));
  const driver::ServerAddress server = (*lease)->server().address();

  // Both queues of the driver thread signal this one eventfd. The subscription comes
  // before the session is opened, so nothing the session sends from then on is lost.
  auto created_wake = process::EventFd::create();
  if (!created_wake)
    return std::unexpected(
        std::move(created_wake.error()).context("could not make the DeepSeek Harness driver's eventfd"));
  // Shared so that the notify closure, the command channel and the driver thread all keep the same
  // eventfd alive.
  auto wake = std::make_shared<const process::EventFd>(std::move(*created_wake));
  auto notify = [wake] { wake->signal(); };
  Receiver<json::Value> stream = (*lease)->server().router().subscribe(session_id, notify);

  const std::string cwd = options.cwd.string();
  // On resume no preset is requested, so the session keeps its own; the reported preset is the
  // server's "agentPreset" when present, else the task's option.
  const std::optional<std::string> requested_preset = resumed ? std::nullopt : options.agent_preset;
  auto created = with_context(
      deepseek::client_request(server, "session.create", session_payload(cwd, session_id, requested_preset)),
      "could not open a DeepSeek Harness session");
  if (!created) return std::unexpected(std::move(created.error()));
  const std::string* returned_id = created->find_text("sessionId");
  if (!returned_id) return fail("DeepSeek Harness returned no session ID");
  // The stream was subscribed under session_id, so a session with any other ID would never reach
  // this driver's thread.
  if (*returned_id != session_id) return fail("DeepSeek Harness returned a different session ID than requested");
  std::optional<std::string> agent_preset = options.agent_preset;
  if (const std::string* preset = created->find_text("agentPreset")) agent_preset = *preset;

  // This first read supplies the projections that apply_session_options needs; the second read,
  // after configuring, gives the state the events and the thread start from.
  auto first = with_context(read_session_history(server, session_id),
                            "could not read DeepSeek Harness session history");
  if (!first) return std::unexpected(std::move(first.error()));
  auto commands = with_context(list_commands(server, session_id), "could not read DeepSeek Harness commands");
  if (!commands) return std::unexpected(std::move(commands.error()));
  std::set<std::string> command_names;
  for (const HarnessCommand& c : *commands) command_names.insert(c.name);

  // context_window is left unset here even when the task gave one.
  const SessionOptions session_options{.model = options.model,
                                       .reasoning_effort = options.reasoning_effort,
                                       .service_tier = options.service_tier,
                                       .context_window = std::nullopt,
                                       .runtime_mode = options.runtime_mode,
                                       .interaction_mode = options.interaction_mode};
  auto configured = with_context(
      apply_session_options(server, session_id, session_options, first->projections, command_names),
      "could not configure the DeepSeek Harness session");
  if (!configured) return std::unexpected(std::move(configured.error()));
  auto history = with_context(read_session_history(server, session_id),
                              "could not refresh DeepSeek Harness session history");
  if (!history) return std::unexpected(std::move(history.error()));

  (void)events.send(event::Connected{ProviderResumeCursor{cursor::DeepSeek{session_id}}});
  (void)events.send(event::AgentPresetSelected{agent_preset});
  std::vector<AvailableCommand> available;
  // The names were already copied into command_names, so the commands can be moved out here.
  for (HarnessCommand& c : *commands) available.push_back({std::move(c.name), std::move(c.description)});
  (void)events.send(event::AvailableCommands{std::move(available)});
  // Context pressure is reported only when the refreshed history carries projections.
  if (history->projections) apply_context_pressure(*history->projections, events);
  if (history->turn_open) (void)events.send(event::TurnStarted{});

  // Shared between the driver thread's state and the driver object, whose fork reads it to find
  // where turns end.
  auto turn_ends = std::make_shared<TurnEnds>();
  turn_ends->seqs = history->turn_ends;
  // The command channel signals the same eventfd as the stream, so the thread wakes on either.
  auto [commands_tx, commands_rx] = make_channel<Request>(notify);

  DriverThread thread;
  thread.ctx.server = server;
  thread.ctx.session_id = session_id;
  thread.ctx.events = std::move(events);
  thread.ctx.runtime_mode = std::make_shared<RuntimeModeCell>(options.runtime_mode);
  thread.ctx.state.command_names = std::move(command_names);
  thread.ctx.state.turn_ends = turn_ends;
  thread.ctx.state.last_seq = history->last_seq;
  thread.ctx.state.turn_active = history->turn_open;
  thread.commands = std::move(commands_rx);
  thread.stream = std::move(stream);
  thread.wake = wake;
  thread.server = *lease;
  // The thread holds its own copy of the lease, so the server stays leased while the loop runs
  // even after the driver drops its copy.
  auto spawned = spawn_named("orvo-deepseek-driver",
                             [thread = std::move(thread)]() mutable { driver_loop(std::move(thread)); });
  if (!spawned)
    return std::unexpected(std::move(spawned.error()).context("could not start the DeepSeek Harness driver thread"));
  // Detached: the driver object keeps only the command sender, not the thread handle.
  spawned->detach();

  return std::make_unique<DeepSeekDriver>(std::move(commands_tx), std::move(session_id), cwd, std::move(agent_preset),
                                          std::move(turn_ends), std::move(*lease), options.interaction_mode,
                                          options.runtime_mode);
}

// ---------------------------------------------------------------------------------

DeepSeekDriver::DeepSeekDriver(Sender<Request> commands, std::string session_id, std::string cwd,
                               std::optional<std::string> agent_preset, std::shared_ptr<TurnEnds> turn_ends,
                               deepseek::Lease server, InteractionMode interaction_mode, RuntimeMode runtime_mode)
    : AgentDriver(std::move(commands), interaction_mode, runtime_mode),
      session_id_(std::move(session_id)),
      cwd_(std::move(cwd)),
      agent_preset_(std::move(agent_preset)),
      turn_ends_(std::move(turn_ends)),
      server_(std::move(server)) {}

DeepSeekDriver::~DeepSeekDriver() { shut_down(); }

void DeepSeekDriver::shut_down() {
  deepseek::Lease server;
  {
    std::lock_guard lock(mu_);
    // Taken under mu_ so that a concurrent fork sees either the whole lease or none.
    server = std::move(server_);
  }
  // The lease goes first: a fork from now on fails rather than starting on a server
  // that is about to stop.
  server.reset();
  // The base shutdown runs only after the lease is released.
  AgentDriver::shut_down();
}

bool DeepSeekDriver::apply_options(SessionOptions options) {
  // The options are only queued for the driver thread; the result is whether the queue took them.
  return queue(Request{request::ApplyOptions{std::move(options)}});
}

Result<std::optional<ProviderResumeCursor>> DeepSeekDriver::rollback(std::uint64_t turns) {
  // Zero turns leaves the conversation as is and returns no cursor; otherwise the caller gets the
  // cursor of a forked session without the removed turns.
  if (turns == 0) return std::optional<ProviderResumeCursor>();
  auto forked = fork(turns);
  if (!forked) return std::unexpected(std::move(forked.error()));
  return std::optional<ProviderResumeCursor>(std::move(*forked));
}

Result<ProviderResumeCursor> DeepSeekDriver::fork(std::uint64_t turns_to_remove) {
  deepseek::Lease server;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock, then used outside it, so shut_down can run meanwhile while this fork
    // keeps its server leased until it returns.
    server = server_;
  }
  if (!server) return fail(std::string(kShuttingDown));
  return fork_session(server->server().address(), session_id_, cwd_, agent_preset_, *turn_ends_, turns_to_remove);
}

}  // namespace orvo::driver::deepseek
