#include "core/driver/server_pool.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/command_env/command_env.h"
#include "core/driver/fakes.h"
#include "support/freed_id.h"
#include "support/privilege.h"
#include "support/shortage.h"
#include "support/squatter.h"

namespace orvo::driver {
namespace {

// Every line read_server_lines passes on for `bytes` written to a pipe and closed.
std::vector<std::string> server_lines(std::string bytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::jthread writer([fd = fds[1], bytes = std::move(bytes)] {
    EXPECT_TRUE(process::write_all(fd, bytes).has_value());
    ::close(fd);
  });
  auto [tx, rx] = make_channel<std::string>();
  read_server_lines(process::UniqueFd(fds[0]), std::move(tx));
  std::vector<std::string> out;
  while (auto line = rx.try_recv()) out.push_back(std::move(*line));
  return out;
}

TEST(ServerLines, LinesAreRepairedAndCutAt64KiBInPlace) {
  const std::size_t cap = 65536;
  const std::string full(cap, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"one carriage return is dropped", "a\r\r\n\nb\r", {"a\r", "", "b"}},
      {"not UTF-8 is repaired", "\xff ok\n", {"\xEF\xBF\xBD ok"}},
      {"a line of the cap is whole", full + "\r\nnext\n", {full, "next"}},
      {"a longer one is cut and read on from the next line", full + "yyyy\nnext\n", {full, "next"}},
      {"a cut line loses a carriage return at its end",
       std::string(cap - 1, 'x') + "\r" + "yyyy\n",
       {std::string(cap - 1, 'x')}},
      {"cut off by the end of the pipe", "ok\n" + full + "yyyy", {"ok", full}},
  };
  for (const Case& c : cases) EXPECT_EQ(server_lines(c.bytes), c.lines) << c.name;
}

// A fake server (the program `fake`) started under the guardian in `home`, with its
// script, and the server's pid as it recorded it.
struct Guarded {
  process::Child guardian;
  pid_t server = -1;
};
Guarded start_guarded(const std::filesystem::path& home, const std::filesystem::path& fake, const char* folder,
                      std::vector<std::string> args, std::string_view script, std::chrono::milliseconds grace) {
  Guarded out;
  const std::filesystem::path dir = home / folder;
  driver_test::write_file(dir / "script.json", script);
  process::Command command = guarded_command(fake, std::move(args), "orvo-test-guardian", grace);
  command.cwd = home;
  auto guardian = command_env::spawn(command);
  EXPECT_TRUE(guardian) << guardian.error().message();
  if (!guardian) return out;
  out.guardian = std::move(*guardian);
  std::string record;
  EXPECT_TRUE(driver_test::eventually([&] {
    record = driver_test::read_file(dir / "servers.jsonl");
    return !record.empty();
  }));
  if (auto parsed = json::parse(record.substr(0, record.find('\n')))) {
    if (auto pid = parsed->find_u64("pid")) out.server = static_cast<pid_t>(*pid);
  }
  return out;
}

// The fake OpenCode server (fake_opencode.py in `fakes`) under the guardian in `home`, once
// it listens, with the port it recorded (0 where it recorded none).
struct Listening {
  process::Child guardian;
  pid_t server = -1;
  std::uint16_t port = 0;
};
Listening start_listening(const std::filesystem::path& home,
                          const std::filesystem::path& fakes = driver_test::fake("fake_opencode.py").parent_path()) {
  using namespace std::chrono_literals;
  // A port of the system's choice, not the fake's usual first choice: another test's fake
  // may take that one the moment this server closes its socket.
  auto [guardian, server] = start_guarded(home, fakes / "fake_opencode.py", "fake-opencode", {"serve", "--port", "0"},
                                          R"({"preferred_port":0})", 5000ms);
  Listening out{std::move(guardian), server};
  auto record = json::parse(driver_test::read_file(home / "fake-opencode" / "servers.jsonl"));
  if (auto port = record ? record->find_u64("port") : std::nullopt) out.port = static_cast<std::uint16_t>(*port);
  return out;
}

// The guardian over `program args...`, its input held open as the daemon holds it.
process::Child spawn_guardian(const std::string& program, std::vector<std::string> args,
                              std::chrono::milliseconds grace) {
  auto guardian = command_env::spawn(guarded_command(program, std::move(args), "orvo-test-guardian", grace));
  EXPECT_TRUE(guardian) << guardian.error().message();
  return guardian ? std::move(*guardian) : process::Child();
}

// Whether the child ends within `limit` (a bound for a loaded machine, not a timing); it
// is left unreaped.
bool ends_within(const process::Child& child, std::chrono::milliseconds limit) {
  process::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  if (!pidfd) return false;
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// The processes of group `group` still running, its leader left out. A process may end
// while it is looked at: read with plain reads, which fail quietly then.
std::vector<pid_t> others_in_group(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    process::UniqueFd fd(::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[512];
    const ssize_t got = fd ? ::read(fd.get(), buffer, sizeof buffer - 1) : -1;
    if (got <= 0) continue;
    const std::string stat(buffer, static_cast<std::size_t>(got));
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0, pgid = 0;
    fields >> state >> parent >> pgid;
    const pid_t pid = std::stoi(name);
    if (pgid == group && pid != group && state != 'Z') out.push_back(pid);
  }
  return out;
}

// A line read from the pipe: the server has started. A minute at most.
bool line_from(const process::UniqueFd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  char c = 0;
  while (::poll(&p, 1, 60'000) == 1 && ::read(fd.get(), &c, 1) == 1)
    if (c == '\n') return true;
  return false;
}

// A server that ends as soon as it starts, or cannot start at all, ends its guardian at
// once with its own status, and the guardian's input never has to end for that (it is
// held open here: a guardian that missed the end would wait forever). Early ends are the
// racy ones (the shell may drop the job before it is asked for), so each is tried many
// times.
TEST(ServerGuardian, AServerThatEndsAtOnceEndsItsGuardianAtOnceWithItsStatus) {
  using namespace std::chrono_literals;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    const char* status;
  };
  const Case cases[] = {
      {"/bin/sh", {"-c", "exit 3"}, "exit status: 3"},
      {"/bin/false", {}, "exit status: 1"},
      {"/bin/true", {}, "exit status: 0"},
      {"/nonexistent/orvo-server", {}, "exit status: 127"},
      {"/bin/sh", {"-c", "kill -KILL $$"}, "exit status: 137"},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 30; ++round) {
      process::Child guardian = spawn_guardian(c.program, c.args, 5s);
      ASSERT_TRUE(ends_within(guardian, 30s)) << c.program << ", round " << round;
      auto status = guardian.wait();
      ASSERT_TRUE(status);
      ASSERT_EQ(status->to_string(), c.status) << c.program << ", round " << round;
    }
  }
}

// The daemon stops a server with a SIGTERM to the guardian's group. A server whose
// SIGTERM keeps its default action ends at that very moment, and its guardian with it:
// never after the grace (ten minutes here, far beyond the limit of the wait), nor left
// waiting; nothing of the group is left. Also when the signal lands while the guardian is
// still starting its server.
TEST(ServerGuardian, AStopEndsWithAServerThatEndsTheMomentItIsSignalled) {
  using namespace std::chrono_literals;
  for (int round = 0; round < 60; ++round) {
    process::Child guardian = spawn_guardian("/bin/sh", {"-c", "echo up; exec sleep 300"}, 600s);
    const bool started = round % 4 != 0;
    if (started) {
      ASSERT_TRUE(line_from(guardian.stdout_pipe()));
    }
    ::kill(-guardian.pid(), SIGTERM);
    ASSERT_TRUE(ends_within(guardian, 30s)) << "round " << round << (started ? "" : ", signalled at start");
    EXPECT_EQ(others_in_group(guardian.pid()), std::vector<pid_t>{}) << "round " << round;
    auto status = guardian.wait();
    ASSERT_TRUE(status);
    // The server's end, or the guardian's own when the signal came before it had set up.
    if (started) {
      EXPECT_EQ(status->to_string(), "exit status: 143");
    }
  }
}

// When the daemon dies its input ends, and its sweeper (when it runs) sends SIGTERM to
// the group, at about the same moment. A server that takes a while to end after its
// SIGTERM gets the whole grace (a minute here): it is never killed, and the guardian ends
// with it.
TEST(ServerGuardian, AServerThatEndsWithinItsGraceIsNeverKilledWhenTheDaemonDies) {
  using namespace std::chrono_literals;
  const std::string slow = "trap 'sleep 0.3; exit 0' TERM; echo up; while :; do sleep 10 & wait $!; done";
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> sweeper;  // the group's SIGTERM after the input's end
  };
  const Case cases[] = {{"no sweeper", std::nullopt}, {"sweeper at once", 0ms}, {"sweeper 30 ms later", 30ms}};
  for (const Case& c : cases) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      process::Child guardian = spawn_guardian("/bin/sh", {"-c", slow}, 60s);
      ASSERT_TRUE(line_from(guardian.stdout_pipe()));
      guardian.stdin_pipe().reset();
      if (c.sweeper) {
        std::this_thread::sleep_for(*c.sweeper);
        ::kill(-guardian.pid(), SIGTERM);
      }
      ASSERT_TRUE(ends_within(guardian, 30s));
      auto status = guardian.wait();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->to_string(), "exit status: 0") << "the server's own end, passed on";
    }
  }
}

