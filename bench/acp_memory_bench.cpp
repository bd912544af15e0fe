// The shipped orvo-daemon's memory, over its WebSocket, in two ACP cases that once grew
// with what the agent had written:
//   - Grok Build forks (forkProviderSession through the fake agent, which copies the
//     session): a chat_history.jsonl of 150 MiB of small records with a 38 MiB
//     updates.jsonl, half the turns kept; then one of 400 MiB with 100 MiB of updates,
//     the daemon under a 2 GiB address-space limit, and whether it survived;
//   - a 4 MiB prompt to an ACP agent (the fake, as Cursor CLI) that reads none of it
//     and floods its output meanwhile, under the shipped 30 s write limit: what the agent
//     got out, and the error that ended the turn; then the same prompt to an agent that
//     only stops reading, what the prompt itself costs.
// Per daemon and case: its resident memory once idle, and its peak (VmHWM, reset once
// idle) during the case, as a figure and above idle.
//
//   orvo_acp_memory_bench [fork|flood]      (default: both)
//   ORVO_BENCH_BASE_DAEMON=path also measures that daemon (say a build of main), first,
//   in the same run. For the machine's sake the flood stops at 4 GiB, and a daemon whose
//   resident memory passes 8 GiB above idle is killed and reported so; every answer and
//   the end of the turn are awaited at most three minutes.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
constexpr auto kAnswerLimit = 180s;
constexpr long kSafetyCapKib = 8L << 20;  // above idle
constexpr std::uint64_t kFloodBytes = std::uint64_t{4} << 30;
constexpr std::size_t kPromptBytes = std::size_t{4} << 20;
constexpr rlim_t kAddressSpace = rlim_t{2} << 30;
const std::string kDaemon = std::string(ORVO_BENCH_BINARY_DIR) + "/src/orvo-daemon";
const fs::path kFakeAcp = fs::path(ORVO_BENCH_SOURCE_DIR) / "tests" / "fakes" / "fake_acp_agent.py";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "acp_memory_bench: %s\n", why.c_str());
  std::exit(1);
}

// A field of /proc/<pid>/status in KiB, or -1 (no such process, or a zombie).
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

long mib(long kib) { return kib < 0 ? kib : kib / 1024; }

