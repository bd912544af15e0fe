/*
 * Drives a helper process over newline-delimited JSON-RPC on its standard input and output, and
 * answers the script's sky operations with it. host_sky_call holds the state's lock and starts a
 * ComputerUseClient on first use: spawn, a detached stderr echo thread, the eventfd, the watchdog
 * and the initialize handshake. It then sends one tools/call request and shapes the result with
 * sky_value. Each request arms the HelperWatchdog with its deadline before writing and disarms it
 * after the exchange. A watchdog that had to send SIGKILL signals the shared eventfd, so the poll
 * in write_all or next_frame wakes. A failed request or an isError result drops the client, and
 * its destructor stops the watchdog before reaping the helper.
 */
#include "js_repl/computer_use_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "base/utf8.h"

namespace orvo::js_repl {
namespace {

constexpr std::string_view kTimedOut = "Computer Use request timed out";
constexpr std::string_view kInvalidJson = "Computer Use helper returned invalid JSON";
constexpr std::string_view kStderrPrefix = "Orvo Computer Use: ";
// The only tool names host_sky_call forwards; any other name is answered with an error before a
// helper is looked at or started.
constexpr std::array<std::string_view, 10> kOperations = {
    "list_apps", "get_app_state", "click",  "drag",      "perform_secondary_action",
    "set_value", "select_text",   "scroll", "press_key", "type_text"};

// Longer waits than this are waits without a limit (a timeout_ms near 2^64 ms).
constexpr __int128 kLongestWaitNs = __int128{100} * 365 * 24 * 3600 * 1'000'000'000;

}  // namespace

// The helper's guard, armed for one request at a time: terminates the helper when the
// request's deadline passes first. One thread for the helper's life, so a request costs
// no thread start.
class HelperWatchdog {
 public:
  // The object is built before the thread so the lambda can hold its address, and the unique_ptr
  // keeps that address fixed when it is returned. If the thread cannot start, w is destroyed with
  // thread_ not joinable, so its destructor only sets stopping_.
  static Result<std::unique_ptr<HelperWatchdog>> start(pid_t pid, std::chrono::milliseconds grace,
                                                       const process::EventFd& gave_up) {
    std::unique_ptr<HelperWatchdog> w(new HelperWatchdog(pid, grace, gave_up));
    auto thread = spawn_named("orvo-js-repl-computer-use-timeout", [self = w.get()] { self->run(); });
    if (!thread) {
      return std::unexpected(
          std::move(thread.error()).context("could not start the Computer Use helper's watchdog thread"));
    }
    w->thread_ = std::move(*thread);
    return w;
  }

  // stopping_ is set under the lock so run's predicates see it before the join. A run waiting out
  // a kill's grace sees changed() and skips the SIGKILL.
  ~HelperWatchdog() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The generation bump makes a run already waiting on an earlier deadline see changed() and
  // re-read deadline_. fired_ is cleared so disarm reports only this request's kill.
  void arm(Instant deadline) {
    {
      std::lock_guard lock(mu_);
      deadline_ = deadline;
      ++generation_;
      fired_ = false;
    }
    cv_.notify_all();
  }

