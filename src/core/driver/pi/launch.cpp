// Starting Pi or Oh My Pi for one task, and the task's control object.

#include <fmt/format.h>

#include "core/command_env/command_env.h"
#include "core/driver/help_probe.h"
#include "core/driver/pi/pi.h"
#include "core/driver/process_threads.h"
#include "protocol/i18n.h"

namespace orvo::driver::pi {

// In RPC mode, Oh My Pi always gets "--yolo" and Pi gets "--approve" only when its help offers it.
// The Computer Use extension, skill and variables are added only for Pi.
process::Command command_line(bool oh_my_pi, const DriverStartOptions& options,
                              const std::optional<ComputerUsePaths>& computer_use, bool approve) {
  process::Command cmd = command_env::command(options.binary);
  cmd.cwd = options.cwd;
  cmd.args = {"--mode", "rpc"};
  if (oh_my_pi) cmd.args.emplace_back("--yolo");
  else if (approve) cmd.args.emplace_back("--approve");
  if (!oh_my_pi) cmd.set_env("PI_SKIP_VERSION_CHECK", "1");
  if (!oh_my_pi && computer_use) {
    cmd.args.insert(cmd.args.end(),
                    {"--extension", computer_use->extension.string(), "--skill", computer_use->skill.string()});
    cmd.set_env("ORVO_JS_REPL_SERVER", computer_use->js_repl.string());
    cmd.set_env("ORVO_COMPUTER_USE_SERVER", computer_use->helper_command);
    cmd.set_env("ORVO_COMPUTER_USE_PROCESS_DIRECTORY", computer_use->process_directory.string());
  }
  // All three streams are piped because start takes each of them for its own thread.
  cmd.in = cmd.out = cmd.err = process::Stdio::pipe;
  return cmd;
}

// ---------------------------------------------------------------------------------

PiDriver::PiDriver(Sender<Request> commands, bool oh_my_pi, std::chrono::milliseconds reply_wait,
                   std::unique_ptr<computer_use::ComputerUseRuntime> computer_use)
    : AgentDriver(std::move(commands), InteractionMode::build, RuntimeMode::full_access),
      oh_my_pi_(oh_my_pi),
      reply_wait_(reply_wait),
      computer_use_(std::move(computer_use)) {}

// Helper processes are ended first, while the runtime that names their directory and command still
// exists. The runtime is released last.
PiDriver::~PiDriver() {
  cancel_computer_use();
  shut_down();
  computer_use_.reset();
}

void PiDriver::cancel_computer_use() {
  if (computer_use_) computer_use::terminate_helper_processes(computer_use_->process_directory, computer_use_->command);
}

// The agent runs in full access: it never asks for permission.
void PiDriver::respond(std::string, std::string) {}

// Zero turns gives an empty cursor without asking the writer. Otherwise a Rollback request waits
// up to reply_wait_, with one error if the driver has stopped and another on timeout.
Result<std::optional<ProviderResumeCursor>> PiDriver::rollback(std::uint64_t turns) {
  if (turns == 0) return std::optional<ProviderResumeCursor>();
  const std::string name(display_name(oh_my_pi_));
  return ask<std::optional<ProviderResumeCursor>>(
      [&](auto reply) {
        return request::Rollback{turns, std::move(reply)};
      },
      reply_wait_, name + " driver stopped before rollback",
      "timed out waiting for " + name + " conversation rollback");
}

// Unlike rollback, even zero turns is sent to the writer as a Fork request.
Result<ProviderResumeCursor> PiDriver::fork(std::uint64_t turns_to_remove) {
  const std::string name(display_name(oh_my_pi_));
  return ask<ProviderResumeCursor>(
      [&](auto reply) {
        return request::Fork{turns_to_remove, std::move(reply)};
      },
      reply_wait_, name + " driver stopped before forking", "timed out waiting for " + name + " conversation fork");
}

// ---------------------------------------------------------------------------------

Result<std::unique_ptr<PiDriver>> start(bool oh_my_pi, DriverStartOptions options, DriverEventSender events,
                                        Timing timing) {
  const std::string name(display_name(oh_my_pi));
  // Only Build with Full access is accepted, the same modes the driver is constructed with.
  if (options.runtime_mode != RuntimeMode::full_access || options.interaction_mode != InteractionMode::build)
    return fail(name + " currently supports Build with Full access only");

  std::optional<std::string> resume_file;
  // A resume cursor must be of this flavour's own kind, OhMyPi for Oh My Pi and Pi for Pi. Another
  // provider's cursor fails and names that provider. The right kind without a session file fails
  // too.
  if (options.provider_cursor) {
    const ProviderResumeCursor& c = *options.provider_cursor;
    const std::optional<std::filesystem::path>* file = nullptr;
    if (oh_my_pi) {
      if (const auto* own = std::get_if<cursor::OhMyPi>(&c.value)) file = &own->session_file;
    } else if (const auto* own = std::get_if<cursor::Pi>(&c.value)) {
      file = &own->session_file;
    }
    if (!file)
      return fail(fmt::format("cannot resume {} from a {} cursor", name, provider_kind::display_name(c.provider())));
    if (!*file) return fail("cannot resume " + name + " because its native session file is missing");
    resume_file = (*file)->string();
  }
  // The model is only checked to split here, so a malformed one fails before any process is
  // spawned.
  if (options.model) {
    if (auto split = split_model(*options.model); !split) return std::unexpected(std::move(split.error()));
  }
  // Oh My Pi never uses Computer Use; the flag is ignored for it.
  std::unique_ptr<computer_use::ComputerUseRuntime> run_env;
  std::optional<ComputerUsePaths> paths;
  // Prepared only for Pi with Computer Use on. It gathers the extension, skill, REPL, helper
  // command and process directory that command_line passes on.
  if (!oh_my_pi && options.computer_use_enabled) {
    auto prepared = computer_use::prepare_runtime(preview_events(events));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    run_env = std::make_unique<computer_use::ComputerUseRuntime>(std::move(*prepared));
    auto extension = computer_use::pi_extension_path();
    if (!extension) return std::unexpected(std::move(extension.error()));
    paths = ComputerUsePaths{std::move(*extension), run_env->skill_file, run_env->js_repl, run_env->command.string(),
                             run_env->process_directory};
  }

  // Pi releases differ on "--approve": older ones need it, newer ones stop at it. A start
  // that cannot ask fails: it would start an older Pi without it.
  bool approve = false;
  // A failed probe stops the start rather than guessing the flag.
  if (!oh_my_pi) {
    auto offered = probe_option(options.binary, "--approve");
    if (!offered) return std::unexpected(std::move(offered.error()).context("could not ask Pi for its options"));
    approve = *offered;
  }
  process::Command cmd = command_line(oh_my_pi, options, paths, approve);
  auto run = AgentRun::spawn(
      cmd, SpawnTexts::pipes_of(fmt::format("failed to start `{} --mode rpc`", options.binary.string()), name));
  if (!run) return std::unexpected(std::move(run.error()));

  // The writer drains `commands_rx`. The reader and the driver each hold a sender, and `pending`
  // is shared by reader and writer so replies can meet their requests.
  auto [commands_tx, commands_rx] = make_channel<Request>();
  auto pending = std::make_shared<PendingRequests>();
  auto stderr_detail = std::make_shared<StderrDetail>();
  auto turn = std::make_shared<TurnFlag>();
  auto gate = std::make_shared<WriterGate>();

  auto started = run->start_reader(
      "orvo-pi-reader", [s = ReaderStart{run->take_stdout(), commands_tx, pending, events, oh_my_pi, turn}]() mutable {
        run_reader(std::move(s));
      });
  if (!started) return std::unexpected(std::move(started.error()));

  WriterStart writer{run->take_stdin(),
                     std::move(commands_rx),
                     pending,
                     events,
                     options.binary,
                     options.cwd,
                     std::move(resume_file),
                     options.model,
                     options.reasoning_effort,
                     oh_my_pi,
                     timing,
                     gate};
  started = run->start_writer("orvo-pi-writer", [w = std::move(writer)]() mutable { run_writer(std::move(w)); });
  if (!started) return std::unexpected(std::move(started.error()));

  // Error lines from stderr go into `stderr_detail`, which the exit watch below uses to explain an
  // exit.
  started = run->start_stderr("orvo-pi-stderr", [fd = run->take_stderr(), stderr_detail, events, name]() mutable {
    collect_stderr_error_lines(std::move(fd), name, std::move(stderr_detail), std::move(events));
  });
  if (!started) return std::unexpected(std::move(started.error()));

  // The exit watch reports the process's end with these texts. It shares the writer gate and the
  // turn flag so it can see an unfinished turn.
  ExitWatch watch;
  watch.stderr_detail = std::move(stderr_detail);
  watch.events = std::move(events);
  watch.exit_key = "errors.provider_rpc_exited";
  watch.exit_reason_key = "errors.provider_rpc_exited_reason";
  watch.provider = name;
  watch.writer_gate = std::move(gate);
  watch.turn = std::move(turn);
  watch.unfinished_turn_summary = i18n::translate_filled("errors.provider_complete_turn", {"provider"}, {name});
  watch.wait_failure_provider = name + " RPC";
  started = run->watch_exit("orvo-pi-process", std::move(watch));
  if (!started) return std::unexpected(std::move(started.error()));

  // The driver's sender is the last copy outside the reader. It is told when the agent has exited.
  auto driver = std::make_unique<PiDriver>(std::move(commands_tx), oh_my_pi, timing.reply_wait, std::move(run_env));
  driver->watch_agent_exit(run->exited());
  return driver;
}

}  // namespace orvo::driver::pi
