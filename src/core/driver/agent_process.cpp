/*
 * Provides three pieces used around an agent child process: a pipe writer that turns a closed pipe
 * into an error text rather than a signal, an AgentDriver that wraps each public call as a Request
 * on a sender and wakes the consumer through an optional event fd, and AgentRun, which spawns the
 * agent in its own process group and takes its pipes. A started run must be handed to watch_exit,
 * which moves the child, reader and collector into a detached watcher thread. Until that happens,
 * destroying the run ends its lookups and kills the child.
 */
#include "core/driver/agent_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/command_env/command_env.h"
#include "protocol/i18n.h"

namespace orvo::driver {

// ---------------------------------------------------------------------------------
// Writing.

void block_pipe_signal() {
  // Blocks SIGPIPE only for the calling thread, so its writes to a closed pipe fail with EPIPE
  // instead of ending the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

namespace {

// An EPIPE leaves a SIGPIPE pending on the blocked thread; take it, so it is never
// delivered once the mask changes.
void discard_pending_pipe_signal() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  timespec none{};
  // The zero timeout makes each wait a poll; the loop takes pending SIGPIPEs until none is left.
  while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
  }
}

}  // namespace

// Returns nothing on success or the error text; partial writes resume at the remaining bytes and
// EINTR retries.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      if (err == EPIPE) discard_pending_pipe_signal();
      return std::string(std::strerror(err));
    }
    // A write that makes no progress is an error, so the loop cannot spin forever.
    if (n == 0) return std::string("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------
// The queuing driver.

AgentDriver::AgentDriver(Sender<Request> requests, InteractionMode interaction_mode, RuntimeMode runtime_mode,
                         std::shared_ptr<const process::EventFd> wake)
    : requests_(std::move(requests)),
      interaction_mode_(interaction_mode),
      runtime_mode_(runtime_mode),
      wake_(std::move(wake)) {}

// Lookups are ended before the shutdown request is queued.
AgentDriver::~AgentDriver() {
  end_lookups();
  shut_down();
}

// Only the first call queues Shutdown; dropping the sender afterwards makes later calls and every
// queue call no-ops.
void AgentDriver::shut_down() {
  if (!requests_) return;
  queue(Request{request::Shutdown{}});
  requests_.reset();
  if (wake_) wake_->signal();
}

bool AgentDriver::queue(Request request) {
  // Taken only when a sender exists and send returns no value; the consumer is woken only for
  // taken requests.
  const bool taken = requests_ && !requests_.send(std::move(request)).has_value();
  if (taken && wake_) wake_->signal();
  return taken;
}

Result<void> AgentDriver::queue_turn_input(Request request) {
  // An exited agent fails at once, and a refused queue gives the same translated error.
  if (agent_exited() || !queue(std::move(request))) return fail(i18n::translate("errors.agent_exited"));
  return {};
}

Result<void> AgentDriver::prompt(std::string text) {
  return queue_turn_input(Request{request::Prompt{std::move(text)}});
}

Result<void> AgentDriver::steer(std::string text) { return queue_turn_input(Request{request::Steer{std::move(text)}}); }

void AgentDriver::cancel() { queue(Request{request::Cancel{}}); }

void AgentDriver::refresh_background_work() { queue(Request{request::RefreshBackgroundWork{}}); }

void AgentDriver::stop_background_work(BackgroundWorkKey key, std::string control_id) {
  queue(Request{request::StopBackgroundWork{std::move(key), std::move(control_id)}});
}

void AgentDriver::respond(std::string request_id, std::string option_id) {
  queue(Request{request::Respond{std::move(request_id), std::move(option_id)}});
}

void AgentDriver::respond_user_input(std::string request_id, std::vector<UserInputAnswer> answers) {
  queue(Request{request::RespondUserInput{std::move(request_id), std::move(answers)}});
}

bool AgentDriver::apply_options(SessionOptions options) {
  // A change of runtime or interaction mode is refused without queuing; such options cannot be
  // applied to a running driver.
  if (options.runtime_mode != runtime_mode_ || options.interaction_mode != interaction_mode_) return false;
  return queue(Request{request::ApplyOptions{std::move(options)}});
}

// ---------------------------------------------------------------------------------
// Lines.

std::string overlong_line_message(std::string_view program, std::size_t max_line_bytes) {
  return std::string(program) + ": agent output line exceeded " + std::to_string(max_line_bytes) +
         " bytes and was skipped";
}

// ---------------------------------------------------------------------------------
// The process.

SpawnTexts SpawnTexts::pipes_of(std::string spawn_failed, std::string_view name) {
  // Each pipe message is the name followed by the stream, such as "fx stdout unavailable".
  std::string n(name);
  return SpawnTexts{std::move(spawn_failed), n + " stdin unavailable", n + " stdout unavailable",
                    n + " stderr unavailable", n};
}

Result<AgentRun> AgentRun::spawn(const process::Command& command, const SpawnTexts& texts) {
  AgentRun run;
  run.name_ = texts.name;
  // All three stop flags are readied before spawning, so a failure there leaves no child behind.
  const std::shared_ptr<const StopFlag> flags[] = {run.input_ended_, run.exited_, run.lookups_->stop()};
  for (const auto& flag : flags) {
    if (auto ready = flag->ready(); !ready)
      return std::unexpected(std::move(ready.error()).context(texts.spawn_failed));
  }
  // Its own group: the agent and whatever it starts can be ended together.
  process::Command grouped = command;
  // The copy keeps the caller's command unchanged while forcing a process group.
  grouped.own_process_group = true;
  auto spawned = command_env::spawn(grouped);
  if (!spawned) return std::unexpected(std::move(spawned.error()).context(texts.spawn_failed));
  run.child_ = std::move(*spawned);
  run.in_ = std::move(run.child_.stdin_pipe());
  run.out_ = std::move(run.child_.stdout_pipe());
  run.err_ = std::move(run.child_.stderr_pipe());
  // A pipe is only required for a stream the command asked to be piped.
  if (command.in == process::Stdio::pipe && !run.in_) return fail(texts.no_stdin);
  if (command.out == process::Stdio::pipe && !run.out_) return fail(texts.no_stdout);
  if (command.err == process::Stdio::pipe && !run.err_) return fail(texts.no_stderr);
  return run;
}

AgentRun::~AgentRun() {
  // A start given up half way: without the child, the threads already started see their
  // pipes end and can be joined.
  if (watched_) return;
  if (lookups_) lookups_->end();
  child_.kill();
}

// Moves the child, reader and collector into the watch and fills only the flags the caller left
// empty with the run's own, so caller-supplied flags take precedence.
Result<void> AgentRun::watch_exit(std::string name, ExitWatch watch) {
  watch.child = std::move(child_);
  watch.reader = std::move(reader_);
  watch.collector = std::move(collector_);
  if (!watch.ending) watch.ending = input_ended_;
  if (!watch.exited) watch.exited = exited_;
  if (!watch.lookups) watch.lookups = lookups_;
  // Set before the thread starts, so the destructor no longer ends lookups or kills the child once
  // ownership has moved.
  watched_ = true;
  auto watcher = spawn_named(std::move(name), [w = std::move(watch)]() mutable { driver::watch_exit(std::move(w)); });
  if (!watcher) return std::unexpected(thread_refused(std::move(watcher.error()), "exit watcher"));
  // Detached: the watcher owns everything moved into it and is never joined.
  watcher->detach();
  return {};
}

// With name "fx" and role "exit watcher" the text is "could not start the fx exit watcher thread";
// an empty name is left out.
Error AgentRun::thread_refused(Error cause, std::string_view role) const {
  std::string text = "could not start the ";
  if (!name_.empty()) text += name_ + " ";
  text += std::string(role) + " thread";
  return std::move(cause).context(std::move(text));
}

}  // namespace orvo::driver
