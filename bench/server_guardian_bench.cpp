// The guardian that ties OpenCode and DeepSeek Harness servers to the shipped
// orvo-daemon, measured over the daemon's WebSocket with the fake servers:
//   - start answers: tasks whose server exits with status 3 the moment it starts; how long
//     each start takes to answer, and how many answers name that exit status (the others
//     waited out the start-up limit);
//   - start/close cycles on one folder, the server ending the moment it gets its SIGTERM:
//     how long each start takes, and each stop, from the close until the server's
//     guardian is gone (reaped by the daemon), and how many stops took over a second;
// on an idle machine and beside eight busy loops.
//
//   orvo_server_guardian_bench [rounds]   (default 40 per case)
//   ORVO_BENCH_BASE_DAEMON=path also measures that daemon (say a build of main), first, in
//   the same run.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "base/json.h"
#include "base/uuid.h"
#include "bench_daemon.h"
#include "daemon_client.h"
#include "daemon_task.h"
#include "stats.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToken = "bench";
constexpr int kBusyLoops = 8;
const std::string kDaemon = std::string(ORVO_BENCH_BINARY_DIR) + "/src/orvo-daemon";
const fs::path kFakes = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes";

double ms_since(steady_clock::time_point t) { return duration<double, std::milli>(steady_clock::now() - t).count(); }

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A provider's fake server in `home`, run with `script`: the binary a task names and the
// folder the fake keeps its files in.
struct Fake {
  std::string provider;
  fs::path binary;
  fs::path files;
};

Fake opencode_fake(const fs::path& cwd, const std::string& script) {
  write(cwd / "fake-opencode" / "script.json", script);
  return {"openCode", kFakes / "fake_opencode.py", cwd / "fake-opencode"};
}

Fake deepseek_fake(const fs::path& home, const std::string& script) {
  const fs::path dir = home / "fake-dsh";
  write(dir / "script.json", script);
  const fs::path binary = home / "bin" / "dsh";
  write(binary, "#!/bin/sh\nFAKE_DSH_DIR='" + dir.string() + "' exec /usr/bin/python3 '" +
                    (kFakes / "fake_dsh.py").string() + "' \"$@\"\n");
  fs::permissions(binary, fs::perms::owner_all);
  return {"deepSeek", binary, dir};
}

struct Figures {
  std::vector<double> failed_start_ms;
  int named_exit = 0;
  std::vector<double> start_ms, stop_ms;
  int slow_stops = 0;
};

// The guardian of the server the fake started last: the parent it recorded.
pid_t last_guardian(const fs::path& files) {
  std::ifstream in(files / "servers.jsonl");
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  auto record = json::parse(last);
  const json::Value* parent = record ? record->find("ppid") : nullptr;
  return parent && parent->number_i64() ? static_cast<pid_t>(*parent->number_i64()) : 0;
}

// The answer to one command, as text, and how long it took.
std::string call(testing::DaemonClient& client, const Uuid& task, const Uuid& runtime, const std::string& command,
                 double& ms) {
  const auto t = steady_clock::now();
  client.send(testing::request_json(Uuid::new_v4(), task, runtime, command));
  auto answer = client.next_of("response");
  ms = ms_since(t);
  return answer ? json::to_string(*answer) : std::string("(no answer)");
}

void measure(const std::string& daemon, const std::string& provider, int rounds, Figures& f) {
  bench::BenchDaemon d(daemon, kToken);
  auto client = d.port ? testing::DaemonClient::open(d.port, kToken) : std::nullopt;
  if (!client) {
    std::fprintf(stderr, "server_guardian_bench: %s did not start\n", daemon.c_str());
    std::exit(1);
  }
  const bool opencode = provider == "openCode";
  auto fake = [&](const fs::path& place, const std::string& script) {
    return opencode ? opencode_fake(place, script) : deepseek_fake(place, script);
  };

  // Start answers.
  {
    const fs::path cwd = d.home / "failing";
    const Fake server = fake(cwd, R"({"exit_at_start":3})");
    for (int i = 0; i < rounds; ++i) {
      double ms = 0;
      const std::string answer = call(*client, Uuid::new_v4(), Uuid::new_v4(),
                                      bench::start_command(provider, server.binary, cwd), ms);
      f.failed_start_ms.push_back(ms);
      if (answer.find("exit status: 3") != std::string::npos) ++f.named_exit;
    }
  }

  // Start/close cycles on one folder.
  const fs::path cwd = d.home / "cycling";
  const Fake server = fake(cwd, R"({"default_term":true})");
  for (int i = 0; i < rounds; ++i) {
    const Uuid task = Uuid::new_v4();
    const Uuid runtime = Uuid::new_v4();
    double start = 0, close = 0;
    const std::string answer = call(*client, task, runtime, bench::start_command(provider, server.binary, cwd), start);
    if (answer.find("\"started\"") == std::string::npos) {
      std::fprintf(stderr, "server_guardian_bench: a start failed: %s\n", answer.c_str());
      std::exit(1);
    }
    const pid_t guardian = last_guardian(server.files);
    const auto closing = steady_clock::now();
    call(*client, task, runtime, R"({"type":"closeSession"})", close);
    while (guardian > 1 && ::kill(guardian, 0) == 0 && ms_since(closing) < 60'000) std::this_thread::sleep_for(1ms);
    const double stop = ms_since(closing);
    f.start_ms.push_back(start);
    f.stop_ms.push_back(stop);
    if (stop > 1000) ++f.slow_stops;
  }
}

void print(const char* name, const Figures& f, int rounds) {
  using bench::percentile;
  std::printf("    %-9s start answers: %d of %d name the exit status; median %.0f ms, worst %.0f ms\n", name,
              f.named_exit, rounds, percentile(f.failed_start_ms, 0.5), percentile(f.failed_start_ms, 1.0));
  std::printf("    %-9s cycles: stop median %.0f ms, p90 %.0f ms, worst %.0f ms, %d over 1 s; start median %.0f ms\n",
              "", percentile(f.stop_ms, 0.5), percentile(f.stop_ms, 0.9), percentile(f.stop_ms, 1.0), f.slow_stops,
              percentile(f.start_ms, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  std::vector<std::pair<std::string, std::string>> daemons;
  if (const char* base = std::getenv("ORVO_BENCH_BASE_DAEMON"); base && *base) daemons.emplace_back("baseline", base);
  daemons.emplace_back("this build", kDaemon);

  std::printf("server guardian in orvo-daemon over its WebSocket, %d rounds per case\n", rounds);
  for (const bool loaded : {false, true}) {
    std::atomic<bool> stop{false};
    std::vector<std::jthread> busy;
    if (loaded)
      for (int i = 0; i < kBusyLoops; ++i)
        busy.emplace_back([&stop] {
          volatile unsigned long n = 0;
          while (!stop.load(std::memory_order_relaxed)) n = n + 1;
        });
    std::printf("%s\n", loaded ? "beside eight busy loops" : "idle machine");
    for (const auto& [name, binary] : daemons) {
      std::printf("  %s\n", name.c_str());
      for (const char* provider : {"openCode", "deepSeek"}) {
        Figures f;
        measure(binary, provider, rounds, f);
        print(provider, f, rounds);
      }
    }
    stop = true;
  }
  return 0;
}
