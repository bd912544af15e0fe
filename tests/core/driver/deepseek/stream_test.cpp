// The event router, and the WebSocket stream client against raw servers: its handshake,
// the frames it reads and answers, its reconnects and its stop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "base/base64.h"
#include "core/driver/deepseek/deepseek_session.h"
#include "core/driver/deepseek/dsh_fixture.h"
#include "net/websocket.h"

namespace orvo::driver::deepseek::stream_test {
namespace {

using namespace std::chrono_literals;
using deepseek_test::parse_json;
using deepseek_test::RawServer;
using deepseek_test::read_request;
using deepseek_test::send_bytes;

// A short reconnect delay keeps the reconnect tests fast; the handshake timeout stays at 2 s.
Timing fast() {
  Timing t;
  t.reconnect_delay = 5ms;
  t.handshake_timeout = 2000ms;
  return t;
}

// Builds a WebSocket frame whose first byte is given whole (FIN, RSV and opcode). Lengths below
// 126 go inline; up to 65535 use the 16-bit form, so 65535 is written as 126, 0xff, 0xff; larger
// ones use the 8-byte form.
std::string frame(std::uint8_t first, std::string_view payload, bool masked = false) {
  std::string f(1, static_cast<char>(first));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(mask_bit | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
  }
  std::string body(payload);
  if (masked) {
    // A fixed masking key; each payload byte is XORed with key[i % 4], and the server should never
    // send masked frames.
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  }
  return f + body;
}

// A single unfragmented text frame: FIN set, opcode 1.
std::string text(std::string_view json) { return frame(0x81, json); }

// Reads until the peer ends the connection; false when it did not within the limit, which
// only guards against a peer that never ends: reading a 32 MiB message first takes seconds
// on a loaded machine.
bool peer_ends(int fd, std::chrono::milliseconds limit = 60s) {
  // Splits the limit into seconds and microseconds, so 2500 ms becomes 2 s and 500000 µs;
  // SO_RCVTIMEO applies to each recv, so the limit is the longest silence allowed, not a total.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char block[4096];
  for (;;) {
    ssize_t n = ::recv(fd, block, sizeof block, 0);
    // 0 means the peer closed in an orderly way; a negative result is an error or the receive
    // timeout.
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// Returns fewer than n bytes if the peer closes or fails first, so callers check the size.
std::string recv_exact(int fd, std::size_t n) {
  std::string out;
  char block[512];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, block, std::min(sizeof block, n - out.size()), 0);
    if (r <= 0) break;
    out.append(block, static_cast<std::size_t>(r));
  }
  return out;
}

// The server's answer to an upgrade request head, with the accept key of its key.
std::string switching(const std::string& request) {
  std::smatch key;
  // Copies the client's key up to the CR so the accept key can be derived from it.
  EXPECT_TRUE(std::regex_search(request, key, std::regex("Sec-WebSocket-Key: ([^\r]*)\r\n"))) << request;
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         net::websocket::accept_key(key[1].str()) + "\r\n\r\n";
}

// A stream thread on a raw server whose connections get the handshake answer and then
// `serve`; subscribers of the sessions "a" and "b".
struct StreamRig {
  // Connections are numbered 1, 2, … in the order their heads are recorded, so `serve` can act
  // only on the first connection and let reconnects idle.
  explicit StreamRig(std::function<void(int fd, int connection)> serve, Timing timing = fast())
      : server([this, serve = std::move(serve)](int fd) {
          std::string head = read_request(fd);
          int n;
          {
            std::lock_guard lock(mu);
            heads.push_back(head);
            n = static_cast<int>(heads.size());
          }
          send_bytes(fd, switching(head));
          serve(fd, n);
        }) {
    // Subscribing before the stream thread starts means no routed event can arrive before a
    // subscriber exists.
    a = router->subscribe("a");
    b = router->subscribe("b");
    thread = std::thread(
        [this, timing] { run_event_stream("mux", "/api/events.mux", router, control, {server.port()}, timing); });
  }
  // Stop must come before join, because the stream thread only returns once it is stopped.
  ~StreamRig() {
    control->stop();
    thread.join();
  }

