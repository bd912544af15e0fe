// Starting a Harness web server under its guardian shell, and stopping it.

#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "base/thread.h"
#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "core/driver/deepseek/deepseek_pool.h"
#include "core/driver/help_probe.h"

namespace orvo::driver::deepseek {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace detail {

// Reads the port from the readiness line, "dsh web: " followed by a URL, after trimming. 9 is that
// prefix's length. Any other line gives none, and so does a URL that loopback_url_port rejects.
std::optional<std::uint16_t> ready_port(std::string_view line) {
  std::string_view t = utf8::trim(line);
  if (!t.starts_with("dsh web: ")) return std::nullopt;
  return driver::loopback_url_port(t.substr(9));
}

}  // namespace detail

namespace {

// Appends the lines after a colon, one per line. For example, "timed out" with lines a and b
// becomes "timed out: a\nb". With no lines the text is unchanged.
std::string with_lines(std::string text, const std::vector<std::string>& lines) {
  if (lines.empty()) return text;
  text += ": ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

bool blank(std::string_view line) { return utf8::trim(line).empty(); }

}  // namespace

// ---------------------------------------------------------------------------------

DeepSeekServer::DeepSeekServer(std::shared_ptr<ServerProcess> process, std::shared_ptr<deepseek::EventRouter> router,
                               std::shared_ptr<deepseek::EventStreamControl> control, std::uint16_t port, Timing timing)
    : process_(std::move(process)),
      router_(std::move(router)),
      control_(std::move(control)),
      port_(port),
      timing_(timing) {}

DeepSeekServer::~DeepSeekServer() { shutdown(); }

// Counts as alive unless known_ended says the process ended, so a state that cannot be told counts
// as alive.
bool DeepSeekServer::alive() { return !driver::known_ended(process_->running()); }

// The streams stop first: stop() closes their registered sockets and so wakes blocked reads. Only
// then is the process terminated with the stop grace, under its mutex.
void DeepSeekServer::shutdown() {
  control_->stop();
  std::lock_guard lock(process_->mutex());
  process_->terminate_locked(timing_.stop_grace);
}

Result<std::unique_ptr<DeepSeekServer>> launch(const fs::path& executable, Timing timing) {
  // Without the option the Harness opens a browser: a start that cannot ask fails.
  auto no_open = driver::probe_option(executable, "--no-open", driver::HelpProbe{{"web", "--help"}, timing.help_limit});
  if (!no_open)
    return std::unexpected(std::move(no_open.error()).context("could not ask DeepSeek Harness for its options"));

  // Port 0 lets the Harness pick a free port; the port actually used comes from its readiness
  // line.
  std::vector<std::string> args = {"web", "--host", "127.0.0.1", "--port", "0"};
  if (*no_open) args.push_back("--no-open");
  process::Command command = driver::guarded_command(executable, std::move(args), detail::kGuardianName,
                                                     timing.stop_grace);

  auto spawned = command_env::spawn(command);
  if (!spawned)
    return std::unexpected(std::move(spawned.error()).context("failed to start `dsh web --host 127.0.0.1 --port 0`"));
  // Shared, since the server and the monitor thread both hold it.
  auto process = std::make_shared<ServerProcess>(std::move(*spawned));
  // Every failure after the spawn returns through this, which hands the process to abandon_locked
  // under its mutex before giving back the error.
  auto abandon = [&process](Error error) -> Result<std::unique_ptr<DeepSeekServer>> {
    std::lock_guard lock(process->mutex());
    process->abandon_locked();
    return std::unexpected(std::move(error));
  };
  if (!process->child().stdout_pipe()) return abandon(Error("DeepSeek Harness provided no startup output"));
  if (!process->child().stderr_pipe()) return abandon(Error("DeepSeek Harness provided no diagnostic output"));

  auto [out_tx, out_rx] = make_channel<std::string>();
  auto [err_tx, err_rx] = make_channel<std::string>();
  // One detached thread per pipe. Each takes the pipe descriptor and the channel sender into its
  // lambda and passes the pipe's lines to the channel.
  for (auto [name, fd, tx] : {std::tuple{"orvo-deepseek-stdout", &process->child().stdout_pipe(), &out_tx},
                              std::tuple{"orvo-deepseek-stderr", &process->child().stderr_pipe(), &err_tx}}) {
    auto t = spawn_named(name, [fd = std::move(*fd), lines = std::move(*tx)]() mutable {
      driver::read_server_lines(std::move(fd), std::move(lines));
    });
    if (!t) return abandon(std::move(t.error()).context(fmt::format("could not start the {} thread", name)));
    t->detach();
  }

  std::vector<std::string> diagnostics;
  std::optional<std::uint16_t> port;
  const auto started = Clock::now();
  // Each round drains stdout first, then the queued stderr lines, then checks the process state
  // and the time limit, and sleeps startup_poll before the next round.
  while (!port) {
    if (auto line = out_rx.try_recv()) {
      // A stdout line that is not the readiness line is kept as a diagnostic unless blank. The
      // continue drains stdout before anything else is checked.
      if (!(port = detail::ready_port(*line)) && !blank(*line)) diagnostics.push_back(std::move(*line));
      continue;
    }
    while (auto line = err_rx.try_recv())
      if (!blank(*line)) diagnostics.push_back(std::move(*line));
    Result<std::optional<process::ExitStatus>> state;
    {
      std::lock_guard lock(process->mutex());
      state = process->poll_locked();
    }
    if (!state) return abandon(std::move(state.error()));
    if (*state) {
      // What the guardian and the Harness wrote last may still be in the pipes.
      while (auto line = out_rx.try_recv())
        if (!blank(*line)) diagnostics.push_back(std::move(*line));
      // Each stderr line gets up to 50 ms, so output the reader threads are still passing on
      // reaches the error. The loop ends at the first 50 ms without a line.
      while (auto line = err_rx.recv_for(std::chrono::milliseconds(50)))
        if (!blank(*line)) diagnostics.push_back(std::move(*line));
      return abandon(Error(
          with_lines(fmt::format("DeepSeek Harness exited during startup ({})", (*state)->to_string()), diagnostics)));
    }
    // Time is measured from before the first read, sleeps included, so the limit covers the whole
    // wait for the readiness line.
    if (Clock::now() - started >= timing.startup_limit) {
      {
        std::lock_guard lock(process->mutex());
        // Not reaped yet: the abandon then kills what is left of the group.
        process->end_locked(timing.startup_kill_grace);
      }
      return abandon(Error(with_lines("timed out starting DeepSeek Harness", diagnostics)));
    }
    std::this_thread::sleep_for(timing.startup_poll);
  }

  // It runs its own program now: its end is seen at once, not only once its guardian
  // has seen it, and a connection to its port counts only while its own socket listens.
  auto watched = process->watch_server(*port);
  // An error means the check failed. A message means the port is not the process's own socket.
  // None means it listens there.
  if (!watched)
    return abandon(std::move(watched.error()).context("could not check that DeepSeek Harness listens where it said"));
  if (*watched) return abandon(Error(std::move(**watched)).context("DeepSeek Harness does not listen where it said"));
  auto router = std::make_shared<deepseek::EventRouter>();
  auto control = std::make_shared<deepseek::EventStreamControl>();
  // From here the server owns the process: a failed thread start returns without abandon, and
  // dropping the server runs shutdown, which stops the streams and terminates the process.
  auto server = std::make_unique<DeepSeekServer>(process, router, control, *port, timing);
  // Two streams, mux and host, each get a thread. The lambda copies the literals into strings and
  // shares router and control with the server.
  for (auto [stream, path] : {std::pair{"mux", "/api/events.mux"}, std::pair{"host", "/api/events.host"}}) {
    auto t = spawn_named(
        fmt::format("orvo-deepseek-{}-events", stream),
        [stream = std::string(stream), path = std::string(path), router, control, address = server->address(), timing] {
          deepseek::run_event_stream(stream, path, router, control, address, timing);
        });
    // The server's drop stops it.
    if (!t) return std::unexpected(std::move(t.error()).context("could not start a DeepSeek Harness event thread"));
    t->detach();
  }
  // The monitor shares process, router and control with the server. It routes an
  // orvo/process-exited message when the process ends, cannot be observed, or stops listening.
  auto monitor = spawn_named("orvo-deepseek-process-monitor", [process, router, control, timing] {
    deepseek::watch_process(process, router, control, timing);
  });
  if (!monitor)
    return std::unexpected(std::move(monitor.error()).context("could not start the DeepSeek Harness process monitor"));
  monitor->detach();
  return server;
}

}  // namespace orvo::driver::deepseek