// Watches the daemon from the moment it is idle: its peak (VmHWM, reset first, so the
// start-up does not count; read every 10 ms, as a daemon that dies takes it along) and,
// for the machine's sake, kills it once its resident memory passes the cap above idle.
class Watch {
 public:
  Watch(pid_t pid, long idle_kib) : pid_(pid) {
    reset_ = static_cast<bool>(std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5");
    thread_ = std::jthread([this, idle_kib](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const long hwm = status_kib(pid_, "VmHWM");
        peak_kib_.store(std::max(peak_kib_.load(), hwm));
        if (status_kib(pid_, "VmRSS") > idle_kib + kSafetyCapKib && !capped_.exchange(true)) ::kill(pid_, SIGKILL);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  long stop() {
    thread_.request_stop();
    thread_.join();
    peak_kib_.store(std::max(peak_kib_.load(), status_kib(pid_, "VmHWM")));
    return peak_kib_.load();
  }
  bool capped() const { return capped_.load(); }
  bool reset() const { return reset_; }

 private:
  pid_t pid_;
  bool reset_ = false;
  std::atomic<long> peak_kib_{0};
  std::atomic<bool> capped_{false};
  std::jthread thread_;
};

// The daemon and one client of it, waiting up to the answer limit.
struct Daemon {
  bench::BenchDaemon d;
  std::optional<testing::DaemonClient> client;
  Uuid runtime = Uuid::new_v4();

  explicit Daemon(const std::string& binary) : d(binary, kToken) {
    if (d.port == 0) die(binary + " did not start");
    client = testing::DaemonClient::open(d.port, kToken, "[]", {.timeout = kAnswerLimit});
    if (!client) die("could not connect to " + binary);
  }

  // Sends a request; its outcome ("ok" or the error's message), or none when no answer
  // came (the connection closed, or the limit passed). Events meanwhile go to `events`.
  std::optional<std::string> call(const Uuid& session, const std::string& command,
                                  std::vector<json::Value>* events = nullptr, json::Value* payload = nullptr) {
    const Uuid request = Uuid::new_v4();
    if (!client->send(testing::request_json(request, session, runtime, command))) return std::nullopt;
    for (;;) {
      auto message = client->next();
      if (!message) return std::nullopt;
      if (testing::type_of(*message) != "response") {
        if (events) events->push_back(std::move(*message));
        continue;
      }
      if (testing::string_at(*message, "/requestId") != request.to_string()) continue;
      if (testing::string_at(*message, "/outcome/status") == "ok") {
        if (payload) *payload = *json::pointer(*message, "/outcome/payload");
        return "ok";
      }
      return testing::string_at(*message, "/outcome/error/message");
    }
  }

  long idle_kib() {
    std::this_thread::sleep_for(1s);
    return status_kib(d.child.pid(), "VmRSS");
  }

  // "running", or how it ended (reaped here: the daemon is done with). A daemon that
  // did not answer is given two seconds to be seen to end: it may close the connection
  // as it dies.
  std::string state(bool answered) {
    for (int i = 0; i < (answered ? 1 : 20); ++i) {
      auto ended = d.child.has_ended();
      if (ended && !*ended) {
        if (!answered) std::this_thread::sleep_for(100ms);
        continue;
      }
      auto status = d.child.wait();
      return status ? "ended, " + status->to_string() : "ended";
    }
    return "running";
  }
};

// ------------------------------------------------------------------------ Grok forks

struct GrokSession {
  fs::path home;  // GROK_HOME
  fs::path group;
  std::string id;
  std::uint64_t turns = 0;
};

// A session in `home` whose chat history is `chat_bytes` of small records, a user prompt
// in every hundred, and whose updates are `update_bytes`: each turn's user message
// chunk, then agent message chunks. Written as it is made.
GrokSession write_grok_session(const fs::path& home, std::uint64_t chat_bytes, std::uint64_t update_bytes) {
  GrokSession s{.home = home, .group = home / "sessions" / "g", .id = Uuid::new_v4().to_string()};
  const fs::path dir = s.group / s.id;
  fs::create_directories(dir);
  std::ofstream(dir / "summary.json") << "{}";
  {
    std::ofstream chats(dir / "chat_history.jsonl", std::ios::binary);
    std::uint64_t written = 0;
    std::string line;
    for (std::uint64_t i = 0; written < chat_bytes; ++i) {
      line = i % 100 == 0 ? R"({"type":"user","prompt_index":)" + std::to_string(s.turns++) + "}\n"
                          : R"({"type":"assistant","n":)" + std::to_string(i) + "}\n";
      chats << line;
      written += line.size();
    }
    if (!chats.flush()) die("could not write the Grok chat history");
  }
  std::ofstream updates(dir / "updates.jsonl", std::ios::binary);
  const std::uint64_t per_turn = update_bytes / s.turns;
  const std::string user = R"({"params":{"update":{"sessionUpdate":"user_message_chunk"}}})"
                           "\n";
  const std::string agent =
      R"({"params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"some words"}}}})"
      "\n";
  for (std::uint64_t t = 0; t < s.turns; ++t) {
    updates << user;
    for (std::uint64_t b = user.size(); b + agent.size() <= per_turn; b += agent.size()) updates << agent;
  }
  if (!updates.flush()) die("could not write the Grok updates");
  return s;
}

struct ForkOutcome {
  long idle_kib = 0, idle_vm_kib = 0, peak_kib = 0;
  bool hwm_reset = false, capped = false;
  std::string outcome;  // "ok", the error, or "<no answer>"
  std::uint64_t copy_chat_bytes = 0, copy_update_bytes = 0;
  double seconds = 0;
  std::string state;
};