  std::string head(std::size_t n = 0) {
    std::lock_guard lock(mu);
    // `at` throws if the n-th head has not been recorded yet, so callers wait for it first.
    return heads.at(n);
  }

  std::mutex mu;
  std::vector<std::string> heads;
  std::shared_ptr<EventRouter> router = std::make_shared<EventRouter>();
  std::shared_ptr<EventStreamControl> control = std::make_shared<EventStreamControl>();
  Receiver<json::Value> a, b;
  // Declared after mu and heads, which its handler uses, so those already exist when it starts
  // accepting.
  RawServer server;
  std::thread thread;
};

std::string next(Receiver<json::Value>& rx, std::chrono::milliseconds limit = 5000ms) {
  auto v = rx.recv_for(limit);
  return v ? json::to_string(*v) : std::string("<none>");
}

TEST(DeepSeekEventRouter, RoutesBySessionIdAndDropsSubscribersThatAreGone) {
  EventRouter router;
  auto a = router.subscribe("a");
  auto a2 = router.subscribe("a");
  auto b = router.subscribe("b");
  // Both subscribers of "a" get a copy; "c" has no subscriber and is dropped; a non-string
  // sessionId and a message with no payload go to every subscriber.
  router.route(parse_json(R"({"payload":{"sessionId":"a","n":1}})"));
  router.route(parse_json(R"({"payload":{"sessionId":"c"}})"));
  router.route(parse_json(R"({"payload":{"sessionId":7}})"));
  router.route(parse_json(R"({"method":"x"})"));
  EXPECT_EQ(next(a), R"({"payload":{"sessionId":"a","n":1}})");
  EXPECT_EQ(next(a), R"({"payload":{"sessionId":7}})");
  EXPECT_EQ(next(a), R"({"method":"x"})");
  EXPECT_EQ(next(a2), R"({"payload":{"sessionId":"a","n":1}})");
  EXPECT_EQ(next(a2), R"({"payload":{"sessionId":7}})");
  EXPECT_EQ(next(a2), R"({"method":"x"})");
  EXPECT_EQ(next(b), R"({"payload":{"sessionId":7}})");
  EXPECT_EQ(next(b), R"({"method":"x"})");
  EXPECT_FALSE(b.try_recv());

  b.reset();
  // Routing prunes subscribers that have been reset, which is how "b" leaves the count.
  router.route(parse_json(R"({"payload":{"sessionId":"b"}})"));
  EXPECT_EQ(router.session_count(), 1u);
  a.reset();
  router.route(parse_json(R"({})"));
  // "a" stays while a2 is alive, even though a is gone.
  EXPECT_EQ(router.session_count(), 1u);
  EXPECT_EQ(next(a2), "{}");
  a2.reset();
  router.route(parse_json(R"({})"));
  EXPECT_EQ(router.session_count(), 0u);
}

TEST(DeepSeekEventRouter, SyntheticMessagesHaveTheServerRequestShape) {
  // A version-4 UUID: a 4 starts the third group, and one of 8, 9, a or b starts the fourth.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  EXPECT_TRUE(std::regex_match(
      json::to_string(stream_error_message("gone")),
      std::regex(R"(\{"type":"server-request","rpcId":"orvo-stream-)" + uuid +
                 R"(","method":"stream/error","payload":\{"type":"stream/error","error":\{"code":"internal",)"
                 R"("message":"gone","details":\{\}\}\}\})")));
  EXPECT_TRUE(std::regex_match(json::to_string(process_exited_message("bye")),
                               std::regex(R"(\{"type":"server-request","rpcId":"orvo-process-)" + uuid +
                                          R"(","method":"orvo/process-exited","payload":\{"type":)"
                                          R"("orvo/process-exited","message":"bye"\}\})")));
}

