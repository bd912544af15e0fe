// Starting `opencode serve` on a loopback port of its own choosing, and stopping it.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/random.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "core/driver/opencode/opencode_session.h"
#include "net/http.h"

namespace orvo::driver::opencode {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kGuardianName = "orvo-opencode-guardian";
constexpr std::string_view kListening = "opencode server listening on ";

std::string fresh_password() {
  std::array<std::uint8_t, 24> bytes{};
  fill_secure_random(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string exited_during_startup(const process::ExitStatus& status) {
  return fmt::format("OpenCode session server exited during startup ({})", status.to_string());
}

// Whether the program can be started: a path names an executable file, a bare name is
// found on the search path.
Result<void> runnable_program(const std::filesystem::path& executable) {
  if (executable.string().find('/') == std::string::npos) {
    if (command_env::find_executable(executable)) return {};
    return std::unexpected(os_error(ENOENT, OsErrorText::description));
  }
  if (::access(executable.c_str(), X_OK) != 0) return std::unexpected(os_error(errno, OsErrorText::description));
  return {};
}

}  // namespace

std::optional<std::uint16_t> listening_port(std::string_view line) {
  std::string_view t = utf8::trim(line);
  if (!t.starts_with(kListening)) return std::nullopt;
  auto port = driver::loopback_url_port(t.substr(kListening.size()));
  if (port == 0) return std::nullopt;
  return port;
}

OpenCodeServer::OpenCodeServer(std::shared_ptr<driver::ServerProcess> process, std::uint16_t port,
                               std::string authorization, ServerTiming timing)
    : process_(std::move(process)), port_(port), authorization_(std::move(authorization)), timing_(timing) {}

OpenCodeServer::~OpenCodeServer() {
  std::lock_guard lock(process_->mutex());
  if (!stopped_) process_->abandon_locked();
}

Result<std::optional<process::ExitStatus>> OpenCodeServer::try_wait() {
  std::lock_guard lock(process_->mutex());
  return process_->poll_locked();
}

void OpenCodeServer::shutdown() {
  std::lock_guard lock(process_->mutex());
  if (stopped_) return;
  process_->end_locked(timing_.stop_grace);
  // What is left of its group (the server itself when its guardian was killed from
  // outside, or a tool it started that ignored SIGTERM) goes too, while the guardian,
  // not reaped yet, still holds the group's id.
  process_->abandon_locked();
  stopped_ = true;
}

Result<std::unique_ptr<OpenCodeServer>> start_server(const std::filesystem::path& executable,
                                                     const std::filesystem::path& cwd,
                                                     const std::vector<std::pair<std::string, std::string>>& extra_env,
                                                     ServerTiming timing) {
  // The guardian would report a missing program only by its exit status.
  if (auto runnable = runnable_program(executable); !runnable)
    return std::unexpected(std::move(runnable.error()).context("failed to start `opencode serve`"));
  const std::string password = fresh_password();
  // Port 0: the server binds a port of its own choosing and says which, so no port the
  // daemon names can be taken first by someone else's program.
  process::Command cmd = driver::guarded_command(executable, {"serve", "--hostname", "127.0.0.1", "--port", "0"},
                                                 kGuardianName, timing.stop_grace);
  for (const auto& [name, value] : extra_env) cmd.set_env(name, value);
  // Whatever the user's shell sets, the server gets this run's own password.
  std::erase_if(cmd.env, [](const auto& pair) { return pair.first == "OPENCODE_SERVER_PASSWORD"; });
  cmd.set_env("OPENCODE_SERVER_PASSWORD", password);
  cmd.set_env("OPENCODE_SERVER_USERNAME", std::string(kServerUser));
  cmd.cwd = cwd;
  cmd.err = process::Stdio::null;
  auto child = command_env::spawn(cmd);
  if (!child) return std::unexpected(std::move(child.error()).context("failed to start `opencode serve`"));
  const auto started = Clock::now();
  auto process = std::make_shared<driver::ServerProcess>(std::move(*child));
  auto abandon = [&process](Error error) -> Result<std::unique_ptr<OpenCodeServer>> {
    std::lock_guard lock(process->mutex());
    process->abandon_locked();
    return std::unexpected(std::move(error));
  };
  auto poll = [&process] {
    std::lock_guard lock(process->mutex());
    return process->poll_locked();
  };

  // Its output is read to the end, so the server never blocks on a full pipe.
  auto [lines_tx, lines_rx] = make_channel<std::string>();
  auto reader = spawn_named("orvo-opencode-stdout",
                            [fd = std::move(process->child().stdout_pipe()), lines = std::move(lines_tx)]() mutable {
                              driver::read_server_lines(std::move(fd), std::move(lines));
                            });
  if (!reader) return abandon(std::move(reader.error()).context("could not start the OpenCode output thread"));
  reader->detach();

  std::optional<std::uint16_t> port;
  while (!port) {
    auto line = lines_rx.recv_for(timing.health_poll);
    if (line) {
      port = listening_port(*line);
      continue;
    }
    // The output has ended: the guardian is about to report the server's end.
    if (line.error() == RecvError::closed) std::this_thread::sleep_for(timing.health_poll);
    auto st = poll();
    if (!st) return abandon(std::move(st.error()));
    if (*st) return abandon(Error(exited_during_startup(**st)));
    if (Clock::now() - started >= timing.startup_limit)
      return abandon(Error("timed out starting the OpenCode session server"));
  }

  // It runs its own program now: its end is seen at once, not only once its guardian
  // has seen it, and a connection to its port counts only while its own socket listens.
  auto watched = process->watch_server(*port);
  if (!watched)
    return abandon(
        std::move(watched.error()).context("could not check that the OpenCode session server listens where it said"));
  if (*watched)
    return abandon(Error(std::move(**watched)).context("the OpenCode session server does not listen where it said"));
  auto server = std::make_unique<OpenCodeServer>(process, *port, net::http::basic_authorization(kServerUser, password),
                                                 timing);
  for (;;) {
    // Looked at first: the port of a server that has ended is anyone's to bind.
    auto st = server->try_wait();
    if (!st) return std::unexpected(std::move(st.error()));
    if (*st) return fail(exited_during_startup(**st));
    if (http_request(*port, "GET", "/global/health", std::nullopt, 1, server->authorization(),
                     [&server] { return server->running(); }))
      return server;
    if (Clock::now() - started >= timing.startup_limit) return fail("timed out starting the OpenCode session server");
    std::this_thread::sleep_for(timing.health_poll);
  }
}

}  // namespace orvo::driver::opencode