  // Stands the watchdog down, waiting for a kill in progress; whether it fired.
  bool disarm() {
    // Clearing deadline_ and bumping generation_ wakes run. Waiting while killing_ is set keeps
    // /bin/kill or SIGKILL from landing after the caller reaps the helper. fired_ stays true from
    // the deadline pass until the next arm.
    std::unique_lock lock(mu_);
    deadline_.reset();
    ++generation_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !killing_; });
    return fired_;
  }

 private:
  HelperWatchdog(pid_t pid, std::chrono::milliseconds grace, const process::EventFd& gave_up)
      : pid_(pid), grace_(grace), gave_up_(gave_up) {}

  // Holds mu_ except while the kill command runs. Each pass snapshots the deadline and generation;
  // any arm, disarm or stop changes what `changed` tests, so every wait ends early and the loop
  // re-reads the state.
  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (!deadline_) {
        cv_.wait(lock, [this] { return stopping_ || deadline_.has_value(); });
        continue;
      }
      const Instant deadline = *deadline_;
      const std::uint64_t armed = generation_;
      auto changed = [this, armed] { return stopping_ || generation_ != armed; };
      const __int128 remaining = deadline.ns - Instant::now().ns;
      // Beyond about a hundred years, the nanosecond count might not fit the int64 that wait_for
      // is given, so the wait is only for a change.
      if (remaining > kLongestWaitNs) {
        cv_.wait(lock, changed);
        continue;
      }
      // Example: a deadline 30 ms away gives remaining 30'000'000 ns. wait_for sleeps that long
      // unless changed, and the next pass finds remaining <= 0.
      if (remaining > 0) {
        cv_.wait_for(lock, std::chrono::nanoseconds(static_cast<std::int64_t>(remaining)), changed);
        continue;  // looks again: stood down, re-armed, or due
      }
      // Due. fired_ makes the request report a timeout even if the helper then answers or exits.
      // The lock is released while the kill command runs, and killing_ keeps disarm waiting until
      // this pass ends.
      fired_ = true;
      killing_ = true;
      lock.unlock();
      process::Command kill("/bin/kill", {"-TERM", std::to_string(pid_)});
      kill.in = kill.out = kill.err = process::Stdio::null;
      // A kill command that cannot be spawned is passed over; the grace wait below still applies.
      if (auto child = process::spawn(kill)) (void)child->wait();
      lock.lock();
      // A helper that ignores TERM keeps its output open; the request must still end.
      if (!cv_.wait_for(lock, grace_, changed)) {
        ::kill(pid_, SIGKILL);
        // Wakes the poll in write_all or next_frame, which then return timed out. request clears
        // gave_up_ before the next arm.
        gave_up_.signal();
      }
      // After a kill, waits for a disarm, re-arm or stop, so one deadline is acted on once only.
      killing_ = false;
      cv_.notify_all();
      cv_.wait(lock, changed);
    }
  }

  const pid_t pid_;
  const std::chrono::milliseconds grace_;
  // The client's EventFd, which outlives this object: shutdown_helper resets watchdog_ first, and
  // in start the eventfd is created before the watchdog.
  const process::EventFd& gave_up_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Instant> deadline_;
  // Bumped by every arm and disarm; run's waits compare it with the value they began with.
  std::uint64_t generation_ = 0;
  bool fired_ = false;
  // True from the deadline pass until the kill, and its grace, are done; disarm waits on it.
  bool killing_ = false;
  bool stopping_ = false;
  std::jthread thread_;
};

namespace {

// Loops over partial writes and retries EINTR. Any other error, or a zero-byte write, drops the
// rest of the text.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Echoes the helper's error lines; false once a line is not UTF-8.
bool echo_line(std::string_view line) {
  // A line that is not valid UTF-8 is not echoed, and the false makes echo_stderr stop reading the
  // pipe.
  if (!utf8::is_valid(line)) return false;
  std::string out;
  out.reserve(kStderrPrefix.size() + line.size() + 1);
  out.append(kStderrPrefix).append(line).push_back('\n');
  write_stderr(out);
  return true;
}

// Reads 8 KiB at a time. fd is closed when this returns: at end of file, on a read error, or after
// a non-UTF-8 line.
void echo_stderr(process::UniqueFd fd) {
  // Each byte is looked at once, and a line is held only up to its echoed prefix.
  rpc::LineSplitter lines(kMaxEchoedLine, rpc::LineSplitter::Overlong::keep_prefix);
  std::vector<rpc::Frame> frames;
  char buf[8192];
  for (bool ended = false; !ended;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    frames.clear();
    // n <= 0 covers end of file and every error but EINTR. finish hands over any unterminated last
    // line.
    if (n <= 0) {
      lines.finish(frames);
      ended = true;
    } else {
      lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), frames);
    }
    for (const rpc::Frame& f : frames) {
      // A prefix may end inside a character; the line is echoed up to the last whole one.
      const std::string_view line = f.kind == rpc::Frame::Kind::too_long ? utf8::drop_partial_char(f.text)
                                                                         : std::string_view(f.text);
      if (!echo_line(line)) return;
    }
  }
}

// The texts of a result's "content" text items, joined by a blank line.
std::string joined_text(const json::Value& result) {
  // Example: content [{type:text,text:"a"},{type:image},{type:text,text:"b"}] gives "a\n\nb". A
  // missing or non-array content gives an empty string.
  std::string out;
  bool first = true;
  const json::Value* content = result.find("content");
  if (!content || !content->is_array()) return out;
  for (const json::Value& item : content->as_array()) {
    const std::string* type = item.find_text("type");
    const std::string* text = item.find_text("text");
    if (!type || *type != "text" || !text) continue;
    if (!first) out.append("\n\n");
    out.append(*text);
    first = false;
  }
  return out;
}

}  // namespace

