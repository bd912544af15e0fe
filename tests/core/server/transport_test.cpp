/*
 * Exercises the daemon's server transport over loopback TCP: listener binding, the WebSocket
 * upgrade with its path and origin checks, the first-message and serving phases of a connection,
 * the accept loop's connection cap and error reporting, and token comparison. Raw sockets and
 * hand-built HTTP heads let tests send malformed input the WebSocket client would never produce.
 * TestServer runs accept_loop on its own thread and hands each socket to run, which drives
 * Connection through open, handshake, read_first_text, send_text, begin_serving and serve in that
 * order. Each connection's Result and its outbox sender come back through Channels in a State that
 * the loop thread and the test share through a shared_ptr.
 */
#include "core/server/connection.h"
#include "core/server/diagnostics.h"
#include "core/server/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/channel.h"
#include "support/eventually.h"

namespace orvo::server {
namespace {

using namespace std::chrono_literals;
using net::Socket;
using net::websocket::Client;
using net::websocket::MessageType;

std::uint16_t port_of(const Listener& l) {
  return static_cast<std::uint16_t>(std::stoi(l.address().substr(l.address().rfind(':') + 1)));
}

Socket connect_raw(std::uint16_t port) {
  // A failed connect is only an EXPECT, so the test goes on with an unconnected socket and fails
  // later on the read or write.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return s;
}

// Everything the peer sends until it closes (or 5 s pass).
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  // The deadline bounds the wait when the server never closes, and the 100 ms poll lets the loop
  // recheck it; an empty result therefore means the peer closed without sending anything.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A return of 0 (orderly close) or an error ends the read.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Each header in extra must end with its own CRLF, and the final CRLF ends the head; for example,
// upgrade_request("/v1", "Origin: x\r\n").
std::string upgrade_request(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra) + "\r\n";
}

// A server over the real accept loop whose connections run the daemon's sequence with a
// stand-in message layer: the first text is answered "first:<text>", then every text
// "echo:<size>", "end" ends the loop and "fail" fails it. Each connection's outcome and
// outbox sender reach the test through channels.
struct Config {
  // Left empty, no Origin header is accepted, while requests without one still pass, as
  // RefusesEveryOriginWhenNoneIsAllowed shows.
  AllowedOrigins origins;
  ConnectionTimeouts timeouts;
};

Config with_origins(AllowedOrigins origins) {
  Config c;
  c.origins = std::move(origins);
  return c;
}

// The handshake time-out also covers the wait for the first text, as FirstMessagePhase shows with
// its silent client.
Config with_timeouts(std::chrono::milliseconds handshake, std::chrono::milliseconds serving = 25ms) {
  Config c;
  c.timeouts.handshake = handshake;
  c.timeouts.serving = serving;
  return c;
}

class TestServer {
 public:
  TestServer() : TestServer(Config{}) {}
  // Port 0 lets the kernel pick a free port; port_ is read before the thread starts, so port() is
  // usable as soon as the constructor returns.
  explicit TestServer(Config config) : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
    auto listener = bind_listener("127.0.0.1:0", false);
    EXPECT_TRUE(listener) << listener.error().chain_text();
    port_ = port_of(*listener);
    // Both the thread and the per-connection callback hold their own copy of the shared_ptr, so
    // State lives as long as either of them.
    auto state = state_;
    loop_ = std::thread([state, l = std::move(*listener)]() mutable {
      // The Result is sent to the test and also returned, so accept_loop sees it too;
      // ReportsFailedConnectionsOnStandardError relies on that.
      auto r = accept_loop(std::move(l), state->shutdown, [state](Socket s) {
        Result<void> r = run(*state, std::move(s));
        state->results.send(r);
        return r;
      });
      // Once shutdown is set, the loop itself must end without error.
      EXPECT_TRUE(r);
    });
  }
  ~TestServer() {
    // Without the flag the loop never returns and join would hang.
    state_->shutdown.store(true, std::memory_order_release);
    loop_.join();
  }

