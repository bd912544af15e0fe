#include "core/driver/server_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/command_env/command_env.h"
#include "core/driver/fakes.h"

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
    driver_test::write_file(dir / "script.json", R"({"ignore_term":true})");
    process::Command command = guarded_command(driver_test::fake(c.fake), c.args, "orvo-test-guardian", 300ms);
    command.cwd = home.path();
    auto guardian = command_env::spawn(command);
    ASSERT_TRUE(guardian) << guardian.error().message();
    std::string record;
    ASSERT_TRUE(driver_test::eventually([&] {
      record = driver_test::read_file(dir / "servers.jsonl");
      return !record.empty();
    }));
    auto parsed = json::parse(record.substr(0, record.find('\n')));
    ASSERT_TRUE(parsed);
    const pid_t server = static_cast<pid_t>(*parsed->find_u64("pid"));

    guardian->stdin_pipe().reset();
    EXPECT_TRUE(driver_test::eventually([&] { return test_support::process_ended(server); }, 30s));
    EXPECT_TRUE(driver_test::eventually([&] { return test_support::process_ended(guardian->pid()); }, 30s));
    EXPECT_EQ(driver_test::read_file(dir / "signals.log").substr(0, 5), "TERM\n");
    auto status = guardian->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->to_string(), "exit status: 137") << "the server's own end (SIGKILL), passed on";
  }
}

}  // namespace
}  // namespace orvo::driver