TEST(DeepSeekEventStream, HandshakeRequestIsExactAndItsKeyAVersionFourUuid) {
  StreamRig rig([](int fd, int) { peer_ends(fd); });
  ASSERT_TRUE(driver_test::eventually([&] {
    std::lock_guard lock(rig.mu);
    return !rig.heads.empty();
  }));
  const std::string head = rig.head();
  const std::string port = std::to_string(rig.server.port());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(head, m,
                               std::regex("GET /api/events\\.mux HTTP/1\\.1\r\nHost: 127\\.0\\.0\\.1:" + port +
                                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                          "([A-Za-z0-9+/]{22}==)\r\nSec-WebSocket-Version: 13\r\n\r\n")))
      << head;
  // The key decodes to 16 bytes laid out like a version-4 UUID: the high nibble of byte 6 is 4,
  // and the top two bits of byte 8 are 10.
  auto key = base64::decode(m[1].str());
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 16u);
  EXPECT_EQ(static_cast<unsigned char>((*key)[6]) >> 4, 4);
  EXPECT_EQ(static_cast<unsigned char>((*key)[8]) >> 6, 2);
}

TEST(DeepSeekEventStream, HandshakeResponsesAreCheckedWithTheirTexts) {
  // The example key of the protocol, and its accept key.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  // Names and values are matched without regard to case, surrounding spaces are trimmed, the
  // reason phrase is optional and Connection may list several tokens. HTTP/1.0, a four-digit
  // status or a non-101 status is refused with its status line; a space before the colon or a
  // non-UTF-8 status line makes the head invalid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 101 Switching Protocols\r\nUPGRADE: WebSocket\r\nConnection: upgrade\r\n" + accept + "\r\n", ""},
      {"HTTP/1.1 101\r\nX: y\r\nupgrade:websocket \r\nConnection: keep-alive, Upgrade\r\n" + accept + "\r\n", ""},
      {"HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
       "DeepSeek Harness refused WebSocket upgrade: HTTP/1.0 101 Switching Protocols"},
      {"HTTP/1.0 101\r\nUpgrade: websocket\r\n\r\n", "DeepSeek Harness refused WebSocket upgrade: HTTP/1.0 101"},
      {"HTTP/1.1 1010\r\nUpgrade: websocket\r\n\r\n", "DeepSeek Harness refused WebSocket upgrade: HTTP/1.1 1010"},
      {"HTTP/1.1 200 OK\r\n\r\n", "DeepSeek Harness refused WebSocket upgrade: HTTP/1.1 200 OK"},
      {"HTTP/1.1 101 Switching Protocols\r\n" + accept + "\r\n",
       "WebSocket handshake failed: the response is not a WebSocket upgrade"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade : websocket\r\n\r\n", "invalid HTTP header field"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + accept + "\r\n",
       "WebSocket handshake failed: the response is not a WebSocket upgrade"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "WebSocket handshake failed: wrong Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: abc=\r\n\r\n",
       "WebSocket handshake failed: wrong Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 \xff\r\nUpgrade: websocket\r\n\r\n", "invalid WebSocket response headers"},
  };
  for (const auto& [head, expected] : cases) {
    auto checked = detail::check_handshake(head, key);
    if (expected.empty()) {
      EXPECT_TRUE(checked) << head << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << head;
      EXPECT_EQ(checked.error().message(), expected);
    }
  }
}

