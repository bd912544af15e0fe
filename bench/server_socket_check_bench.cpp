// What it costs to make sure that a connection to an OpenCode or DeepSeek Harness server's
// port reached the server's own socket (the socket that a process of its group listened
// on when it started, still listening), on the common path of a request:
//   - in this process, against the fake `opencode serve` under the guardian: the kernel's
//     answer for the pinned socket alone, the whole check (ServerProcess::running), and a
//     request to the server with the check against the same request without it,
//     interleaved;
//   - in the shipped orvo-daemon over its WebSocket: turns of an OpenCode and a DeepSeek
//     Harness task (prompt to turnFinished: one request to the server, its events back),
//     paired with a baseline daemon when one is given.
//
//   orvo_server_socket_check_bench [turns]   (default 300 per task)
//   ORVO_BENCH_BASE_DAEMON=path also measures that daemon (say a build of main), first, in
//   the same run.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "bench_daemon.h"
#include "core/command_env/command_env.h"
#include "core/driver/server_pool.h"
#include "daemon_client.h"
#include "daemon_task.h"
#include "net/http.h"
#include "net/socket.h"
#include "stats.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToken = "bench";
constexpr int kChecks = 20'000;
constexpr int kRequests = 2'000;
const std::string kDaemon = std::string(ORVO_BENCH_BINARY_DIR) + "/src/orvo-daemon";
const fs::path kFakes = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes";

using bench::percentile;

double us_since(steady_clock::time_point t) { return duration<double, std::micro>(steady_clock::now() - t).count(); }

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "server_socket_check_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------------
// In this process.