  std::uint16_t port() const { return port_; }
  // The outcome of the next connection that ended.
  Result<void> next_result() {
    // The 10 s bound turns a connection that never ends into a test failure rather than a hang.
    auto r = state_->results.recv_for(10s);
    if (!r) return fail("no connection ended");
    return *r;
  }
  std::optional<OutboxSender<std::string>> next_outbox() {
    auto r = state_->outboxes.recv_for(10s);
    if (!r) return std::nullopt;
    return *r;
  }
  void set_shutdown() { state_->shutdown.store(true, std::memory_order_release); }

 private:
  struct State {
    Config config;
    std::atomic<bool> shutdown{false};
    Channel<Result<void>> results;
    Channel<OutboxSender<std::string>> outboxes;
  };

  // Each step returns on its first error, so a refused handshake never reaches the message phase,
  // and tests see the error of the stage that failed.
  static Result<void> run(State& state, Socket socket) {
    auto conn = Connection::open(std::move(socket), state.config.timeouts);
    if (!conn) return std::unexpected(conn.error());
    if (auto r = conn->handshake(state.config.origins); !r) return r;
    auto first = conn->read_first_text();
    if (!first) return std::unexpected(first.error());
    if (auto r = conn->send_text("first:" + *first); !r) return r;
    if (auto r = conn->begin_serving(); !r) return r;
    auto outbox = make_outbox<std::string>();
    if (!outbox) return std::unexpected(outbox.error());
    // The sender is published only after begin_serving, so next_outbox yields a value only for
    // connections that reached the serving phase.
    state.outboxes.send(outbox->first);
    // The handler captures this reference; conn stays alive until serve returns.
    Connection& c = *conn;
    return conn->serve(
        outbox->second,
        [&c](std::string text) -> Result<Connection::Flow> {
          // Returning Flow::end finishes the connection in an orderly way; returning an error
          // fails it with that error.
          if (std::string_view(text) == "end") return Connection::Flow::end;
          if (std::string_view(text) == "fail") return fail("handler failed");
          if (auto r = c.send_text("echo:" + std::to_string(text.size())); !r) return std::unexpected(r.error());
          return Connection::Flow::keep_serving;
        },
        state.shutdown);
  }

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread loop_;
};

// Errors become text so that a failed EXPECT_EQ shows the error chain.
std::string text_of(Result<net::websocket::Message> m) {
  if (!m) return "error: " + m.error().chain_text();
  return m->data;
}

TEST(Listener, BindsWithTheLoopbackRule) {
  auto v4 = bind_listener("127.0.0.1:0", false);
  ASSERT_TRUE(v4) << v4.error().chain_text();
  EXPECT_TRUE(v4->address().starts_with("127.0.0.1:"));
  EXPECT_NE(port_of(*v4), 0);

  EXPECT_TRUE(bind_listener("localhost:0", false));
  // Checked only where the host can bind IPv6 loopback.
  if (auto v6 = bind_listener("[::1]:0", false)) {
    EXPECT_TRUE(v6->address().starts_with("[::1]:")) << v6->address();
  }

  // A wildcard address is refused unless the second argument is true.
  auto any = bind_listener("0.0.0.0:0", false);
  ASSERT_FALSE(any);
  EXPECT_TRUE(any.error().message().starts_with("refusing non-loopback daemon bind 0.0.0.0:")) << any.error().message();
  EXPECT_TRUE(any.error().message().ends_with(
      "; pass --allow-non-loopback only after configuring authentication and exact browser origins"));
  EXPECT_TRUE(bind_listener("0.0.0.0:0", true));

  // An IPv4-mapped loopback address is not loopback.
  if (auto mapped = bind_listener("[::ffff:127.0.0.1]:0", false); !mapped) {
    EXPECT_TRUE(mapped.error().message().starts_with("refusing non-loopback daemon bind [::ffff:127.0.0.1]:"));
  }

  auto no_port = bind_listener("127.0.0.1", false);
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message(), "could not bind Orvo daemon to 127.0.0.1");
  // The chain holds the outer message and the cause, here the address that lacks a port.
  EXPECT_EQ(no_port.error().chain().size(), 2u);

  // The port is taken: the bind error is the cause.
  auto taken = bind_listener(v4->address(), false);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().chain_text(), "could not bind Orvo daemon to " + v4->address() + ": " +
                                            std::string(std::strerror(EADDRINUSE)) + " (os error 98)");
}