// The owner's end closes the guardian's input, as the owner's death does (a SIGKILL
// included): the server gets SIGTERM, and one that ignores it is killed once the grace has
// passed. Nobody else would end it.
TEST(ServerGuardian, AServerThatIgnoresTermIsKilledAfterTheGraceOnceItsOwnerIsGone) {
  using namespace std::chrono_literals;
  struct Case {
    const char* fake;
    const char* folder;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"fake_opencode.py", "fake-opencode", {"serve", "--hostname", "127.0.0.1", "--port", "0"}},
      {"fake_dsh.py", "fake-dsh", {"web", "--host", "127.0.0.1", "--port", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fake);
    driver_test::TempDir home;
    const std::filesystem::path dir = home.path() / c.folder;
    auto [guarded, server] = start_guarded(home.path(), driver_test::fake(c.fake), c.folder, c.args,
                                           R"({"ignore_term":true})", 300ms);
    ASSERT_GT(server, 0);
    process::Child* guardian = &guarded;

    guardian->stdin_pipe().reset();
    EXPECT_TRUE(driver_test::eventually([&] { return test_support::process_ended(server); }, 30s));
    EXPECT_TRUE(driver_test::eventually([&] { return test_support::process_ended(guardian->pid()); }, 30s));
    EXPECT_EQ(driver_test::read_file(dir / "signals.log").substr(0, 5), "TERM\n");
    auto status = guardian->wait();
    ASSERT_TRUE(status);
    // The group is killed as a whole, the guardian with it.
    EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
  }
}