TEST(DeepSeekEventStream, TextMessagesAreRoutedWholeAndOnlyThem) {
  StreamRig rig([](int fd, int n) {
    if (n > 1) return;
    // A text message in two fragments with a ping between them: the control frame must not break
    // the reassembly of the message routed to "a".
    send_bytes(fd, frame(0x01, R"({"payload":)") + frame(0x89, "hi") + frame(0x00, R"({"sessionId":)") +
                       frame(0x80, R"("a"},"n":1})"));
    // A binary message, whole or fragmented, is never routed.
    send_bytes(fd, frame(0x82, "binary") + frame(0x02, "bin") + frame(0x80, "ary"));
    send_bytes(fd, frame(0x81, R"({"n":2,"payload":{"sessionId":"b"}})"));
    const std::string prefix = R"({"n":3,"pad":")";
    // The 14-byte prefix, 65519 pad bytes and the closing `"}` give exactly 65535 bytes, the
    // largest length the 16-bit form can carry; with no sessionId it goes to both subscribers.
    send_bytes(fd, text(prefix + std::string(65535 - prefix.size() - 2, 'x') + "\"}"));
    // Unterminated JSON makes every subscriber get a stream error, and the connection keeps going:
    // the unasked pong is ignored, and {"n":5} still arrives.
    send_bytes(fd, text("{\"n\":4"));
    send_bytes(fd, frame(0x8A, "unasked pong") + text(R"({"n":5})"));
    peer_ends(fd);
  });
  EXPECT_EQ(next(rig.a), R"({"payload":{"sessionId":"a"},"n":1})");
  EXPECT_EQ(next(rig.b), R"({"n":2,"payload":{"sessionId":"b"}})");
  auto big = rig.a.recv_for(30s);
  ASSERT_TRUE(big);
  EXPECT_EQ(json::to_string(*big).size(), 65535u);
  EXPECT_EQ(json::to_string(*rig.b.recv_for(30s)).size(), json::to_string(*big).size());
  for (auto* rx : {&rig.a, &rig.b}) {
    auto error = rx->recv_for(30s);
    ASSERT_TRUE(error);
    const std::string message = json::pointer(*error, "/payload/error/message")->as_string();
    EXPECT_TRUE(message.starts_with("DeepSeek Harness sent invalid mux event JSON: ")) << message;
    EXPECT_EQ(next(*rx), R"({"n":5})");
    EXPECT_FALSE(rx->try_recv());
  }
  // None of these frames ended the connection, so there was no reconnect.
  EXPECT_EQ(rig.server.accepted(), 1);
}

TEST(DeepSeekEventStream, PingsAreAnsweredWithMaskedPongsUpToTheControlLimit) {
  std::promise<std::string> pong;
  std::promise<bool> ended;
  StreamRig rig([&](int fd, int n) {
    if (n == 1) {
      send_bytes(fd, frame(0x89, std::string(125, 'p')));
      // A pong to a 125-byte ping is 2 header bytes, 4 mask bytes and 125 payload bytes, 131 in
      // all.
      pong.set_value(recv_exact(fd, 2 + 4 + 125));
      // 126 bytes is over the 125-byte limit for control frames, so the client must end the
      // connection.
      send_bytes(fd, frame(0x89, std::string(126, 'p')));
      ended.set_value(peer_ends(fd));
    }
  });
  const std::string got = pong.get_future().get();
  ASSERT_EQ(got.size(), 131u);
  EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x8A);
  // 0xFD is the mask bit 0x80 combined with the length 125.
  EXPECT_EQ(static_cast<unsigned char>(got[1]), 0xFD);
  std::string payload = got.substr(6);
  // Unmasks the pong with the 4 key bytes at got[2..5] to check it echoes the ping payload.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ got[2 + i % 4]);
  EXPECT_EQ(payload, std::string(125, 'p'));
  EXPECT_TRUE(ended.get_future().get());
  // It reconnects after the connection ends.
  EXPECT_TRUE(driver_test::eventually([&] { return rig.server.accepted() >= 2; }));
}

TEST(DeepSeekEventStream, SixtyFourBitLengthsAreBoundedAtThirtyTwoMebibytes) {
  // 32 MiB, the largest message allowed.
  constexpr std::uint64_t limit = 33'554'432;
  std::promise<bool> refused;
  StreamRig rig([&](int fd, int n) {
    if (n == 1) {
      // The quotes plus limit − 2 bytes give a message of exactly the limit; it is accepted and
      // routed as a JSON string.
      std::string body = "\"" + std::string(limit - 2, 'z') + "\"";
      send_bytes(fd, frame(0x81, body));
      std::string head = "\x81\x7f";
      // Only a 64-bit header announcing limit + 1 bytes is sent, with no payload; the client must
      // refuse it from the length alone.
      for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>(((limit + 1) >> (8 * i)) & 0xff));
      send_bytes(fd, head);
      refused.set_value(peer_ends(fd));
    }
  });
  auto big = rig.a.recv_for(60s);
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->is_string());
  EXPECT_EQ(big->as_string().size(), limit - 2);
  EXPECT_TRUE(refused.get_future().get());
}