// The cases show that the path must be exactly /v1 (case-sensitive, no trailing slash, query
// allowed) and that it is checked before the origin, so a bad origin on /v2 still gets 404.
// Origins match byte for byte: a different case, a trailing slash or extra UTF-8 is refused. An
// empty ended field checks only the top message.
TEST(Handshake, ChecksThePathThenTheOrigin) {
  TestServer server(with_origins({"https://app.example"}));
  const std::string switching =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  const std::string not_found = "HTTP/1.1 404 Not Found\r\n\r\nunknown daemon endpoint";
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n\r\nWebSocket origin is not allowed";
  struct Case {
    std::string request;
    std::string response;
    std::string ended;  // the connection's error chain
  } cases[] = {
      {upgrade_request("/v1/x"), not_found,
       "WebSocket handshake failed: refused with HTTP 404: unknown daemon endpoint"},
      {upgrade_request("/v1/"), not_found, ""},
      {upgrade_request("/V1"), not_found, ""},
      {upgrade_request("/v2", "Origin: https://evil.example\r\n"), not_found, ""},
      {upgrade_request("/v1", "Origin: https://evil.example\r\n"), forbidden,
       "WebSocket handshake failed: refused with HTTP 403: WebSocket origin is not allowed"},
      {upgrade_request("/v1", "Origin: https://App.example\r\n"), forbidden, ""},
      {upgrade_request("/v1", "Origin: https://app.example/\r\n"), forbidden, ""},
      {upgrade_request("/v1", "Origin: https://app.example\xC3\xA9\r\n"), forbidden, ""},
      {upgrade_request("/v1", "Origin: https://app.example\r\nOrigin: https://evil.example\r\n"), switching, ""},
      {upgrade_request("/v1", "Origin: https://app.example\r\n"), switching, ""},
      {upgrade_request("/v1?x=1"), switching, ""},
      // Not an upgrade at all: nothing is answered.
      {"GET /v1 HTTP/1.1\r\nHost: x\r\n\r\n", "",
       "WebSocket handshake failed: the request has no \"Connection: upgrade\" header"},
  };
  for (const Case& c : cases) {
    Socket s = connect_raw(server.port());
    ASSERT_TRUE(net::write_all(s.fd(), c.request));
    // Successful upgrades leave the socket open, so the check reads only up to the blank line that
    // ends the head.
    if (c.response == switching) {
      // The handshake passed; close before any message.
      std::string got;
      char buf[512];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(got, switching) << c.request;
      // Closing without a close frame makes read_first_text fail.
      s.reset();
      auto r = server.next_result();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "the WebSocket connection closed without a close frame");
      continue;
    }
    // A refusal is written and then the socket is closed, so read_to_end returns exactly the
    // response.
    EXPECT_EQ(read_to_end(s.fd()), c.response) << c.request;
    auto r = server.next_result();
    ASSERT_FALSE(r);
    if (!c.ended.empty()) {
      EXPECT_EQ(r.error().chain_text(), c.ended);
    }
    EXPECT_EQ(r.error().message(), "WebSocket handshake failed");
  }
}

TEST(Handshake, RefusesEveryOriginWhenNoneIsAllowed) {
  TestServer server;
  Client::Options with_origin;
  with_origin.headers = {{"Origin", "http://localhost"}};
  // With no origins allowed, any Origin header gets 403, even a localhost one.
  auto refused = Client::connect("127.0.0.1", server.port(), with_origin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "WebSocket handshake refused with HTTP 403: WebSocket origin is not allowed");

  // The same server accepts a client that adds no headers.
  auto client = Client::connect("127.0.0.1", server.port());
  ASSERT_TRUE(client) << client.error().chain_text();
  ASSERT_TRUE(client->send_text("hello"));
  EXPECT_EQ(text_of(client->receive()), "first:hello");
}