// Whether the process is gone, reaped by its parent: its id is free again.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The server ends 100 ms after its SIGTERM and the guardian's shell reaps it at once:
// from then its id is anyone's, well before the grace is over. A program started under it
// must not be taken for the server, neither to be waited for nor to be killed.
TEST(ServerGuardian, AProgramStartedUnderTheServersFreedIdIsNeverSignalled) {
  using namespace std::chrono_literals;
  if (auto refused = test_support::refusal_to_choose_process_ids())
    GTEST_SKIP() << "taking a freed process id (ns_last_pid) is refused here: " << *refused;
  bool tried = false;
  for (int attempt = 0; attempt < 5 && !tried; ++attempt) {
    driver_test::TempDir home;
    auto [guarded, server] = start_guarded(home.path(), driver_test::fake("fake_opencode.py"), "fake-opencode",
                                           {"serve", "--port", "0"}, R"({"term_exit_ms":100})", 1500ms);
    ASSERT_GT(server, 0);
    process::Child* guardian = &guarded;

    // As when the daemon dies.
    guardian->stdin_pipe().reset();
    // Looked at often: the sooner the id is taken again, the likelier a guardian that
    // still counts it as its server's is to see it.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!reaped(server) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(200us);
    ASSERT_TRUE(reaped(server));
    // Within the guardian's grace, while it may still send its kill.
    process::Child other = test_support::start_under_freed_id(server, 1500ms);
    if (other.pid() != server) continue;
    tried = true;

    auto status = guardian->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->to_string(), "exit status: 0") << "the server's own end, passed on";
    auto other_status = other.try_wait();
    ASSERT_TRUE(other_status);
    EXPECT_FALSE(*other_status) << "the program under the freed id ended: " << (*other_status)->to_string();
  }
  if (!tried) GTEST_SKIP() << "other processes took the freed id first every time";
}

