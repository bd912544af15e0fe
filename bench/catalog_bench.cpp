// The model catalogue:
//   - probeProvider with both flags false (program lookup, cache or built-in list) for
//     each of the 11 providers through the shipped orvo-daemon over its WebSocket,
//     against getSettings on the same connection in the same run: medians and their
//     ratio;
//   - a Cursor discovery of a fake agent printing 10,000 model lines, against running
//     the same fake alone and against the reader alone on its output: the share of the
//     discovery that is not the agent's own run.
//
//   orvo_catalog_bench [rounds]      (default 200)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "bench_daemon.h"
#include "core/catalog/model_catalog.h"
#include "core/command_env/command_env.h"
#include "daemon_client.h"
#include "stats.h"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using Clock = std::chrono::steady_clock;

// The daemon binary from the build tree, started once for the probe figures in a home that main
// later removes.
const std::string kDaemon = std::string(ORVO_BENCH_BINARY_DIR) + "/src/orvo-daemon";
const fs::path kFake = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes" / "fake_catalog_agent.py";
constexpr std::string_view kToken = "bench-token";
constexpr int kLines = 10'000;

using orvo::bench::median;

// Elapsed time since start, in microseconds.
double since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Microseconds from sending the request to its response.
double call(testing::DaemonClient& client, const std::string& command) {
  // The clock starts before the request id is made and the frame is sent, so both count toward
  // each call's time.
  const auto start = Clock::now();
  const std::string id = Uuid::new_v4().to_string();
  client.send(
      R"({"type":"request","requestId":")" + id +
      R"(","sessionId":"00000000-0000-0000-0000-000000000000","runtimeId":"00000000-0000-0000-0000-000000000001","command":)" +
      command + "}");
  // Replies are read until one carries this request's id; any other message on the connection is
  // skipped, and a closed connection ends the program.
  for (;;) {
    auto reply = client.next();
    if (!reply) {
      std::fprintf(stderr, "catalog bench: no answer to %s\n", command.c_str());
      std::exit(1);
    }
    if (testing::string_at(*reply, "/requestId") == id) break;
  }
  return since(start);
}

void probe_figures(const fs::path& home, int rounds) {
  // The daemon runs in the given home, which it keeps; main removes the whole temp folder at the
  // end.
  bench::BenchDaemon daemon(kDaemon, kToken, home);
  auto client = testing::DaemonClient::open(daemon.port, kToken);
  if (!client) {
    std::fprintf(stderr, "catalog bench: could not connect to the daemon\n");
    std::exit(1);
  }
  // The first probe captures the login-shell environment; it is not counted.
  call(*client, R"({"type":"probeProvider","provider":"codex","discoverModels":false,"probeVersion":false})");
  std::vector<double> settings;
  // One sample list per provider, indexed by the provider kind's numeric value.
  std::vector<std::vector<double>> probes(kProviderCount);
  for (int r = 0; r < rounds; ++r) {
    // getSettings is timed in the same round as the probes, so the baseline and the probes see the
    // same conditions.
    settings.push_back(call(*client, R"({"type":"getSettings"})"));
    for (ProviderKind p : provider_kind::all) {
      probes[static_cast<std::size_t>(p)].push_back(
          call(*client, R"({"type":"probeProvider","provider":")" + std::string(provider_kind::wire_name(p)) +
                            R"(","discoverModels":false,"probeVersion":false})"));
    }
  }
  const double base = median(settings);
  std::printf("probeProvider, both flags false, %d rounds through orvo-daemon (median us; ratio to getSettings)\n",
              rounds);
  std::printf("  %-10s %8.1f\n", "getSettings", base);
  // Pools every provider's samples, e.g. 11 providers times 200 rounds gives 2,200 values for the
  // "all" median.
  std::vector<double> all;
  for (ProviderKind p : provider_kind::all) {
    const auto& v = probes[static_cast<std::size_t>(p)];
    all.insert(all.end(), v.begin(), v.end());
    std::printf("  %-10s %8.1f  %5.2fx\n", std::string(provider_kind::wire_name(p)).c_str(), median(v),
                median(v) / base);
  }
  std::printf("  %-10s %8.1f  %5.2fx\n", "all", median(all), median(all) / base);
}

void discovery_figures(const fs::path& home, int rounds) {
  ::setenv("HOME", home.c_str(), 1);
  const fs::path config = home / "cursor.json";
  // Tells the fake that a run with the single argument "models" prints kLines model lines.
  std::ofstream(config) << R"({"runs":[{"args":["models"],"lines":)" << kLines << "}]}";
  const fs::path agent = home / "cursor-agent";
  // A shell wrapper that exports the config path and execs the Python fake with whatever arguments
  // it was given.
  std::ofstream(agent) << "#!/bin/sh\nexport FAKE_CATALOG='" << config.string() << "'\nexec /usr/bin/python3 '"
                       << kFake.string() << "' \"$@\"\n";
  // Read, write and execute for the owner only, so the wrapper can be run.
  fs::permissions(agent, fs::perms::owner_all);

  std::vector<double> discovery, alone, reader;
  std::string output;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto catalog = model_catalog::discover_catalog(ProviderKind::cursor, agent);
    discovery.push_back(since(start));
    // Exactly kLines models must come back; any other count stops the benchmark, since the figures
    // would not compare.
    if (catalog.models.size() != static_cast<std::size_t>(kLines)) {
      std::fprintf(stderr, "catalog bench: discovery found %zu models\n", catalog.models.size());
      std::exit(1);
    }

    // The agent run on its own, with the same "models" argument, to time the fake apart from
    // discovery.
    process::Command command = command_env::command(agent);
    command.args = {"models"};
    start = Clock::now();
    auto ran = process::run(std::move(command));
    alone.push_back(since(start));
    // A failed run leaves the output empty, so the reader is then timed on an empty string.
    output = ran ? ran->stdout_bytes : std::string();

    start = Clock::now();
    // A newline is appended to the output, and the lossy UTF-8 conversion is inside the timed
    // part.
    auto models = model_catalog::read_cursor_models(utf8::lossy(output) + "\n");
    reader.push_back(since(start));
  }
  const double d = median(discovery), a = median(alone), p = median(reader);
  std::printf("Cursor discovery of a fake printing %d model lines, %d rounds (median ms)\n", kLines, rounds);
  std::printf("  discovery (run, read, de-duplicate, cache) %8.2f\n", d / 1000);
  std::printf("  the fake alone                             %8.2f\n", a / 1000);
  std::printf("  the reader alone on its output             %8.2f\n", p / 1000);
  // Medians are in microseconds and shown as ms; e.g. d 50,000, a 40,000 and p 5,000 give a 20.0%
  // share beyond the fake and a 10.0% reader share.
  std::printf("  share of the discovery beyond the fake's run %5.1f%%; the reader's share %5.1f%%\n", 100 * (d - a) / d,
              100 * p / d);
}

}  // namespace

int main(int argc, char** argv) {
  // A missing argument gives 200 rounds; a zero, negative or non-numeric one gives 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path home = fs::temp_directory_path() / ("orvo-catalog-bench-" + Uuid::new_v4().simple());
  fs::create_directories(home);
  fs::create_directories(home / "daemon");
  probe_figures(home / "daemon", rounds);
  fs::create_directories(home / "discovery");
  // Discovery runs a tenth as many rounds, e.g. 200 gives 20, and fewer than 10 gives 1.
  discovery_figures(home / "discovery", std::max(1, rounds / 10));
  fs::remove_all(home);
  return 0;
}
