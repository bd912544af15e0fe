// The daemon's memory under an agent that writes faster than its events reach the app:
// a fake `claude` prints 4,096 text deltas of 256 KiB (1 GiB in one turn) as fast as it
// can, through the shipped orvo-daemon, to a WebSocket client that reads slowly (at most
// 64 MiB a second). A client the daemon closes for falling behind reconnects from its
// last event, as the app does. A thread samples the daemon's resident memory every 10 ms.
//
// Figures per daemon: the peak during the turn and what it holds two seconds after the
// turn while the task stays open, against the event hub's replay budget (16 MiB per
// task, 32 MiB in all) and a connection's backlog limit (64 MiB); the deltas the client
// received, its reconnects, the turn's time and the processor time the daemon used. A
// second run streams eight tasks of 1,024 such deltas (256 MiB each) at once to one
// client reading at the same pace. A third streams sixteen such tasks to a client that
// reads as fast as it can, and also measures what the daemon holds once they are closed:
// the difference is what an open task keeps after a large turn. A run is cut off after
// three minutes, or when a reconnect brings no further event (the replay no longer holds
// the end of a turn the client missed), and reported as far as it got.
//
//   ORVO_BENCH_BASE_DAEMON=path also measures that daemon (say a build of main), first,
//   in the same run; the argument "open-tasks" makes the third run alone.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "bench_daemon.h"
#include "daemon_client.h"
#include "daemon_task.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToken = "bench";
constexpr int kDeltaBytes = 256 * 1024;
constexpr double kClientBytesPerSecond = 64.0 * 1024 * 1024;
constexpr auto kRunLimit = 180s;
const std::string kDaemon = std::string(ORVO_BENCH_BINARY_DIR) + "/src/orvo-daemon";
const fs::path kFakeClaude = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes" / "fake_claude.py";

// Samples the daemon's resident memory until stopped; keeps the peak.
class RssPeak {
 public:
  explicit RssPeak(const bench::BenchDaemon& d)
      : thread_([this, &d](std::stop_token stop) {
          while (!stop.stop_requested()) {
            long now = d.rss_kib();
            long seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  long peak_mib() const { return peak_.load() / 1024; }

 private:
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

struct Stream {
  Uuid task = Uuid::new_v4();
  std::string epoch;
  std::uint64_t sequence = 0;  // the last event seen
  int deltas = 0;
  bool finished = false;
};

struct Outcome {
  long idle_mib = 0, peak_mib = 0, held_mib = 0, closed_mib = -1;
  int deltas = 0, expected = 0, reconnects = 0, finished = 0, tasks = 0;
  double seconds = 0, cpu_seconds = 0;
};

std::string cursors_of(const std::vector<Stream>& streams, const Uuid& runtime) {
  std::string out = "[";
  for (const Stream& s : streams) {
    if (s.epoch.empty()) continue;
    if (out.size() > 1) out += ",";
    out += R"({"sessionId":")" + s.task.to_string() + R"(","runtimeId":")" + runtime.to_string() + R"(","epoch":")" +
           s.epoch + R"(","sequence":)" + std::to_string(s.sequence) + "}";
  }
  return out + "]";
}

// `tasks` tasks, each a turn of `deltas` text deltas, read by one client at `pace` bytes a
// second (0: as fast as it can).
Outcome run(const std::string& binary, int tasks, int deltas, double pace = kClientBytesPerSecond) {
  bench::BenchDaemon d(binary, kToken);
  if (d.port == 0) {
    std::fprintf(stderr, "%s did not start\n", binary.c_str());
    std::exit(1);
  }
  auto client = testing::DaemonClient::open(d.port, kToken);
  if (!client) {
    std::fprintf(stderr, "could not connect\n");
    std::exit(1);
  }
  const Uuid runtime = Uuid::new_v4();
  std::vector<Stream> streams(static_cast<std::size_t>(tasks));
  std::map<std::string, std::size_t> by_task;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const fs::path cwd = d.home / ("task" + std::to_string(i));
    fs::create_directories(cwd / "fake-claude");
    std::ofstream(cwd / "fake-claude" / "script.json")
        << R"([{"await_lines":1},{"deltas":)" << deltas << R"(,"bytes":)" << kDeltaBytes
        << R"(},{"out":{"type":"result","is_error":false}}])";
    client->send(testing::request_json(Uuid::new_v4(), streams[i].task, runtime,
                                       bench::start_command("claude", kFakeClaude, cwd)));
    client->next_of("response");
    by_task[streams[i].task.to_string()] = i;
  }
  std::this_thread::sleep_for(1s);
  Outcome out;
  out.expected = tasks * deltas;
  out.idle_mib = d.rss_kib() / 1024;
  RssPeak peak(d);
  const auto began = steady_clock::now();
  for (const Stream& s : streams) {
    client->send(testing::request_json(Uuid::new_v4(), s.task, runtime, testing::prompt_command("go")));
  }
  int finished = 0;
  double owed_seconds = 0;  // the reading pace: this long per byte read
  auto paced = steady_clock::now();
  // A daemon that cannot keep up (or no longer answers) is measured as far as it got.
  const auto give_up = began + kRunLimit;
  int events_since_reconnect = 0;
  while (finished < tasks && steady_clock::now() < give_up) {
    auto message = client->next();
    if (!message && out.reconnects > 0 && events_since_reconnect == 0) {
      // Back from the last event seen, nothing came: the turns not seen to end had their
      // last events dropped from the replay while the client was away.
      break;
    }
    if (!message) {
      events_since_reconnect = 0;
      // Closed for falling behind (or the read timed out): back from the last event seen.
      ++out.reconnects;
      if (std::getenv("ORVO_BENCH_TRACE")) {
        int got = 0;
        for (const Stream& s : streams) got += s.deltas;
        std::fprintf(stderr, "reconnect %d after %d deltas, %d finished\n", out.reconnects, got, finished);
      }
      client.reset();
      for (int attempt = 0; attempt < 50 && !client; ++attempt) {
        client = testing::DaemonClient::open(d.port, kToken, cursors_of(streams, runtime));
        if (!client) std::this_thread::sleep_for(100ms);
      }
      if (!client) {
        std::fprintf(stderr, "could not reconnect\n");
        break;
      }
      continue;
    }
    if (testing::type_of(*message) != "event") continue;
    ++events_since_reconnect;
    auto it = by_task.find(testing::string_at(*message, "/sessionId"));
    if (it == by_task.end()) continue;
    Stream& s = streams[it->second];
    s.epoch = testing::string_at(*message, "/epoch");
    s.sequence = json::pointer(*message, "/sequence")->number_u64().value_or(s.sequence);
    const std::string kind = bench::event_kind(*message);
    if (kind == "textDelta") {
      ++s.deltas;
      if (pace == 0) continue;
      owed_seconds += kDeltaBytes / pace;
      paced += duration_cast<steady_clock::duration>(duration<double>(owed_seconds));
      owed_seconds = 0;
      std::this_thread::sleep_until(paced);
    } else if (kind == "turnFinished" && !s.finished) {
      s.finished = true;
      ++finished;
    }
  }
  out.seconds = duration<double>(steady_clock::now() - began).count();
  out.cpu_seconds = d.cpu_seconds();
  out.finished = finished;
  out.tasks = tasks;
  out.peak_mib = peak.peak_mib();
  for (const Stream& s : streams) out.deltas += s.deltas;
  // Held while the tasks stay open, once the daemon has had a quiet moment.
  std::this_thread::sleep_for(2s);
  out.held_mib = d.rss_kib() / 1024;
  if (client) {
    for (const Stream& s : streams) bench::close_task(*client, s.task, runtime);
    std::this_thread::sleep_for(2s);
    out.closed_mib = d.rss_kib() / 1024;
  }
  return out;
}

