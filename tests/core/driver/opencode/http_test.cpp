// The loopback HTTP client against a raw-socket server that answers with scripted
// bytes: the request it writes, how it knows a response is complete, and its errors.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "core/driver/opencode/opencode_session.h"
#include "net/http.h"
#include "net/socket.h"
#include "support/raw_http_server.h"

namespace orvo::driver::opencode::http_test {
namespace {

using namespace std::chrono_literals;

using RawServer = test_support::RawHttpServer;

std::string outcome(const Result<json::Value>& r) { return r ? json::to_string(*r) : "error: " + r.error().message(); }

TEST(HttpRequest, WritesTheRequestByteForByte) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
  auto r = http_request(server.port(), "GET", "/global/health", std::nullopt, 5);
  EXPECT_EQ(outcome(r), R"({"ok":true})");
  EXPECT_EQ(server.received(), "GET /global/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                   "\r\nAccept: application/json\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(HttpRequest, SendsTheBodyAndTheAuthorizationBeforeConnection) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  json::Value body = json::Value::object();
  body.push("agent", "build");
  const std::string auth = net::http::basic_authorization(kServerUser, "secret");
  EXPECT_EQ(auth, "Basic b3BlbmNvZGU6c2VjcmV0");
  auto r = http_request(server.port(), "POST", "/session", body, 5, auth);
  EXPECT_EQ(outcome(r), "null");
  EXPECT_EQ(server.received(), "POST /session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                   "\r\nAccept: application/json\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 17\r\nAuthorization: Basic b3BlbmNvZGU6c2VjcmV0\r\n"
                                   "Connection: close\r\n\r\n{\"agent\":\"build\"}");
}

TEST(HttpRequest, KnowsWhenAResponseIsCompleteWithoutTheClose) {
  struct Case {
    const char* answer;
    const char* result;
  };
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", "null"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n \r\n", "null"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", "[]"},
      // Complete at the zero-size chunk: the final CR LF and trailers never come.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=1\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n", R"({"a":1})"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n2\r\n[]\r\n0\r\n", "[]"},
  };
  for (const Case& c : cases) {
    RawServer server(c.answer, true);
    EXPECT_EQ(outcome(http_request(server.port(), "GET", "/x", std::nullopt, 5)), c.result) << c.answer;
  }
}

TEST(HttpRequest, ReadsToTheCloseWithoutFraming) {
  RawServer server("HTTP/1.1 200 OK\r\n\r\n{\"late\":1}");
  EXPECT_EQ(outcome(http_request(server.port(), "GET", "/x", std::nullopt, 5)), R"({"late":1})");
}

TEST(HttpRequest, Failures) {
  struct Case {
    const char* answer;
    bool keep_open;
    const char* error;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\n{\"e\":1}", false,
       "OpenCode session request failed with HTTP 404: {\"e\":1}"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]xx0\r\n\r\n", true,
       "OpenCode returned an invalid chunked response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n[]", false,
       "OpenCode returned a truncated HTTP chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true,
       "OpenCode returned an invalid HTTP chunk size"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", true, "OpenCode returned an invalid HTTP content length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnope", false, "OpenCode returned invalid JSON for GET /x"},
      {"garbage", false, "OpenCode returned an invalid HTTP response"},
      {"HTTP/1.1 abc\r\n\r\n", false, "OpenCode returned an invalid HTTP status"},
      // A chunk error wins over the status.
      {"HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nx", false,
       "OpenCode returned a truncated HTTP chunk"},
  };
  for (const Case& c : cases) {
    RawServer server(c.answer, c.keep_open);
    EXPECT_EQ(outcome(http_request(server.port(), "GET", "/x", std::nullopt, 5)), std::string("error: ") + c.error)
        << c.answer;
  }
}

TEST(HttpRequest, ASilentServerFailsAtTheTimeout) {
  RawServer server("", true);
  const auto started = std::chrono::steady_clock::now();
  auto r = http_request(server.port(), "GET", "/x", std::nullopt, 1);
  EXPECT_EQ(outcome(r), "error: failed reading OpenCode response for GET /x");
  // The server never closes: a guard against a read without a limit, many times the 1 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(HttpRequest, NoServerFailsToConnect) {
  std::uint16_t port = 0;
  {
    RawServer gone("HTTP/1.1 204 No Content\r\n\r\n");
    port = gone.port();
    (void)http_request(port, "GET", "/", std::nullopt, 5);
  }
  auto r = http_request(port, "GET", "/x", std::nullopt, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not connect to OpenCode on local port " + std::to_string(port));
  EXPECT_GE(r.error().chain().size(), 2u) << "the system's error is kept as the cause";
}

// A server that had ended by the time the connection was made may have left its port to
// another program: the connection is closed with nothing sent on it. So is one whose check
// could not be made, which fails with the check's own error, not as the server's end.
TEST(HttpRequest, NothingIsSentWhenTheServerHasEndedOnceConnected) {
  struct Case {
    const char* name;
    Result<bool> check;
    std::string outcome;
  };
  const Case cases[] = {
      {"ended", false, "error: The agent has exited"},
      {"no look", std::unexpected(Error("Too many open files (os error 24)").context("could not check")),
       "error: could not check"},
  };
  for (const Case& c : cases) {
    test_support::LoopbackListener listener = test_support::listen_on_loopback();
    ASSERT_NE(listener.port, 0);
    bool asked = false;
    auto r = http_request(listener.port, "POST", "/session", json::Value::object(), 5,
                          net::http::basic_authorization(kServerUser, "secret"), [&] {
                            asked = true;
                            return c.check;
                          });
    EXPECT_EQ(outcome(r), c.outcome) << c.name;
    EXPECT_TRUE(asked) << c.name;
    net::Socket connection(::accept4(listener.socket.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    ASSERT_TRUE(connection.valid()) << c.name << ": it was asked once connected";
    char byte = 0;
    EXPECT_EQ(::recv(connection.fd(), &byte, 1, 0), 0) << c.name;
  }
}

TEST(HttpPieces, EncodePathSegment) {
  EXPECT_EQ(encode_path_segment("a/b é"), "a%2Fb%20%C3%A9");
  EXPECT_EQ(encode_path_segment("ses_1-A.b~"), "ses_1-A.b~");
}

}  // namespace
}  // namespace orvo::driver::opencode::http_test
