// The DeepSeek Harness pool and event stream. Figures: acquiring the running server
// against a cold launch under the guardian (the Python fake; median of each), and
// 100,000 text frames of 300 bytes from a raw loopback server to a subscriber of the
// event router, as a ratio to a plain read of the same bytes over the same kind of
// connection in the same run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/driver/deepseek/deepseek_pool.h"
#include "net/websocket.h"
#include "stats.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

using orvo::bench::median;

// Both frames() and stream_run use this count; the stream run stops once this many values have
// reached the subscriber.
constexpr int kFrames = 100'000;
constexpr std::size_t kFrameBytes = 300;
constexpr int kColdRuns = 7;
// These warm acquires all happen during the last cold iteration, while its lease is still held.
constexpr int kWarmRuns = 1000;
constexpr int kStreamRuns = 5;
const fs::path kFake = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes" / "fake_dsh.py";

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE, and any error or zero write ends the loop with no report.
void send_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// 100,000 unmasked text frames, each a 300-byte JSON object for session "a".
std::string frames() {
  const std::string prefix = R"({"type":"event","payload":{"sessionId":"a","text":")";
  // Sizes the body to exactly kFrameBytes: the prefix, then 300 - prefix.size() - 3 filler bytes,
  // then the three closing characters "}}.
  const std::string body = prefix + std::string(kFrameBytes - prefix.size() - 3, 'x') + "\"}}";
  // 0x81 is FIN plus the text opcode. 0x7e marks an unmasked frame with a 16-bit big-endian
  // length, which fits 126..65535 bytes; for 300 the two bytes are 0x01 0x2c, so each frame is 304
  // bytes.
  std::string one = "\x81\x7e";
  one.push_back(static_cast<char>(body.size() >> 8));
  one.push_back(static_cast<char>(body.size() & 0xff));
  one += body;
  std::string all;
  all.reserve(one.size() * kFrames);
  for (int i = 0; i < kFrames; ++i) all += one;
  return all;
}

// Seconds for the stream client to route every frame to the subscriber.
double stream_run(const std::string& bytes) {
  std::uint16_t port = 0;
  int listener = listen_loopback(port);
  auto router = std::make_shared<driver::deepseek::EventRouter>();
  auto control = std::make_shared<driver::deepseek::EventStreamControl>();
  // Subscribing before the client thread starts means the subscriber exists before any frame can
  // be routed.
  auto rx = router->subscribe("a");
  std::thread client([&] { driver::deepseek::run_event_stream("mux", "/api/events.mux", router, control, port); });
  int c = ::accept(listener, nullptr, nullptr);
  char ch;
  std::string head;
  while (!head.ends_with("\r\n\r\n") && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
  // 19 is the length of "Sec-WebSocket-Key: ", so key_at points at the key's first character.
  const std::size_t key_at = head.find("Sec-WebSocket-Key: ") + 19;
  const std::string key = head.substr(key_at, head.find("\r\n", key_at) - key_at);
  send_all(c,
           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
               net::websocket::accept_key(key) + "\r\n\r\n");
  // Timing starts after the handshake, so it covers only transfer and routing, matching plain_run,
  // which starts after accept.
  const auto start = steady_clock::now();
  std::thread writer([&] { send_all(c, bytes); });
  int seen = 0;
  std::vector<json::Value> batch;
  // recv_all fills batch with whatever is queued. The loop ends once kFrames values are counted or
  // recv_all returns false.
  while (seen < kFrames && rx.recv_all(batch)) {
    seen += static_cast<int>(batch.size());
    batch.clear();
  }
  const double s = duration<double>(steady_clock::now() - start).count();
  writer.join();
  control->stop();
  ::shutdown(c, SHUT_RDWR);
  client.join();
  ::close(c);
  ::close(listener);
  return s;
}

// Seconds for a plain blocking read of the same bytes.
double plain_run(const std::string& bytes) {
  std::uint16_t port = 0;
  int listener = listen_loopback(port);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int c = ::accept(listener, nullptr, nullptr);
  const auto start = steady_clock::now();
  std::thread writer([&] { send_all(c, bytes); });
  // Uses a 64 KiB buffer with no parsing; the loop ends when every byte has arrived or the peer
  // closes or fails.
  std::vector<char> buffer(65536);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const double s = duration<double>(steady_clock::now() - start).count();
  writer.join();
  ::close(client);
  ::close(c);
  ::close(listener);
  return s;
}

}  // namespace

int main() {
  // The pid in the folder name keeps concurrent runs apart.
  const fs::path dir = fs::temp_directory_path() / ("orvo-deepseek-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "fake-dsh");
  const fs::path dsh = dir / "dsh";
  // The wrapper points FAKE_DSH_DIR at the run's folder and execs the Python fake with the
  // arguments it was given.
  std::ofstream(dsh) << "#!/bin/sh\nFAKE_DSH_DIR='" << (dir / "fake-dsh").string() << "' exec /usr/bin/python3 '"
                     << kFake.string() << "' \"$@\"\n";
  fs::permissions(dsh, fs::perms::owner_all);

  std::vector<double> cold_ms, warm_ms;
  for (int i = 0; i < kColdRuns; ++i) {
    const auto t0 = steady_clock::now();
    // `lease` is released at the end of each iteration, before the next acquire.
    auto lease = driver::deepseek::acquire(dsh);
    cold_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (!lease) {
      std::fprintf(stderr, "acquire failed: %s\n", lease.error().message().c_str());
      return 1;
    }
    if (i + 1 == kColdRuns) {
      // Each `again` is dropped at the end of its own iteration, while the outer `lease` keeps the
      // server acquired.
      for (int j = 0; j < kWarmRuns; ++j) {
        const auto w0 = steady_clock::now();
        auto again = driver::deepseek::acquire(dsh);
        warm_ms.push_back(duration<double, std::milli>(steady_clock::now() - w0).count());
      }
    }
  }

  // The frames are built once, outside every timed region.
  const std::string bytes = frames();
  std::vector<double> stream_s, plain_s, ratios;
  // Plain and stream runs alternate, so each ratio compares two runs made under close conditions.
  // The printed ratio is the median of the per-run ratios, not a ratio of medians.
  for (int i = 0; i < kStreamRuns; ++i) {
    const double p = plain_run(bytes);
    const double s = stream_run(bytes);
    plain_s.push_back(p);
    stream_s.push_back(s);
    ratios.push_back(s / p);
  }
  fs::remove_all(dir);

  std::printf("deepseek harness pool and event stream\n");
  std::printf("  acquire with a cold launch (help probe, guardian, Python fake): median %.1f ms\n", median(cold_ms));
  // The speedup is the ratio of the two medians, e.g. 80 ms / 0.02 ms prints 4000x.
  std::printf("  acquire of the running server: median %.4f ms (%.0fx faster)\n", median(warm_ms),
              median(cold_ms) / median(warm_ms));
  std::printf(
      "  %d text frames of %zu bytes to a subscriber: median %.1f ms; plain read of the same bytes: "
      "median %.1f ms; ratio median %.2f\n",
      kFrames, kFrameBytes, median(stream_s) * 1000, median(plain_s) * 1000, median(ratios));
  return 0;
}