void in_process(const fs::path& home) {
  write(home / "fake-opencode" / "script.json", "{}");
  process::Command command = driver::guarded_command(kFakes / "fake_opencode.py", {"serve", "--port", "0"},
                                                     "orvo-bench-guardian", 5000ms);
  command.cwd = home;
  command.err = process::Stdio::null;
  auto spawned = command_env::spawn(command);
  if (!spawned) fail("could not start the fake server: " + spawned.error().message());
  auto process = std::make_shared<driver::ServerProcess>(std::move(*spawned));
  // "opencode server listening on http://127.0.0.1:<port>", after a warning line.
  std::string line;
  for (char c = 0; line.find("listening on") == std::string::npos;) {
    line.clear();
    while (::read(process->child().stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    if (c != '\n') break;
  }
  const std::size_t colon = line.rfind(':');
  if (colon == std::string::npos) fail("the fake server did not say where it listens: " + line);
  const auto port = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
  if (auto watched = process->watch_server(port); !watched) fail(watched.error().message());
  auto pinned = net::loopback_listener(port);
  if (!pinned || !*pinned) fail("no listener found");
  const std::uint64_t cookie = (*pinned)->cookie;

  std::vector<double> lookup_us, check_us;
  for (int i = 0; i < kChecks; ++i) {
    auto t = steady_clock::now();
    auto found = net::loopback_listener(port, cookie);
    lookup_us.push_back(us_since(t));
    if (!found || !*found) fail("the pinned socket was not found");
    t = steady_clock::now();
    const auto runs = process->running();
    check_us.push_back(us_since(t));
    if (!runs || !*runs) fail("the server does not run");
  }

  // GET /global/health, answered by the fake at once, with the check once the connection
  // is made and without it, one after the other.
  std::vector<double> checked_us, bare_us;
  for (int i = 0; i < kRequests; ++i) {
    for (const bool checked : {true, false}) {
      net::http::ClientRequest request{.peer = "OpenCode", .port = port, .method = "GET", .target = "/global/health"};
      if (checked)
        request.before_send = [&process]() -> Result<void> {
          if (auto runs = process->running(); runs && *runs) return {};
          return orvo::fail("the server has ended");
        };
      const auto t = steady_clock::now();
      auto answer = net::http::request(request);
      (checked ? checked_us : bare_us).push_back(us_since(t));
      if (!answer || answer->status != 200) fail("a health request failed");
    }
  }
  {
    std::lock_guard lock(process->mutex());
    process->terminate_locked(5000ms);
  }

  std::printf("in this process, the fake `opencode serve` under the guardian\n");
  std::printf("  the pinned socket, asked of the kernel: median %.1f us, p99 %.1f us (%d calls)\n",
              percentile(lookup_us, 0.5), percentile(lookup_us, 0.99), kChecks);
  std::printf("  the whole check (guardian, server's pidfd, socket): median %.1f us, p99 %.1f us\n",
              percentile(check_us, 0.5), percentile(check_us, 0.99));
  const double with = percentile(checked_us, 0.5), without = percentile(bare_us, 0.5);
  std::printf(
      "  GET /global/health: with the check median %.1f us, p99 %.1f us; without median %.1f us, p99 %.1f us;"
      " difference of medians %.1f us (%d each, interleaved)\n",
      with, percentile(checked_us, 0.99), without, percentile(bare_us, 0.99), with - without, kRequests);
}

// ---------------------------------------------------------------------------------
// Through the shipped daemon.

struct Task {
  std::string provider;
  fs::path binary;
  fs::path cwd;
};

Task opencode_task(const fs::path& cwd) {
  write(cwd / "fake-opencode" / "script.json",
        R"({"routes":{"POST /session/ses_1/prompt_async":[{"status":204,"events":[)"
        R"({"type":"session.idle","properties":{"sessionID":"ses_1"}}]}]}})");
  return {"openCode", kFakes / "fake_opencode.py", cwd};
}

Task deepseek_task(const fs::path& home) {
  const fs::path dir = home / "fake-dsh";
  write(dir / "script.json", R"({"prompts":{"go":[{"event":{"type":"turn/start","data":{}}},)"
                             R"({"event":{"type":"turn/end","data":{"reason":{"kind":"completed"}}}}]}})");
  const fs::path binary = home / "bin" / "dsh";
  write(binary, "#!/bin/sh\nFAKE_DSH_DIR='" + dir.string() + "' exec /usr/bin/python3 '" +
                    (kFakes / "fake_dsh.py").string() + "' \"$@\"\n");
  fs::permissions(binary, fs::perms::owner_all);
  return {"deepSeek", binary, home};
}

// Milliseconds from each prompt to its turnFinished frame.
std::vector<double> turns(const std::string& daemon, const Task& task, int count) {
  bench::BenchDaemon d(daemon, kToken);
  auto client = d.port ? testing::DaemonClient::open(d.port, kToken) : std::nullopt;
  if (!client) fail(daemon + " did not start");
  const Uuid id = Uuid::new_v4();
  const Uuid runtime = Uuid::new_v4();
  client->send(
      testing::request_json(Uuid::new_v4(), id, runtime, bench::start_command(task.provider, task.binary, task.cwd)));
  auto started = client->next_of("response");
  if (!started || json::to_string(*started).find("\"started\"") == std::string::npos)
    fail("a " + task.provider + " task did not start: " + (started ? json::to_string(*started) : "no answer"));
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto t = steady_clock::now();
    client->send(testing::request_json(Uuid::new_v4(), id, runtime, testing::prompt_command("go")));
    for (;;) {
      auto message = client->next();
      if (!message) fail("the connection ended during a turn");
      if (bench::event_kind(*message) == "turnFinished") break;
    }
    ms.push_back(us_since(t) / 1000.0);
  }
  bench::close_task(*client, id, runtime);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 300;
  const fs::path home = fs::temp_directory_path() / ("orvo-socket-bench-" + Uuid::new_v4().simple());
  in_process(home / "in-process");

  std::vector<std::pair<std::string, std::string>> daemons;
  if (const char* base = std::getenv("ORVO_BENCH_BASE_DAEMON"); base && *base) daemons.emplace_back("baseline", base);
  daemons.emplace_back("this build", kDaemon);
  std::printf("turns through orvo-daemon over its WebSocket, prompt -> turnFinished, %d per task\n", count);
  for (const auto& [name, binary] : daemons) {
    const std::vector<double> opencode = turns(binary, opencode_task(home / name / "opencode"), count);
    const std::vector<double> deepseek = turns(binary, deepseek_task(home / name / "deepseek"), count);
    std::printf("  %-10s OpenCode median %.2f ms, p90 %.2f ms; DeepSeek Harness median %.2f ms, p90 %.2f ms\n",
                name.c_str(), percentile(opencode, 0.5), percentile(opencode, 0.9), percentile(deepseek, 0.5),
                percentile(deepseek, 0.9));
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