// Fields from structuredContent win; the caller's app argument and the joined text items are the
// fallbacks.
Result<json::Value> sky_value(std::string_view name, const json::Value& result, const json::Value& app) {
  if (name == "get_app_state") {
    const json::Value* sc = result.find("structuredContent");
    const json::Value* sc_app = sc ? sc->find("app") : nullptr;
    const std::string* sc_text = sc ? sc->find_text("text") : nullptr;
    const std::string* shot = sc ? sc->find_text("screenshot") : nullptr;
    json::Value value = json::Value::object();
    value.push("app", sc_app ? *sc_app : app);
    value.push("text", sc_text ? *sc_text : joined_text(result));
    if (shot) {
      json::Value screenshot = json::Value::object();
      screenshot.push("url", *shot);
      value.push("screenshot", std::move(screenshot));
    } else {
      // Without a screenshot the member is still present, as null, so the answer always has its
      // three keys.
      value.push("screenshot", json::Value());
    }
    return value;
  }
  if (name == "list_apps") {
    // structuredContent.apps is returned as it is when present. Otherwise the joined text must
    // parse as JSON, of any kind.
    if (const json::Value* apps = json::pointer(result, "/structuredContent/apps")) return *apps;
    auto parsed = json::parse(joined_text(result));
    if (!parsed) return fail("Computer Use returned an invalid app list");
    return std::move(*parsed);
  }
  // The other operations succeed with null; the caller has already checked their result for
  // isError.
  return json::Value();
}

std::optional<Result<json::Value>> helper_answer(std::string_view line, std::uint64_t id) {
  // The line is trimmed before parsing. An unparsable line fails the request at once, whatever
  // request it came from.
  auto parsed = json::parse(utf8::trim(line));
  if (!parsed) return fail(std::string(kInvalidJson), ErrorKind::invalid_data);
  const json::Value* answer_id = parsed->find("id");
  // Only an id of kind u64 equal to `id` matches. Other ids, non-objects and messages with no id
  // give none, and exchange reads on.
  if (!parsed->is_object() || !answer_id || answer_id->kind() != json::Kind::u64 || answer_id->as_u64() != id) {
    return std::nullopt;
  }
  // An error member wins over a result in the same answer.
  if (const json::Value* error = parsed->find("error")) {
    const std::string* message = error->find_text("message");
    return fail(message ? *message : std::string("Computer Use request failed"));
  }
  if (json::Value* result = parsed->find("result")) return std::move(*result);
  return fail("Computer Use response has no result", ErrorKind::invalid_data);
}

// ------------------------------------------------------------------ the client

ComputerUseClient::ComputerUseClient(process::Child child, std::unique_ptr<process::EventFd> gave_up,
                                     const ComputerUseOptions& options)
    : child_(std::move(child)),
      in_(std::move(child_.stdin_pipe())),
      out_(std::move(child_.stdout_pipe())),
      gave_up_(std::move(gave_up)),
      options_(options),
      splitter_(options.max_line) {}

// Shuts the helper down, so dropping the client from the state cell ends its process.
ComputerUseClient::~ComputerUseClient() { shutdown_helper(); }

void ComputerUseClient::shutdown_helper() {
  // The watchdog goes first: no signal of its may reach a reaped (and reused) pid.
  watchdog_.reset();
  // request's try_wait may already have reaped the helper after an end of file; otherwise it is
  // killed and waited for here.
  if (!child_.reaped()) {
    child_.kill();
    (void)child_.wait();
  }
  // in_ and out_ hold the pipes taken from child_ in the constructor.
  in_.reset();
  out_.reset();
}

