// Nothing the real orvo-daemon starts outlives it: agents busy in a turn with the
// children they started, a model discovery that hangs and a terminal's job that ignores
// hang-ups, whether the daemon is stopped by a signal or killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app_client.h"
#include "base/base64.h"
#include "daemon_process.h"
#include "fakes/daemon_client.h"
#include "support/eventually.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using testing::App;
using testing::Daemon;
using testing::DaemonClient;
using testing::error_of;
using testing::kToken;
using testing::real;

const fs::path kFakes = fs::path(ORVO_TEST_SOURCE_DIR) / "fakes";

std::string start_json(std::string_view provider, const fs::path& binary, const fs::path& cwd) {
  return R"({"type":"start","options":{"provider":")" + std::string(provider) + R"(","binary":")" + binary.string() +
         R"(","cwd":")" + cwd.string() +
         R"(","mode":"fullAccess","interactionMode":"build","computerUseEnabled":false}})";
}

// The pid a fake wrote, as a number in a file or as "pid" in a JSON record; 0 while none.
pid_t pid_in(const fs::path& file) {
  const std::string text = read_file(file);
  if (auto record = json::parse(text); record && record->is_object())
    return static_cast<pid_t>(record->find_u64("pid").value_or(0));
  try {
    return static_cast<pid_t>(std::stol(text));
  } catch (...) {
    return 0;
  }
}

// Every process below `root`, each with its name, from the parents in /proc.
std::map<pid_t, std::string> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    const pid_t pid = std::stoi(name);
    names[pid] = stat.substr(open + 1, close - open - 1);
    children.emplace(static_cast<pid_t>(std::stol(stat.substr(stat.find(' ', close + 2) + 1))), pid);
  }
  std::map<pid_t, std::string> found;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      found[it->second] = names[it->second];
      todo.push_back(it->second);
    }
  }
  return found;
}

// Whether `text` is anywhere in the memory of process `pid` that can be read; none when
// its memory cannot be read at all (no right to trace it).
std::optional<bool> memory_holds(pid_t pid, std::string_view text) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::nullopt;
  std::istringstream maps(read_file(proc + "/maps"));
  bool found = false;
  for (std::string line; !found && std::getline(maps, line);) {
    // "start-end perms offset device inode path"
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
    std::string bytes(end - start, '\0');
    const ssize_t got = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(start));
    if (got > 0)
      found = std::string_view(bytes.data(), static_cast<std::size_t>(got)).find(text) != std::string_view::npos;
  }
  ::close(mem);
  return found;
}

std::string still_running(const std::map<pid_t, std::string>& processes) {
  std::string out;
  for (const auto& [pid, name] : processes)
    if (!test_support::process_ended(pid)) out += " " + std::to_string(pid) + " (" + name + ")";
  return out;
}

// Kills what the daemon started and the test saw, when it is still there at the end (a
// failed test included).
struct KillLeftovers {
  std::map<pid_t, std::string> seen;
  ~KillLeftovers() {
    for (const auto& [pid, name] : seen)
      if (!test_support::process_ended(pid)) ::kill(pid, SIGKILL);
  }
};

class DaemonLifetime : public ::testing::TestWithParam<int> {};

