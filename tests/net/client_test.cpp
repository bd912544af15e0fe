// The client role against the daemon's server role: the daemon (built around the backend
// double) is started as a program, and spoken to with net's client primitives only.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "fakes/daemon_client.h"
#include "integration/daemon_process.h"
#include "net/http.h"
#include "net/socket.h"
#include "net/websocket.h"

namespace orvo::net {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::fake;
using testing::hello_json;
using testing::kToken;
using testing::prompt_command;
using testing::request_json;
using websocket::MessageType;
using websocket::Opcode;
using websocket::ReadStatus;
using websocket::Role;

// The next message on a client session, or a failed expectation.
websocket::Message next_message(websocket::Session& session) {
  // The read is bounded at five seconds, so a daemon that never answers fails the test instead of
  // hanging it. On a read error an empty Message comes back, which makes the caller's type check
  // fail rather than crash.
  auto event = session.read(5s);
  EXPECT_TRUE(event) << event.error().message();
  if (!event) return {};
  EXPECT_EQ(event->status, ReadStatus::message);
  return std::move(event->message);
}

TEST(WebSocketClientRole, RoundTripsMaskedFramesFragmentsAndPingsWithTheDaemon) {
  Daemon d(fake());
  const std::uint16_t port = d.port();
  // A zero port means no listening port is known, and every step below would only fail to connect.
  ASSERT_NE(port, 0);

  auto socket = connect_tcp("127.0.0.1", port, 2s);
  ASSERT_TRUE(socket) << socket.error().message();
  // The key is fresh for each connection; check_upgrade_response later compares the daemon's
  // accept value against this same key, so the two must stay paired.
  const std::string key = websocket::new_client_key();
  ASSERT_TRUE(
      write_all(socket->fd(), websocket::client_handshake_request("127.0.0.1:" + std::to_string(port), "/v1", key)));
  auto head = http::read_head(socket->fd(), http::max_head, 5s);
  ASSERT_TRUE(head) << head.error().message();
  auto response = http::parse_response_head(head->first);
  ASSERT_TRUE(response) << response.error().message();
  ASSERT_EQ(response->status, 101);
  ASSERT_TRUE(websocket::check_upgrade_response(*response, key));
  // The second part of what read_head returned (bytes read past the head) is the session's first
  // input, so anything the daemon sent right after the 101 is not dropped.
  websocket::Session session(socket->fd(), Role::client, {}, head->second);

  // The hello in three masked fragments, a ping between them: the pong comes first.
  const std::string hello = hello_json(kToken);
  // Example: for a 70-byte hello, third is 23, giving fragments of 23, 23 and 24 bytes; the last
  // takes everything from 2 * third on, so a size that does not divide by three loses nothing.
  const std::size_t third = hello.size() / 3;
  ASSERT_TRUE(session.send(Opcode::text, std::string_view(hello).substr(0, third), false));
  // A control frame may sit between fragments of one message. The daemon answers it while the
  // hello is still incomplete, which is why the pong is read before the hello's answer.
  ASSERT_TRUE(session.send_ping("between fragments"));
  ASSERT_TRUE(session.send(Opcode::continuation, std::string_view(hello).substr(third, third), false));
  // Leaving out the final-flag argument ends the message, unlike the two sends above that pass
  // false.
  ASSERT_TRUE(session.send(Opcode::continuation, std::string_view(hello).substr(2 * third)));
  websocket::Message pong = next_message(session);
  EXPECT_EQ(pong.type, MessageType::pong);
  EXPECT_EQ(pong.data, "between fragments");
  websocket::Message answer = next_message(session);
  ASSERT_EQ(answer.type, MessageType::text);
  EXPECT_EQ(answer.data, R"({"type":"hello","protocolVersion":3,"daemonVersion":"0.0.4"})");

  // A request of every frame size class, the largest in fragments of 64-bit length.
  for (std::size_t size : {10u, 300u, 70000u}) {
    const Uuid id = Uuid::new_v4();
    const std::string request = request_json(id, Uuid::new_v4(), Uuid::new_v4(),
                                             prompt_command(std::string(size, 'p')));
    // The two smaller requests go as single frames. The largest goes as a text frame followed by
    // one final continuation holding the other half.
    if (size < 70000) {
      ASSERT_TRUE(session.send_text(request));
    } else {
      const std::size_t half = request.size() / 2;
      ASSERT_TRUE(session.send(Opcode::text, std::string_view(request).substr(0, half), false));
      ASSERT_TRUE(session.send(Opcode::continuation, std::string_view(request).substr(half)));
    }
    websocket::Message reply = next_message(session);
    ASSERT_EQ(reply.type, MessageType::text) << size;
    auto value = json::parse(reply.data);
    ASSERT_TRUE(value) << reply.data;
    // Each pass uses a new request id, so matching it ties the reply to the request just sent and
    // not to an earlier one.
    EXPECT_EQ(testing::string_at(*value, "/requestId"), id.to_string()) << size;
    EXPECT_EQ(testing::string_at(*value, "/outcome/status"), "ok") << size;
  }

  // The closing handshake: the daemon answers with the same code and ends the stream.
  ASSERT_TRUE(session.send_close(1000, "done"));
  websocket::Message closed = next_message(session);
  EXPECT_EQ(closed.type, MessageType::close);
  EXPECT_EQ(closed.close_code, 1000);
  // After the echoed close, a further read must report the stream as closed rather than deliver
  // another message.
  auto end = session.read(5s);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(end->status, ReadStatus::closed);
}

TEST(WebSocketClientRole, TheDaemonRefusesAnUnmaskedFrame) {
  Daemon d(fake());
  auto client = websocket::Client::connect("127.0.0.1", d.port());
  ASSERT_TRUE(client) << client.error().message();
  // A frame encoded in the server role carries no mask. send_raw bypasses the session's own
  // masking, so the daemon receives a client frame without one; it must drop the connection and
  // log why.
  ASSERT_TRUE(client->session().send_raw(websocket::encode_frame(Opcode::text, hello_json(kToken), Role::server)));
  auto reply = client->receive();
  ASSERT_FALSE(reply) << "the daemon answered an unmasked frame";
  EXPECT_TRUE(d.stderr_shows("client frame is not masked"));
}

TEST(TcpConnect, ReportsRefusalAndTimeOut) {
  // A port that was just free: nothing listens there.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 lets the system choose a free port, and getsockname reads which one. Closing
  // without listen leaves nothing on that port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  ::close(probe);
  auto refused = connect_tcp("127.0.0.1", port, 2s);
  ASSERT_FALSE(refused);
  // chain_text joins the context and the system's root error with ": ", while root() gives the
  // system's text alone.
  EXPECT_EQ(refused.error().chain_text(),
            "could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)");
  EXPECT_EQ(refused.error().root(), "Connection refused (os error 111)");
  EXPECT_EQ(refused.error().kind(), ErrorKind::io);
  // A zero timeout still reports the refusal as the root error; it is not turned into a timeout.
  auto unbounded = connect_tcp("127.0.0.1", port, 0ms);
  ASSERT_FALSE(unbounded);
  EXPECT_EQ(unbounded.error().root(), "Connection refused (os error 111)");

  // A listener whose queue is full leaves further connections unanswered.
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  addr.sin_port = 0;
  ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 gives the smallest accept queue, and nothing ever accepts. After a few
  // connections have filled it, further attempts get no answer.
  ASSERT_EQ(::listen(listener.fd(), 0), 0);
  len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<Socket> queued;
  // attempt needs an initial value. Every loop pass overwrites it, and the test then reads only
  // the last attempt.
  Result<Socket> attempt = fail("none");
  for (int i = 0; i < 8; ++i) {
    attempt = connect_tcp("127.0.0.1", ntohs(addr.sin_port), 200ms);
    if (!attempt) break;
    // The connected sockets are kept alive in queued. Destroying them would close them and free
    // room in the listener's queue.
    queued.push_back(std::move(*attempt));
  }
  ASSERT_FALSE(attempt) << "every connection was taken";
  // Running into the 200 ms bound is reported as kind timed_out, with the system's ETIMEDOUT text
  // as the root.
  EXPECT_EQ(attempt.error().kind(), ErrorKind::timed_out) << attempt.error().message();
  EXPECT_EQ(attempt.error().root(), "Connection timed out (os error 110)");
}

}  // namespace
}  // namespace orvo::net
