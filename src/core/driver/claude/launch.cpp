/*
 * Turns the start options into a `claude` command line, spawns it with all three standard streams
 * piped, and starts the reader, writer, stderr and exit-watch threads around the queues and locked
 * state made here. The command queue's sender goes to the driver and the reader, and its receiver
 * goes to the writer. The reader and writer share the pending-stop map, the pending-question map
 * and the active-turn flag. The driver and the reader share one FollowerStops. connected is sent
 * right after the spawn, before any of the four threads is started.
 */
#include "base/uuid.h"
#include "core/command_env/command_env.h"
#include "core/driver/claude/claude.h"
#include "core/driver/claude/internal.h"

namespace orvo::driver::claude {

// ---------------------------------------------------------------------------------
// Output followers' stop flags.

std::shared_ptr<StopFlag> FollowerStops::add() {
  // The flag is made outside the lock. A flag added after stop_all comes back already set, so a
  // late follower stops at once. Flags that no follower still holds are pruned on each add.
  auto flag = std::make_shared<StopFlag>();
  std::lock_guard lock(mu_);
  if (stopped_) flag->set();
  std::erase_if(flags_, [](const std::weak_ptr<StopFlag>& f) { return f.expired(); });
  flags_.push_back(flag);
  return flag;
}

void FollowerStops::stop_all() {
  // The list is swapped out under the lock and the flags are set after it is released. stopped_
  // makes later adds start stopped, and a second call finds an empty list.
  std::vector<std::weak_ptr<StopFlag>> flags;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    flags.swap(flags_);
  }
  for (auto& weak : flags)
    if (auto flag = weak.lock()) flag->set();
}

// ---------------------------------------------------------------------------------
// The driver: the skeleton's queuing operations, and the followers stopped with it.

ClaudeDriver::ClaudeDriver(Sender<ClaudeCommand> commands, InteractionMode interaction_mode, RuntimeMode runtime_mode,
                           std::shared_ptr<FollowerStops> followers)
    : AgentDriver(std::move(commands), interaction_mode, runtime_mode), followers_(std::move(followers)) {}

ClaudeDriver::~ClaudeDriver() {
  shut_down();
  // Followers are stopped at release, without waiting for the agent to exit.
  if (followers_) followers_->stop_all();
}

// ---------------------------------------------------------------------------------
// Launch.

std::optional<std::string> model_argument(const std::optional<std::string>& model,
                                          const std::optional<std::string>& context_window) {
  if (!model) return std::nullopt;
  // Only the value "1m" changes the model: x becomes x[1m], and x[1m] stays as it is. Any other
  // window leaves the model unchanged.
  if (context_window && *context_window == "1m" && !model->ends_with("[1m]")) return *model + "[1m]";
  return model;
}

namespace {

struct PermissionArgs {
  std::string_view mode;
  bool skip_permissions = false;
};

PermissionArgs permission_args(InteractionMode interaction, RuntimeMode runtime) {
  // Plan interaction overrides the runtime mode. Full access is the only case that also sets
  // skip_permissions.
  if (interaction == InteractionMode::plan) return {"plan"};
  switch (runtime) {
    case RuntimeMode::plan: return {"plan"};
    case RuntimeMode::ask: return {"default"};
    case RuntimeMode::auto_accept_edits: return {"acceptEdits"};
    case RuntimeMode::auto_: return {"auto"};
    case RuntimeMode::full_access: return {"bypassPermissions", true};
  }
  // Reached only for a runtime value outside the listed enumerators.
  return {"default"};
}

}  // namespace

