// Terminals in the shipped orvo-daemon, seen from a WebSocket client:
//  - throughput: `cat` of a 100 MB file (no line ends, so the terminal passes it
//    unchanged) in a terminal, bytes per second of decoded terminalOutput data reaching
//    the client, against `cat` of the same file on a pseudo-terminal read directly;
//  - keystroke to echo: one writeTerminal of one character at the login shell's prompt
//    to the terminalOutput event carrying its echo, median and p99 over 1,000 writes,
//    against the same on a pseudo-terminal written and read directly.
// The client only looks for the event's kind and measures the Base64 text, so the
// figures are not bound by its own JSON decoding.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/process.h"
#include "base/uuid.h"
#include "core/command_env/command_env.h"
#include "daemon_client.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

const std::string kDaemon = [] {
  const char* given = std::getenv("ORVO_BENCH_SHIPPED_DAEMON");
  return given && *given ? std::string(given) : std::string(ORVO_BENCH_BINARY_DIR) + "/src/orvo-daemon";
}();
constexpr std::string_view kToken = "bench";
// ORVO_BENCH_TERMINAL_BYTES sets another size (to look at the keystrokes alone).
const std::size_t kFileBytes = [] {
  const char* given = std::getenv("ORVO_BENCH_TERMINAL_BYTES");
  return given && *given ? std::stoul(given) : 100'000'000ul;
}();
constexpr int kKeystrokes = 1000;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Daemon {
  fs::path home;
  process::Child child;
  std::uint16_t port = 0;

  Daemon() {
    home = fs::temp_directory_path() / ("orvo-terminal-bench-" + Uuid::new_v4().simple());
    fs::create_directories(home);
    process::Command c(kDaemon);
    c.set_env("HOME", home.string()).set_env("ORVO_DAEMON_TOKEN", std::string(kToken));
    c.out = process::Stdio::pipe;
    child = std::move(*process::spawn(c));
    std::string line;
    char ch;
    while (::read(child.stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(:(\d+)\")"))) port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  ~Daemon() {
    child.kill();
    (void)child.wait();
    // The shells it leaves may still be writing their history there.
    std::error_code ec;
    for (int i = 0; i < 100 && (fs::remove_all(home, ec), ec); ++i) std::this_thread::sleep_for(10ms);
  }
};

// The bytes a terminalOutput message carries (its Base64 text measured, not decoded),
// or -1 for any other message.
long output_bytes(std::string_view message, std::string* data = nullptr) {
  if (message.find(R"("kind":"terminalOutput")") == std::string_view::npos) return -1;
  const auto start = message.find(R"("data":")");
  if (start == std::string_view::npos) return -1;
  const auto from = start + 8;
  const auto end = message.find('"', from);
  const std::string_view text = message.substr(from, end - from);
  if (data) *data = base64::decode(text).value_or("");
  std::size_t pad = 0;
  if (text.ends_with("==")) pad = 2;
  else if (text.ends_with("=")) pad = 1;
  return static_cast<long>(text.size() / 4 * 3 - pad);
}

struct Terminal {
  testing::DaemonClient& client;
  Uuid id = Uuid::new_v4();
  Uuid runtime = Uuid::new_v4();

  void send(const std::string& command) { client.send(testing::request_json(Uuid::new_v4(), id, runtime, command)); }
  void write(std::string_view text) { send(R"({"type":"writeTerminal","data":")" + base64::encode(text) + R"("})"); }
  // Reads output until it holds `text`.
  bool wait_for(std::string_view text) {
    std::string seen;
    for (auto end = steady_clock::now() + 30s; steady_clock::now() < end;) {
      auto m = client.raw().receive();
      if (!m) return false;
      std::string data;
      if (output_bytes(m->data, &data) >= 0) seen += data;
      if (seen.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// A shell or `cat` on a pseudo-terminal of this process.
struct DirectPty {
  process::UniqueFd master;
  process::Child child;

  explicit DirectPty(process::Command command) {
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    ::grantpt(master.get());
    ::unlockpt(master.get());
    char name[128];
    ::ptsname_r(master.get(), name, sizeof name);
    winsize w{};
    w.ws_col = 300;
    w.ws_row = 24;
    ::ioctl(master.get(), TIOCSWINSZ, &w);
    command.terminal = fs::path(name);
    child = std::move(*process::spawn(command));
  }
  // Reads until `text` shows (or `bytes` have been read when text is empty).
  std::size_t read_until(std::string_view text, std::size_t bytes = 0) {
    std::vector<char> buffer(32768);
    std::string seen;
    std::size_t total = 0;
    for (;;) {
      pollfd p{master.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return total;
      const ssize_t n = ::read(master.get(), buffer.data(), buffer.size());
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
      if (!text.empty()) {
        seen.append(buffer.data(), static_cast<std::size_t>(n));
        if (seen.find(text) != std::string::npos) return total;
      } else if (total >= bytes) {
        return total;
      }
    }
  }
};

}  // namespace

int main() {
  Daemon d;
  if (d.port == 0) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  auto client = testing::DaemonClient::open(d.port, kToken);
  if (!client) {
    std::fprintf(stderr, "could not connect\n");
    return 1;
  }
  const fs::path file = d.home / "big.txt";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (std::size_t left = kFileBytes; left > 0;) {
      const std::size_t n = std::min(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }

  Terminal t{*client};
  t.send(R"({"type":"openTerminal","cwd":")" + d.home.string() + R"(","cols":300,"rows":40})");
  t.write("echo RE''ADY\n");
  if (!t.wait_for("READY")) {
    std::fprintf(stderr, "the terminal did not start\n");
    return 1;
  }

  // Throughput.
  t.write("cat big.txt\n");
  const auto start = steady_clock::now();
  std::size_t received = 0;
  while (received < kFileBytes) {
    auto m = client->raw().receive();
    if (!m) break;
    const long n = output_bytes(m->data);
    if (n > 0) received += static_cast<std::size_t>(n);
  }
  const double daemon_s = duration<double>(steady_clock::now() - start).count();
  t.write("\x15");  // an empty line again

  process::Command cat("/bin/cat", {file.string()});
  DirectPty direct(cat);
  const auto direct_start = steady_clock::now();
  const std::size_t direct_bytes = direct.read_until("", kFileBytes);
  const double direct_s = duration<double>(steady_clock::now() - direct_start).count();

  std::printf("terminal in orvo-daemon, cat of a %zu MB file\n", kFileBytes / 1'000'000);
  std::printf("  to a WebSocket client: %.1f MB/s (%zu bytes in %.3f s)\n", received / daemon_s / 1e6, received,
              daemon_s);
  std::printf("  pseudo-terminal read directly: %.1f MB/s (%zu bytes in %.3f s); daemon / direct = %.2f\n",
              direct_bytes / direct_s / 1e6, direct_bytes, direct_s, (received / daemon_s) / (direct_bytes / direct_s));

  // Keystroke to echo at the shell's prompt (wide enough that no line wraps); the line is
  // cleared every 100 keys.
  std::this_thread::sleep_for(200ms);
  std::vector<double> daemon_us, direct_us;
  for (int i = 0; i < kKeystrokes; ++i) {
    if (i % 100 == 0) {
      t.write("\x15");
      std::this_thread::sleep_for(20ms);
    }
    const auto t0 = steady_clock::now();
    t.write("k");
    if (!t.wait_for("k")) {
      std::fprintf(stderr, "no echo for keystroke %d\n", i);
      return 1;
    }
    daemon_us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  process::Command shell(command_env::default_terminal_shell().string(), {"-l"});
  shell.set_env("HOME", d.home.string()).set_env("TERM", "xterm-256color");
  DirectPty direct_shell(shell);
  ::write(direct_shell.master.get(), "echo RE''ADY\n", 13);
  direct_shell.read_until("READY");
  for (int i = 0; i < kKeystrokes; ++i) {
    if (i % 100 == 0) {
      ::write(direct_shell.master.get(), "\x15", 1);
      std::this_thread::sleep_for(20ms);
      std::vector<char> drain(4096);
      while (::read(direct_shell.master.get(), drain.data(), drain.size()) > 0) {
      }
    }
    const auto t0 = steady_clock::now();
    ::write(direct_shell.master.get(), "k", 1);
    direct_shell.read_until("k");
    direct_us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  // The request alone: writeTerminal of nothing to its answer.
  std::vector<double> ack_us;
  for (int i = 0; i < kKeystrokes; ++i) {
    const auto t0 = steady_clock::now();
    t.write("");
    for (;;) {
      auto m = client->raw().receive();
      if (!m || m->data.find(R"("type":"response")") != std::string::npos) break;
    }
    ack_us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  std::printf("keystroke to echo at the login shell's prompt, %d writes\n", kKeystrokes);
  std::printf("  writeTerminal of no data -> its response: median %.1f us, p99 %.1f us\n", percentile(ack_us, 0.5),
              percentile(ack_us, 0.99));
  std::printf("  writeTerminal -> terminalOutput at a WebSocket client: median %.1f us, p99 %.1f us\n",
              percentile(daemon_us, 0.5), percentile(daemon_us, 0.99));
  std::printf("  pseudo-terminal written and read directly: median %.1f us, p99 %.1f us\n", percentile(direct_us, 0.5),
              percentile(direct_us, 0.99));
  return 0;
}
