// Usage figures: fetchPlanUsage for Codex through the shipped orvo-daemon against a
// loopback usage endpoint, timed against curl run alone with the same configuration in
// the same run; and the usage history scan of about 500 MB of synthetic logs in 5,000
// files, cold (empty per-file cache) against `cat` of the same files, and warm (every
// file cached) against cold.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/uuid.h"
#include "core/usage/usage_history.h"
#include "daemon_client.h"
#include "stats.h"

using namespace std::chrono;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

// The daemon binary is looked up under src/ in this build directory.
const std::string kBinaryDir = ORVO_BENCH_BINARY_DIR;
const fs::path kServer = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes" / "fake_usage_server.py";
constexpr std::string_view kToken = "bench";
constexpr int kFetches = 40;
constexpr int kFiles = 5000;
// 130 lines of roughly 0.8 KB make about 100 KB per file, so 5,000 files come to about 500 MB.
constexpr int kLinesPerFile = 130;  // about 0.8 KB each: 100 KB per file

using orvo::bench::median;

// Runs f once and returns the elapsed wall time in milliseconds. It uses the steady clock, so
// changes to the system clock do not skew samples.
template <class F>
double time_ms(F f) {
  const auto start = steady_clock::now();
  f();
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

// Reads one byte at a time so nothing past the newline is taken from the pipe. The newline is
// dropped, and the result is empty if the child writes nothing.
std::string first_line(int fd) {
  std::string line;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  return line;
}

// Starts the loopback server and a daemon whose HOME holds Codex credentials, then times
// fetchPlanUsage through the daemon against curl run directly. Returns 1 if any process or the
// connection fails to start, otherwise 0.
int plan_usage(const fs::path& scratch) {
  process::Command server_command("/usr/bin/python3", {kServer.string(), scratch.string()});
  server_command.out = process::Stdio::pipe;
  auto server = process::spawn(server_command);
  if (!server) return 1;
  // The server's first stdout line is taken as the port and appended to the loopback host.
  const std::string url = "http://127.0.0.1:" + first_line(server->stdout_pipe().get());
  // Written into the directory handed to the server: one route answering 200 with a plan and
  // rate-limit body.
  std::ofstream(scratch / "routes.json")
      << R"({"/backend-api/wham/usage":{"status":200,"body":"{\"plan_type\":\"plus\",\"rate_limit\":{\"primary_window\":{\"used_percent\":12.5,\"limit_window_seconds\":18000,\"reset_at\":1797264000}}}"}})";

  const fs::path home = scratch / "home";
  fs::create_directories(home / ".codex");
  // Token and account id here match the headers in the curl configuration below.
  std::ofstream(home / ".codex" / "auth.json") << R"({"tokens":{"access_token":"at-1","account_id":"acct-1"}})";
  process::Command daemon_command(kBinaryDir + "/src/orvo-daemon");
  daemon_command.set_env("HOME", home.string())
      .set_env("ORVO_DAEMON_TOKEN", std::string(kToken))
      .set_env("ORVO_CHATGPT_API_URL", url);
  daemon_command.out = process::Stdio::pipe;
  auto daemon = process::spawn(daemon_command);
  if (!daemon) return 1;
  std::smatch m;
  const std::string ready = first_line(daemon->stdout_pipe().get());
  // The daemon's first line carries its port as digits between a colon and a quote; a line ending
  // `:4312"` gives 4312. No match means the daemon is not usable, so the function returns 1.
  if (!std::regex_search(ready, m, std::regex(R"(:(\d+)\")"))) return 1;
  auto client = testing::DaemonClient::open(static_cast<std::uint16_t>(std::stoi(m[1])), kToken);
  if (!client) return 1;

  // A curl configuration read from stdin through `-K -`, carrying the token and account id written
  // to auth.json.
  const std::string config =
      "header = \"Authorization: Bearer at-1\"\nheader = \"Accept: application/json\"\n"
      "header = \"User-Agent: orvo\"\nheader = \"ChatGPT-Account-Id: acct-1\"\n";
  const Uuid runtime = Uuid::new_v4();
  std::vector<double> fetch_ms, curl_ms;
  for (int i = 0; i < kFetches; ++i) {
    // A round trip ends at the first message whose requestId matches; other messages are skipped.
    // If next() yields nothing, the loop ends and the time so far is still recorded.
    fetch_ms.push_back(time_ms([&] {
      const Uuid request = Uuid::new_v4();
      client->send(
          testing::request_json(request, Uuid::new_v4(), runtime, R"({"type":"fetchPlanUsage","provider":"codex"})"));
      while (auto message = client->next()) {
        if (testing::string_at(*message, "/requestId") == request.to_string()) break;
      }
    }));
    // `-D -` prints the response headers to stdout. The run's result is ignored, so a failing curl
    // still adds a sample.
    curl_ms.push_back(time_ms([&] {
      process::RunOptions options;
      options.input = config;
      (void)process::run(process::Command("/usr/bin/curl", {"-sS", "--max-time", "15", "-D", "-", "-K", "-",
                                                            url + "/backend-api/wham/usage"}),
                         options);
    }));
  }
  std::printf("fetchPlanUsage codex through orvo-daemon, %d requests against a loopback endpoint\n", kFetches);
  std::printf("  daemon round trip: median %.2f ms\n", median(fetch_ms));
  std::printf("  curl alone, same configuration: median %.2f ms\n", median(curl_ms));
  std::printf("  ratio: %.2f\n", median(fetch_ms) / median(curl_ms));
  return 0;
}

