#include "core/driver/server_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace orvo::driver
