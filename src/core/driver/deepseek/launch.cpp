// Starting a Harness web server under its guardian shell, and stopping it.

#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "base/thread.h"
#include "base/utf8.h"
#include "core/driver/command_env.h"
#include "core/driver/deepseek/deepseek_pool.h"
#include "core/driver/help_probe.h"

namespace orvo::deepseek_pool {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace detail {

// Ties the Harness to the guardian's standard input: the end of that input (the daemon
// closing the pipe or dying) terminates the Harness, and the Harness's death ends the
// guardian within about a second.
const std::string_view guardian_script = R"(
parent=$$
child=
watcher=
cleanup() {
  trap - EXIT HUP INT TERM
  if [ -n "$watcher" ]; then kill -TERM "$watcher" 2>/dev/null || true; fi
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
}
trap cleanup EXIT HUP INT TERM
"$@" </dev/null &
child=$!
(
  while kill -0 "$child" 2>/dev/null; do sleep 1; done
  kill -TERM "$parent" 2>/dev/null || true
) &
watcher=$!
while IFS= read -r _; do :; done
)";

std::optional<std::uint16_t> ready_port(std::string_view line) {
  std::string_view t = utf8::trim(line);
  if (!t.starts_with("dsh web: ")) return std::nullopt;
  std::string_view url = t.substr(9);
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || utf8::ascii_lower(url.substr(0, colon)) != "http") return std::nullopt;
  url.remove_prefix(colon + 1);
  if (!url.starts_with("//")) return std::nullopt;
  url.remove_prefix(2);
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon == std::string_view::npos || authority.substr(0, port_colon) != "127.0.0.1") return std::nullopt;
  std::string_view digits = authority.substr(port_colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // The scheme's default port counts as none, as URL parsing drops it.
  if (port > 65535 || port == 80) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace detail

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kMaxLine = 65536;

// Reads a pipe to its end (so the Harness never blocks on it), passing each line on,
// repaired to UTF-8 and cut at kMaxLine bytes, while anyone listens.
void read_lines(process::UniqueFd fd, Sender<std::string> lines) {
  std::string line;
  bool cut = false;
  char buffer[kReadBuffer];
  auto flush = [&] {
    if (line.ends_with('\r')) line.pop_back();
    (void)lines.send(utf8::lossy(line));
    line.clear();
    cut = false;
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!cut) {
        const std::size_t room = kMaxLine - line.size();
        if (part.size() > room) {
          line.append(part.substr(0, room));
          cut = true;
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      flush();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) flush();
}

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

// The guardian's standard streams can only be pipes here; a shell whose bash is missing
// falls back to the system's sh.
fs::path guardian_shell() {
  std::error_code ec;
  return fs::exists("/bin/bash", ec) ? fs::path("/bin/bash") : fs::path("/bin/sh");
}

}  // namespace

// ---------------------------------------------------------------------------------

Result<std::optional<process::ExitStatus>> ServerProcess::poll_locked() { return child_.try_wait(); }

void ServerProcess::terminate_locked(std::chrono::milliseconds grace) {
  if (child_.reaped()) return;
  if (auto s = child_.try_wait(); s && *s) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    auto s = child_.try_wait();
    if (!s) break;
    if (*s) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child_.kill();
  child_.stdin_pipe().reset();
  (void)child_.wait();
}

void ServerProcess::abandon_locked() {
  child_.stdin_pipe().reset();
  // The group outlives a guardian that was killed from outside; whatever is left of
  // it goes too, so a failed start leaves nothing running.
  ::kill(-pid_, SIGKILL);
  child_.kill();
  (void)child_.wait();
}

DeepSeekServer::DeepSeekServer(std::shared_ptr<ServerProcess> process,
                               std::shared_ptr<deepseek_session::EventRouter> router,
                               std::shared_ptr<deepseek_session::EventStreamControl> control, std::uint16_t port,
                               Timing timing)
    : process_(std::move(process)),
      router_(std::move(router)),
      control_(std::move(control)),
      port_(port),
      timing_(timing) {}

DeepSeekServer::~DeepSeekServer() { shutdown(); }

bool DeepSeekServer::alive() {
  std::lock_guard lock(process_->mutex());
  auto s = process_->poll_locked();
  return s && !*s;
}

void DeepSeekServer::shutdown() {
  control_->stop();
  std::lock_guard lock(process_->mutex());
  process_->terminate_locked(timing_.stop_grace);
}

Result<std::unique_ptr<DeepSeekServer>> launch(const fs::path& executable, Timing timing) {
  const bool no_open = driver::offers_option(executable, "--no-open",
                                             driver::HelpProbe{{"web", "--help"}, timing.help_limit});

  process::Command command = command_env::command(guardian_shell());
  // Debian's sh (dash) does not reap the Harness while it waits in `read`, so the
  // watcher would see a zombie forever; bash started as sh does, and stays POSIX.
  command.arg0 = "/bin/sh";
  command.args = {"-c",
                  std::string(detail::guardian_script),
                  "orvo-dsh-guardian",
                  executable.string(),
                  "web",
                  "--host",
                  "127.0.0.1",
                  "--port",
                  "0"};
  if (no_open) command.args.push_back("--no-open");
  command.in = command.out = command.err = process::Stdio::pipe;
  command.own_process_group = true;

  auto spawned = command_env::spawn(command);
  if (!spawned)
    return std::unexpected(std::move(spawned.error()).context("failed to start `dsh web --host 127.0.0.1 --port 0`"));
  auto process = std::make_shared<ServerProcess>(std::move(*spawned));
  auto abandon = [&process](Error error) -> Result<std::unique_ptr<DeepSeekServer>> {
    std::lock_guard lock(process->mutex());
    process->abandon_locked();
    return std::unexpected(std::move(error));
  };
  if (!process->child().stdout_pipe()) return abandon(Error("DeepSeek Harness provided no startup output"));
  if (!process->child().stderr_pipe()) return abandon(Error("DeepSeek Harness provided no diagnostic output"));

  auto [out_tx, out_rx] = make_channel<std::string>();
  auto [err_tx, err_rx] = make_channel<std::string>();
  for (auto [name, fd, tx] : {std::tuple{"orvo-deepseek-stdout", &process->child().stdout_pipe(), &out_tx},
                              std::tuple{"orvo-deepseek-stderr", &process->child().stderr_pipe(), &err_tx}}) {
    auto t = spawn_named(
        name, [fd = std::move(*fd), lines = std::move(*tx)]() mutable { read_lines(std::move(fd), std::move(lines)); });
    if (!t) return abandon(std::move(t.error()));
    t->detach();
  }

  std::vector<std::string> diagnostics;
  std::optional<std::uint16_t> port;
  const auto started = Clock::now();
  while (!port) {
    if (auto line = out_rx.try_recv()) {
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
      while (auto line = err_rx.recv_for(std::chrono::milliseconds(50)))
        if (!blank(*line)) diagnostics.push_back(std::move(*line));
      return abandon(Error(
          with_lines(fmt::format("DeepSeek Harness exited during startup ({})", (*state)->to_string()), diagnostics)));
    }
    if (Clock::now() - started >= timing.startup_limit) {
      {
        std::lock_guard lock(process->mutex());
        process->terminate_locked(timing.startup_kill_grace);
      }
      return abandon(Error(with_lines("timed out starting DeepSeek Harness", diagnostics)));
    }
    std::this_thread::sleep_for(timing.startup_poll);
  }

  auto router = std::make_shared<deepseek_session::EventRouter>();
  auto control = std::make_shared<deepseek_session::EventStreamControl>();
  auto server = std::make_unique<DeepSeekServer>(process, router, control, *port, timing);
  for (auto [stream, path] : {std::pair{"mux", "/api/events.mux"}, std::pair{"host", "/api/events.host"}}) {
    auto t = spawn_named(fmt::format("orvo-deepseek-{}-events", stream),
                         [stream = std::string(stream), path = std::string(path), router, control, port = *port,
                          timing] { deepseek_session::run_event_stream(stream, path, router, control, port, timing); });
    if (!t) return std::unexpected(std::move(t.error()));  // the server's drop stops it
    t->detach();
  }
  auto monitor = spawn_named("orvo-deepseek-process-monitor", [process, router, control, timing] {
    deepseek_session::watch_process(process, router, control, timing);
  });
  if (!monitor) return std::unexpected(std::move(monitor.error()));
  monitor->detach();
  return server;
}

}  // namespace orvo::deepseek_pool