TEST(Handshake, OversizedOrSilentRequestsFail) {
  TestServer server(with_timeouts(200ms));
  Socket big = connect_raw(server.port());
  // A 70000-byte header pushes the head past the 65536-byte limit.
  std::string huge = "GET /v1 HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n";
  (void)net::write_all(big.fd(), huge);
  EXPECT_EQ(read_to_end(big.fd()), "");
  auto r = server.next_result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "WebSocket handshake failed: the HTTP head is longer than 65536 bytes");

  // Sends nothing, so the 200 ms handshake time-out ends the connection with no answer.
  Socket silent = connect_raw(server.port());
  EXPECT_EQ(read_to_end(silent.fd()), "");
  r = server.next_result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "WebSocket handshake failed: timed out waiting for the HTTP head");
}

TEST(Connection, FirstMessagePhase) {
  // Four connections run in turn against a 300 ms handshake time-out.
  TestServer server(with_timeouts(300ms));
  {
    // A ping first is answered and is not the first message; a binary one is skipped.
    auto c = Client::connect("127.0.0.1", server.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->session().send_ping("p1"));
    auto pong = c->receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, MessageType::pong);
    EXPECT_EQ(pong->data, "p1");
    ASSERT_TRUE(c->session().send_binary("bin"));
    ASSERT_TRUE(c->send_text("hi"));
    EXPECT_EQ(text_of(c->receive()), "first:hi");
    // After the first message the limits grow: 70000 bytes pass.
    ASSERT_TRUE(c->send_text(std::string(70000, 'x')));
    EXPECT_EQ(text_of(c->receive()), "echo:70000");
    ASSERT_TRUE(c->close());
    EXPECT_TRUE(server.next_result());
  }
  {
    auto c = Client::connect("127.0.0.1", server.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_text(std::string(70000, 'x')));
    auto r = server.next_result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "WebSocket protocol error: frame of 70000 bytes exceeds the limit of 65536 bytes");
  }
  {
    auto c = Client::connect("127.0.0.1", server.port());
    ASSERT_TRUE(c);
    // A close frame during the first-message phase is an error, not an orderly end.
    ASSERT_TRUE(c->session().send_close(1000));
    auto r = server.next_result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "client closed during daemon handshake");
  }
  {
    auto c = Client::connect("127.0.0.1", server.port());
    ASSERT_TRUE(c);
    auto r = server.next_result();  // says nothing for longer than the time-out
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_timeout_error(r.error())) << r.error().chain_text();
  }
}

TEST(Connection, MessageLoop) {
  // A long serving time-out: whatever is queued must still go out at once.
  TestServer server(with_timeouts(5s, 30s));
  auto c = Client::connect("127.0.0.1", server.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send_text("hi"));
  EXPECT_EQ(text_of(c->receive()), "first:hi");
  auto outbox = server.next_outbox();
  ASSERT_TRUE(outbox);

  std::thread producer([tx = *outbox]() mutable {
    // send gives a falsy value while the connection accepts messages and a truthy one once it has
    // ended.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(tx.send("event " + std::to_string(i)));
  });
  // Joining first queues all three before any are read, so the order they arrive in is the order
  // they were sent.
  producer.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text_of(c->receive()), "event " + std::to_string(i));

  ASSERT_TRUE(c->session().send_ping("are you there"));
  auto pong = c->receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, MessageType::pong);
  EXPECT_EQ(pong->data, "are you there");

  ASSERT_TRUE(c->send_text("abc"));
  EXPECT_EQ(text_of(c->receive()), "echo:3");

  // The client's close is answered and ends the connection in order; the outbox closes.
  ASSERT_TRUE(c->session().send_close(1001, "going"));
  auto reply = c->receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, MessageType::close);
  EXPECT_EQ(reply->close_code, 1001);
  EXPECT_TRUE(server.next_result());
  // The connection has ended, so the send now reports failure.
  EXPECT_TRUE(outbox->send("late"));
}