ForkOutcome run_fork(const std::string& binary, const GrokSession& s, rlim_t address_space) {
  Daemon daemon(binary);
  const pid_t pid = daemon.d.child.pid();
  if (address_space != 0) {
    const rlimit as{address_space, address_space}, no_core{0, 0};
    if (::prlimit(pid, RLIMIT_AS, &as, nullptr) != 0 || ::prlimit(pid, RLIMIT_CORE, &no_core, nullptr) != 0) {
      die("could not limit the daemon's address space");
    }
  }
  const fs::path cwd = daemon.d.home / "work";
  fs::create_directories(cwd);
  ForkOutcome out;
  out.idle_kib = daemon.idle_kib();
  out.idle_vm_kib = status_kib(pid, "VmSize");
  Watch watch(pid, out.idle_kib);
  const std::string fork = R"({"type":"forkProviderSession","request":{"provider":"grok","binary":")" +
                           kFakeAcp.string() + R"(","cwd":")" + cwd.string() + R"(","session_id":")" + s.id +
                           R"(","turn_count":)" + std::to_string(s.turns / 2) + "}}";
  const auto began = steady_clock::now();
  json::Value payload;
  out.outcome = daemon.call(Uuid::new_v4(), fork, nullptr, &payload).value_or("<no answer>");
  out.seconds = duration<double>(steady_clock::now() - began).count();
  out.peak_kib = watch.stop();
  out.hwm_reset = watch.reset();
  out.capped = watch.capped();
  out.state = daemon.state(out.outcome != "<no answer>");
  if (out.outcome == "ok") {
    const fs::path copy = s.group / testing::string_at(payload, "/result/cursor/sessionId");
    std::error_code ec;
    out.copy_chat_bytes = fs::file_size(copy / "chat_history.jsonl", ec);
    out.copy_update_bytes = fs::file_size(copy / "updates.jsonl", ec);
  }
  // The copies, whatever became of them; the source stays for the next daemon.
  for (const auto& entry : fs::directory_iterator(s.group)) {
    if (entry.path().filename() != s.id) fs::remove_all(entry.path());
  }
  return out;
}

void print_fork(const char* label, const ForkOutcome& o) {
  std::printf("  %-10s idle %4ld MiB (address space %5ld MiB), peak %5ld MiB%s, %+6ld MiB above idle%s\n", label,
              mib(o.idle_kib), mib(o.idle_vm_kib), mib(o.peak_kib), o.hwm_reset ? "" : " (since start)",
              mib(o.peak_kib) - mib(o.idle_kib), o.capped ? "; killed at the safety cap" : "");
  std::printf("  %-10s fork: %s in %.1f s", "", o.outcome.c_str(), o.seconds);
  if (o.outcome == "ok") {
    std::printf(", the copy cut to %.1f MiB of chats and %.1f MiB of updates",
                static_cast<double>(o.copy_chat_bytes) / (1 << 20),
                static_cast<double>(o.copy_update_bytes) / (1 << 20));
  }
  std::printf("; daemon %s\n", o.state.c_str());
}

// --------------------------------------------------------- the stalled write, flooded

struct FloodOutcome {
  long idle_kib = 0, peak_kib = 0;
  bool hwm_reset = false, capped = false;
  std::string ack, error;  // the prompt's answer; the turn's error event
  bool ended = false;      // processExited or turnFinished seen after the prompt
  double error_seconds = 0, prompt_seconds = 0;
  std::uint64_t flooded = 0;
  std::string state;
};

// The agent floods its output, or (`flood` false) only stops reading: the same prompt
// without the flood, what the prompt itself costs the daemon.
FloodOutcome run_flood(const std::string& binary, bool flood) {
  Daemon daemon(binary);
  const pid_t pid = daemon.d.child.pid();
  const fs::path cwd = daemon.d.home / "work";
  fs::create_directories(cwd / "fake-acp");
  std::ofstream(cwd / "fake-acp" / "script.json")
      << R"([{"expect":"initialize"},{"reply":{"protocolVersion":1,"agentCapabilities":{}}},)"
      << R"({"expect":"session/new"},{"reply":{"sessionId":"s-1"}},{"session":"s-1"},)"
      << R"({"stop_reading":true},)"
      << (flood ? R"({"flood":)" + std::to_string(kFloodBytes) + R"(,"progress":"flooded"},)" : std::string())
      << R"({"hang":true}])";
  const Uuid task = Uuid::new_v4();
  std::vector<json::Value> events;
  if (daemon.call(task, bench::start_command("cursor", kFakeAcp, cwd), &events) != "ok") die("the task did not start");
  const auto connected = [&] {
    return std::ranges::any_of(events, [](const json::Value& e) { return bench::event_kind(e) == "connected"; });
  };
  while (!connected()) {
    auto message = daemon.client->next();
    if (!message) die("the task never connected");
    events.push_back(std::move(*message));
  }
  FloodOutcome out;
  out.idle_kib = daemon.idle_kib();
  Watch watch(pid, out.idle_kib);
  const auto began = steady_clock::now();
  events.clear();
  out.ack = daemon.call(task, testing::prompt_command(std::string(kPromptBytes, 'x')), &events).value_or("<no answer>");
  out.prompt_seconds = duration<double>(steady_clock::now() - began).count();
  const auto give_up = began + kAnswerLimit;
  for (std::size_t i = 0; !out.ended && steady_clock::now() < give_up; ++i) {
    if (i == events.size()) {
      auto message = daemon.client->next();
      if (!message) break;
      events.push_back(std::move(*message));
    }
    const std::string kind = bench::event_kind(events[i]);
    if (kind == "error" && out.error.empty()) {
      const json::Value* p = json::pointer(events[i], "/event/payload");
      out.error = p ? json::to_string(*p) : "<no payload>";
      out.error_seconds = duration<double>(steady_clock::now() - began).count();
    }
    if (kind == "processExited" || kind == "turnFinished") out.ended = true;
  }
  out.peak_kib = watch.stop();
  out.hwm_reset = watch.reset();
  out.capped = watch.capped();
  std::ifstream flooded(cwd / "fake-acp" / "flooded");
  flooded >> out.flooded;
  out.state = daemon.state(out.ended);
  if (out.state == "running") bench::close_task(*daemon.client, task, daemon.runtime);
  return out;
}