TEST_P(DaemonLifetime, NothingItStartedOutlivesIt) {
  const int signal = GetParam();
  KillLeftovers leftovers;
  Daemon d(real());
  const std::uint16_t port = d.port();
  App app(port, Uuid::new_v4());
  const fs::path home = d.home();

  // Claude Code busy in a turn, which ignores the end of its input.
  const fs::path claude_cwd = home / "claude";
  fs::create_directories(claude_cwd / "fake-claude");
  std::ofstream(claude_cwd / "fake-claude" / "script.json") << R"([{"await_lines":1},{"hang":true}])";
  const Uuid claude = Uuid::new_v4();
  ASSERT_EQ(error_of(app.call(claude, start_json("claude", kFakes / "fake_claude.py", claude_cwd))), "<ok>");

  // Codex with a child in its group that keeps its output open (a tool).
  const fs::path codex_cwd = home / "codex";
  fs::create_directories(codex_cwd / "fake-codex");
  std::ofstream(codex_cwd / "fake-codex" / "config.json")
      << R"({"main":{"script":[{"orphan":")" + (home / "tool.pid").string() + R"("}]}})";
  const Uuid codex = Uuid::new_v4();
  ASSERT_EQ(error_of(app.call(codex, start_json("codex", kFakes / "fake_codex.py", codex_cwd))), "<ok>");

  // An ACP agent busy in a turn, with a helper child in its group.
  const fs::path acp_cwd = home / "acp";
  fs::create_directories(acp_cwd / "fake-acp");
  std::ofstream(acp_cwd / "fake-acp" / "script.json") << R"([
    {"expect":"initialize"},{"reply":{"protocolVersion":1,"agentCapabilities":{}}},
    {"expect":"session/new"},{"reply":{"sessionId":"a-1"}},
    {"expect":"session/prompt"},{"helper":true},{"hang":true}])";
  const Uuid acp = Uuid::new_v4();
  ASSERT_EQ(error_of(app.call(acp, start_json("cursor", kFakes / "fake_acp_agent.py", acp_cwd))), "<ok>");

  ASSERT_TRUE(app.event(claude, "connected"));
  ASSERT_TRUE(app.event(acp, "connected"));
  for (const Uuid& task : {claude, acp}) {
    ASSERT_EQ(error_of(app.call(task, R"({"type":"prompt","prompt":"work"})")), "<ok>");
    ASSERT_TRUE(app.event(task, "turnStarted"));
  }

  // A model discovery whose program hangs and ignores SIGTERM; its answer is never read.
  const fs::path discovery = home / "hanging-agent";
  std::ofstream(discovery) << "#!/bin/sh\ntrap '' TERM HUP\necho $$ > " << (home / "discovery.pid").string()
                           << "\nexec sleep 300\n";
  fs::permissions(discovery, fs::perms::owner_all);
  auto prober = DaemonClient::open(port, kToken, "[]", {.timeout = testing::kStateLimit});
  ASSERT_TRUE(prober);
  std::string probe = R"({"type":"probeProvider","provider":"cursor","discoverModels":true,"probeVersion":false,)"
                      R"("binaryOverride":)";
  json::write_string(probe, discovery.string());
  ASSERT_TRUE(prober->send(testing::request_json(Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4(), probe + "}")));

  // A terminal whose foreground job, in a group of its own, ignores hang-ups and SIGTERM.
  const Uuid terminal = Uuid::new_v4();
  ASSERT_EQ(
      error_of(app.call(terminal, R"({"type":"openTerminal","cwd":")" + home.string() + R"(","cols":80,"rows":24})")),
      "<ok>");
  const std::string job = "sh -c \"trap '' HUP TERM; echo \\$\\$ > " + (home / "job.pid").string() +
                          "; exec sleep 300\"\n";
  ASSERT_EQ(error_of(app.call(terminal, R"({"type":"writeTerminal","data":")" + base64::encode(job) + R"("})")),
            "<ok>");

  std::map<std::string, pid_t> started;
  for (const auto& [what, file] :
       std::vector<std::pair<std::string, fs::path>>{{"claude", claude_cwd / "fake-claude" / "record.json"},
                                                     {"codex", codex_cwd / "fake-codex" / "main" / "record.json"},
                                                     {"tool", home / "tool.pid"},
                                                     {"acp", acp_cwd / "fake-acp" / "record.json"},
                                                     {"acp helper", acp_cwd / "fake-acp" / "helper.pid"},
                                                     {"discovery", home / "discovery.pid"},
                                                     {"terminal job", home / "job.pid"}}) {
    ASSERT_TRUE(test_support::eventually([&] { return pid_in(file) > 0; }, testing::kStateLimit)) << what;
    started[what] = pid_in(file);
  }
  // The job has become `sleep`, with the ignored signals it was given.
  ASSERT_TRUE(test_support::eventually(
      [&] { return read_file("/proc/" + std::to_string(started["terminal job"]) + "/comm") == "sleep\n"; }));
  leftovers.seen = descendants(d.pid());
  for (const auto& [what, pid] : started)
    EXPECT_TRUE(leftovers.seen.contains(pid)) << what << " is not below the daemon";
  pid_t sweeper = 0;
  for (const auto& [pid, name] : leftovers.seen)
    if (name == "orvo-sweeper") sweeper = pid;
  ASSERT_GT(sweeper, 0) << "no sweeper below the daemon";
  EXPECT_EQ(read_file("/proc/" + std::to_string(sweeper) + "/environ").find(kToken), std::string::npos)
      << "the sweeper holds the token";
  // Nor anywhere else in its memory (its heap is a copy of the daemon's at the fork).
  if (const auto held = memory_holds(sweeper, kToken)) {
    EXPECT_FALSE(*held) << "the sweeper's memory holds the token";
  }

  ASSERT_EQ(::kill(d.pid(), signal), 0);
  if (signal != SIGKILL) {
    // The limit only guards against a hang: agents that ignore the end of their input
    // have a few seconds of grace.
    auto ended = d.wait_exit(testing::kStateLimit);
    ASSERT_TRUE(ended) << "the daemon did not stop by itself: " << d.stderr_so_far();
    EXPECT_EQ(ended->code, 0) << ended->err;
  }
  EXPECT_TRUE(test_support::eventually([&] { return still_running(leftovers.seen).empty(); }, 30s))
      << "still running after " << sigabbrev_np(signal) << ":" << still_running(leftovers.seen);
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonLifetime, ::testing::Values(SIGKILL, SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
}  // namespace orvo