TEST(Connection, EndsOfTheMessageLoop) {
  TestServer server;
  // Brings each connection into the serving phase and takes its outbox, so next_outbox stays in
  // step with the connections.
  auto serving = [&]() {
    auto c = Client::connect("127.0.0.1", server.port());
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->send_text("hi"));
    EXPECT_EQ(text_of(c->receive()), "first:hi");
    EXPECT_TRUE(server.next_outbox());
    return std::move(*c);
  };
  struct Case {
    const char* name;
    std::function<void(Client&)> act;
    // Handler errors come back as they are; protocol errors are wrapped in the daemon's outer
    // message.
    std::string ended;  // empty: orderly
  } cases[] = {
      {"stream ends", [](Client& c) { ::shutdown(c.fd(), SHUT_RDWR); }, ""},
      {"handler ends", [](Client& c) { EXPECT_TRUE(c.send_text("end")); }, ""},
      {"handler fails", [](Client& c) { EXPECT_TRUE(c.send_text("fail")); }, "handler failed"},
      {"bad UTF-8", [](Client& c) { EXPECT_TRUE(c.send_text("\xFF")); },
       "Orvo daemon WebSocket failed: WebSocket protocol error: text message is not valid UTF-8"},
      {"unmasked frame", [](Client& c) { EXPECT_TRUE(c.session().send_raw(std::string("\x81\x02hi", 4))); },
       "Orvo daemon WebSocket failed: WebSocket protocol error: client frame is not masked"},
      {"cut inside a frame",
       [](Client& c) {
         // Only a frame header is sent, then the write side is shut, so the stream ends partway
         // through a frame.
         EXPECT_TRUE(c.session().send_raw(std::string("\x81\x85", 2)));
         ::shutdown(c.fd(), SHUT_WR);
       },
       "Orvo daemon WebSocket failed: the WebSocket stream ended inside a frame or message"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh connection that is already serving.
    Client client = serving();
    c.act(client);
    auto r = server.next_result();
    if (c.ended.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().chain_text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().chain_text(), c.ended) << c.name;
    }
  }

  // The shutdown flag ends a serving connection (and the accept loop) in an orderly way.
  Client idle = serving();
  // The shared flag ends the serving connection without error; the accept loop ends too, and the
  // destructor's later store has no further effect.
  server.set_shutdown();
  EXPECT_TRUE(server.next_result());
}

TEST(AcceptLoop, AdmitsAtMost64LiveConnections) {
  // Each handler waits until released exceeds its own start index, so the first 64 stay live until
  // the test frees them.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    int released = 0;
  };
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> shutdown{false};
  auto listener = bind_listener("127.0.0.1:0", false);
  ASSERT_TRUE(listener);
  const std::uint16_t port = port_of(*listener);
  std::thread loop([&, l = std::move(*listener)]() mutable {
    EXPECT_TRUE(accept_loop(std::move(l), shutdown, [gate](Socket s) -> Result<void> {
      std::unique_lock lock(gate->mu);
      // me is the 0-based order in which the handler started.
      int me = gate->started++;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->released > me; });
      (void)net::write_all(s.fd(), "served");
      return {};
    }));
  });

  std::vector<Socket> held;
  for (int i = 0; i < 64; ++i) held.push_back(connect_raw(port));
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 60s, [&] { return gate->started == 64; }));
  }
  // The 65th is closed at once without a word.
  Socket extra = connect_raw(port);
  // With 64 handlers blocked, the 65th connection is closed at once and read_to_end returns an
  // empty string.
  EXPECT_EQ(read_to_end(extra.fd()), "");

  // Once one connection has ended, a new one is served.
  {
    std::lock_guard lock(gate->mu);
    // Frees only handler 0, which writes and returns, freeing one slot.
    gate->released = 1;
  }
  gate->cv.notify_all();
  std::string got;
  // A connect can arrive before the slot is freed and be refused, so the test retries until a 65th
  // handler has started.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       got.empty() && std::chrono::steady_clock::now() < deadline;) {
    Socket next = connect_raw(port);
    {
      std::unique_lock lock(gate->mu);
      // Under load an earlier attempt, given up on, may be served too: more than 65 may
      // have started by now.
      if (!gate->cv.wait_for(lock, 200ms, [&] { return gate->started >= 65; })) continue;
      // Frees every waiting handler, including the new one, so it writes "served".
      gate->released = 1000;
    }
    gate->cv.notify_all();
    got = read_to_end(next.fd());
  }
  EXPECT_EQ(got, "served");
  {
    std::lock_guard lock(gate->mu);
    // Frees any handlers still waiting, so they return before shutdown and join.
    gate->released = 1000;
  }
  gate->cv.notify_all();
  shutdown.store(true);
  loop.join();
}