// Order: spawn with all three pipes, hand stderr to the echo thread, create the eventfd, start the
// watchdog, make stdin non-blocking, then build the client and shake hands. Once the client
// exists, any failure return destroys it, which runs shutdown_helper.
Result<std::unique_ptr<ComputerUseClient>> ComputerUseClient::start(const std::string& program,
                                                                    std::optional<Instant> deadline,
                                                                    const ComputerUseOptions& options) {
  process::Command command(program, {"mcp"});
  command.in = command.out = command.err = process::Stdio::pipe;
  auto child = process::spawn(command);
  if (!child) return std::unexpected(std::move(child.error()).context("failed to start " + program));
  if (!child->stdin_pipe()) return fail("Computer Use helper stdin is unavailable");
  if (!child->stdout_pipe()) return fail("Computer Use helper stdout is unavailable");
  auto echo = spawn_named("orvo-js-repl-computer-use-stderr",
                          [fd = std::move(child->stderr_pipe())]() mutable { echo_stderr(std::move(fd)); });
  if (!echo) {
    return std::unexpected(
        std::move(echo.error()).context("could not start the Computer Use helper's standard-error thread"));
  }
  // Detached; it ends by itself at the helper's end of file on stderr.
  echo->detach();
  auto gave_up = process::EventFd::create();
  if (!gave_up) {
    return std::unexpected(
        std::move(gave_up.error()).context("could not create the Computer Use helper's wake-up eventfd"));
  }
  // On the heap so the watchdog's reference stays valid when the client takes the pointer.
  auto wake = std::make_unique<process::EventFd>(std::move(*gave_up));
  auto watchdog = HelperWatchdog::start(child->pid(), options.kill_grace, *wake);
  if (!watchdog) return std::unexpected(std::move(watchdog.error()));
  // Writes wait in poll, with the watchdog's wake-up, never in a full pipe.
  const int fd = child->stdin_pipe().get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::unique_ptr<ComputerUseClient> client(new ComputerUseClient(std::move(*child), std::move(wake), options));
  // Set before any request, which dereferences watchdog_ whenever a deadline is given.
  client->watchdog_ = std::move(*watchdog);
  json::Value client_info = json::Value::object();
  client_info.push("name", "orvo_js_repl");
  client_info.push("version", "0.0.4");
  json::Value params = json::Value::object();
  params.push("protocolVersion", "2025-06-18");
  params.push("capabilities", json::Value::object());
  params.push("clientInfo", std::move(client_info));
  // The handshake's request uses the caller's deadline. The initialized notification is written
  // without arming the watchdog, and no reply to it is awaited.
  if (auto initialized = client->request("initialize", std::move(params), deadline); !initialized) {
    return std::unexpected(std::move(initialized.error()));
  }
  if (auto sent = client->notify("notifications/initialized", json::Value::object()); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return client;
}

Result<json::Value> ComputerUseClient::request(std::string_view method, json::Value params,
                                               std::optional<Instant> deadline) {
  // Ids start at 1 and increase with each request on this client, so helper_answer can tell this
  // request's answer from any other.
  const std::uint64_t id = next_id_++;
  if (deadline) {
    // A deadline already past fails before any write and without arming.
    if (*deadline <= Instant::now()) return fail(std::string(kTimedOut), ErrorKind::timed_out);
    // Clears a signal left by an earlier request's SIGKILL, so this request's polls do not time
    // out at once.
    gave_up_->clear();
    watchdog_->arm(*deadline);
  }
  Ended ended = Ended::no;
  auto outcome = exchange(id, rpc::encode_request(rpc::Dialect::jsonrpc2, json::Value(id), method, std::move(params)),
                          ended);
  // Before anything may reap the helper below (or in shutdown_helper).
  if (deadline && watchdog_->disarm()) return fail(std::string(kTimedOut), ErrorKind::timed_out);
  // ended is set only when exchange saw end of file. try_wait adds the exit status when the helper
  // has already exited.
  if (ended == Ended::at_eof) {
    std::string message = "Computer Use helper closed its session";
    if (auto status = child_.try_wait(); status && *status) message += " (" + (*status)->to_string() + ")";
    return fail(std::move(message), ErrorKind::io);
  }
  return outcome;
}

Result<void> ComputerUseClient::notify(std::string_view method, json::Value params) {
  return write_all(rpc::encode_notification(rpc::Dialect::jsonrpc2, method, std::move(params)));
}

// in_ is non-blocking. EAGAIN means the pipe is full, so poll waits for room or the watchdog's
// signal, with no timeout of its own.
Result<void> ComputerUseClient::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(os_error(errno, OsErrorText::description));
    pollfd p[2] = {{in_.get(), POLLOUT, 0}, {gave_up_->fd(), POLLIN, 0}};
    // An EINTR from poll just loops back to another write.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return std::unexpected(os_error(errno, OsErrorText::description));
    // Checked after the poll, even when the pipe also has room, so a SIGKILL ends the write.
    if (p[1].revents & POLLIN) return fail(std::string(kTimedOut), ErrorKind::timed_out);
  }
  return {};
}

