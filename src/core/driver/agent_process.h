#pragma once
// The agent-process skeleton: what every driver of an agent that runs as a child
// process shares, whatever its protocol.
//
// - `AgentRun` spawns the agent through command_env, leading a process group of its
//   own, with the standard streams its driver pipes (all three for a line protocol),
//   checks those pipes, and starts the driver's threads by name in the order the driver
//   chooses: a reader that turns the agent's lines into events, one writer that owns the
//   agent's standard input, a standard-error collector, and the exit watcher, which is
//   handed the child and the reading threads and reports processExited last. An agent
//   that only serves HTTP starts no reader or writer.
// - The end of an agent, whatever it does with its input: once the writer has ended
//   (the task was closed, the daemon is stopping, or the agent stopped reading) the
//   agent's input is closed, and an agent still running after kInputEndGrace is killed
//   with its whole group. When the agent ends, what is left of its group (a tool that
//   keeps the agent's output open) is killed with it.
// - `read_agent_lines` reads the agent's output lines with a byte cap per line: a
//   longer line is reported as an `error` event and skipped to its line feed without
//   being held in memory; the line after it is read as usual.
// - `Request` is the one type every writer consumes; `AgentDriver` is the DriverControl
//   base whose operations only queue a Request for that writer and return.
//
// Ownership: the reader owns standard output, the collector standard error, the
// writer standard input; the exit watcher owns the child. Until the watcher is started
// the AgentRun owns them all, and an AgentRun given up before that (a failed start)
// kills its child first, so the threads already started see their pipes end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/process.h"
#include "base/thread.h"
#include "core/driver/driver.h"
#include "core/driver/event.h"
#include "core/driver/process_threads.h"

namespace orvo::driver {

// ---------------------------------------------------------------------------------
// Requests: what the DriverControl operations (and a driver's own threads) ask of the
// writer. Requests that a driver's own threads add (a generated title, the answer to
// an agent's dialog) join this variant with the driver that needs them; a writer
// passes over the requests it does not serve.

namespace request {
struct Prompt {
  std::string text;
};
struct Steer {
  std::string text;
};
struct Cancel {};
struct Respond {
  std::string request_id;
  std::string option_id;
};
struct RespondUserInput {
  std::string request_id;
  std::vector<UserInputAnswer> answers;
};
struct ApplyOptions {
  SessionOptions options;
};
struct RefreshBackgroundWork {};
struct StopBackgroundWork {
  BackgroundWorkKey key;
  std::string control_id;
};
// Rollback and fork wait for their outcome: exactly one reply goes back on `reply`,
// from the writer or from whichever thread reads the agent's answer.
struct Rollback {
  std::uint64_t turns = 0;
  Sender<Result<std::optional<ProviderResumeCursor>>> reply;
};
struct Fork {
  std::uint64_t turns_to_remove = 0;
  Sender<Result<ProviderResumeCursor>> reply;
};
// A title the driver's own title thread generated, for the writer to announce.
struct SetTitle {
  std::string title;
};
// The reader's wish that the writer dismiss a dialog the agent opened (Pi's extensions).
struct CancelUiRequest {
  std::string id;
};
// The reader's wish that the writer cancel again: the agent recorded a prompt only after
// the user's cancel (OpenCode).
struct CancelAgain {};
// One answer to an agent's permission request in the agent's own words, worked out from
// the user's choice before it is queued (OpenCode).
struct PermissionReply {
  std::string request_id;
  std::string reply;
};
struct Shutdown {};
}  // namespace request

struct Request {
  std::variant<request::Prompt, request::Steer, request::Cancel, request::Respond, request::RespondUserInput,
               request::ApplyOptions, request::RefreshBackgroundWork, request::StopBackgroundWork, request::Rollback,
               request::Fork, request::SetTitle, request::CancelUiRequest, request::CancelAgain,
               request::PermissionReply, request::Shutdown>
      value;
};

// State a driver's threads share, each piece behind its own lock.
template <class T>
struct Locked {
  std::mutex mu;
  T value{};
};

// Blocks SIGPIPE on the calling thread: a write to a pipe the agent closed then fails
// with EPIPE instead of ending the daemon.
void block_pipe_signal();
// Writes all of `bytes`, retrying interrupted writes; the text of the failure, or
// nothing when everything went out. A write that takes nothing fails with "failed to
// write whole buffer".
std::optional<std::string> write_all(int fd, std::string_view bytes);

// The writer thread's loop: serves each request in order until Shutdown, the end of
// the queue (every sender gone), or `serve` answering false (the agent is cut off).
// Writes to a pipe the agent closed fail with EPIPE instead of signalling the daemon.
template <class Serve>
void serve_requests(Receiver<Request>& requests, Serve&& serve);

// ---------------------------------------------------------------------------------
// The base of the drivers whose operations queue requests.

class AgentDriver : public DriverControl {
 public:
  // `wake`, when given, is signalled after every request queued and once the queue is
  // let go, for a driver thread that polls the queue together with its agent's pipes.
  AgentDriver(Sender<Request> requests, InteractionMode interaction_mode, RuntimeMode runtime_mode,
              std::shared_ptr<const process::EventFd> wake = nullptr);
  AgentDriver(const AgentDriver&) = delete;
  AgentDriver& operator=(const AgentDriver&) = delete;
  // Ends the driver's lookups, queues Shutdown and lets go of the queue (see shut_down).
  ~AgentDriver() override;