// Formats milliseconds since the epoch as UTC ISO 8601 with milliseconds: 0 gives
// 1970-01-01T00:00:00.000Z.
std::string iso(std::int64_t ms) {
  const auto t = sys_time<milliseconds>(milliseconds(ms));
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> time{t - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return buf;
}

// Transcripts shaped like the agents' own: Claude Code assistant lines with usage among
// user lines, Codex token counts among response items; about 1 KB per line.
std::uint64_t write_logs(const fs::path& claude, const fs::path& codex, std::int64_t now_ms) {
  // The padding brings each line near 1 KB.
  const std::string pad(760, 'x');
  std::uint64_t bytes = 0;
  for (int f = 0; f < kFiles; ++f) {
    // Even files are Claude logs and odd ones Codex, spread by f % 50. Claude takes d0, d2 … d48
    // and Codex the odd directories, 25 each.
    const bool is_claude = f % 2 == 0;
    const fs::path dir = (is_claude ? claude : codex) / ("d" + std::to_string(f % 50));
    fs::create_directories(dir);
    std::string text;
    // Codex files open with a session_meta and a turn_context line giving the id, cwd and model.
    if (!is_claude) {
      text += R"({"type":"session_meta","timestamp":")" + iso(now_ms) + R"(","payload":{"id":"s)" + std::to_string(f) +
              R"(","cwd":"/home/u/p)" + std::to_string(f % 20) + "\"}}\n";
      text += R"({"type":"turn_context","timestamp":")" + iso(now_ms) +
              R"(","payload":{"model":"gpt-5","cwd":"/home/u/p)" + std::to_string(f % 20) + "\"}}\n";
    }
    for (int i = 0; i < kLinesPerFile; ++i) {
      // Timestamps step back whole hours by (f * 130 + i) % 600. For f = 1, i = 0 that is 130
      // hours, and at most 599 hours, just under 25 days.
      const std::string ts = iso(now_ms - static_cast<std::int64_t>((f * kLinesPerFile + i) % 600) * 3'600'000);
      if (is_claude) {
        // Every third line (i % 3 == 0) is a user line without usage: 44 of 130 lines, leaving 86
        // assistant lines with usage.
        if (i % 3 == 0) {
          text += R"({"type":"user","timestamp":")" + ts + R"(","message":{"role":"user","content":")" + pad + "\"}}\n";
        } else {
          text +=
              R"({"type":"assistant","timestamp":")" + ts + R"(","sessionId":"c)" + std::to_string(f) +
              R"(","cwd":"/home/u/p)" + std::to_string(f % 20) + R"(","requestId":"r)" + std::to_string(f) + "-" +
              std::to_string(i) + R"(","message":{"id":"m)" + std::to_string(f) + "-" + std::to_string(i) +
              R"(","model":"claude-sonnet-4-5","content":[{"type":"text","text":")" + pad.substr(0, 500) +
              R"("}],"usage":{"input_tokens":12,"cache_creation_input_tokens":300,"cache_read_input_tokens":40000,"output_tokens":250}}})"
              "\n";
        }
      } else if (i % 4 == 0) {
        text += R"({"type":"event_msg","timestamp":")" + ts +
                R"(","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":)" +
                std::to_string(1000 + i) +
                R"(,"cached_input_tokens":800,"output_tokens":50,"reasoning_output_tokens":20}}}})" + "\n";
      } else {
        text += R"({"type":"response_item","timestamp":")" + ts + R"(","payload":{"type":"message","content":")" + pad +
                "\"}}\n";
      }
    }
    std::ofstream(dir / ("log-" + std::to_string(f) + ".jsonl")) << text;
    bytes += text.size();
  }
  return bytes;
}