// A connection to the server's port counts as the server's only while the socket that a
// process of its group listened on at the start still listens: not once the server has
// closed it, though it runs on, and never a socket of another process on that port.
TEST(ServerProcess, OnlyTheSocketItsGroupListenedOnCounts) {
  using namespace std::chrono_literals;
  driver_test::TempDir home;
  auto [guarded, server, port] = start_listening(home.path());
  ASSERT_GT(server, 0);
  ASSERT_NE(port, 0);
  ServerProcess process(std::move(guarded));
  auto watched = process.watch_server(port);
  ASSERT_TRUE(watched) << watched.error().message();
  ASSERT_EQ(*watched, std::nullopt);
  EXPECT_EQ(process.running(), true);
  {
    // A look that cannot be made (no descriptor for the socket diagnostics) is no end.
    test_support::DescriptorShortage shortage(0);
    EXPECT_TRUE(shortage.active());
    auto unknown = process.running();
    shortage.end();
    ASSERT_FALSE(unknown) << "an answer without a look: " << *unknown;
    EXPECT_EQ(unknown.error().message(),
              "could not check that the agent server still listens on local port " + std::to_string(port));
    EXPECT_EQ(unknown.error().root(), "Too many open files (os error 24)");
  }
  EXPECT_EQ(process.running(), true);
  ::kill(server, SIGUSR1);
  EXPECT_TRUE(driver_test::eventually([&] { return process.running() == false; }));
  EXPECT_EQ(::kill(server, 0), 0) << "the server has ended";
  test_support::Squatter squatter(port);
  ASSERT_TRUE(squatter.socket.valid());
  EXPECT_EQ(process.running(), false);
  {
    std::lock_guard lock(process.mutex());
    process.abandon_locked();
  }

  test_support::Squatter other;
  std::uint16_t unused = test_support::Squatter().port;
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string error;
  };
  for (const Case& c :
       {Case{"another process's socket", other.port,
             "the socket listening on local port " + std::to_string(other.port) + " is not the server's"},
        Case{"no socket", unused, "nothing listens on local port " + std::to_string(unused)}}) {
    ServerProcess guardian(spawn_guardian("/bin/sleep", {"300"}, 1000ms));
    auto refused = guardian.watch_server(c.port);
    ASSERT_TRUE(refused) << c.name << ": " << refused.error().message();
    EXPECT_EQ(*refused, c.error) << c.name;
    // Asked again, the answer stands.
    auto again = guardian.watch_server(c.port);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, c.error) << c.name;
    EXPECT_EQ(guardian.running(), false) << c.name;
    std::lock_guard lock(guardian.mutex());
    guardian.abandon_locked();
  }
}

// A look that cannot be made for a shortage of descriptors (at the server's socket, or
// at the processes of its group) answers the system's error and claims nothing: neither
// a port that is not the server's nor one that nothing listens on. Asked again once the
// shortage has passed, the look is made; the server's own process, not found while its
// look failed, is found then, so its end counts at once.
TEST(ServerProcess, ALookThatCannotBeMadeClaimsNothingAndIsMadeAgain) {
  using namespace std::chrono_literals;
  driver_test::TempDir home;
  auto [guarded, server, port] = start_listening(home.path());
  ASSERT_GT(server, 0);
  ASSERT_NE(port, 0);
  ServerProcess process(std::move(guarded));
  std::vector<std::string> failed_looks;
  for (std::size_t spare = 0;; ++spare) {
    ASSERT_LT(spare, 8u) << "no shortage let the look fail";
    test_support::DescriptorShortage shortage(spare);
    ASSERT_TRUE(shortage.active());
    auto watched = process.watch_server(port);
    shortage.end();
    if (watched) {
      EXPECT_EQ(*watched, std::nullopt) << "with " << spare << " to spare";
      break;
    }
    EXPECT_EQ(watched.error().root(), "Too many open files (os error 24)") << watched.error().chain_text();
    EXPECT_EQ(watched.error().message().rfind("could not look at ", 0), 0u) << watched.error().message();
    failed_looks.push_back(watched.error().message());
  }
  // The shortage met the look at the socket and the look at the group's processes.
  EXPECT_GE(failed_looks.size(), 2u) << ::testing::PrintToString(failed_looks);
  auto again = process.watch_server(port);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(process.running(), true);
  EXPECT_EQ(process.server_ended(), false);
  // Its end counts through its own process, while its guardian may not have seen it yet.
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  EXPECT_TRUE(driver_test::eventually([&] { return process.server_ended() == true; }));
  std::lock_guard lock(process.mutex());
  process.abandon_locked();
}