void print(const char* label, const Outcome& o) {
  std::printf(
      "  %-10s idle %4ld MiB, peak %5ld MiB, held after the turn %4ld MiB; %d of %d deltas read, %d reconnects, "
      "%d of %d turns seen to end, %.1f s (daemon CPU %.1f s)\n",
      label, o.idle_mib, o.peak_mib, o.held_mib, o.deltas, o.expected, o.reconnects, o.finished, o.tasks, o.seconds,
      o.cpu_seconds);
  if (o.closed_mib >= 0) {
    std::printf("  %-10s after closing them %4ld MiB: %.1f MiB per open task\n", "", o.closed_mib,
                static_cast<double>(o.held_mib - o.closed_mib) / o.tasks);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* base = std::getenv("ORVO_BENCH_BASE_DAEMON");
  // "open-tasks": the third run alone.
  const bool all = argc < 2 || std::string_view(argv[1]) != "open-tasks";
  std::printf("replay budget: 16 MiB per task, 32 MiB in all; a connection's backlog: at most 64 MiB\n");
  if (all) {
    std::printf("one task, 4,096 text deltas of 256 KiB (1 GiB), client reading 64 MiB/s:\n");
    if (base && *base) print("baseline", run(base, 1, 4096));
    print("this build", run(kDaemon, 1, 4096));
    std::printf("eight tasks at once, 1,024 text deltas of 256 KiB each (256 MiB), one client reading 64 MiB/s:\n");
    if (base && *base) print("baseline", run(base, 8, 1024));
    print("this build", run(kDaemon, 8, 1024));
  }
  std::printf(
      "sixteen tasks at once, 1,024 text deltas of 256 KiB each (256 MiB), one client reading at full speed:\n");
  if (base && *base) print("baseline", run(base, 16, 1024, 0));
  print("this build", run(kDaemon, 16, 1024, 0));
  return 0;
}
