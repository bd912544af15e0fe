#include <system_error>

#include "base/thread.h"
#include "base/uuid.h"
#include "core/driver/claude/claude.h"
#include "core/driver/claude/internal.h"
#include "core/driver/command_env.h"

namespace orvo::driver::claude {

// ---------------------------------------------------------------------------------
// Output followers' stop flags.

std::shared_ptr<StopFlag> FollowerStops::add() {
  auto flag = std::make_shared<StopFlag>();
  std::lock_guard lock(mu_);
  if (stopped_) flag->set();
  std::erase_if(flags_, [](const std::weak_ptr<StopFlag>& f) { return f.expired(); });
  flags_.push_back(flag);
  return flag;
}

void FollowerStops::stop_all() {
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
// The driver's operations: each queues one command for the writer.

ClaudeDriver::ClaudeDriver(Sender<ClaudeCommand> commands, std::shared_ptr<Locked<PendingQuestions>> pending_questions,
                           InteractionMode interaction_mode, RuntimeMode runtime_mode,
                           std::shared_ptr<FollowerStops> followers)
    : commands_(std::move(commands)),
      pending_questions_(std::move(pending_questions)),
      interaction_mode_(interaction_mode),
      runtime_mode_(runtime_mode),
      followers_(std::move(followers)) {}

ClaudeDriver::~ClaudeDriver() {
  queue(ClaudeCommand{command::Shutdown{}});
  commands_.reset();
  if (followers_) followers_->stop_all();
}

bool ClaudeDriver::queue(ClaudeCommand command) { return !commands_.send(std::move(command)).has_value(); }

void ClaudeDriver::prompt(std::string text) { queue(ClaudeCommand{command::Prompt{std::move(text)}}); }

void ClaudeDriver::steer(std::string text) { queue(ClaudeCommand{command::Steer{std::move(text)}}); }

void ClaudeDriver::cancel() { queue(ClaudeCommand{command::Cancel{}}); }

void ClaudeDriver::stop_background_work(BackgroundWorkKey key, std::string control_id) {
  queue(ClaudeCommand{command::StopBackgroundWork{std::move(key), std::move(control_id)}});
}

void ClaudeDriver::respond(std::string request_id, std::string option_id) {
  queue(ClaudeCommand{command::Respond{std::move(request_id), std::move(option_id)}});
}

void ClaudeDriver::respond_user_input(std::string request_id, std::vector<UserInputAnswer> answers) {
  std::optional<json::Value> input;
  {
    std::lock_guard lock(pending_questions_->mu);
    auto it = pending_questions_->value.find(request_id);
    if (it == pending_questions_->value.end()) return;
    input = std::move(it->second);
    pending_questions_->value.erase(it);
  }
  queue(ClaudeCommand{command::RespondUserInput{std::move(request_id), std::move(answers), std::move(*input)}});
}

bool ClaudeDriver::apply_options(SessionOptions options) {
  if (options.runtime_mode != runtime_mode_ || options.interaction_mode != interaction_mode_) return false;
  return queue(ClaudeCommand{command::ApplyOptions{std::move(options)}});
}

// ---------------------------------------------------------------------------------
// Launch.

std::optional<std::string> model_argument(const std::optional<std::string>& model,
                                          const std::optional<std::string>& context_window) {
  if (!model) return std::nullopt;
  if (context_window && *context_window == "1m" && !model->ends_with("[1m]")) return *model + "[1m]";
  return model;
}

namespace {

struct PermissionArgs {
  std::string_view mode;
  bool skip_permissions = false;
};

PermissionArgs permission_args(InteractionMode interaction, RuntimeMode runtime) {
  if (interaction == InteractionMode::plan) return {"plan"};
  switch (runtime) {
    case RuntimeMode::plan: return {"plan"};
    case RuntimeMode::ask: return {"default"};
    case RuntimeMode::auto_accept_edits: return {"acceptEdits"};
    case RuntimeMode::auto_: return {"auto"};
    case RuntimeMode::full_access: return {"bypassPermissions", true};
  }
  return {"default"};
}

template <class F>
Result<std::jthread> start_thread(std::string name, F&& body) {
  try {
    return spawn_named(std::move(name), std::forward<F>(body));
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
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
    if (!claude->session_id.empty()) {
      // The id becomes a command-line argument: only a UUID may go there.
      if (!Uuid::parse(claude->session_id)) return fail("Claude returned an invalid session ID", ErrorKind::invalid_input);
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
  cmd.args.push_back(resume ? "--resume" : "--session-id");
  cmd.args.push_back(session_id);
  cmd.in = cmd.out = cmd.err = process::Stdio::pipe;

  auto spawned = command_env::spawn(cmd);
  if (!spawned) return std::unexpected(std::move(spawned.error()).context("failed to start `claude` in streaming-input mode"));
  process::Child child = std::move(*spawned);
  process::UniqueFd stdin_fd = std::move(child.stdin_pipe());
  process::UniqueFd stdout_fd = std::move(child.stdout_pipe());
  process::UniqueFd stderr_fd = std::move(child.stderr_pipe());
  if (!stdin_fd) return fail("Claude stdin unavailable");
  if (!stdout_fd) return fail("Claude stdout unavailable");
  if (!stderr_fd) return fail("Claude stderr unavailable");

  (void)events.send(event::Connected{ProviderResumeCursor{cursor::Claude{session_id, resume_at}}});

  auto [commands_tx, commands_rx] = make_channel<ClaudeCommand>();
  auto active_turn = std::make_shared<Locked<bool>>();
  auto pending_stops = std::make_shared<Locked<PendingStops>>();
  auto pending_questions = std::make_shared<Locked<PendingQuestions>>();
  auto title_state = std::make_shared<std::atomic<std::uint8_t>>(0);
  auto stderr_detail = std::make_shared<StderrDetail>();
  auto followers = std::make_shared<FollowerStops>();
  auto driver = std::make_unique<ClaudeDriver>(commands_tx, pending_questions, options.interaction_mode,
                                               options.runtime_mode, followers);

  ReaderContext reader_cx{events,        commands_tx,
                          session_id,    pending_stops,
                          pending_questions, active_turn,
                          options.runtime_mode != RuntimeMode::ask, followers,
                          timing};
  auto reader = start_thread("orvo-claude-reader", [fd = std::move(stdout_fd), cx = std::move(reader_cx)]() mutable {
    read_stream(std::move(fd), std::move(cx));
  });
  if (!reader) return std::unexpected(std::move(reader.error()));

  detail::WriterStart writer_start{events,      std::move(commands_rx), session_id,         model,
                                   active_turn, title_state,            pending_stops,      std::move(stdin_fd),
                                   timing.title_waits};
  auto writer = start_thread("orvo-claude-writer", [w = std::move(writer_start)]() mutable {
    detail::run_writer(std::move(w));
  });
  if (!writer) return std::unexpected(std::move(writer.error()));
  writer->detach();

  auto collector = start_thread("orvo-claude-stderr", [fd = std::move(stderr_fd), stderr_detail, events]() mutable {
    collect_stderr_at_end(std::move(fd), std::string(detail::kProgram) + ": ", std::move(stderr_detail),
                          std::move(events));
  });
  if (!collector) return std::unexpected(std::move(collector.error()));

  ExitWatch watch;
  watch.child = std::move(child);
  watch.reader = std::move(*reader);
  watch.collector = std::move(*collector);
  watch.stderr_detail = std::move(stderr_detail);
  watch.events = std::move(events);
  watch.provider = std::string(detail::kProgram);
  auto watcher = start_thread("orvo-claude-process", [w = std::move(watch)]() mutable { watch_exit(std::move(w)); });
  if (!watcher) return std::unexpected(std::move(watcher.error()));
  watcher->detach();

  return driver;
}

}  // namespace orvo::driver::claude
