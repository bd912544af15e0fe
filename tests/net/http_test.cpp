/*
 * Checks the HTTP head parsers and writers, and the client side of the WebSocket opening
 * handshake, on strings alone with no socket. Request heads split the target into path and query.
 * Response heads are refused for HTTP/2, for statuses that are not three digits, and for header
 * lines without a colon. Writers emit headers in the order given. The handshake tests run a
 * generated key through the server-side parser and the switching-protocols answer, then check a
 * table of header sets against a fixed key.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/websocket.h"

namespace orvo::net {
namespace {

TEST(HttpHead, ParsesRequestHeads) {
  // The query is dropped from path but kept in target. Header lookup ignores case, and the value "
  // 4 " is trimmed to "4".
  auto r = http::parse_request_head(
      "POST /session/1/message?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nContent-Length:  4 \r\n\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->target, "/session/1/message?x=1");
  EXPECT_EQ(r->path, "/session/1/message");
  EXPECT_EQ(r->version, "HTTP/1.1");
  ASSERT_EQ(r->headers.size(), 2u);
  EXPECT_EQ(http::find_header(r->headers, "content-length"), "4");
  EXPECT_FALSE(http::find_header(r->headers, "Content-Type"));
  // The version is the caller's to judge.
  auto old = http::parse_request_head("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->version, "HTTP/1.0");
}

TEST(HttpHead, ParsesResponseHeads) {
  struct Case {
    std::string head;
    int status;  // 0: must fail
    std::string reason;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", 200, "OK"},
      {"HTTP/1.1 101\r\nUpgrade: websocket\r\n\r\n", 101, ""},
      {"HTTP/1.0 404 Not Found\n\n", 404, "Not Found"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", 500, "Internal Server Error"},
      {"HTTP/1.1 1010\r\n\r\n", 0, ""},
      {"HTTP/2 200\r\n\r\n", 0, ""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", 0, ""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    // Per the table, the reason may be empty (101) and bare LF line ends are accepted. Every
    // failure, including empty input, is of kind invalid_data.
    auto r = http::parse_response_head(c.head);
    if (c.status == 0) {
      ASSERT_FALSE(r) << c.head;
      EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
      continue;
    }
    ASSERT_TRUE(r) << c.head << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->reason, c.reason);
  }
}

TEST(HttpHead, WritesRequestHeadsAndResponses) {
  EXPECT_EQ(http::request_head("POST", "/x", {{"Host", "127.0.0.1:4096"}, {"Content-Length", "0"}}),
            "POST /x HTTP/1.1\r\nHost: 127.0.0.1:4096\r\nContent-Length: 0\r\n\r\n");
  // Known codes get their reason phrase; 418 gets only the number. Neither response carries any
  // header, not even Content-Length.
  EXPECT_EQ(http::response(403, "WebSocket origin is not allowed"),
            "HTTP/1.1 403 Forbidden\r\n\r\nWebSocket origin is not allowed");
  EXPECT_EQ(http::response(418, "x"), "HTTP/1.1 418\r\n\r\nx");
}

TEST(WebSocketClientHandshake, WritesTheUpgradeRequest) {
  // The fixed upgrade headers come first, and caller-supplied extras such as Origin follow
  // Sec-WebSocket-Version.
  EXPECT_EQ(websocket::client_handshake_request("127.0.0.1:9", "/api/events.mux", "k==", {{"Origin", "http://a"}}),
            "GET /api/events.mux HTTP/1.1\r\nHost: 127.0.0.1:9\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: k==\r\nSec-WebSocket-Version: 13\r\nOrigin: http://a\r\n\r\n");
  // What the server side makes of it, and the answer the client then accepts.
  const std::string key = websocket::new_client_key();
  // Two calls give different keys, so each handshake has its own.
  EXPECT_NE(key, websocket::new_client_key());
  auto request = websocket::parse_handshake_request(websocket::client_handshake_request("h", "/v1", key));
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->key, key);
  auto answer = http::parse_response_head(websocket::switching_protocols_response(key));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 101);
  EXPECT_TRUE(websocket::check_upgrade_response(*answer, key));
}

TEST(WebSocketClientHandshake, ChecksTheUpgradeResponse) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // accept is the value the WebSocket handshake derives from this key. Prefixing it with "x" in
  // the last case shows that only an exact match passes.
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  struct Case {
    std::vector<http::Header> headers;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{{"upgrade", "WebSocket"}, {"CONNECTION", "keep-alive, upgrade"}, {"Sec-WebSocket-Accept", accept}}, nullptr},
      {{{"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept}}, "the response is not a WebSocket upgrade"},
      {{{"Upgrade", "h2c"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept}},
       "the response is not a WebSocket upgrade"},
      {{{"Upgrade", "websocket"}, {"Sec-WebSocket-Accept", accept}}, "the response is not a WebSocket upgrade"},
      {{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, "wrong Sec-WebSocket-Accept"},
      {{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", "x" + accept}},
       "wrong Sec-WebSocket-Accept"},
  };
  // The accepted case shows that header names and values match regardless of case, and that
  // Connection may list several tokens as long as one of them is upgrade.
  for (const Case& c : cases) {
    // The status is fixed at 101, so only the headers decide. Each failure message carries the
    // prefix "WebSocket handshake failed: ".
    auto checked = websocket::check_upgrade_response(http::ResponseHead{101, "", c.headers}, key);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked) << c.error;
    EXPECT_EQ(checked.error().message(), std::string("WebSocket handshake failed: ") + c.error);
  }
}

}  // namespace
}  // namespace orvo::net
