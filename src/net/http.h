#pragma once
// HTTP/1.1 heads: finding where a head ends, parsing request and response heads, writing
// request heads and the small responses the daemon sends, and reading a head off a socket.
// Bodies are the caller's, except in the small blocking client at the end, which the
// daemon uses to reach the agent servers it starts on the loopback interface.
//
// The parsers work on bytes only, so they can be fed anything: malformed input ends in an
// error of kind invalid_data, never in a crash.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvo::net::http {

// A head is read up to this many bytes; a longer head is refused.
inline constexpr std::size_t max_head = 65536;

struct Header {
  std::string name;
  std::string value;
};

// ASCII letters compared without case, as header names and tokens are.
bool iequals(std::string_view a, std::string_view b);
// Whether a comma-separated header value lists `token` (case-insensitively).
bool lists_token(std::string_view value, std::string_view token);

// The end of an HTTP head (one past its blank line), or npos while it is incomplete. A
// bare line feed ends a line as well as a carriage return and line feed.
std::size_t find_head_end(std::string_view bytes);
// The value of the first header field of that name (names compare case-insensitively).
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

struct RequestHead {
  std::string method;
  std::string target;   // as sent
  std::string path;     // the target's path, without query ("/" for an absolute target without one)
  std::string version;  // as sent ("HTTP/1.1"); which versions to serve is the caller's choice
  std::vector<Header> headers;
};
// A request head (request line through the blank line): a method token, a target of
// visible characters and a version, single spaces between; then the header fields.
Result<RequestHead> parse_request_head(std::string_view head);

struct ResponseHead {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;
};
// A response head: "HTTP/1.x", a three-digit status, an optional reason.
Result<ResponseHead> parse_response_head(std::string_view head);

// The first line of a head (a response's status line), without its line end.
std::string_view status_line(std::string_view head);

// "<method> <target> HTTP/1.1", the header fields in order, and the blank line.
std::string request_head(std::string_view method, std::string_view target, const std::vector<Header>& headers);
// An HTTP/1.1 response with the given status, no header fields and `body`.
std::string response(int status, std::string_view body);

// The error a head read ends with when the peer closes the connection before the head's
// end (kind io), for callers that tell it from a failed read.
inline constexpr std::string_view head_closed_early = "the connection closed before the end of the HTTP head";

// Reads a head of at most `limit` bytes off a socket, waiting at most `timeout` for each
// chunk. Returns the head and, after it, whatever was read past it.
Result<std::pair<std::string, std::string>> read_head(int fd, std::size_t limit, std::chrono::milliseconds timeout);
// The same, but the whole head must have arrived by `deadline`: a peer sending a byte now
// and then cannot stretch the wait.
Result<std::pair<std::string, std::string>> read_head_until(int fd, std::size_t limit,
                                                            std::chrono::steady_clock::time_point deadline);

// ---- the loopback client ----
//
// One request per call over a new TCP connection to 127.0.0.1; the whole response is read
// (length-delimited, chunked, or up to the close). No connection reuse, redirects or
// compression. Any number of threads may call it at once. What a server answers is read
// tolerantly, as agent servers write it: the status is the second word of the first line,
// header lines without a colon are passed over. Error texts name the server as the caller
// gives it (the peer), since the user knows the agent, not its transport.

// "Basic " and the base64 of "<user>:<password>".
std::string basic_authorization(std::string_view user, std::string_view password);

// The trimmed value of the first line of a raw head whose name equals `name` ignoring
// ASCII case (the status line takes part; a blank before the colon prevents a match).
std::optional<std::string> head_field(std::string_view head, std::string_view name);
// The status number of a raw head: the second blank-separated word of its first line.
std::optional<std::uint16_t> head_status(std::string_view head);

// Sends every byte on a connected blocking socket (never SIGPIPE), retrying interrupted
// sends; the socket's send time-out ends it with the system's error. A send that takes
// nothing fails with "failed to write whole buffer".
Result<void> send_all(int fd, std::string_view bytes);

// Whether the bytes read so far make a complete response (head, then the body its
// framing announces); errors for framing that can never complete. Errors name `peer`.
Result<bool> response_complete(std::string_view bytes, std::string_view peer);

struct ClientResponse {
  std::uint16_t status = 0;
  std::string body;  // the transfer coding taken off
};
// The status and body of a complete response. Only a plain "Transfer-Encoding: chunked"
// is decoded; a response that names another coding first keeps its framing. A
// Content-Length does not cut the body.
Result<ClientResponse> parse_response(std::string_view bytes, std::string_view peer);

// Takes the chunked transfer coding off a body that arrives in pieces.
class ChunkedDecoder {
 public:
  // `peer` names the server in error texts.
  explicit ChunkedDecoder(std::string peer) : peer_(std::move(peer)) {}
  // Appends the data of `bytes` to `out`; false once the last chunk has come (what
  // follows it is not read); an error for bytes that are not chunked coding.
  Result<bool> feed(std::string_view bytes, std::string& out);

 private:
  enum class State { size, data, data_end, done };
  std::string peer_;
  State state_ = State::size;
  std::string size_line_;
  std::uint64_t left_ = 0;  // data bytes still to come in this chunk
  bool cr_seen_ = false;    // after the data: its CR has come
};

struct ClientRequest {
  std::string_view peer;  // names the server in error texts ("<peer> returned ...")
  std::uint16_t port = 0;
  std::string_view method;
  std::string_view target;
  // Written after Host, in order; then Content-Length, Authorization (when not empty)
  // and "Connection: close".
  std::vector<Header> headers;
  std::string_view authorization;  // the Authorization field's value
  std::string_view body;
  std::chrono::milliseconds timeout{0};  // each read and write; zero: none
  // When given, asked once the connection is made and before a byte is sent: its error
  // ends the request unsent (the server may have ended, and another program bound its
  // port, before the connection was made).
  std::function<Result<void>()> before_send{};
};

// The request head `request` writes, through its blank line.
std::string client_request_head(const ClientRequest& request);

// Sends the request and reads the whole response. Fails with "could not connect to
// <peer> on local port <port>" (the system's error as its cause), before_send's error,
// "failed reading <peer> response for <method> <target>", or the framing errors of
// parse_response; the status is the caller's to judge.
Result<ClientResponse> request(const ClientRequest& request);

// request(), then the body as JSON (null when empty or blank). A status outside 200-299
// fails with "<refusal> failed with HTTP <status>: <body>" (after any framing error), a
// body that is no JSON with "<peer> returned invalid JSON for <method> <target>".
Result<json::Value> request_json(const ClientRequest& request, std::string_view refusal);

}  // namespace orvo::net::http
