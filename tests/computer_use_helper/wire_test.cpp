// The helper's records and stream operations, over real pipes.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/process.h"
#include "computer_use_helper/entry.h"
#include "computer_use_helper/wire.h"
#include "support/result.h"

namespace orvo::computer_use_helper {
namespace {

// A stream holding `bytes` and then its end; the writer runs on its own thread so that
// inputs larger than a pipe's buffer work.
class Stream {
 public:
  explicit Stream(std::string bytes) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    read_ = process::UniqueFd(fds[0]);
    writer_ = std::thread([fd = process::UniqueFd(fds[1]), bytes = std::move(bytes)] {
      // The reader may stop early: a closed reader ends the writing without SIGPIPE.
      std::string_view rest = bytes;
      while (!rest.empty()) {
        ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
  }
  ~Stream() {
    read_.reset();
    writer_.join();
  }
  int fd() const { return read_.get(); }

 private:
  process::UniqueFd read_;
  std::thread writer_;
};

std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(HelperWireTest, ReadLine) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"abc", {"abc"}},
      {"", {}},
      {"a\r\n", {"a\r"}},
      {"one\n\ntwo\n", {"one", "", "two"}},
      {"ok\n\xff\xfe\nnever\n", {"ok"}},  // a line that is not UTF-8 ends the input
  };
  for (const auto& c : cases) {
    Stream s(c.bytes);
    StreamReader reader(s.fd());
    std::vector<std::string> got;
    for (;;) {
      auto line = reader.read_line();
      ORVO_ASSERT_OK(line);
      if (!*line) break;
      got.push_back(**line);
    }
    EXPECT_EQ(got, c.lines) << c.bytes;
  }
}

TEST(HelperWireTest, ReadLineStopsAtTheLimit) {
  Stream exact(std::string(kMaxPayload, 'x') + "\nnext\n");
  StreamReader reader(exact.fd());
  auto line = reader.read_line();
  ORVO_ASSERT_OK(line);
  EXPECT_EQ((*line)->size(), kMaxPayload);
  EXPECT_EQ(**reader.read_line(), "next");

  Stream over(std::string(kMaxPayload + 1, 'x') + "\n");
  auto refused = StreamReader(over.fd()).read_line();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Computer Use connection failed: request is too large");
}

TEST(HelperWireTest, ReadFrame) {
  const std::string payload = R"({"operation":"status"})";
  struct Case {
    std::string bytes;
    std::optional<std::string> payload;  // none: a clean end
    std::string error;                   // set: the read fails with this
  } cases[] = {
      {header(payload.size()) + payload, payload, ""},
      {"", std::nullopt, ""},
      {header(0), std::string(), ""},
      {header(5), std::nullopt, ""},  // closed right after a header
      {header(25'165'824), std::nullopt, ""},
      {header(25'165'825) + "x", std::nullopt, "Computer Use connection failed: request is too large"},
      {std::string("\0\0", 2), std::nullopt, "Computer Use connection failed: the Orvo connection closed mid-message"},
      {header(5) + "ab", std::nullopt, "Computer Use connection failed: the Orvo connection closed mid-message"},
  };
  for (const auto& c : cases) {
    Stream s(c.bytes);
    auto frame = StreamReader(s.fd()).read_frame();
    if (!c.error.empty()) {
      ASSERT_FALSE(frame.has_value()) << c.error;
      EXPECT_EQ(frame.error().message(), c.error);
      continue;
    }
    ORVO_ASSERT_OK(frame);
    EXPECT_EQ(*frame, c.payload);
  }
}

TEST(HelperWireTest, FramesRoundTripBackToBack) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  process::UniqueFd a(fds[0]), b(fds[1]);
  ORVO_ASSERT_OK(write_frame(a.get(), "first"));
  ORVO_ASSERT_OK(write_frame(a.get(), ""));
  ORVO_ASSERT_OK(write_frame(a.get(), "third"));
  a.reset();
  StreamReader reader(b.get());
  EXPECT_EQ(**reader.read_frame(), "first");
  EXPECT_EQ(**reader.read_frame(), "");
  EXPECT_EQ(**reader.read_frame(), "third");
  EXPECT_FALSE(*reader.read_frame());
}

TEST(HelperWireTest, RecordsReadLeniently_WriteCompactly) {
  auto request = Request::decode(
      R"({"operation":"use","extra":[1],"target":{"windowId":4294967295,"bundleId":"b","teamId":null,"appName":"a","windowTitle":"t","width":1,"height":2},"actions":[{"type":"click","x":10,"y":10.25,"durationMs":18446744073709551615}]})"
      "\n");
  ASSERT_TRUE(request.has_value()) << request.error().to_string();
  EXPECT_EQ(request->target->windowId, 4294967295u);
  EXPECT_FALSE(request->target->teamId.has_value());
  EXPECT_EQ((*request->actions)[0].y, 10.25);

  Response r;
  r.success = true;
  r.target = request->target;
  r.imageUrl = "data:image/png;base64,a/b";
  EXPECT_EQ(
      r.encode(),
      R"({"success":true,"target":{"windowId":4294967295,"bundleId":"b","appName":"a","windowTitle":"t","width":1,"height":2},"imageUrl":"data:image/png;base64,a/b"})");
  EXPECT_EQ(Response::failure(Error("broken")).encode(), R"({"success":false,"error":"broken"})");
}

TEST(HelperWireTest, ArgumentsMatchWholeWordsAnywhere) {
  const std::vector<std::string> args{"/bin/helper", "--socket", "status", "--bridge-pid"};
  EXPECT_EQ(command_line_argument(args, "--socket"), "status");
  EXPECT_EQ(command_line_argument(args, "--bridge-pid"), std::nullopt);
  EXPECT_EQ(command_line_argument(args, "--sock"), std::nullopt);
  EXPECT_TRUE(has_argument(args, "status"));
}

TEST(HelperWireTest, PeersOfAnotherUserAreRefusedFirst) {
  EXPECT_EQ(peer_check(::getpid(), ::geteuid() + 1), "the peer runs as another user");
}

}  // namespace
}  // namespace orvo::computer_use_helper
