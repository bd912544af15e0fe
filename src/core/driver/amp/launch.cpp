// Starting Amp for a task, and the driver's own operations.

#include "core/command_env/command_env.h"
#include "core/driver/amp/amp.h"
#include "core/driver/help_probe.h"
#include "protocol/i18n.h"

namespace orvo::driver::amp {

// The pid cell is the same one start hands to the exit watcher, so cancel and the watcher both
// work on one pid.
AmpDriver::AmpDriver(Sender<Request> requests, InteractionMode interaction_mode, RuntimeMode runtime_mode,
                     std::shared_ptr<PidCell> pid)
    : AgentDriver(std::move(requests), interaction_mode, runtime_mode), pid_(std::move(pid)) {}

// Interrupts Amp with SIGINT by running /bin/kill on the pid in the shared cell. The kill's result
// is discarded, so a failed signal is not reported to anyone.
void AmpDriver::cancel() {
  // Held while /bin/kill runs: the exit watcher cannot reap Amp, and free its pid for
  // another process, under the signal.
  pid_->with_pid([](std::uint32_t pid) {
    (void)process::run(process::Command("/bin/kill", {"-INT", std::to_string(pid)}));
  });
}

// Both arguments are dropped and nothing is written to Amp.
void AmpDriver::respond(std::string request_id, std::string option_id) {
  (void)request_id;
  (void)option_id;
}

// Every option set is ignored, and false is returned for each of them.
bool AmpDriver::apply_options(SessionOptions options) {
  (void)options;
  return false;
}

Result<std::unique_ptr<AmpDriver>> start(DriverStartOptions options, DriverEventSender events, Timing timing) {
  // Only this one pair of modes gets past this check; any other pair fails before a process is
  // spawned.
  if (options.runtime_mode != RuntimeMode::full_access || options.interaction_mode != InteractionMode::build) {
    return fail("Amp currently supports Build with Full access only");
  }
  std::optional<std::string> thread_id;
  std::optional<std::string> branch_context;
  // A non-Amp cursor is refused. An Amp cursor with an empty thread id starts a new thread but
  // still hands its fork context on to the writer.
  if (options.provider_cursor) {
    const auto* amp = std::get_if<cursor::Amp>(&options.provider_cursor->value);
    if (!amp) {
      return fail("cannot resume Amp from a " +
                  std::string(provider_kind::display_name(options.provider_cursor->provider())) + " cursor");
    }
    if (!amp->thread_id.empty()) {
      // The id goes on Amp's argv, so it is checked before any command is built.
      if (auto checked = check_thread_id(amp->thread_id); !checked) return std::unexpected(std::move(checked.error()));
      thread_id = amp->thread_id;
    }
    branch_context = amp->fork_context;
  }

  process::Command command = command_env::command(options.binary);
  command.cwd = options.cwd;
  // Amp releases differ on "--effort": one that does not offer it stops at it. A start that
  // cannot ask fails rather than silently dropping the effort the user chose.
  bool effort = false;
  // The probe runs only when an effort was asked for, so starts without an effort never pay for
  // it.
  if (options.reasoning_effort) {
    auto offered = probe_option(options.binary, "--effort");
    if (!offered) return std::unexpected(std::move(offered.error()).context("could not ask Amp for its options"));
    effort = *offered;
  }
  command.args = arguments(options, thread_id, effort);
  command.in = command.out = command.err = process::Stdio::pipe;
  auto run = AgentRun::spawn(command, SpawnTexts::pipes_of("failed to start `amp` in streaming-input mode", "Amp"));
  if (!run) return std::unexpected(std::move(run.error()));
  // The pid cell is shared by the driver's cancel and, further down, the exit watcher.
  auto pid = std::make_shared<PidCell>(static_cast<std::uint32_t>(run->pid()));

  // A resumed thread is announced at once, carrying its branch context. A new thread is announced
  // later by the reader, when Amp's init line names its session.
  if (thread_id) (void)events.send(event::Connected{ProviderResumeCursor{cursor::Amp{*thread_id, branch_context}}});

  auto [requests_tx, requests_rx] = make_channel<Request>();
  auto turn = std::make_shared<TurnFlag>();
  auto login = std::make_shared<LoginNeeded>();
  auto gate = std::make_shared<WriterGate>();
  auto stderr_detail = std::make_shared<StderrDetail>();
  auto driver = std::make_unique<AmpDriver>(std::move(requests_tx), options.interaction_mode, options.runtime_mode,
                                            pid);
  driver->watch_agent_exit(run->exited());
  driver->tie_lookups(run->lookups());

  // The title polls run as lookups of this run, so they stop once the run's lookups have ended.
  TitleLookup title{options.binary, options.cwd, timing.title_waits, timing.command_limit};
  title.life = run->lookups();
  StreamReader reader(events, turn, std::move(title), thread_id, login);
  auto started = run->start_reader(
      "orvo-amp-reader", [fd = run->take_stdout(), limit = timing.max_line_bytes, r = std::move(reader)]() mutable {
        read_stream(std::move(fd), limit, std::move(r));
      });
  if (!started) return std::unexpected(std::move(started.error()));
  // The writer takes the branch context and wraps only the first prompt it writes with it.
  WriterStart writer{events, std::move(requests_rx), turn, std::move(branch_context), run->take_stdin(), login, gate};
  started = run->start_writer("orvo-amp-writer", [w = std::move(writer)]() mutable { run_writer(std::move(w)); });
  if (!started) return std::unexpected(std::move(started.error()));
  started = run->start_stderr("orvo-amp-stderr", [fd = run->take_stderr(), stderr_detail, events]() mutable {
    collect_stderr_at_end(std::move(fd), std::string(kProvider) + ": ", std::move(stderr_detail), std::move(events));
  });
  if (!started) return std::unexpected(std::move(started.error()));

  // The exit watcher shares the turn flag and the writer gate, so a turn still open when Amp exits
  // can be closed with the translated summary.
  ExitWatch watch;
  watch.stderr_detail = std::move(stderr_detail);
  watch.events = std::move(events);
  watch.provider = std::string(kProvider);
  watch.pid_cell = std::move(pid);
  watch.writer_gate = std::move(gate);
  watch.turn = std::move(turn);
  watch.unfinished_turn_summary = i18n::translate_filled("errors.provider_complete_turn", {"provider"}, {kProvider});
  started = run->watch_exit("orvo-amp-process", std::move(watch));
  if (!started) return std::unexpected(std::move(started.error()));
  return driver;
}

}  // namespace orvo::driver::amp
