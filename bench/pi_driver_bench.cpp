// The Pi driver's two figures.
// - Joining a 64 MiB message sent as 64 chunked frames of 1 MiB (decoding each piece,
//   collecting the bytes, checking UTF-8 and parsing the JSON), against base64-decoding
//   the whole message in one run.
// - A fake `pi` prints 10,000 text deltas as fast as it can, each stamped with the
//   monotonic clock when it was written; the figure is the time from that write to the
//   driver event on the task's channel (median and 99th percentile). The WebSocket leg
//   to a client is measured by the daemon benchmark.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "core/driver/pi/pi.h"

using namespace std::chrono;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

constexpr int kLines = 10'000;
constexpr int kRuns = 5;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int chunk_figures() {
  const std::size_t total = driver::pi::kMaxChunkedFrame;
  const std::string head = R"({"type":"blob","data":")", tail = R"("})";
  std::string message = head + std::string(total - head.size() - tail.size(), 'a') + tail;
  const std::size_t piece = std::size_t{1} << 20;
  std::vector<json::Value> frames;
  for (std::size_t at = 0, index = 0; at < message.size(); at += piece, ++index) {
    json::Value f = json::Value::object();
    f.push("type", "rpc_chunk");
    f.push("chunkId", "c");
    f.push("index", index);
    f.push("count", (message.size() + piece - 1) / piece);
    f.push("byteLength", message.size());
    f.push("data", base64::encode(std::string_view(message).substr(at, piece)));
    frames.push_back(std::move(f));
  }
  const std::string whole = base64::encode(message);

  std::vector<double> join_ms, decode_ms;
  for (int run = 0; run < kRuns; ++run) {
    std::vector<json::Value> copy = frames;
    std::optional<driver::pi::ChunkAssembly> assembly;
    auto t0 = steady_clock::now();
    driver::pi::Reassembled last;
    for (json::Value& f : copy) last = driver::pi::reassemble_chunk(assembly, std::move(f));
    auto t1 = steady_clock::now();
    if (!last.message) {
      std::fprintf(stderr, "the frame was not joined: %s\n", last.error.value_or("incomplete").c_str());
      return 1;
    }
    auto decoded = base64::decode(whole);
    auto t2 = steady_clock::now();
    if (!decoded || decoded->size() != total) return 1;
    join_ms.push_back(duration<double, std::milli>(t1 - t0).count());
    decode_ms.push_back(duration<double, std::milli>(t2 - t1).count());
  }
  double join = percentile(join_ms, 0.5), decode = percentile(decode_ms, 0.5);
  std::printf("pi chunked frame of 64 MiB in %zu pieces, median of %d runs\n", frames.size(), kRuns);
  std::printf("  joined (decode, collect, UTF-8, JSON): %.1f ms; base64-decoding it in one run: %.1f ms; ratio %.2f\n",
              join, decode, join / decode);
  return 0;
}

int delta_figures() {
  char tmpl[] = "/tmp/orvo-pi-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "work" / "fake-pi");
  std::ofstream(dir / "work" / "fake-pi" / "script.json")
      << R"({"on":{"prompt":[{"type":"agent_start"},{"deltas":)" << kLines << R"(},{"type":"agent_settled"}]}})";

  std::vector<double> latencies_us;
  for (int run = 0; run < kRuns; ++run) {
    auto [tx, rx] = driver::event_channel();
    driver::DriverStartOptions options;
    options.binary = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes" / "fake_pi.py";
    options.cwd = dir / "work";
    auto started = driver::pi::start(false, std::move(options), std::move(tx));
    if (!started) {
      std::fprintf(stderr, "could not start the fake: %s\n", started.error().message().c_str());
      return 1;
    }
    (void)(*started)->prompt("go");
    int seen = 0;
    while (seen < kLines) {
      auto e = rx.recv_for(30s);
      if (!e) break;
      if (auto* delta = e->get_if<driver::event::TextDelta>()) {
        auto now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
        latencies_us.push_back(static_cast<double>(now - std::stoll(delta->text)) / 1000.0);
        ++seen;
      }
    }
    started->reset();
    while (rx.recv_for(30s)) {
    }
    if (seen != kLines) {
      std::fprintf(stderr, "only %d of %d deltas arrived\n", seen, kLines);
      return 1;
    }
  }
  fs::remove_all(dir);
  std::printf("pi driver, %d runs of %d text deltas\n", kRuns, kLines);
  std::printf("  line written -> driver event: median %.1f us, p99 %.1f us\n", percentile(latencies_us, 0.5),
              percentile(latencies_us, 0.99));
  return 0;
}

}  // namespace

int main() {
  if (int rc = chunk_figures()) return rc;
  return delta_figures();
}
