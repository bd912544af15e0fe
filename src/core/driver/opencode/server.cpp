// Starting `opencode serve` on a free loopback port, and stopping it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "base/random.h"
#include "core/driver/command_env.h"
#include "core/driver/opencode/opencode_session.h"
#include "net/socket.h"

namespace orvo::opencode_session {

namespace {

using Clock = std::chrono::steady_clock;

// A port the system considers free now. It is only free, not held, when the server
// binds it.
Result<std::uint16_t> reserve_port() {
  net::Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(os_error(errno).context("could not reserve a local port for OpenCode"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(os_error(errno).context("could not reserve a local port for OpenCode"));
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(os_error(errno));
  return ntohs(addr.sin_port);
}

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

}  // namespace

OpenCodeServer::OpenCodeServer(process::Child child, std::uint16_t port, std::string authorization, ServerTiming timing)
    : child_(std::move(child)),
      pid_(child_.pid()),
      port_(port),
      authorization_(std::move(authorization)),
      timing_(timing) {}

OpenCodeServer::~OpenCodeServer() {
  std::lock_guard lock(mu_);
  if (child_.reaped()) return;
  if (auto st = child_.try_wait(); st && *st) return;
  child_.kill();
  (void)child_.wait();
}

Result<std::optional<process::ExitStatus>> OpenCodeServer::try_wait() {
  std::lock_guard lock(mu_);
  return child_.try_wait();
}

bool OpenCodeServer::running() {
  std::lock_guard lock(mu_);
  if (child_.reaped()) return false;
  auto st = child_.try_wait();
  return st && !*st;
}

void OpenCodeServer::shutdown() {
  std::lock_guard lock(mu_);
  if (child_.reaped()) return;
  if (auto st = child_.try_wait(); !st || *st) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + timing_.stop_grace;
  while (Clock::now() < deadline) {
    auto st = child_.try_wait();
    if (!st) break;
    if (*st) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child_.kill();
  (void)child_.wait();
}

Result<std::unique_ptr<OpenCodeServer>> start_server(const std::filesystem::path& executable,
                                                     const std::filesystem::path& cwd,
                                                     const std::vector<std::pair<std::string, std::string>>& extra_env,
                                                     ServerTiming timing) {
  auto port = reserve_port();
  if (!port) return std::unexpected(std::move(port.error()));

  const std::string password = fresh_password();
  process::Command cmd = command_env::command(executable);
  for (const auto& [name, value] : extra_env) cmd.set_env(name, value);
  cmd.args = {"serve", "--hostname", "127.0.0.1", "--port", std::to_string(*port)};
  // Whatever the user's shell sets, the server gets this run's own password.
  std::erase_if(cmd.env, [](const auto& pair) { return pair.first == "OPENCODE_SERVER_PASSWORD"; });
  cmd.set_env("OPENCODE_SERVER_PASSWORD", password);
  cmd.set_env("OPENCODE_SERVER_USERNAME", "opencode");
  cmd.cwd = cwd;
  cmd.in = cmd.out = cmd.err = process::Stdio::null;
  auto child = command_env::spawn(cmd);
  if (!child) return std::unexpected(std::move(child.error()).context("failed to start `opencode serve`"));
  const auto started = Clock::now();
  auto server = std::make_unique<OpenCodeServer>(std::move(*child), *port, basic_authorization(password), timing);

  for (;;) {
    if (http_request(*port, "GET", "/global/health", std::nullopt, 1, server->authorization())) return server;
    auto st = server->try_wait();
    if (!st) return std::unexpected(std::move(st.error()));
    if (*st) return fail(fmt::format("OpenCode session server exited during startup ({})", (*st)->to_string()));
    if (Clock::now() - started >= timing.startup_limit) return fail("timed out starting the OpenCode session server");
    std::this_thread::sleep_for(timing.health_poll);
  }
}

}  // namespace orvo::opencode_session
