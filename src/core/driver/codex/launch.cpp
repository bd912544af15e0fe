// Starting a Codex task, and the driver object the daemon holds for it.

#include <system_error>

#include "base/thread.h"
#include "base/utf8.h"
#include "core/driver/codex/codex.h"
#include "core/driver/codex/internal.h"
#include "core/driver/command_env.h"

namespace orvo::driver::codex {

// ---------------------------------------------------------------------------------
// The driver's operations.

CodexDriver::CodexDriver(Sender<CodexCommand> commands, InteractionMode interaction_mode, RuntimeMode runtime_mode,
                         std::shared_ptr<TitleAbort> title_abort, Timing timing)
    : commands_(std::move(commands)),
      interaction_mode_(interaction_mode),
      runtime_mode_(runtime_mode),
      title_abort_(std::move(title_abort)),
      timing_(timing) {}

CodexDriver::~CodexDriver() {
  // A title attempt must not outlive its task.
  if (title_abort_) title_abort_->abort();
  queue(CodexCommand{command::Shutdown{}});
  commands_.reset();
}

bool CodexDriver::queue(CodexCommand command) { return !commands_.send(std::move(command)).has_value(); }

void CodexDriver::prompt(std::string text) { queue(CodexCommand{command::Prompt{std::move(text)}}); }

void CodexDriver::steer(std::string text) { queue(CodexCommand{command::Steer{std::move(text)}}); }

void CodexDriver::cancel() { queue(CodexCommand{command::Cancel{}}); }

void CodexDriver::refresh_background_work() { queue(CodexCommand{command::RefreshBackgroundWork{}}); }

void CodexDriver::stop_background_work(BackgroundWorkKey key, std::string control_id) {
  queue(CodexCommand{command::StopBackgroundWork{std::move(key), std::move(control_id)}});
}

void CodexDriver::respond(std::string request_id, std::string option_id) {
  queue(CodexCommand{command::Respond{std::move(request_id), std::move(option_id)}});
}

void CodexDriver::respond_user_input(std::string request_id, std::vector<UserInputAnswer> answers) {
  queue(CodexCommand{command::RespondUserInput{std::move(request_id), std::move(answers)}});
}

bool CodexDriver::apply_options(SessionOptions options) {
  if (options.runtime_mode != runtime_mode_ || options.interaction_mode != interaction_mode_) return false;
  return queue(CodexCommand{command::ApplyOptions{std::move(options)}});
}

namespace {

// Waits for the one reply of a rollback or fork, counted from when it was queued.
template <class T>
Result<T> await_reply(Receiver<std::expected<T, std::string>>& replies, std::chrono::milliseconds limit,
                      std::string_view what) {
  auto got = replies.recv_for(limit);
  if (!got) {
    return std::unexpected(Error(got.error() == RecvError::timeout ? "timed out waiting on channel"
                                                                   : "channel is empty and disconnected")
                               .context("timed out waiting for Codex conversation " + std::string(what)));
  }
  if (!*got) return fail(std::move(got->error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**got);
  }
}

}  // namespace

Result<std::optional<ProviderResumeCursor>> CodexDriver::rollback(std::uint64_t turns) {
  if (turns == 0) return std::optional<ProviderResumeCursor>();
  auto [tx, rx] = make_channel<RollbackReply>();
  if (!queue(CodexCommand{command::Rollback{turns, std::move(tx)}})) return fail("Codex driver stopped before rollback");
  auto done = await_reply<void>(rx, timing_.reply_wait, "rollback");
  if (!done) return std::unexpected(std::move(done.error()));
  return std::optional<ProviderResumeCursor>();
}

Result<ProviderResumeCursor> CodexDriver::fork(std::uint64_t turns_to_remove) {
  auto [tx, rx] = make_channel<ForkReply>();
  if (!queue(CodexCommand{command::Fork{turns_to_remove, std::move(tx)}})) {
    return fail("Codex driver stopped before forking");
  }
  auto thread = await_reply<std::string>(rx, timing_.reply_wait, "fork");
  if (!thread) return std::unexpected(std::move(thread.error()));
  return ProviderResumeCursor{cursor::Codex{std::move(*thread)}};
}

// ---------------------------------------------------------------------------------
// Launch.

std::string json_string_literal(std::string_view text) {
  std::string out;
  json::write_string(out, utf8::lossy(text));
  return out;
}

std::vector<std::string> computer_use_overrides(const std::filesystem::path& helper, const std::filesystem::path& js_repl,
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

namespace {

template <class F>
Result<std::jthread> start_thread(std::string name, F&& body) {
  try {
    return spawn_named(std::move(name), std::forward<F>(body));
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
}

}  // namespace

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
  auto spawned = command_env::spawn(cmd);
  if (!spawned) return std::unexpected(std::move(spawned.error()).context("failed to start `codex app-server`"));
  // From here on a failed start leaves nothing behind: the child guard kills and reaps
  // Codex, the closed command queue ends the writer, and the reader ends with Codex's
  // output before its handle is joined.
  process::Child child = std::move(*spawned);
  process::UniqueFd stdin_fd = std::move(child.stdin_pipe());
  process::UniqueFd stdout_fd = std::move(child.stdout_pipe());
  process::UniqueFd stderr_fd = std::move(child.stderr_pipe());
  if (!stdin_fd) return fail("Codex stdin unavailable");
  if (!stdout_fd) return fail("Codex stdout unavailable");
  if (!stderr_fd) return fail("Codex stderr unavailable");

  auto state = std::make_shared<CodexThreadState>();
  state->title.value.enabled = !resume_thread_id;
  auto last_stderr_error = std::make_shared<StderrDetail>();
  auto title_abort = std::make_shared<TitleAbort>();
  auto [commands_tx, commands_rx] = make_channel<CodexCommand>();
  auto stdin_sink = std::make_unique<rpc::FdSink>(std::move(stdin_fd));
  rpc::FdSink* stdin_handle = stdin_sink.get();
  rpc::PeerOptions peer_options;
  peer_options.dialect = rpc::Dialect::bare;
  auto peer = std::make_shared<rpc::Peer>(std::move(stdin_sink), peer_options);

  std::string cwd_text = utf8::lossy(options.cwd.string());
  CodexWriterSetup setup{events,
                         std::move(commands_rx),
                         cwd_text,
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
  auto writer = start_thread("orvo-codex-writer", [s = std::move(setup)]() mutable { client_loop(std::move(s)); });
  if (!writer) return std::unexpected(std::move(writer.error()));
  writer->detach();

  // Failure after this point: kill Codex before joining the threads that read it.
  auto abandon = [&](Error e, std::jthread* reader) -> Result<std::unique_ptr<CodexDriver>> {
    child.kill();
    (void)child.wait();
    if (reader && reader->joinable()) reader->join();
    return std::unexpected(std::move(e));
  };

  ReaderContext reader_cx{events, state, peer, TitleStarter{commands_tx, options.binary, options.cwd, title_abort, timing}};
  auto reader = start_thread("orvo-codex-reader", [fd = std::move(stdout_fd), cx = std::move(reader_cx)]() mutable {
    read_messages(std::move(fd), std::move(cx));
  });
  if (!reader) return abandon(std::move(reader.error()), nullptr);

  auto collector = start_thread("orvo-codex-stderr", [fd = std::move(stderr_fd), last_stderr_error, events]() mutable {
    watch_stderr(std::move(fd), std::move(events), std::move(last_stderr_error));
  });
  if (!collector) return abandon(std::move(collector.error()), &*reader);

  // The watch is handed over only once its thread runs; until then it is ours to undo.
  auto watch = std::make_unique<ExitWatch>();
  watch->child = std::move(child);
  watch->reader = std::move(*reader);
  watch->collector = std::move(*collector);
  watch->stderr_detail = std::move(last_stderr_error);
  watch->events = std::move(events);
  watch->provider = std::string(detail::kAppServer);
  watch->wait_failure_provider = std::string(detail::kAppServer);
  auto watcher = start_thread("orvo-codex-process", [w = watch.get()] {
    std::unique_ptr<ExitWatch> owned(w);
    watch_exit(std::move(*owned));
  });
  if (!watcher) {
    watch->child.kill();
    (void)watch->child.wait();
    return std::unexpected(std::move(watcher.error()));  // the watch joins its reading threads as it goes
  }
  (void)watch.release();
  watcher->detach();

  return std::make_unique<CodexDriver>(std::move(commands_tx), options.interaction_mode, options.runtime_mode,
                                       std::move(title_abort), timing);
}

}  // namespace orvo::driver::codex
