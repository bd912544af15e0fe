#pragma once
// orvo-daemon started as the app starts it, in a temporary home, for whole-program tests.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/children_file_limit.h"
#include "support/temp_dir.h"

namespace orvo::testing {

using namespace std::chrono_literals;

inline const std::string kRealDaemon = std::string(ORVO_TEST_BINARY_DIR) + "/src/orvo-daemon";
inline const std::string kFakeBackendDaemon = std::string(ORVO_TEST_BINARY_DIR) + "/tests/orvo-daemon-fake-backend";
inline constexpr std::string_view kToken = "t0ken";
inline const std::filesystem::path kFakePi = std::filesystem::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_pi.py";
// How long a wait for the daemon's output may take: it only guards against a hang, so it
// is generous for a loaded machine.
inline constexpr std::chrono::milliseconds kStateLimit = 60s;

// A temporary home, removed afterwards.
class TempHome : public test_support::TempDir {
 public:
  TempHome() : TempDir("orvo-daemon-test") {}
};

// Reads from `fd` until `done(text)` holds, the stream ends or the limit passes.
template <class Done>
std::string read_until(int fd, std::chrono::milliseconds limit, Done done) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (!done(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Ended {
  int code = -1;
  std::string out;
  std::string err;
};

class Daemon {
 public:
  struct Options {
    std::string binary = kFakeBackendDaemon;
    std::vector<std::string> args;
    std::optional<std::string> token = std::string(kToken);
    std::optional<std::filesystem::path> home;  // a fresh temporary home when none
    std::vector<std::pair<std::string, std::string>> env;
  };

  explicit Daemon(Options options) {
    process::Command command(options.binary, options.args);
    command.env_remove = {"ORVO_DAEMON_TOKEN"};
    home_path_ = options.home.value_or(home_.path());
    command.set_env("HOME", home_path_.string());
    for (const auto& [name, value] : options.env) command.set_env(name, value);
    if (options.token) command.set_env("ORVO_DAEMON_TOKEN", *options.token);
    command.in = process::Stdio::null;
    command.out = process::Stdio::pipe;
    command.err = process::Stdio::pipe;
    auto child = process::spawn(command);
    EXPECT_TRUE(child.has_value());
    if (child) child_ = std::move(*child);
  }

  // The first line of standard output ("" when it ends without one).
  std::string ready_line() {
    out_ += read_until(child_.stdout_pipe().get(), kStateLimit,
                       [](const std::string& s) { return s.find('\n') != std::string::npos; });
    auto nl = out_.find('\n');
    return nl == std::string::npos ? std::string() : out_.substr(0, nl + 1);
  }
  std::uint16_t port() {
    std::smatch m;
    std::string line = ready_line();
    if (!std::regex_search(line, m, std::regex(R"re(:(\d+)")re"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  // Standard error until it holds `text` (or the hang guard passes).
  bool stderr_shows(std::string_view text) {
    err_ += read_until(child_.stderr_pipe().get(), kStateLimit,
                       [&](const std::string& s) { return (err_ + s).find(text) != std::string::npos; });
    return err_.find(text) != std::string::npos;
  }
  // Waits for the program to end by itself (the end of its outputs), at most `limit`.
  std::optional<Ended> wait_exit(std::chrono::milliseconds limit = kStateLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    err_ += read_until(child_.stderr_pipe().get(), limit, [](const std::string&) { return false; });
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    out_ += read_until(child_.stdout_pipe().get(), std::max(left, 1ms), [](const std::string&) { return false; });
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    auto status = child_.wait();
    if (!status || !status->code()) return std::nullopt;
    return Ended{*status->code(), out_, err_};
  }
  // Reads standard error for the whole of `span` (unless it ends before).
  void read_stderr_for(std::chrono::milliseconds span) {
    err_ += read_until(child_.stderr_pipe().get(), span, [](const std::string&) { return false; });
  }
  // What standard error held when it was last read.
  const std::string& stderr_so_far() const { return err_; }
  pid_t pid() const { return child_.pid(); }
  const std::filesystem::path& home() const { return home_path_; }

 private:
  TempHome home_;
  std::filesystem::path home_path_;
  process::Child child_;  // killed and reaped when the test ends
  std::string out_, err_;
};

inline Daemon::Options fake(std::vector<std::string> args = {}) {
  Daemon::Options o;
  o.args = std::move(args);
  return o;
}
inline Daemon::Options real(std::vector<std::string> args = {}) {
  Daemon::Options o = fake(std::move(args));
  o.binary = kRealDaemon;
  return o;
}

inline Ended run_to_end(Daemon::Options options) {
  Daemon d(std::move(options));
  auto ended = d.wait_exit();
  EXPECT_TRUE(ended.has_value()) << "the daemon did not end by itself";
  return ended.value_or(Ended{});
}

inline int connect_tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// The daemon's whole answer to a raw upgrade request (until it closes).
inline std::string raw_handshake(std::uint16_t port, std::string_view target, std::string_view extra_headers = "") {
  int fd = connect_tcp(port);
  std::string request = "GET " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                        std::string(extra_headers) + "\r\n";
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer = read_until(fd, 5s, [](const std::string& s) {
    return s.find("\r\n\r\n") != std::string::npos && !s.starts_with("HTTP/1.1 4");
  });
  ::close(fd);
  return answer;
}

}  // namespace orvo::testing
