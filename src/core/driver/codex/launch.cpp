// Starting a Codex task, and the driver object the daemon holds for it.

#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "core/driver/codex/codex.h"
#include "core/driver/codex/internal.h"

namespace orvo::driver::codex {

// ---------------------------------------------------------------------------------
// The driver's operations.

CodexDriver::CodexDriver(Sender<CodexCommand> commands, InteractionMode interaction_mode, RuntimeMode runtime_mode,
                         Timing timing, std::unique_ptr<computer_use::ComputerUseRuntime> computer_use)
    : AgentDriver(std::move(commands), interaction_mode, runtime_mode),
      timing_(timing),
      computer_use_(std::move(computer_use)) {}

CodexDriver::~CodexDriver() {
  // A title attempt must not outlive its task.
  end_lookups();
  // The helpers end and the directory goes before Codex is told to stop.
  computer_use_.reset();
  shut_down();
}

// Acts only when the task was started with Computer Use; otherwise there is no runtime and nothing
// to end. The runtime's process directory and helper command let terminate_helper_processes find
// the helpers of this task alone.
void CodexDriver::cancel_computer_use() {
  if (computer_use_) computer_use::terminate_helper_processes(computer_use_->process_directory, computer_use_->command);
}

// Zero turns answers at once with an empty cursor and sends nothing to the writer. Otherwise a
// Rollback command carrying its reply sender is queued, and the call waits up to
// timing_.reply_wait. The two texts are the failures for a stopped driver and for a timeout. The
// reader settles the reply in settle_rollback, where success is an empty optional.
Result<std::optional<ProviderResumeCursor>> CodexDriver::rollback(std::uint64_t turns) {
  if (turns == 0) return std::optional<ProviderResumeCursor>();
  return ask<std::optional<ProviderResumeCursor>>(
      [&](Sender<RollbackReply> reply) {
        return command::Rollback{turns, std::move(reply)};
      },
      timing_.reply_wait, "Codex driver stopped before rollback", "timed out waiting for Codex conversation rollback");
}

// Unlike rollback, zero is not short-cut: a Fork command is always queued. The reader answers with
// a cursor for the "/thread/id" of the reply, or a failure when the reply has an error or no id.
Result<ProviderResumeCursor> CodexDriver::fork(std::uint64_t turns_to_remove) {
  return ask<ProviderResumeCursor>(
      [&](Sender<ForkReply> reply) {
        return command::Fork{turns_to_remove, std::move(reply)};
      },
      timing_.reply_wait, "Codex driver stopped before forking", "timed out waiting for Codex conversation fork");
}

// ---------------------------------------------------------------------------------
// Launch.

std::string json_string_literal(std::string_view text) {
  // utf8::lossy first makes the text valid UTF-8, so a path with stray bytes still gives a valid
  // quoted literal, e.g. /opt/a b becomes "/opt/a b" with the quotes included.
  std::string out;
  json::write_string(out, utf8::lossy(text));
  return out;
}

// The rows switch off the computer-use server, its skill and node_repl, and register orvo_js_repl
// with the helper and the process directory in its environment. Paths go through
// json_string_literal so spaces or quotes in them survive.
std::vector<std::string> computer_use_overrides(const std::filesystem::path& helper,
                                                const std::filesystem::path& js_repl,
                                                const std::filesystem::path& process_directory) {
  const std::string rows[] = {
      "user@example.com=false",
      "mcp_servers.computer-use.command=\"/usr/bin/true\"",
      "mcp_servers.computer-use.enabled=false",
      "skills.config=[{name=\"computer-use:computer-use\",enabled=false}]",
      "mcp_servers.node_repl.enabled=false",
      "mcp_servers.orvo_js_repl.command=" + json_string_literal(js_repl.string()),
      "mcp_servers.orvo_js_repl.args=[]",
      "mcp_servers.orvo_js_repl.env.ORVO_COMPUTER_USE_SERVER=" + json_string_literal(helper.string()),
      "mcp_servers.orvo_js_repl.env.ORVO_COMPUTER_USE_PROCESS_DIRECTORY=" +
          json_string_literal(process_directory.string()),
  };
  std::vector<std::string> args;
  // Each row becomes a "-c" flag followed by the row, so the nine rows give eighteen arguments.
  for (const std::string& row : rows) {
    args.push_back("-c");
    args.push_back(row);
  }
  return args;
}

// Steps run in order: check the cursor, gather Computer Use paths, spawn, start the preview
// monitor, build the shared state and peer, then start the writer, reader and stderr threads and
// the exit watch. Any early return drops run_env and run, which removes the directory and kills
// Codex.
Result<std::unique_ptr<CodexDriver>> start(DriverStartOptions options, DriverEventSender events, Timing timing) {
  std::optional<std::string> resume_thread_id;
  // A cursor from another provider fails before anything is spawned. A Codex cursor supplies the
  // thread to resume; no cursor means a new thread.
  if (options.provider_cursor) {
    const auto* codex = std::get_if<cursor::Codex>(&options.provider_cursor->value);
    if (!codex) {
      return fail("cannot resume Codex from a " +
                  std::string(provider_kind::display_name(options.provider_cursor->provider())) + " cursor");
    }
    resume_thread_id = codex->thread_id;
  }
  // Computer Use: the helper, the REPL server, the skills and a private process
  // directory; releasing the runtime removes the directory again on a failed start.
  std::unique_ptr<computer_use::ComputerUseRuntime> run_env;
  std::optional<std::filesystem::path> skill_root;
  // Each lookup returns its error at once. The process directory is created last, so a failed
  // lookup leaves no directory behind.
  if (options.computer_use_enabled) {
    auto helper = computer_use::mcp_server_command();
    if (!helper) return std::unexpected(std::move(helper.error()));
    auto js_repl = computer_use::js_repl_server_path();
    if (!js_repl) return std::unexpected(std::move(js_repl.error()));
    auto skills = computer_use::skill_root_path();
    if (!skills) return std::unexpected(std::move(skills.error()));
    auto directory = computer_use::create_process_directory();
    if (!directory) return std::unexpected(std::move(directory.error()));
    run_env = std::make_unique<computer_use::ComputerUseRuntime>();
    run_env->command = std::move(*helper);
    run_env->js_repl = std::move(*js_repl);
    run_env->process_directory = std::move(*directory);
    skill_root = std::move(*skills);
  }

  process::Command cmd = command_env::command(options.binary);
  cmd.args = {"app-server", "--stdio"};
  if (run_env) {
    for (std::string& arg : computer_use_overrides(run_env->command, run_env->js_repl, run_env->process_directory))
      cmd.args.push_back(std::move(arg));
    // The helper and directory also go into Codex's own environment, besides the MCP server's env
    // overrides.
    cmd.set_env("ORVO_COMPUTER_USE_SERVER", run_env->command.string());
    cmd.set_env("ORVO_COMPUTER_USE_PROCESS_DIRECTORY", run_env->process_directory.string());
  }
  cmd.cwd = options.cwd;
  // stdin carries the peer's requests, stdout feeds the reader thread and stderr feeds the stderr
  // watcher.
  cmd.in = cmd.out = cmd.err = process::Stdio::pipe;
  // Until the exit watcher holds the child, the run undoes a failed start: it kills and
  // reaps Codex, so the threads already started see their pipes end.
  auto run = AgentRun::spawn(cmd, SpawnTexts::pipes_of("failed to start `codex app-server`", "Codex"));
  if (!run) return std::unexpected(std::move(run.error()));
  // The monitor starts only after a successful spawn. If it fails, dropping run kills the
  // just-started Codex.
  if (run_env) {
    auto monitor = computer_use::start_preview_monitor(run_env->process_directory, preview_events(events));
    if (!monitor) return std::unexpected(std::move(monitor.error()));
    run_env->monitor = std::move(*monitor);
  }

  auto state = std::make_shared<CodexThreadState>();
  // Automatic titling is enabled only for a new thread, never for a resumed one.
  state->title.value.enabled = !resume_thread_id;
  std::optional<ProgramIdentity> program = program_identity(options.binary);
  // A program already known to refuse "thread/rollback" starts in revert mode. The knowledge comes
  // from remember_lacks_thread_rollback in the reader.
  state->rollback_by_revert.store(lacks_thread_rollback(program));
  auto last_stderr_error = std::make_shared<StderrDetail>();
  // commands_tx goes to the reader, for re-queued rollbacks and title jobs, and finally to the
  // driver. commands_rx goes only to the writer.
  auto [commands_tx, commands_rx] = make_channel<CodexCommand>();
  auto stdin_sink = std::make_unique<rpc::FdSink>(run->take_stdin());
  // The peer owns the sink. This raw pointer stays valid while the peer lives, and the writer and
  // reader share that peer.
  rpc::FdSink* stdin_handle = stdin_sink.get();
  rpc::PeerOptions peer_options;
  peer_options.dialect = rpc::Dialect::bare;
  auto peer = std::make_shared<rpc::Peer>(std::move(stdin_sink), peer_options);

  CodexWriterSetup setup{events,
                         std::move(commands_rx),
                         utf8::lossy(options.cwd.string()),
                         std::move(skill_root),
                         options.model,
                         options.reasoning_effort,
                         options.service_tier,
                         resume_thread_id,
                         state,
                         peer,
                         stdin_handle,
                         options.interaction_mode == InteractionMode::plan,
                         options.runtime_mode,
                         timing};
  // The gate is copied out before setup moves into the writer lambda, so the exit watch can
  // receive it below.
  std::shared_ptr<WriterGate> gate = setup.gate;
  if (auto w = run->start_writer("orvo-codex-writer", [s = std::move(setup)]() mutable { client_loop(std::move(s)); });
      !w) {
    return std::unexpected(std::move(w.error()));
  }

  ReaderContext reader_cx{events,      state,
                          peer,        TitleStarter{options.binary, options.cwd, run->lookups(), timing},
                          commands_tx, std::move(program)};
  if (auto r = run->start_reader("orvo-codex-reader",
                                 [fd = run->take_stdout(), cx = std::move(reader_cx)]() mutable {
                                   read_messages(std::move(fd), std::move(cx));
                                 });
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  // last_stderr_error is shared with the exit watch below, so the stderr thread's findings reach
  // the exit report.
  if (auto c = run->start_stderr("orvo-codex-stderr",
                                 [fd = run->take_stderr(), last_stderr_error, events]() mutable {
                                   watch_stderr(std::move(fd), std::move(events), std::move(last_stderr_error));
                                 });
      !c) {
    return std::unexpected(std::move(c.error()));
  }

  ExitWatch watch;
  watch.stderr_detail = std::move(last_stderr_error);
  watch.events = std::move(events);
  // Both exit and wait failures are reported under the app-server name.
  watch.provider = std::string(detail::kAppServer);
  watch.wait_failure_provider = std::string(detail::kAppServer);
  watch.writer_gate = std::move(gate);
  if (auto w = run->watch_exit("orvo-codex-process", std::move(watch)); !w)
    return std::unexpected(std::move(w.error()));

  // The driver takes run_env, so its destructor ends the helpers. tie_lookups lets that destructor
  // end title lookups through end_lookups.
  auto driver = std::make_unique<CodexDriver>(std::move(commands_tx), options.interaction_mode, options.runtime_mode,
                                              timing, std::move(run_env));
  driver->watch_agent_exit(run->exited());
  driver->tie_lookups(run->lookups());
  return driver;
}

}  // namespace orvo::driver::codex
