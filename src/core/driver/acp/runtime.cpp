// The runtime thread of an ACP task: one poll over the agent's output, its standard
// error, the command queue and the agent's exit; the session's start-up, its command
// loop and the replies of its prompts.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/lines.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "core/command_env/command_env.h"
#include "core/driver/acp/cursor_session.h"
#include "core/driver/acp/internal.h"
#include "core/driver/acp/kimi_session.h"
#include "core/driver/text.h"
#include "protocol/i18n.h"

namespace orvo::driver::acp::detail {

namespace {

constexpr std::size_t kStderrLineMax = 65536;
// How long an agent that has closed its output is watched for its exit before the run
// ends as a closed connection: an agent that exits closes its output a moment before it
// can be seen to have ended.
constexpr int kExitAfterOutputMs = 500;
constexpr std::size_t kStderrTailMax = 65536;
// How much of the agent's output is read ahead of serving it (what its lines hold and
// what each costs to keep): past this, the agent waits on its own output.
constexpr std::size_t kReadAheadMax = std::size_t{4} << 20;
constexpr std::string_view kClientVersion = "0.0.4";

// Splits standard error into lines; a line past the cap arrives cut short, marked, and
// the rest of it up to its line feed is dropped. An unterminated last line comes as it is.
class StderrLines {
 public:
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    splitter_.feed(bytes, frames_);
    emit(on_line);
  }
  template <class OnLine>
  void finish(OnLine&& on_line) {
    splitter_.finish(frames_);
    emit(on_line);
  }

 private:
  template <class OnLine>
  void emit(OnLine& on_line) {
    for (const lines::Frame& f : frames_) {
      std::string line = utf8::lossy(f.text);
      if (f.kind == lines::Frame::Kind::too_long) line += "… [stderr line truncated]";
      on_line(std::move(line));
    }
    frames_.clear();
  }
  lines::Splitter splitter_{kStderrLineMax, lines::Splitter::Policy{.overlong = lines::Splitter::Overlong::keep_prefix,
                                                                    .strip_cr_of_unterminated = false}};
  std::vector<lines::Frame> frames_;
};

class Runtime {
 public:
  explicit Runtime(RuntimeInput in) : in_(std::move(in)) {}

  void run() {
    if (auto masked = unblock_child_signal(); !masked) {
      in_.exited->set();
      send(event::Error{fmt::format("{}: failed to normalize the provider signal mask: {}", in_.display_name,
                                    masked.error().message())});
      send(event::ProcessExited{});
      return;
    }
    std::optional<std::string> failure;
    if (auto started = start_agent(); !started) {
      failure = started.error().message();
    } else {
      if (auto session = run_session(); !session) failure = session.error().message();
      // Whatever still waits for the user is answered before the agent goes.
      if (peer_) {
        cancel_pending_permissions(permissions_, *peer_);
        cancel_pending_user_inputs(questions_, *peer_);
      }
    }
    // The agent has ended, or is ended now: what comes from here is refused.
    in_.exited->set();
    grok_title_->release();
    release_agent();
    if (overlong_) {
      send(event::Error{
          fmt::format("{}: agent message exceeds {} MiB", in_.display_name, in_.limits.max_message_bytes >> 20)});
    } else if (failure) {
      auto detail = stderr_error_detail(in_.stderr_lines->lines());
      send(event::Error{fmt::format("{}: {}", in_.display_name, detail ? *detail : *failure)});
    }
    send(event::ProcessExited{});
  }

 private:
  // The run ends without an error report: Shutdown, or every sender of the queue gone.
  struct Stopped {};

  template <class E>
  void send(E e) const {
    (void)in_.events.send(DriverEvent(std::move(e)));
  }

  static Result<void> unblock_child_signal() {
    sigset_t set;
    if (sigemptyset(&set) != 0 || sigaddset(&set, SIGCHLD) != 0) return fail(std::strerror(errno));
    if (int err = pthread_sigmask(SIG_UNBLOCK, &set, nullptr); err != 0) return fail(std::strerror(err));
    return {};
  }