Result<std::unique_ptr<ClaudeDriver>> start(DriverStartOptions options, DriverEventSender events, Timing timing) {
  // Which conversation: the cursor's, or a new one.
  std::string session_id;
  bool resume = false;
  std::optional<std::string> resume_at;
  if (options.provider_cursor) {
    const auto* claude = std::get_if<cursor::Claude>(&options.provider_cursor->value);
    if (!claude) {
      return fail("cannot resume Claude Code from a " +
                  std::string(provider_kind::display_name(options.provider_cursor->provider())) + " cursor");
    }
    // A cursor with an empty session id starts a new conversation, yet its resume_at is still
    // passed on below.
    if (!claude->session_id.empty()) {
      // The id becomes a command-line argument: only a UUID may go there.
      if (!Uuid::parse(claude->session_id))
        return fail("Claude returned an invalid session ID", ErrorKind::invalid_input);
      session_id = claude->session_id;
      resume = true;
    }
    resume_at = claude->resume_at;
  }
  if (!resume) session_id = Uuid::new_v4().to_string();

  auto model = model_argument(options.model, options.context_window);
  auto permissions = permission_args(options.interaction_mode, options.runtime_mode);

  process::Command cmd = command_env::command(options.binary);
  cmd.cwd = options.cwd;
  // Both directions use stream-json, so reader and writer exchange one JSON object per line.
  // Permission prompts come over these streams, to be answered by the reader or the user.
  cmd.args = {"-p",
              "--input-format",
              "stream-json",
              "--output-format",
              "stream-json",
              "--verbose",
              "--include-partial-messages",
              "--thinking-display",
              "summarized",
              "--replay-user-messages",
              "--permission-prompt-tool",
              "stdio",
              "--permission-mode",
              std::string(permissions.mode)};
  if (permissions.skip_permissions) cmd.args.push_back("--dangerously-skip-permissions");
  if (model) {
    cmd.args.push_back("--model");
    cmd.args.push_back(*model);
  }
  if (options.reasoning_effort) {
    cmd.args.push_back("--effort");
    cmd.args.push_back(*options.reasoning_effort);
  }
  // A resumed conversation is named with --resume, and a new one is given its fresh id with
  // --session-id. Either way, the id in the connected cursor is the agent's.
  cmd.args.push_back(resume ? "--resume" : "--session-id");
  cmd.args.push_back(session_id);
  cmd.in = cmd.out = cmd.err = process::Stdio::pipe;

  auto run = AgentRun::spawn(cmd, SpawnTexts::pipes_of("failed to start `claude` in streaming-input mode", "Claude"));
  if (!run) return std::unexpected(std::move(run.error()));

  (void)events.send(event::Connected{ProviderResumeCursor{cursor::Claude{session_id, resume_at}}});

  auto [commands_tx, commands_rx] = make_channel<ClaudeCommand>();
  auto active_turn = std::make_shared<Locked<bool>>();
  auto pending_stops = std::make_shared<Locked<PendingStops>>();
  auto pending_questions = std::make_shared<Locked<PendingQuestions>>();
  auto title_state = std::make_shared<std::atomic<std::uint8_t>>(0);
  auto stderr_detail = std::make_shared<StderrDetail>();
  auto followers = std::make_shared<FollowerStops>();
  auto gate = std::make_shared<WriterGate>();
  // The driver holds its own copy of the sender. On any early return below, destroying it queues
  // shutdown and stops the followers.
  auto driver = std::make_unique<ClaudeDriver>(commands_tx, options.interaction_mode, options.runtime_mode, followers);
  driver->watch_agent_exit(run->exited());
  driver->tie_lookups(run->lookups());

  // The reader gets its own command sender so it can queue permission answers for the writer.
  ReaderContext reader_cx{events,
                          commands_tx,
                          session_id,
                          pending_stops,
                          pending_questions,
                          active_turn,
                          options.runtime_mode != RuntimeMode::ask,
                          followers,
                          timing};
  auto started = run->start_reader(
      "orvo-claude-reader",
      [fd = run->take_stdout(), cx = std::move(reader_cx)]() mutable { read_stream(std::move(fd), std::move(cx)); });
  if (!started) return std::unexpected(std::move(started.error()));

  detail::WriterStart writer_start{events,
                                   std::move(commands_rx),
                                   session_id,
                                   model,
                                   active_turn,
                                   title_state,
                                   pending_stops,
                                   pending_questions,
                                   run->take_stdin(),
                                   timing.title_waits,
                                   gate,
                                   run->lookups()};
  // The writer gets the title waits and the run's lookup lifetime so its title polls end with the
  // agent. The gate is shared with the exit watch.
  started = run->start_writer("orvo-claude-writer",
                              [w = std::move(writer_start)]() mutable { detail::run_writer(std::move(w)); });
  if (!started) return std::unexpected(std::move(started.error()));

  started = run->start_stderr("orvo-claude-stderr", [fd = run->take_stderr(), stderr_detail, events]() mutable {
    collect_stderr_at_end(std::move(fd), std::string(detail::kProgram) + ": ", std::move(stderr_detail),
                          std::move(events));
  });
  if (!started) return std::unexpected(std::move(started.error()));

  ExitWatch watch;
  watch.stderr_detail = std::move(stderr_detail);
  watch.events = std::move(events);
  watch.provider = std::string(detail::kProgram);
  watch.writer_gate = std::move(gate);
  // The exit watcher is started last. It reuses the stderr detail collected by the stderr thread
  // and the events sender moved in here.
  started = run->watch_exit("orvo-claude-process", std::move(watch));
  if (!started) return std::unexpected(std::move(started.error()));

  return driver;
}

}  // namespace orvo::driver::claude