// Queued frames are returned first. One read of up to 64 KiB can complete several lines, and the
// extra ones wait in frames_ for later calls.
Result<std::optional<rpc::Frame>> ComputerUseClient::next_frame() {
  std::vector<rpc::Frame> completed;
  char buf[65536];
  while (frames_.empty() && !out_ended_) {
    pollfd p[2] = {{out_.get(), POLLIN, 0}, {gave_up_->fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, OsErrorText::description));
    }
    // A timeout is reported only when the pipe has no data or hangup ready, so output already
    // waiting is still read first.
    if ((p[1].revents & POLLIN) && !(p[0].revents & (POLLIN | POLLHUP))) {
      return fail(std::string(kTimedOut), ErrorKind::timed_out);
    }
    const ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, OsErrorText::description));
    }
    completed.clear();
    // End of file. finish hands over an unterminated last line, and out_ended_ keeps later calls
    // from reading again.
    if (n == 0) {
      splitter_.finish(completed);
      out_ended_ = true;
    } else {
      splitter_.feed(std::string_view(buf, static_cast<std::size_t>(n)), completed);
    }
    for (rpc::Frame& f : completed) frames_.push_back(std::move(f));
  }
  // Empty here only after end of file, which gives none.
  if (frames_.empty()) return std::optional<rpc::Frame>();
  rpc::Frame f = std::move(frames_.front());
  frames_.pop_front();
  return std::optional<rpc::Frame>(std::move(f));
}

Result<json::Value> ComputerUseClient::exchange(std::uint64_t id, std::string_view line, Ended& ended) {
  if (auto written = write_all(line); !written) return std::unexpected(std::move(written.error()));
  for (;;) {
    auto frame = next_frame();
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (!*frame) {
      ended = Ended::at_eof;
      return fail("Computer Use helper closed its session", ErrorKind::io);
    }
    // A line cut at max_line cannot be parsed, so it fails the request as invalid JSON.
    if ((*frame)->kind == rpc::Frame::Kind::too_long) return fail(std::string(kInvalidJson), ErrorKind::invalid_data);
    const std::string& text = (*frame)->text;
    if (!utf8::is_valid(text)) return fail("stream did not contain valid UTF-8", ErrorKind::invalid_data);
    // helper_answer gives none for notifications and other ids, so the loop reads the next line.
    if (auto answer = helper_answer(text, id)) return std::move(*answer);
  }
}

// ------------------------------------------------------------------ __orvoSkyCall

std::string host_sky_call(KernelState& state, std::string_view name, std::string_view arguments_json,
                          const ComputerUseOptions& options) {
  // Read before taking the lock, so time spent waiting for another operation counts against the
  // deadline.
  const std::optional<Instant> deadline = state.current_deadline();
  auto arguments = json::parse(arguments_json);
  if (!arguments) return envelope_error("Computer Use arguments are invalid JSON");

  // Serialises sky operations with each other and with release_computer_use, which share
  // computer_use_client.
  std::lock_guard lock(state.computer_use_mu);
  if (std::find(kOperations.begin(), kOperations.end(), name) == kOperations.end()) {
    return envelope_error("unknown sky operation: " + std::string(name));
  }
  const json::Value* app_argument = arguments->find("app");
  const json::Value app = app_argument ? *app_argument : json::Value();

  auto& client = state.computer_use_client;
  // The first operation, or the first after a failure emptied the cell, starts a new helper.
  if (!client) {
    const char* program = std::getenv("ORVO_COMPUTER_USE_SERVER");
    if (!program) return envelope_error("ORVO_COMPUTER_USE_SERVER is required before the first sky operation");
    auto started = ComputerUseClient::start(program, deadline, options);
    if (!started) return envelope_error(started.error().message());
    client = std::move(*started);
  }

  json::Value params = json::Value::object();
  params.push("name", std::string(name));
  params.push("arguments", std::move(*arguments));
  auto result = client->request("tools/call", std::move(params), deadline);
  if (!result) {
    // Dropping the client shuts the helper down; the next operation starts a new one.
    client.reset();
    return envelope_error(result.error().message());
  }
  // isError results also drop the helper, and their text items become the error message.
  if (result->find_bool("isError").value_or(false)) {
    client.reset();
    return envelope_error(joined_text(*result));
  }
  auto value = sky_value(name, *result, app);
  // An app list that fails to parse keeps the helper running.
  if (!value) return envelope_error(value.error().message());
  return envelope_value(std::move(*value));
}

void release_computer_use(KernelState& state) {
  std::lock_guard lock(state.computer_use_mu);
  state.computer_use_client.reset();
}

}  // namespace orvo::js_repl