  Result<void> start_agent() {
    auto child = command_env::spawn(in_.command);
    if (!child) return std::unexpected(std::move(child.error()));
    child_ = std::move(*child);
    out_ = std::move(child_.stdout_pipe());
    err_ = std::move(child_.stderr_pipe());
    input_ = std::move(child_.stdin_pipe());
    if (!input_ || !out_ || !err_) return fail("the agent's standard streams are unavailable");
    // Our end only: a full pipe makes a write return, so the run can wait on it in a poll.
    const int flags = ::fcntl(input_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(input_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return std::unexpected(os_error(errno, OsErrorText::description));
    }
    pidfd_ = process::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child_.pid(), 0)));
    rpc::PeerOptions options;
    options.max_line = in_.limits.max_message_bytes;
    peer_ = std::make_unique<rpc::Peer>(std::make_unique<InputSink>(*this), options);
    inbox_ = peer_->take_incoming();
    splitter_.emplace(in_.limits.max_message_bytes);
    block_pipe_signal();
    return {};
  }

  // The agent's group is killed while the agent is still unreaped, so the signal can
  // never reach a recycled process group; then the agent is reaped.
  void release_agent() {
    peer_.reset();
    input_.reset();
    if (child_.pid() > 0 && !child_.reaped()) {
      child_.kill();
      (void)child_.wait();
    }
  }

  // ------------------------------------------------------------------- the poll

  // One round of waiting and handling. False once the run must end (see stop_, exit_).
  bool pump() {
    run_deferred();
    serve_backlog();
    if (ended()) return false;
    if (awaited_ || !backlog_.empty()) return true;
    pollfd fds[4];
    nfds_t n = 0;
    auto add = [&](const process::UniqueFd& fd) {
      if (!fd) return -1;
      fds[n] = pollfd{fd.get(), POLLIN, 0};
      return static_cast<int>(n++);
    };
    const int out_at = add(out_), err_at = add(err_), pid_at = add(pidfd_);
    const int wake_at = static_cast<int>(n);
    fds[n++] = pollfd{in_.wake->fd(), POLLIN, 0};
    if (::poll(fds, n, pidfd_ ? -1 : 50) < 0) {
      if (errno == EINTR) return true;
      exit_error_ = std::strerror(errno);
      return false;
    }
    if (err_at >= 0 && fds[err_at].revents) read_stderr();
    if (out_at >= 0 && fds[out_at].revents) read_stdout();
    if (fds[wake_at].revents) take_commands();
    if ((pid_at >= 0 && fds[pid_at].revents) || (!pidfd_ && !out_)) check_exit();
    return !ended();
  }

  bool ended() const { return stop_ || exit_error_ || overlong_; }

  void read_stdout() {
    read_ahead();
    serve_backlog();
  }

  // Reads what the agent wrote into the backlog, without serving it.
  void read_ahead() {
    char buffer[64 * 1024];
    const ssize_t got = ::read(out_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return;
    std::vector<rpc::Frame> frames;
    if (got <= 0) {
      splitter_->finish(frames);
      out_.reset();
    } else {
      splitter_->feed(std::string_view(buffer, static_cast<std::size_t>(got)), frames);
    }
    for (rpc::Frame& frame : frames) {
      backlog_bytes_ += backlog_cost(frame);
      backlog_.push_back(std::move(frame));
    }
  }

  static std::size_t backlog_cost(const rpc::Frame& frame) { return sizeof(rpc::Frame) + frame.text.size(); }

  // The backlog holds as much as may be read ahead: the output is left unread, so an
  // agent that writes on and on while it is not served waits on its own pipe.
  bool backlog_full() const { return backlog_bytes_ >= kReadAheadMax; }

  // ------------------------------------------------------------------- the agent's input

  // The peer's output: the agent's standard input, written by the runtime thread only.
  class InputSink final : public rpc::LineSink {
   public:
    explicit InputSink(Runtime& runtime) : runtime_(runtime) {}
    Result<void> write_line(std::string_view line) override { return runtime_.write_input(line); }

   private:
    Runtime& runtime_;
  };

  // Writes one whole line. While the pipe is full the agent's output and standard error
  // are still read (the output only into the backlog, up to its bound: nothing may be
  // written before this line is whole) and the queue is watched, so an agent that writes
  // while it is sent to does not wait on us, and Shutdown is not held up. A line the
  // agent has not taken within the write limit, or a run that ends meanwhile, closes the
  // input for good: what is left of the line can never be sent.
  Result<void> write_input(std::string_view line) {
    if (!input_) return fail("the agent's standard input is closed", ErrorKind::io);
    const auto deadline = std::chrono::steady_clock::now() + in_.limits.input_write_limit;
    while (!line.empty()) {
      const ssize_t n = ::write(input_.get(), line.data(), line.size());
      if (n > 0) {
        line.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN) return std::unexpected(os_error(n < 0 ? errno : EIO, OsErrorText::description));
      // A run that is ending does not wait for the agent to make room.
      if (ended()) break;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        exit_error_ = "the agent stopped reading its standard input";
        break;
      }
      pollfd fds[4];
      nfds_t count = 0;
      fds[count++] = pollfd{input_.get(), POLLOUT, 0};
      fds[count++] = pollfd{in_.wake->fd(), POLLIN, 0};
      const int out_at = out_ && !backlog_full() ? static_cast<int>(count) : -1;
      if (out_at >= 0) fds[count++] = pollfd{out_.get(), POLLIN, 0};
      const int err_at = err_ ? static_cast<int>(count) : -1;
      if (err_) fds[count++] = pollfd{err_.get(), POLLIN, 0};
      if (::poll(fds, count, static_cast<int>(std::min<long long>(left, 60000))) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno, OsErrorText::description));
      }
      if (fds[1].revents) {
        take_commands();
        if (told_to_stop()) stop_ = true;
      }
      if (err_at >= 0 && fds[err_at].revents) read_stderr();
      if (out_at >= 0 && fds[out_at].revents) read_ahead();
    }
    if (line.empty()) return {};
    input_.reset();
    return fail("the agent's standard input is closed", ErrorKind::io);
  }

  // Hands the agent's lines to the peer one at a time, stopping after the reply that
  // a start-up step waits for: what follows it is for after that step.
  void serve_backlog() {
    while (!backlog_.empty() && !awaited_ && !ended()) {
      rpc::Frame frame = std::move(backlog_.front());
      backlog_.pop_front();
      backlog_bytes_ -= backlog_cost(frame);
      if (frame.kind == rpc::Frame::Kind::too_long) {
        overlong_ = true;
        return;
      }
      peer_->receive_frame(std::move(frame));
      drain_inbox();
    }
    if (backlog_.empty() && !out_ && !input_ended_) {
      input_ended_ = true;
      peer_->end_input();
      drain_inbox();
      output_closed();
    }
  }

  // The agent's output has ended, and with it the connection: the run ends now, even
  // when the agent goes on running (its group is killed as the run ends). An agent that
  // is exiting reports its exit status instead.
  void output_closed() {
    if (ended() || reading_last_output_) return;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      while (::poll(&p, 1, kExitAfterOutputMs) < 0 && errno == EINTR) {
      }
    }
    check_exit();
    if (!ended()) exit_error_ = "the agent closed its standard output";
  }

  void read_stderr() {
    char buffer[16 * 1024];
    const ssize_t got = ::read(err_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return;
    auto keep = [&](std::string line) { record_stderr_line(*in_.stderr_lines, std::move(line), STDERR_FILENO); };
    if (got <= 0) {
      stderr_lines_.finish(keep);
      err_.reset();
      return;
    }
    const std::string_view bytes(buffer, static_cast<std::size_t>(got));
    stderr_tail_.append(bytes);
    if (stderr_tail_.size() > kStderrTailMax) {
      stderr_tail_.erase(0, stderr_tail_.size() - kStderrTailMax);
      stderr_cut_ = true;
    }
    stderr_lines_.feed(bytes, keep);
  }

  // The agent has ended (its pidfd is readable, or without a pidfd its output closed):
  // what it still wrote is read, then the run ends with its exit status. The agent is
  // left unreaped until its group has been killed.
  void check_exit() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
      return;
    }
    // Whatever the agent wrote before it ended.
    reading_last_output_ = true;
    for (int round = 0; round < 1024 && (out_ || err_); ++round) {
      pollfd fds[2];
      nfds_t n = 0;
      if (out_ && !backlog_full()) fds[n++] = {out_.get(), POLLIN, 0};
      if (err_) fds[n++] = {err_.get(), POLLIN, 0};
      if (n == 0 || ::poll(fds, n, 0) <= 0) break;
      for (nfds_t i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        if (out_ && fds[i].fd == out_.get()) read_stdout();
        else if (err_ && fds[i].fd == err_.get()) read_stderr();
      }
      if (overlong_) break;
    }
    reading_last_output_ = false;
    if (overlong_) return;
    const int raw = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : (info.si_status & 0x7f);
    std::string text = "Process exited with " + process::ExitStatus::from_wait_status(raw).to_string();
    std::string_view tail = utf8::trim_end(stderr_tail_);
    if (!tail.empty()) {
      text += ": ";
      if (stderr_cut_) text += fmt::format("[stderr truncated; showing last {} bytes]\n", kStderrTailMax);
      text += utf8::lossy(tail);
    }
    exit_error_ = std::move(text);
    pidfd_.reset();
  }

  void take_commands() {
    in_.wake->clear();
    for (;;) {
      auto next = in_.commands.try_recv();
      if (!next) {
        if (next.error() == TryRecvError::closed) queue_closed_ = true;
        return;
      }
      held_.push_back(std::move(*next));
    }
  }

  // Shutdown queued, or the queue closed with nothing left in it.
  bool told_to_stop() const {
    for (const Request& r : held_)
      if (std::holds_alternative<request::Shutdown>(r.value)) return true;
    return queue_closed_ && held_.empty();
  }

  // ------------------------------------------------------------------- messages

  void drain_inbox() {
    for (;;) {
      auto item = inbox_.try_recv();
      if (!item) return;
      std::visit([&](auto& m) { handle(m); }, *item);
    }
  }

  void handle(rpc::Response& response) {
    const std::string key = json::to_string(response.id);
    if (awaiting_ && key == *awaiting_) {
      awaited_ = std::move(response);
      return;
    }
    const json::Value id = response.id;  // the reply itself is moved into the call
    complete_prompt(id, std::move(response));
  }

  void handle(rpc::Request& request) {
    if (request.method == "session/request_permission") {
      // Every runtime mode but ask lets the agent go ahead without asking.
      handle_permission_request(request, in_.runtime_mode != RuntimeMode::ask, permissions_, *peer_, in_.events);
      return;
    }
    if (handle_extension_request(request, questions_, *peer_, in_.events)) return;
    (void)peer_->respond_error(request.id, rpc::method_not_found());
  }

  void handle(rpc::Notification& n) {
    const json::Value* params = n.params ? &*n.params : nullptr;
    if (n.method == "session/update") {
      handle_session_update(params, in_.provider, replaying_, updates_, in_.events);
    } else {
      handle_extension_notification(n.method, params);
    }
  }

  // Every notification but session/update; only Grok Build's prompt end is read.
  void handle_extension_notification(std::string_view method, const json::Value* params) {
    if (method != "_x.ai/session/prompt_complete") return;
    if (auto session = finish_xai_prompt_complete(params, prompts_, in_.events)) grok_title_refresh(*session);
  }

  void handle(rpc::Problem& problem) {
    // Lines that are not JSON, or not messages, are passed over; reading that ends
    // (a line that is not UTF-8) ends the connection.
    if (problem.kind == rpc::Problem::Kind::input_failed) exit_error_ = problem.message;
  }

  // Sends a request and serves everything else until its reply comes. Fails with the
  // agent's error, or ends the run when the agent goes away or the task is stopped.
  std::expected<json::Value, std::variant<Error, Stopped>> request(std::string_view method, json::Value params) {
    const json::Value id(Uuid::new_v4().to_string());
    if (auto sent = peer_->send_request(id, method, std::move(params)); !sent) {
      // The write itself ended the run: the agent stopped reading, or the task was stopped.
      if (exit_error_) return std::unexpected(Error(*exit_error_));
      if (stop_) return std::unexpected(Stopped{});
      return std::unexpected(Error(fmt::format("failed to send outgoing request `{}`", method)));
    }
    awaiting_ = json::to_string(id);
    awaited_.reset();
    // Shutdown and a closed queue end the run here too: an agent that never answers
    // must not outlive its task.
    while (!awaited_) {
      if (told_to_stop()) stop_ = true;
      if (!pump()) break;
    }
    awaiting_.reset();
    if (!awaited_) {
      if (exit_error_) return std::unexpected(Error(*exit_error_));
      return std::unexpected(Stopped{});
    }
    rpc::Response reply = std::move(*awaited_);
    awaited_.reset();
    if (!reply.ok()) return std::unexpected(Error(reply.error_object().text()));
    return std::move(reply.result);
  }

  // ------------------------------------------------------------------- the session

  Result<void> run_session() {
    using Outcome = std::expected<json::Value, std::variant<Error, Stopped>>;
    auto as_result = [](Outcome& o) -> Result<void> {
      if (auto* e = std::get_if<Error>(&o.error())) return std::unexpected(std::move(*e));
      return {};
    };

    json::Value fs = object_of({{"readTextFile", false}, {"writeTextFile", false}});
    json::Value capabilities = object_of({{"fs", fs}, {"terminal", false}});
    if (in_.provider == ProviderKind::cursor) {
      capabilities.push("_meta", object_of({{"parameterizedModelPicker", true}}));
    }
    Outcome initialized = request(
        "initialize", object_of({{"protocolVersion", 1},
                                 {"clientCapabilities", capabilities},
                                 {"clientInfo", object_of({{"name", "orvo"}, {"version", kClientVersion}})}}));
    if (!initialized) return as_result(initialized);

    auto opened = open_session(*initialized);
    if (!opened) return as_result(opened);
    const std::string* id = opened->find_text("sessionId");
    session_id_ = id ? *id : std::string();
    if (const json::Value* options = opened->find("configOptions")) config_options_ = *options;

    if (auto mode = desired_mode(in_.provider, opened->find("modes"), in_.runtime_mode, in_.interaction_mode)) {
      // The agent goes on in its current mode when it refuses.
      Outcome set = request("session/set_mode", object_of({{"sessionId", session_id_}, {"modeId", *mode}}));
      if (!set && (std::holds_alternative<Stopped>(set.error()) || ended())) return end_of_run();
    }

    send(event::Connected{connected_cursor()});
    current_model_ = in_.model;
    apply_model(in_.reasoning_effort);
    if (ended()) return end_of_run();
    pending_branch_context_ = in_.fork_context;
    return command_loop();
  }

  Result<void> end_of_run() const {
    if (exit_error_) return fail(*exit_error_);
    return {};
  }

  void apply_model(const std::optional<std::string>& effort) {
    AcpRequest ask = [this](std::string_view method, json::Value params) -> std::optional<Result<json::Value>> {
      auto reply = request(method, std::move(params));
      if (reply) return Result<json::Value>(std::move(*reply));
      if (auto* e = std::get_if<Error>(&reply.error()); e && !ended()) return Result<json::Value>(std::unexpected(*e));
      return std::nullopt;
    };
    select_model(ask, session_id_, config_options_ ? &*config_options_ : nullptr, current_model_, effort, in_.events,
                 in_.provider);
  }

  // The opened session's reply, with "sessionId" set to the session's id.
  std::expected<json::Value, std::variant<Error, Stopped>> open_session(const json::Value& initialized) {
    const json::Value* caps = initialized.find("agentCapabilities");
    const bool can_load = caps && caps->find_bool("loadSession").value_or(false);
    const json::Value* session_caps = caps ? caps->find("sessionCapabilities") : nullptr;
    const json::Value* resume_cap = session_caps ? session_caps->find("resume") : nullptr;
    const bool can_resume = resume_cap && !resume_cap->is_null();

    auto with_id = [](json::Value reply, const std::string& id) {
      if (!reply.is_object()) reply = json::Value::object();
      reply.set("sessionId", json::Value(id));
      return reply;
    };
    if (const auto& resume = in_.resume_session_id) {
      if (can_resume) {
        auto resumed = request("session/resume", object_of({{"sessionId", *resume}, {"cwd", in_.cwd}}));
        if (resumed) return with_id(std::move(*resumed), *resume);
        if (std::holds_alternative<Stopped>(resumed.error()) || ended()) return resumed;
      }
      if (can_load) {
        replaying_.store(true, std::memory_order_release);
        auto loaded = request(
            "session/load",
            object_of({{"sessionId", *resume}, {"cwd", in_.cwd}, {"mcpServers", json::Value::array()}}));
        replaying_.store(false, std::memory_order_release);
        if (loaded) return with_id(std::move(*loaded), *resume);
        if (std::holds_alternative<Stopped>(loaded.error()) || ended()) return loaded;
      }
    }
    auto created = request("session/new", object_of({{"cwd", in_.cwd}, {"mcpServers", json::Value::array()}}));
    if (!created) return created;
    if (!created->find_text("sessionId")) {
      return std::unexpected(
          Error(i18n::translate_filled("errors.provider_no_session_id", {"provider"}, {in_.display_name})));
    }
    return created;
  }

  std::optional<ProviderResumeCursor> connected_cursor() const {
    switch (in_.provider) {
      case ProviderKind::cursor: return ProviderResumeCursor{cursor::Cursor{session_id_, std::nullopt}};
      case ProviderKind::fx: return ProviderResumeCursor{cursor::Fx{session_id_}};
      case ProviderKind::grok: return ProviderResumeCursor{cursor::Grok{session_id_}};
      case ProviderKind::kimi: return ProviderResumeCursor{cursor::Kimi{session_id_}};
      case ProviderKind::open_code: return ProviderResumeCursor{cursor::OpenCode{session_id_}};
      default: return std::nullopt;
    }
  }

  Result<void> command_loop() {
    for (;;) {
      while (held_.empty()) {
        if (queue_closed_) {
          stop_ = true;
          return {};
        }
        if (!pump()) {
          if (exit_error_) return fail(*exit_error_);
          return {};
        }
      }
      Request next = std::move(held_.front());
      held_.pop_front();
      if (std::holds_alternative<request::Shutdown>(next.value)) {
        stop_ = true;
        return {};
      }
      std::visit([&](auto& c) { serve(c); }, next.value);
      if (ended()) return exit_error_ ? fail(*exit_error_) : Result<void>{};
    }
  }

  void serve(request::Prompt& p) {
    std::string text = std::move(p.text);
    if (pending_branch_context_) {
      text = cursor_branch_envelope(*pending_branch_context_, text);
      pending_branch_context_.reset();
    }
    send(event::TurnStarted{});
    send_prompt(std::move(text));
  }

  void serve(request::Steer& s) {
    bool running;
    {
      std::lock_guard lock(prompts_.mu);
      running = !prompts_.list.empty();
    }
    if (!running) {
      send(event::SteerRejected{s.text, fmt::format("{} has no active turn to steer.", in_.display_name)});
      return;
    }
    send_prompt(s.text);
    send(event::SteerAccepted{std::move(s.text)});
  }

  void serve(request::Cancel&) {
    (void)peer_->notify("session/cancel", object_of({{"sessionId", session_id_}}));
    cancel_pending_permissions(permissions_, *peer_);
    cancel_pending_user_inputs(questions_, *peer_);
  }

  void serve(request::Respond& r) { answer_permission(permissions_, *peer_, r.request_id, std::move(r.option_id)); }

  void serve(request::RespondUserInput& r) { answer_user_input(questions_, *peer_, r.request_id, r.answers); }

  void serve(request::ApplyOptions& a) {
    // A new reasoning effort alone is not applied: the agents take it with a model.
    if (a.options.model == current_model_) return;
    current_model_ = std::move(a.options.model);
    apply_model(a.options.reasoning_effort);
  }

  // Background work, rollback and fork: nothing here to answer.
  template <class Other>
  void serve(Other&) {}

  // ------------------------------------------------------------------- prompt turns

  void send_prompt(std::string text) {
    {
      std::lock_guard lock(updates_.mu);
      updates_.agent_output_seen = false;
    }
    std::optional<std::string> prompt_id;
    if (in_.provider == ProviderKind::grok) prompt_id = Uuid::new_v4().to_string();
    // Kimi Code may end a failed turn silently; its log then tells why.
    const std::uint64_t wire_offset = in_.provider == ProviderKind::kimi ? kimi_wire_offset(session_id_) : 0;
    json::Value block = object_of({{"type", "text"}, {"text", std::move(text)}});
    json::Value prompt = json::Value::array();
    prompt.push(std::move(block));
    json::Value params = object_of({{"sessionId", session_id_}, {"prompt", std::move(prompt)}});
    if (prompt_id) params.push("_meta", object_of({{"promptId", *prompt_id}, {"requestId", *prompt_id}}));

    json::Value id(Uuid::new_v4().to_string());
    Result<void> sent = peer_->send_request(id, "session/prompt", std::move(params));
    {
      std::lock_guard lock(prompts_.mu);
      prompts_.list.push_back(PendingPrompt{session_id_, prompt_id, id, wire_offset});
    }
    // Reported after the caller's own event, as a reply arriving later would be.
    if (!sent) deferred_.emplace_back(std::move(id), std::unexpected(std::move(sent.error())));
  }

  void run_deferred() {
    while (!deferred_.empty()) {
      auto [id, reply] = std::move(deferred_.front());
      deferred_.pop_front();
      complete_prompt(id, std::move(reply));
    }
  }

  void complete_prompt(const json::Value& id, Result<rpc::Response> reply) {
    std::uint64_t wire_offset = 0;
    {
      std::lock_guard lock(prompts_.mu);
      for (const PendingPrompt& p : prompts_.list)
        if (p.request_id.kind() == id.kind() && p.request_id == id) wire_offset = p.wire_offset;
    }
    if (!remove_pending_prompt(prompts_, id)) return;
    std::optional<std::string> kimi_failure;
    if (in_.provider == ProviderKind::kimi && reply && reply->ok()) {
      bool output_seen;
      {
        std::lock_guard lock(updates_.mu);
        output_seen = updates_.agent_output_seen;
      }
      if (!output_seen) kimi_failure = kimi_turn_failure(session_id_, wire_offset, in_.limits.kimi_failure_deadline);
    }
    const bool success = report_prompt_outcome(reply, kimi_failure, in_.events);
    if (success && in_.provider == ProviderKind::grok) grok_title_refresh(session_id_);
  }

  // Grok Build's title from its own session files, on a thread of its own.
  void grok_title_refresh(const std::string& session_id) {
    start_grok_title_refresh(in_.grok_home, session_id, grok_title_, in_.events, in_.limits.grok_title_schedule);
  }

  RuntimeInput in_;
  process::Child child_;
  process::UniqueFd input_, out_, err_, pidfd_;
  std::unique_ptr<rpc::Peer> peer_;
  Receiver<rpc::Incoming> inbox_;
  std::optional<rpc::LineSplitter> splitter_;
  std::deque<rpc::Frame> backlog_;
  std::size_t backlog_bytes_ = 0;  // backlog_cost of what it holds
  bool input_ended_ = false;
  bool reading_last_output_ = false;  // inside check_exit: the exit is being reported already
  StderrLines stderr_lines_;
  std::string stderr_tail_;
  bool stderr_cut_ = false;

  std::deque<Request> held_;
  bool queue_closed_ = false;
  bool stop_ = false;
  bool overlong_ = false;
  std::optional<std::string> exit_error_;

  std::optional<std::string> awaiting_;
  std::optional<rpc::Response> awaited_;
  std::deque<std::pair<json::Value, Result<rpc::Response>>> deferred_;

  std::atomic<bool> replaying_{false};
  AcpUpdateState updates_;
  PendingPrompts prompts_;
  PendingPermissions permissions_;
  PendingUserInputs questions_;
  std::shared_ptr<GrokTitleShared> grok_title_ = std::make_shared<GrokTitleShared>();
  std::optional<json::Value> config_options_;  // as the session was opened with them
  std::string session_id_;
  std::optional<std::string> current_model_;
  std::optional<std::string> pending_branch_context_;
};

}  // namespace

void run_runtime(RuntimeInput input) { Runtime(std::move(input)).run(); }

}  // namespace orvo::driver::acp::detail