  // The flag the agent's exit watcher sets once the agent has ended (AgentRun::exited),
  // before it reports the end: from then on prompts and steers are refused, so nothing
  // is acknowledged that no agent will run. Called by the launch before the driver is
  // shared.
  void watch_agent_exit(std::shared_ptr<const StopFlag> exited) { exited_ = std::move(exited); }
  // The lookups the driver makes beside its agent (AgentRun::lookups): ended when the
  // driver is released, so that none starts a program for a closed task.
  void tie_lookups(std::shared_ptr<LookupLife> lookups) { lookups_ = std::move(lookups); }

  // Refused with "errors.agent_exited" once the agent has ended (see watch_agent_exit)
  // or its writer has (nothing would take them to the agent).
  Result<void> prompt(std::string text) override;
  Result<void> steer(std::string text) override;
  void cancel() override;
  void refresh_background_work() override;
  void stop_background_work(BackgroundWorkKey key, std::string control_id) override;
  void respond(std::string request_id, std::string option_id) override;
  void respond_user_input(std::string request_id, std::vector<UserInputAnswer> answers) override;
  // False, with nothing queued, when the options change the runtime or interaction
  // mode the driver was started with; false too once the writer has ended.
  bool apply_options(SessionOptions options) override;

 protected:
  bool agent_exited() const { return exited_ && exited_->is_set(); }
  // Ends the lookups tied to the driver (see tie_lookups), for a driver that must do so
  // before the rest of its release.
  void end_lookups() {
    if (lookups_) lookups_->end();
  }

  // Whether the writer took the request (false once it has ended: the request is
  // dropped without a report).
  bool queue(Request request);
  // Queues Shutdown and lets go of the queue, once; a driver that must do so before
  // releasing its own resources calls it first in its destructor.
  void shut_down();

  // For the drivers that roll back or fork through their agent: queues the request
  // made from a reply sender and waits for the reply until `limit` passes. A closed
  // queue fails with `stopped`; no reply in time (or the reply dropped unsent) fails
  // with `timed_out`, the channel's reason kept as its cause.
  template <class T, class MakeRequest>
  Result<T> ask(MakeRequest&& make, std::chrono::milliseconds limit, std::string_view stopped,
                std::string_view timed_out);

 private:
  Sender<Request> requests_;
  InteractionMode interaction_mode_;
  RuntimeMode runtime_mode_;
  std::shared_ptr<const process::EventFd> wake_;
  // A prompt or steer queued, or refused when no agent will run it.
  Result<void> queue_turn_input(Request request);

  std::shared_ptr<const StopFlag> exited_;
  std::shared_ptr<LookupLife> lookups_;
};

// ---------------------------------------------------------------------------------
// Output lines.

// The error text of a line longer than the cap, after the program's name and ": ".
std::string overlong_line_message(std::string_view program, std::size_t max_line_bytes);

// Reads the agent's standard output to its end: each line goes to `on_line`; a line
// longer than `max_line_bytes` sends `error` with overlong_line_message instead. At the
// end, why reading stopped when it was not the end of the output (LineReader::failure).
template <class OnLine>
std::optional<std::string> read_agent_lines(process::UniqueFd out, std::size_t max_line_bytes, std::string_view program,
                                            const DriverEventSender& events, OnLine&& on_line);

// ---------------------------------------------------------------------------------
// The process and its threads.

// What a failed spawn says: `spawn_failed` as the context over the operating system's
// error, and for each stream the command asked to pipe, the error when the child lacks it.
struct SpawnTexts {
  std::string spawn_failed;  // "failed to start `claude` in streaming-input mode"
  std::string no_stdin, no_stdout, no_stderr;
  // The agent's name in what a thread that cannot be started says ("Claude").
  std::string name;
  // With "<name> stdin unavailable", "<name> stdout unavailable", "<name> stderr unavailable".
  static SpawnTexts pipes_of(std::string spawn_failed, std::string_view name);
};

class AgentRun {
 public:
  // Spawns `command` through command_env and checks the pipes it asked for. A stream
  // the command does not pipe (an HTTP server's input, say) is neither checked nor
  // offered. The descriptors of the run's own flags are made first: a flag without one
  // could never wake whoever waits on it (the exit watcher would wait for ever for an
  // agent whose input has ended), so a system that refuses one fails the start, under
  // `spawn_failed`, before any agent runs.
  static Result<AgentRun> spawn(const process::Command& command, const SpawnTexts& texts);

  AgentRun(AgentRun&&) noexcept = default;
  AgentRun& operator=(AgentRun&&) = delete;
  // Before the exit watcher took the child: kills it, then joins the reading threads.
  ~AgentRun();