// What the daemon finds of its servers when it runs as an unprivileged user beside a
// root process that sits in one server's group and holds a socket there, with a /proc of
// its own mounted with `proc_options` ("hidepid=1": another user's processes are listed
// but may not be read). 0 when a server is watched and the socket is refused with
// `refusal` (where the port is given for "{}"); otherwise what went wrong, on standard
// error.
int servers_beside_a_process_that_may_not_be_read(const char* proc_options, std::string_view refusal) {
  using namespace std::chrono_literals;
  using test_support::kNobody;
  auto failed = [](int code, const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return code;
  };
  // The fake server, where that user may enter (the checkout may lie in root's home), and
  // that user's to remove at the end.
  test_support::OpenCopies fakes({driver_test::fake("fake_opencode.py"), driver_test::fake("fake_common.py")}, kNobody);
  if (!fakes.made()) return failed(11, fakes.error());
  if (const int err = test_support::mount_over_proc("proc", proc_options))
    return failed(2, std::string("could not mount /proc: ") + ::strerrordesc_np(err));
  test_support::Squatter taken;
  if (!taken.socket.valid()) return failed(3, "no socket");
  // The root process: told the group to join, it joins it and says so, then holds the
  // socket until its input ends.
  int to_root[2], from_root[2];
  if (::pipe2(to_root, O_CLOEXEC) != 0 || ::pipe2(from_root, O_CLOEXEC) != 0) return failed(4, "no pipe");
  const pid_t root = ::fork();
  if (root == 0) {
    ::close(to_root[1]);
    ::close(from_root[0]);
    pid_t group = 0;
    if (::read(to_root[0], &group, sizeof group) != sizeof group) ::_exit(1);
    const char joined = ::setpgid(0, group) == 0 ? 'y' : 'n';
    (void)::write(from_root[1], &joined, 1);
    char end = 0;
    while (::read(to_root[0], &end, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(to_root[0]);
  ::close(from_root[1]);
  taken.socket.reset();
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0)
    return failed(5, std::string("could not become an unprivileged user: ") + ::strerrordesc_np(errno));
  ::setenv("TMPDIR", "/tmp", 1);
  int code = 0;
  {
    driver_test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    auto [guarded, server, port] = start_listening(home.path(), fakes.path());
    ServerProcess process(std::move(guarded));
    auto watched = process.watch_server(port);
    if (!watched) code = failed(6, "the server's look failed: " + watched.error().chain_text());
    else if (*watched) code = failed(7, "the server was refused: " + **watched);

    ServerProcess other(spawn_guardian("/bin/sleep", {"300"}, 1000ms));
    const pid_t group = other.child().pid();
    char joined = 0;
    if (::write(to_root[1], &group, sizeof group) != sizeof group || ::read(from_root[0], &joined, 1) != 1 ||
        joined != 'y') {
      code = failed(8, "the root process did not join the group");
    } else {
      std::string expected(refusal);
      expected.replace(expected.find("{}"), 2, std::to_string(taken.port));
      auto refused = other.watch_server(taken.port);
      if (!refused) code = failed(9, "the takeover's look failed: " + refused.error().chain_text());
      else if (*refused != expected) code = failed(10, "the takeover was " + refused->value_or("accepted"));
    }
    for (ServerProcess* p : {&process, &other}) {
      std::lock_guard lock(p->mutex());
      p->abandon_locked();
    }
  }
  ::close(to_root[1]);
  int status = 0;
  ::waitpid(root, &status, 0);
  return code;
}

// Where /proc hides other users' processes (hidepid=1), their folders are listed but
// nothing in them may be read: such a process is none of the daemon's own, so the look at
// a server's group passes it over, the server is watched, and a socket it holds is not
// the server's. Elsewhere (hidepid=0) the process is seen in the server's group but its
// descriptors may not be read: it may hold the socket, and the port is refused, saying
// that its holder could not be looked at.
TEST(ServerProcess, AProcessThatMayNotBeReadIsPassedOverAndOwnsNoServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the daemon's side as another user needs root";
  if (auto refused = test_support::refusal_of([] { return test_support::mount_over_proc("proc", "hidepid=1"); }))
    GTEST_SKIP() << "mounting a /proc of its own is refused here: " << *refused;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* options;
    const char* refusal;
  } cases[] = {
      {"hidepid=1", "the socket listening on local port {} is not the server's"},
      {"hidepid=0",
       "could not look at which process holds the socket on local port {}: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(std::_Exit(servers_beside_a_process_that_may_not_be_read(c.options, c.refusal)),
                ::testing::ExitedWithCode(0), "")
        << c.options;
  }
}

// A stop gives the server its grace also in a shortage of descriptors, where nothing can
// be opened to wait on: it ends by itself, with its own status, not killed at once.
TEST(ServerProcess, AStopKeepsTheGraceInAShortageOfDescriptors) {
  using namespace std::chrono_literals;
  const std::string slow = "trap 'sleep 0.3; exit 7' TERM; echo up; while :; do sleep 10 & wait $!; done";
  ServerProcess process(spawn_guardian("/bin/sh", {"-c", slow}, 60s));
  ASSERT_TRUE(line_from(process.child().stdout_pipe()));
  std::lock_guard lock(process.mutex());
  {
    test_support::DescriptorShortage shortage(0);
    ASSERT_TRUE(shortage.active());
    process.end_locked(60s);
  }
  auto status = process.poll_locked();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->to_string(), "exit status: 7");
  process.terminate_locked(60s);
}

}  // namespace
}  // namespace orvo::driver