// Writes the synthetic logs, points CLAUDE_CONFIG_DIR and CODEX_HOME at them, then times cat, cold
// scans and warm scans.
int history(const fs::path& scratch) {
  const fs::path claude = scratch / "claude";
  const fs::path codex = scratch / "codex";
  const std::int64_t now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::uint64_t bytes = write_logs(claude / "projects", codex / "sessions", now_ms);
  ::setenv("CLAUDE_CONFIG_DIR", claude.c_str(), 1);
  ::setenv("CODEX_HOME", codex.c_str(), 1);

  // `sh -c` gets "sh" as $0 and every .jsonl path as $@, so one shell reads all files.
  std::vector<std::string> cat_args = {"-c", "cat \"$@\" > /dev/null", "sh"};
  for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
    if (entry.is_regular_file() && entry.path().extension() == ".jsonl") cat_args.push_back(entry.path().string());
  }
  auto cat = [&] { (void)process::run(process::Command("/bin/sh", cat_args)); };
  // A first cat warms the page cache so no timed run pays for disk reads.
  cat();  // both read from the page cache

  usage_history::ModelRateTable table;
  // Only the two models the logs name get rates.
  table.rates["claude-sonnet-4-5"] = usage_history::ModelRate{3e-6, 1.5e-5, 3e-7, 3.75e-6};
  table.rates["gpt-5"] = usage_history::ModelRate{1.25e-6, 1e-5, 1.25e-7, 1.25e-6};
  // Thirty trailing days cover every timestamp written, since none lies more than 599 hours back.
  const UsageWindow window{UsageWindow::TrailingDays{30}};
  std::vector<double> cat_ms, cold_ms, warm_ms;
  std::uint64_t records = 0;
  // Each of the three rounds starts a fresh cache, so its first scan is cold and the next three
  // reuse it. That gives 3 cat, 3 cold and 9 warm samples.
  for (int run = 0; run < 3; ++run) {
    cat_ms.push_back(time_ms(cat));
    usage_history::UsageScanCache cache;
    // The record count reported is that of the last cold scan.
    cold_ms.push_back(time_ms([&] { records = usage_history::scan(cache, table, window, {}).records; }));
    for (int warm = 0; warm < 3; ++warm) {
      warm_ms.push_back(time_ms([&] { (void)usage_history::scan(cache, table, window, {}); }));
    }
  }
  std::printf("usage history scan, %d files, %.0f MB, %llu records counted\n", kFiles, static_cast<double>(bytes) / 1e6,
              static_cast<unsigned long long>(records));
  std::printf("  cat of the same files: median %.1f ms\n", median(cat_ms));
  std::printf("  cold scan (empty cache): median %.1f ms, ratio to cat %.2f\n", median(cold_ms),
              median(cold_ms) / median(cat_ms));
  std::printf("  warm scan (every file cached): median %.1f ms, ratio to cold %.3f\n", median(warm_ms),
              median(warm_ms) / median(cold_ms));
  return 0;
}

}  // namespace

// The history scan runs only if the plan-usage part succeeded. The scratch directory is removed
// either way, and the first failure code is returned.
int main() {
  const fs::path scratch = fs::temp_directory_path() / ("orvo-usage-bench-" + Uuid::new_v4().simple());
  fs::create_directories(scratch / "plan");
  fs::create_directories(scratch / "logs");
  int rc = plan_usage(scratch / "plan");
  if (rc == 0) rc = history(scratch / "logs");
  fs::remove_all(scratch);
  return rc;
}