  // The pipes, each taken once by the thread that will own it.
  process::UniqueFd take_stdin() { return std::move(in_); }
  process::UniqueFd take_stdout() { return std::move(out_); }
  process::UniqueFd take_stderr() { return std::move(err_); }
  // The child's process id, for a driver that signals its agent itself.
  pid_t pid() const { return child_.pid(); }
  // Set by the exit watcher once the agent has ended, before the end is reported (for
  // AgentDriver::watch_agent_exit).
  std::shared_ptr<const StopFlag> exited() const { return exited_; }
  // The lookups a driver makes beside this agent: the exit watcher ends them once the
  // agent has ended (for the driver's threads and AgentDriver::tie_lookups).
  std::shared_ptr<LookupLife> lookups() const { return lookups_; }

  // The reader and the collector are joined by the exit watcher; the writer is detached.
  // Once the writer's body has returned and let go of what it holds (the agent's input
  // among it), the agent's grace begins. A thread the system refuses fails with "could
  // not start the <name> reader thread" ("writer", "standard-error", "exit watcher"), the
  // system's error below it.
  template <class F>
  Result<void> start_reader(std::string name, F&& body);
  template <class F>
  Result<void> start_writer(std::string name, F&& body);
  template <class F>
  Result<void> start_stderr(std::string name, F&& body);
  // Hands the child, the reader and the collector to `watch` and starts the detached
  // watcher (watch_exit), which ends the agent once its writer has ended (unless the
  // watch names its own `ending`). The run is spent afterwards.
  Result<void> watch_exit(std::string name, ExitWatch watch);

 private:
  AgentRun() = default;
  template <class F>
  static Result<void> start_kept(std::jthread& slot, std::string name, F&& body);
  // The error of a thread of `role` that could not be started.
  Error thread_refused(Error cause, std::string_view role) const;

  // Declared first so that they are destroyed after the child has been killed.
  std::jthread reader_;
  std::jthread collector_;
  process::Child child_;
  process::UniqueFd in_, out_, err_;
  // Set when the writer has ended.
  std::shared_ptr<StopFlag> input_ended_ = std::make_shared<StopFlag>();
  std::shared_ptr<StopFlag> exited_ = std::make_shared<StopFlag>();
  std::shared_ptr<LookupLife> lookups_ = std::make_shared<LookupLife>();
  std::string name_;  // SpawnTexts::name
  bool watched_ = false;
};

// ---------------------------------------------------------------------------------
// Template definitions.

template <class Serve>
void serve_requests(Receiver<Request>& requests, Serve&& serve) {
  block_pipe_signal();
  while (auto next = requests.recv()) {
    if (std::holds_alternative<request::Shutdown>(next->value)) break;
    if (!serve(std::move(*next))) break;
  }
}

template <class T, class MakeRequest>
Result<T> AgentDriver::ask(MakeRequest&& make, std::chrono::milliseconds limit, std::string_view stopped,
                           std::string_view timed_out) {
  auto [reply_tx, reply_rx] = make_channel<Result<T>>();
  if (!queue(Request{make(std::move(reply_tx))})) return fail(std::string(stopped));
  auto reply = reply_rx.recv_for(limit);
  if (!reply) {
    Error cause(reply.error() == RecvError::timeout ? "timed out" : "the reply was dropped");
    return std::unexpected(std::move(cause).context(std::string(timed_out)));
  }
  return std::move(*reply);
}

template <class OnLine>
std::optional<std::string> read_agent_lines(process::UniqueFd out, std::size_t max_line_bytes, std::string_view program,
                                            const DriverEventSender& events, OnLine&& on_line) {
  LineReader lines(std::move(out), nullptr, max_line_bytes);
  while (auto read = lines.read()) {
    if (read->overlong) {
      (void)events.send(event::Error{overlong_line_message(program, max_line_bytes)});
      continue;
    }
    on_line(std::move(read->line));
  }
  return lines.failure();
}

template <class F>
Result<void> AgentRun::start_kept(std::jthread& slot, std::string name, F&& body) {
  auto thread = spawn_named(std::move(name), std::forward<F>(body));
  if (!thread) return std::unexpected(std::move(thread.error()));
  slot = std::move(*thread);
  return {};
}

template <class F>
Result<void> AgentRun::start_reader(std::string name, F&& body) {
  auto started = start_kept(reader_, std::move(name), std::forward<F>(body));
  if (!started) return std::unexpected(thread_refused(std::move(started.error()), "reader"));
  return started;
}

template <class F>
Result<void> AgentRun::start_writer(std::string name, F&& body) {
  std::jthread writer;
  auto started = start_kept(writer, std::move(name),
                            [body = std::decay_t<F>(std::forward<F>(body)), ended = input_ended_]() mutable {
                              {
                                auto serve = std::move(body);
                                serve();
                              }
                              ended->set();
                            });
  if (!started) return std::unexpected(thread_refused(std::move(started.error()), "writer"));
  writer.detach();
  return started;
}

template <class F>
Result<void> AgentRun::start_stderr(std::string name, F&& body) {
  auto started = start_kept(collector_, std::move(name), std::forward<F>(body));
  if (!started) return std::unexpected(thread_refused(std::move(started.error()), "standard-error"));
  return started;
}

}  // namespace orvo::driver