void print_flood(const char* label, const FloodOutcome& o) {
  std::printf("  %-10s idle %4ld MiB, peak %5ld MiB%s, %+6ld MiB above idle%s\n", label, mib(o.idle_kib),
              mib(o.peak_kib), o.hwm_reset ? "" : " (since start)", mib(o.peak_kib) - mib(o.idle_kib),
              o.capped ? "; killed at the safety cap" : "");
  std::printf("  %-10s prompt: %s in %.1f s; the agent got out %.1f MiB; error after %.1f s: %s; turn %s; daemon %s\n",
              "", o.ack.c_str(), o.prompt_seconds, static_cast<double>(o.flooded) / (1 << 20), o.error_seconds,
              o.error.empty() ? "<none>" : o.error.c_str(), o.ended ? "ended" : "not seen to end", o.state.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* base = std::getenv("ORVO_BENCH_BASE_DAEMON");
  const bool with_base = base && *base;
  // "fork" or "flood": that case alone.
  const std::string only = argc > 1 ? argv[1] : "";
  const fs::path root = fs::temp_directory_path() / ("orvo-acp-memory-bench-" + Uuid::new_v4().simple());
  // Every daemon, and through it the fake fork agent, finds the sessions here.
  ::setenv("GROK_HOME", (root / "grok").c_str(), 1);

  if (only.empty() || only == "fork") {
    struct Size {
      std::uint64_t chat_mib, update_mib;
      rlim_t address_space;
    };
    for (const Size size : {Size{150, 38, 0}, Size{400, 100, kAddressSpace}}) {
      const GrokSession s = write_grok_session(root / "grok", size.chat_mib << 20, size.update_mib << 20);
      std::printf("Grok fork of %llu MiB of chat history and %llu MiB of updates (%llu turns, half kept)%s:\n",
                  static_cast<unsigned long long>(size.chat_mib), static_cast<unsigned long long>(size.update_mib),
                  static_cast<unsigned long long>(s.turns),
                  size.address_space ? ", the daemon under a 2 GiB address-space limit" : "");
      if (with_base) print_fork("baseline", run_fork(base, s, size.address_space));
      print_fork("this build", run_fork(kDaemon, s, size.address_space));
      fs::remove_all(s.group / s.id);
    }
  }
  if (only.empty() || only == "flood") {
    std::printf(
        "a 4 MiB prompt to an ACP agent (Cursor CLI) that reads none of it and floods its output (at most 4 GiB), "
        "30 s write limit:\n");
    if (with_base) print_flood("baseline", run_flood(base, true));
    print_flood("this build", run_flood(kDaemon, true));
    std::printf("the same prompt to an agent that reads none of it and writes nothing (the prompt's own cost):\n");
    if (with_base) print_flood("baseline", run_flood(base, false));
    print_flood("this build", run_flood(kDaemon, false));
  }
  fs::remove_all(root);
  return 0;
}
