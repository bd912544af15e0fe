// Starting a Codex task, and the driver object the daemon holds for it.

#include "base/utf8.h"
#include "core/driver/codex/codex.h"
#include "core/driver/codex/internal.h"
#include "core/driver/command_env.h"

namespace orvo::driver::codex {

// ---------------------------------------------------------------------------------
// The driver's operations.

CodexDriver::CodexDriver(Sender<CodexCommand> commands, InteractionMode interaction_mode, RuntimeMode runtime_mode,
                         std::shared_ptr<TitleAbort> title_abort, Timing timing)
    : AgentDriver(std::move(commands), interaction_mode, runtime_mode),
      title_abort_(std::move(title_abort)),
      timing_(timing) {}

CodexDriver::~CodexDriver() {
  // A title attempt must not outlive its task.
  if (title_abort_) title_abort_->abort();
  shut_down();
}

Result<std::optional<ProviderResumeCursor>> CodexDriver::rollback(std::uint64_t turns) {
  if (turns == 0) return std::optional<ProviderResumeCursor>();
  return ask<std::optional<ProviderResumeCursor>>(
      [&](Sender<RollbackReply> reply) {
        return command::Rollback{turns, std::move(reply)};
      },
      timing_.reply_wait, "Codex driver stopped before rollback", "timed out waiting for Codex conversation rollback");
}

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
  std::string out;
  json::write_string(out, utf8::lossy(text));
  return out;
}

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
  for (const std::string& row : rows) {
    args.push_back("-c");
    args.push_back(row);
  }
  return args;
}

Result<std::unique_ptr<CodexDriver>> start(DriverStartOptions options, DriverEventSender events, Timing timing) {
  std::optional<std::string> resume_thread_id;
  if (options.provider_cursor) {
    const auto* codex = std::get_if<cursor::Codex>(&options.provider_cursor->value);
    if (!codex) {
      return fail("cannot resume Codex from a " +
                  std::string(provider_kind::display_name(options.provider_cursor->provider())) + " cursor");
    }
    resume_thread_id = codex->thread_id;
  }
  if (options.computer_use_enabled) return fail("Computer Use is not available in this build");

  process::Command cmd = command_env::command(options.binary);
  cmd.args = {"app-server", "--stdio"};
  cmd.cwd = options.cwd;
  cmd.in = cmd.out = cmd.err = process::Stdio::pipe;
  // Until the exit watcher holds the child, the run undoes a failed start: it kills and
  // reaps Codex, so the threads already started see their pipes end.
  auto run = AgentRun::spawn(cmd, SpawnTexts::pipes_of("failed to start `codex app-server`", "Codex"));
  if (!run) return std::unexpected(std::move(run.error()));

  auto state = std::make_shared<CodexThreadState>();
  state->title.value.enabled = !resume_thread_id;
  auto last_stderr_error = std::make_shared<StderrDetail>();
  auto title_abort = std::make_shared<TitleAbort>();
  auto [commands_tx, commands_rx] = make_channel<CodexCommand>();
  auto stdin_sink = std::make_unique<rpc::FdSink>(run->take_stdin());
  rpc::FdSink* stdin_handle = stdin_sink.get();
  rpc::PeerOptions peer_options;
  peer_options.dialect = rpc::Dialect::bare;
  auto peer = std::make_shared<rpc::Peer>(std::move(stdin_sink), peer_options);

  CodexWriterSetup setup{events,
                         std::move(commands_rx),
                         utf8::lossy(options.cwd.string()),
                         std::nullopt,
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
  if (auto w = run->start_writer("orvo-codex-writer", [s = std::move(setup)]() mutable { client_loop(std::move(s)); });
      !w) {
    return std::unexpected(std::move(w.error()));
  }

  ReaderContext reader_cx{events, state, peer,
                          TitleStarter{commands_tx, options.binary, options.cwd, title_abort, timing}};
  if (auto r = run->start_reader("orvo-codex-reader",
                                 [fd = run->take_stdout(), cx = std::move(reader_cx)]() mutable {
                                   read_messages(std::move(fd), std::move(cx));
                                 });
      !r) {
    return std::unexpected(std::move(r.error()));
  }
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
  watch.provider = std::string(detail::kAppServer);
  watch.wait_failure_provider = std::string(detail::kAppServer);
  if (auto w = run->watch_exit("orvo-codex-process", std::move(watch)); !w)
    return std::unexpected(std::move(w.error()));

  return std::make_unique<CodexDriver>(std::move(commands_tx), options.interaction_mode, options.runtime_mode,
                                       std::move(title_abort), timing);
}

}  // namespace orvo::driver::codex
