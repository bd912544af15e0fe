// The loopback HTTP client: its pieces on bytes, and whole requests against a raw-socket
// server on the loopback interface that answers with scripted bytes.

#include <gtest/gtest.h>

#include <string>

#include "net/http.h"
#include "support/raw_http_server.h"

namespace orvo::net::http {
namespace {

using test_support::RawHttpServer;

// Every test request names its peer "Peer", which error messages quote. It also gets a five-second
// timeout, so a stuck exchange fails instead of hanging. GET /x is the method and target pair that
// the invalid-JSON and read errors quote.
ClientRequest to(std::uint16_t port, std::string_view method = "GET", std::string_view target = "/x") {
  ClientRequest request;
  request.peer = "Peer";
  request.port = port;
  request.method = method;
  request.target = target;
  request.timeout = std::chrono::seconds(5);
  return request;
}

// Folds success and failure into one string so a single table column can hold both: compact JSON
// on success, or "error: " plus the message.
std::string outcome(const Result<json::Value>& r) { return r ? json::to_string(*r) : "error: " + r.error().message(); }

TEST(HttpClient, WritesHeadersInOrderThenLengthAuthorizationAndClose) {
  RawHttpServer server("HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nabc");
  ClientRequest request = to(server.port(), "PUT", "/a?b=1");
  request.headers = {{"X-One", "1"}, {"Accept", "text/plain"}};
  request.authorization = "Basic dTpw";
  request.body = "body";
  auto r = http::request(request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "abc");
  EXPECT_EQ(server.received(), "PUT /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                   "\r\nX-One: 1\r\nAccept: text/plain\r\nContent-Length: 4\r\n"
                                   "Authorization: Basic dTpw\r\nConnection: close\r\n\r\nbody");
  // basic_authorization must build, from user "u" and password "p", the same value the request
  // above carried.
  EXPECT_EQ(basic_authorization("u", "p"), "Basic dTpw");
}

TEST(HttpClient, ErrorsNameThePeerAndJsonFollowsTheStatus) {
  struct Case {
    const char* answer;
    bool keep_open;
    const char* outcome;
  };
  // With keep_open the server never closes after answering, so the client cannot wait for end of
  // stream. The 204 must end at its head, and the bad chunk size must fail as soon as it is read.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", false, "[]"},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, "null"},
      {"HTTP/1.1 503 Busy\r\nContent-Length: 1\r\n\r\n\xff", false,
       "error: Peer call failed with HTTP 503: \xEF\xBF\xBD"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnope", false, "error: Peer returned invalid JSON for GET /x"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true,
       "error: Peer returned an invalid HTTP chunk size"},
      {"garbage", false, "error: Peer returned an invalid HTTP response"},
  };
  for (const Case& c : cases) {
    RawHttpServer server(c.answer, c.keep_open);
    // "Peer call" is the context quoted when the status is not a success. In the 503 case the byte
    // 0xff, which is not valid UTF-8, reaches the message as the replacement character EF BF BD.
    EXPECT_EQ(outcome(request_json(to(server.port()), "Peer call")), c.outcome) << c.answer;
  }
}

TEST(HttpClient, ASilentServerFailsAtTheTimeAndAMissingOneAtTheConnect) {
  std::uint16_t port = 0;
  {
    // An empty answer with keep_open means the server accepts and then neither writes nor closes,
    // so only the 200 ms timeout can end the read.
    RawHttpServer server("", true);
    port = server.port();
    ClientRequest request = to(server.port());
    request.timeout = std::chrono::milliseconds(200);
    const auto started = std::chrono::steady_clock::now();
    auto r = http::request(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed reading Peer response for GET /x");
    EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
    // The server never closes: a guard against a read without a limit, many times the 200 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  // The server went out of scope with the block above, so its port no longer has a listener. Here
  // the connect itself fails.
  auto r = http::request(to(port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not connect to Peer on local port " + std::to_string(port));
  EXPECT_GE(r.error().chain().size(), 2u) << "the system's error is kept as the cause";
}

TEST(HttpClientPieces, HeadFieldAndStatusReadTolerantly) {
  // Field names match without regard to case, and values are trimmed ("  12 " gives 12). The first
  // Content-Length wins over the later 9, and a line without a colon is skipped.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length:  12 \r\nX-Y : z\r\nbad line\r\nContent-Length: 9";
  EXPECT_EQ(head_field(head, "content-length"), "12");
  EXPECT_EQ(head_field(head, "X-Y"), std::nullopt) << "a blank before the colon prevents a match";
  EXPECT_EQ(head_field(head, "missing"), std::nullopt);
  EXPECT_EQ(head_status(head), 200);
  // Any run of blanks or tabs may follow the version, and the version itself is not checked here.
  // A status as large as 70000 is still refused.
  EXPECT_EQ(head_status("HTTP/2\t 404"), 404);
  EXPECT_EQ(head_status("HTTP/1.1 abc"), std::nullopt);
  EXPECT_EQ(head_status("HTTP/1.1 70000"), std::nullopt);
}

TEST(HttpClientPieces, ParseResponseDecodesOnlyPlainChunkedAndKeepsBadBodies) {
  // parse_response does not cut the body at Content-Length. It decodes chunked only when chunked
  // is the sole coding, so "gzip, chunked" keeps its raw bytes.
  auto plain = parse_response("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]extra", "OpenCode");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "[]extra") << "the content length does not cut the body";
  auto gzip = parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
                             "OpenCode");
  ASSERT_TRUE(gzip);
  EXPECT_EQ(gzip->body, "2\r\n[]\r\n0\r\n\r\n");
  auto bad = parse_response("HTTP/1.1 500 X\r\n\r\n\xff", "OpenCode");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(bad->body, "\xff") << "the body is the caller's to judge";
}

TEST(HttpClientPieces, ChunkedDecoderTakesTheCodingOffPiecesCutAnywhere) {
  // Sizes are hex: 6 ("data: "), 3 with an extension that is ignored ("abc"), and A, which is 10
  // ("0123456789"). That gives "data: abc0123456789". The 10-byte chunk ends with a bare LF, and
  // the text after the last chunk is never read.
  const std::string body = "6\r\ndata: \r\n3;ext=1\r\nabc\r\nA\r\n0123456789\n0\r\nignored";
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, body.size()}) {
    ChunkedDecoder decoder("OpenCode");
    std::string out;
    bool more = true;
    // feed returns whether more input is expected. The loop stops once it turns false, so pieces
    // of 1, 2 or 5 bytes cut sizes, data and line ends at every position.
    for (std::size_t at = 0; at < body.size() && more; at += piece) {
      auto r = decoder.feed(std::string_view(body).substr(at, piece), out);
      ASSERT_TRUE(r) << r.error().message();
      more = *r;
    }
    EXPECT_FALSE(more) << "the last chunk ends the body";
    EXPECT_EQ(out, "data: abc0123456789") << piece;
  }
  struct Case {
    std::string_view bytes;
    std::string_view error;
  };
  const Case cases[] = {
      {"zz\r\n", "OpenCode returned an invalid HTTP chunk size"},
      {"2\r\nabX", "OpenCode returned an invalid chunked response"},
  };
  for (const Case& c : cases) {
    ChunkedDecoder decoder("OpenCode");
    std::string out;
    auto r = decoder.feed(c.bytes, out);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().message(), c.error);
  }
  ChunkedDecoder endless("OpenCode");
  std::string out;
  // Eight thousand size digits with no line end must already fail, rather than wait for more
  // input.
  auto r = endless.feed(std::string(8192, '1'), out);
  ASSERT_FALSE(r) << "a size line without end is no chunk";
}

}  // namespace
}  // namespace orvo::net::http
