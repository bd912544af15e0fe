#include "core/driver/server_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/command_env/command_env.h"
#include "core/driver/fakes.h"
#include "support/freed_id.h"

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

// A fake server started under the guardian in `home`, with its script, and the server's
// pid as it recorded it.
struct Guarded {
  process::Child guardian;
  pid_t server = -1;
};
Guarded start_guarded(const std::filesystem::path& home, const char* fake, const char* folder,
                      std::vector<std::string> args, std::string_view script, std::chrono::milliseconds grace) {
  Guarded out;
  const std::filesystem::path dir = home / folder;
  driver_test::write_file(dir / "script.json", script);
  process::Command command = guarded_command(driver_test::fake(fake), std::move(args), "orvo-test-guardian", grace);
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
    auto [guarded, server] = start_guarded(home.path(), c.fake, c.folder, c.args, R"({"ignore_term":true})", 300ms);
    ASSERT_GT(server, 0);
    process::Child* guardian = &guarded;

    guardian->stdin_pipe().reset();
    EXPECT_TRUE(driver_test::eventually([&] { return test_support::process_ended(server); }, 30s));
    EXPECT_TRUE(driver_test::eventually([&] { return test_support::process_ended(guardian->pid()); }, 30s));
    EXPECT_EQ(driver_test::read_file(dir / "signals.log").substr(0, 5), "TERM\n");
    auto status = guardian->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->to_string(), "exit status: 137") << "the server's own end (SIGKILL), passed on";
  }
}

// Whether the process is gone, reaped by its parent: its id is free again.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The server ends 100 ms after its SIGTERM and the guardian's shell reaps it at once:
// from then its id is anyone's, well before the grace is over. A program started under it
// must not be taken for the server, neither to be waited for nor to be killed.
TEST(ServerGuardian, AProgramStartedUnderTheServersFreedIdIsNeverSignalled) {
  using namespace std::chrono_literals;
  if (!test_support::can_choose_process_ids()) GTEST_SKIP() << "taking a freed process id (ns_last_pid) needs root";
  bool tried = false;
  for (int attempt = 0; attempt < 5 && !tried; ++attempt) {
    driver_test::TempDir home;
    auto [guarded, server] = start_guarded(home.path(), "fake_opencode.py", "fake-opencode", {"serve", "--port", "0"},
                                           R"({"term_exit_ms":100})", 1500ms);
    ASSERT_GT(server, 0);
    process::Child* guardian = &guarded;

    // As when the daemon dies.
    guardian->stdin_pipe().reset();
    // Looked at often: the sooner the id is taken again, the likelier a guardian that
    // still counts it as its server's is to see it.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!reaped(server) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(200us);
    ASSERT_TRUE(reaped(server));
    process::Child other = test_support::start_under_freed_id(server, 1);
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

}  // namespace
}  // namespace orvo::driver