TEST(DeepSeekEventStream, FrameFaultsEndTheConnectionSilently) {
  const std::vector<std::string> faults = {
      frame(0xC1, "{}"),        // a reserved bit
      frame(0x83, "x"),         // an unknown data opcode
      frame(0x8B, "x"),         // an unknown control opcode
      frame(0x80, "{}"),        // a continuation out of nowhere
      frame(0x81, "\"\xff\""),  // text that is not UTF-8
      frame(0x88, ""),          // close
      frame(0x81, "{}", true),  // a masked frame from the server
  };
  for (const std::string& fault : faults) {
    std::promise<bool> ended;
    StreamRig rig([&](int fd, int n) {
      if (n == 1) {
        send_bytes(fd, fault);
        ended.set_value(peer_ends(fd));
      }
    });
    // Each fault ends the connection, and no stream error reaches the subscriber within 50 ms.
    EXPECT_TRUE(ended.get_future().get());
    EXPECT_FALSE(rig.a.recv_for(50ms));
  }
}

TEST(DeepSeekEventStream, TwentyFiveFailedConnectsInARowAreReportedOnce) {
  // Each connection completes the handshake and is then shut down; because every handshake
  // succeeded, at least 60 of them still produce no report.
  StreamRig rig([](int fd, int) { ::shutdown(fd, SHUT_RDWR); });
  // Failing at the handshake: the server answers nothing but 101 and closes.
  ASSERT_TRUE(driver_test::eventually([&] { return rig.server.accepted() >= 60; }));
  // Every connection was answered with a good head, so none failed: the count never
  // grew. Now a server that refuses each upgrade.
  EXPECT_FALSE(rig.a.try_recv());

  std::atomic<int> refused{0};
  RawServer refusing([&](int fd) {
    (void)read_request(fd);
    send_bytes(fd, "HTTP/1.1 403 Forbidden\r\n\r\n");
    ++refused;
    ::shutdown(fd, SHUT_RDWR);
  });
  auto router = std::make_shared<EventRouter>();
  auto control = std::make_shared<EventStreamControl>();
  auto rx = router->subscribe("s");
  std::thread t([&] { run_event_stream("host", "/api/events.host", router, control, {refusing.port()}, fast()); });
  // At least 60 refused upgrades in a row.
  ASSERT_TRUE(driver_test::eventually([&] { return refused >= 60; }));
  control->stop();
  t.join();
  auto only = rx.try_recv();
  ASSERT_TRUE(only);
  EXPECT_EQ(json::pointer(*only, "/payload/error/message")->as_string(),
            "DeepSeek Harness host event stream could not reconnect");
  // Only one report despite at least 60 refusals.
  EXPECT_FALSE(rx.try_recv());
}

TEST(DeepSeekEventStream, StopWakesAReaderBlockedOnASilentServer) {
  Timing slow = fast();
  // A 60 s reconnect delay keeps the stream from reconnecting during the test, so the only thing
  // to wake is the blocked read.
  slow.reconnect_delay = 60s;
  auto rig = std::make_unique<StreamRig>([](int fd, int) { peer_ends(fd, 30s); }, slow);
  ASSERT_TRUE(driver_test::eventually([&] { return rig->server.accepted() == 1; }));
  std::this_thread::sleep_for(50ms);  // lets it reach its read; the outcome is the join below
  const auto before = std::chrono::steady_clock::now();
  rig->control->stop();
  rig->thread.join();
  // Woken, not left until the server ends the stream after 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  // The thread is already joined, so a trivial thread replaces it for the destructor's stop and
  // join.
  rig->thread = std::thread([] {});
}

}  // namespace
}  // namespace orvo::driver::deepseek::stream_test