TEST(AcceptLoop, ReportsFailedConnectionsOnStandardError) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The duplicate keeps the real stderr so it can be restored after the pipe has been read.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);

  auto results = std::make_shared<Channel<int>>();
  std::atomic<bool> shutdown{false};
  auto listener = bind_listener("127.0.0.1:0", false);
  ASSERT_TRUE(listener);
  const std::uint16_t port = port_of(*listener);
  // The connections authenticate: diagnostics of unauthenticated ones go through a
  // process-wide limit that earlier tests in this program may have used up.
  std::thread loop([&, l = std::move(*listener)]() mutable {
    EXPECT_TRUE(accept_loop(std::move(l), shutdown, [results](Socket s, ConnectionTicket ticket) -> Result<void> {
      ticket.authenticated();
      char c = 0;
      (void)::recv(s.fd(), &c, 1, 0);
      // Closing before reporting makes the client's read_to_end return an empty string.
      s.reset();
      results->send(c);
      // The chain text becomes "outer: root cause", which is the line expected on stderr.
      if (c == 'e') return std::unexpected(Error("root cause").context("outer"));
      return {};
    }));
  });
  for (const char* what : {"o", "e"}) {
    Socket s = connect_raw(port);
    ASSERT_TRUE(net::write_all(s.fd(), what));
    EXPECT_EQ(read_to_end(s.fd()), "");
    // Waits for each handler to run before the next connection opens.
    ASSERT_TRUE(results->recv_for(30s));
  }
  shutdown.store(true);
  loop.join();

  // Lines of connections that earlier tests left may come too: only this one's counts.
  const std::string expected = "orvo-daemon connection ended: outer: root cause\n";
  std::string got;
  (void)test_support::eventually([&] {
    pollfd p{pipe_fds[0], POLLIN, 0};
    char buf[256];
    ssize_t n = ::poll(&p, 1, 0) > 0 ? ::read(pipe_fds[0], buf, sizeof buf) : 0;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    return got.find(expected) != std::string::npos;
  });
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_NE(got.find(expected), std::string::npos) << got;
  // The first and last matches being equal means the failing connection was reported exactly once;
  // the successful one adds no line.
  EXPECT_EQ(got.find("orvo-daemon connection ended: outer"), got.rfind("orvo-daemon connection ended: outer")) << got;
}

TEST(AcceptLoop, ReturnsAtOnceWhenShutdownIsAlreadySet) {
  auto listener = bind_listener("127.0.0.1:0", false);
  ASSERT_TRUE(listener);
  std::atomic<bool> shutdown{true};
  bool called = false;
  // With the flag already set, the loop returns without error and never calls the handler.
  EXPECT_TRUE(accept_loop(std::move(*listener), shutdown, [&](Socket) -> Result<void> {
    called = true;
    return {};
  }));
  EXPECT_FALSE(called);
}

TEST(Connection, TokenMatchesOnlyTheSameText) {
  EXPECT_TRUE(token_matches("secret", "secret"));
  EXPECT_TRUE(token_matches("", ""));
  EXPECT_FALSE(token_matches("secret", "secreT"));
  EXPECT_FALSE(token_matches("secret", "secret2"));
  EXPECT_FALSE(token_matches("secret", ""));
  // The explicit length keeps the NUL inside, so the comparison covers every byte, not only the
  // text up to the first NUL.
  EXPECT_FALSE(token_matches(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace orvo::server
