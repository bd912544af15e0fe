#pragma once
// HTTP/1.1 heads: finding where a head ends, parsing request and response heads, writing
// request heads and the small responses the daemon sends, and reading a head off a socket.
// Bodies are the caller's.
//
// The parsers work on bytes only, so they can be fed anything: malformed input ends in an
// error of kind invalid_data, never in a crash.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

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

// "<method> <target> HTTP/1.1", the header fields in order, and the blank line.
std::string request_head(std::string_view method, std::string_view target, const std::vector<Header>& headers);
// An HTTP/1.1 response with the given status, no header fields and `body`.
std::string response(int status, std::string_view body);

// Reads a head of at most `limit` bytes off a socket, waiting at most `timeout` for each
// chunk. Returns the head and, after it, whatever was read past it.
Result<std::pair<std::string, std::string>> read_head(int fd, std::size_t limit, std::chrono::milliseconds timeout);
// The same, but the whole head must have arrived by `deadline`: a peer sending a byte now
// and then cannot stretch the wait.
Result<std::pair<std::string, std::string>> read_head_until(int fd, std::size_t limit,
                                                            std::chrono::steady_clock::time_point deadline);

}  // namespace orvo::net::http
