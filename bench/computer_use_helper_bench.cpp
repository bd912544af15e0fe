// What the relaunch-and-relay path costs, on the built helper program:
//   - a status request through the request bridge (listener, relaunched copy, one frame
//     each way) against the same request answered in one-shot mode; median of 20 runs of
//     each, from spawn to exit, and their ratio;
//   - 1,000 tools/list requests, one at a time, through the MCP bridge against the same
//     requests sent straight to a copy started in MCP child mode on a socket the benchmark
//     listens on; both timed after a first answer, so start-up is left out; the median of
//     7 rounds, the two ways taking turns, since one round swings with the machine's load.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "stats.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

const fs::path kHelper = fs::path(ORVO_BENCH_BINARY_DIR) / "src" / "orvo-computer-use";
constexpr std::string_view kToolsList = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "computer_use_helper_bench: %s\n", what.c_str());
  std::exit(1);
}

using orvo::bench::median;

struct World {
  fs::path root;
  World() {
    std::string pattern = (fs::temp_directory_path() / "orvo-cu-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) die("no temporary folder");
    root = pattern;
    fs::create_directories(root / "desktop");
    fs::create_directories(root / "run");
    std::FILE* f = std::fopen((root / "desktop" / "desktop.json").c_str(), "w");
    std::fputs(R"({"permissions":{"screenRecording":true,"accessibility":true}})", f);
    std::fclose(f);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  process::Command command(std::vector<std::string> args) const {
    process::Command c(kHelper.string(), std::move(args));
    c.set_env("ORVO_COMPUTER_USE_DESKTOP", (root / "desktop").string());
    c.set_env("XDG_RUNTIME_DIR", (root / "run").string());
    c.env_remove.push_back("ORVO_COMPUTER_USE_PROCESS_DIRECTORY");
    return c;
  }
};

double status_ms(const World& world, std::vector<std::string> args) {
  const auto start = steady_clock::now();
  auto out = process::run(world.command(std::move(args)), {.input = R"({"operation":"status"})", .limit = 20s});
  const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
  if (!out || !out->status.success() || out->stdout_bytes.find("\"success\":true") == std::string::npos)
    die("a status request failed");
  return ms;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) die("write failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until one whole line has arrived; keeps what follows it.
void read_line(int fd, std::string& buffer) {
  char chunk[65536];
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      buffer.erase(0, nl + 1);
      return;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) die("the helper closed its output");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Milliseconds for `count` tools/list round trips on (out, in), after one warm-up.
double tools_list_ms(int out, int in, int count) {
  std::string buffer;
  write_all(out, kToolsList);
  read_line(in, buffer);
  const auto start = steady_clock::now();
  for (int i = 0; i < count; ++i) {
    write_all(out, kToolsList);
    read_line(in, buffer);
  }
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

double through_bridge(const World& world, int count) {
  process::Command c = world.command({"mcp"});
  c.in = process::Stdio::pipe;
  c.out = process::Stdio::pipe;
  auto child = process::spawn(c);
  if (!child) die("could not start the bridge");
  const double ms = tools_list_ms(child->stdin_pipe().get(), child->stdout_pipe().get(), count);
  child->stdin_pipe().reset();
  (void)child->wait();
  return ms;
}

double straight_to_child(const World& world, int count) {
  const std::string path = (world.root / "bench.sock").string();
  process::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0)
    die("could not listen");
  process::Command c = world.command({"mcp", "mcp-child", "--socket", path});
  c.in = process::Stdio::null;
  auto child = process::spawn(c);
  if (!child) die("could not start the copy");
  process::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) die("the copy did not connect");
  const double ms = tools_list_ms(conn.get(), conn.get(), count);
  conn.reset();
  (void)child->wait();
  fs::remove(path);
  return ms;
}

}  // namespace

int main() {
  World world;
  std::vector<double> bridge, one_shot;
  for (int i = 0; i < 20; ++i) {
    bridge.push_back(status_ms(world, {"status"}));
    one_shot.push_back(status_ms(world, {}));
  }
  const double b = median(bridge), o = median(one_shot);
  std::printf("status, request bridge   median of 20: %8.2f ms\n", b);
  std::printf("status, one-shot         median of 20: %8.2f ms\n", o);
  std::printf("  ratio bridge / one-shot: %.2f\n", b / o);

  constexpr int kCount = 1000;
  std::vector<double> bridged, direct;
  for (int round = 0; round < 7; ++round) {
    bridged.push_back(through_bridge(world, kCount));
    direct.push_back(straight_to_child(world, kCount));
  }
  const double via_bridge = median(bridged), straight = median(direct);
  std::printf("1,000 tools/list through the MCP bridge, median of 7: %8.2f ms (%.1f us each)\n", via_bridge,
              via_bridge * 1000 / kCount);
  std::printf("1,000 tools/list straight to mcp-child, median of 7:  %8.2f ms (%.1f us each)\n", straight,
              straight * 1000 / kCount);
  std::printf("  ratio bridge / straight: %.2f\n", via_bridge / straight);
  return 0;
}
