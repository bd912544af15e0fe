/*
 * Parses and builds minimal HTTP/1.1 heads. split_head cuts a head into its start line and
 * validated header fields, which parse_request_head and parse_response_head then interpret;
 * request_head and response build heads to send. read_head and read_head_until both go through
 * read_head_within, which receives from a socket until find_head_end sees the blank line, within a
 * byte limit and a deadline. Header names are compared without regard to ASCII case through
 * iequals.
 */
#include "net/http.h"

#include <functional>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "net/socket.h"

namespace orvo::net::http {
namespace {

// ASCII only: bytes outside A to Z, including those above 0x7F, pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Strips only spaces and tabs, around header values and list items.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// c | 0x20 maps an ASCII capital to its small letter, so one range test covers both cases; no
// other byte lands in a to z.
bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty string is never a token.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Field values may hold tab, visible ASCII and bytes above 0x7F, nothing else.
bool is_field_value(std::string_view s) {
  // An empty value passes.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// Splits an HTTP head into its start line and header fields.
Result<std::pair<std::string_view, std::vector<Header>>> split_head(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    // A final line with no newline at all is refused.
    if (nl == std::string_view::npos)
      return fail("the HTTP head does not end with an empty line", ErrorKind::invalid_data);
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    head.remove_prefix(nl + 1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) return fail("the HTTP head is empty", ErrorKind::invalid_data);
  std::vector<Header> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    // Whitespace before the colon is refused, because a space is not a token character, so "Host :
    // x" fails.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return fail("invalid HTTP header field", ErrorKind::invalid_data);
    }
    std::string_view value = trim(line.substr(colon + 1));
    if (!is_field_value(value)) return fail("invalid HTTP header value", ErrorKind::invalid_data);
    // Names keep their original case; find_header compares them case-insensitively.
    headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return std::pair{lines[0], std::move(headers)};
}

// Only the statuses listed have phrases; any other status gets an empty phrase, which response
// handles.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace

// Lengths are compared first, so the loop never reads past either view.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Scans a comma-separated value, trimming each item and comparing it without case, so "keep-alive,
// Upgrade" lists "upgrade".
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Returns the index just past the blank line and accepts LF LF or LF CR LF. For "GET /
// HTTP/1.1\r\n\r\n", the LF at 15 is followed by CR LF, so the result is 18, the whole length.
std::size_t find_head_end(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// Answers the first header with that name; the values of later repeats of that name are not seen.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// The request line must have exactly two single spaces. "GET / HTTP/1.1" splits at 3 and 5 into
// method GET, target / and version HTTP/1.1.
Result<RequestHead> parse_request_head(std::string_view head) {
  auto split = split_head(head);
  if (!split) return std::unexpected(std::move(split.error()));
  auto& [start, headers] = *split;

  RequestHead request;
  std::size_t sp1 = start.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail("invalid HTTP request line", ErrorKind::invalid_data);
  }
  request.method = std::string(start.substr(0, sp1));
  request.target = std::string(start.substr(sp1 + 1, sp2 - sp1 - 1));
  request.version = std::string(start.substr(sp2 + 1));
  // The method must be a token, and the target must be non-empty with no control bytes, spaces or
  // DEL.
  if (!is_token(request.method) || request.target.empty() ||
      !std::all_of(request.target.begin(), request.target.end(),
                   [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; })) {
    return fail("invalid HTTP request line", ErrorKind::invalid_data);
  }

  std::string_view target = request.target;
  if (std::size_t scheme = target.find("://"); target.front() != '/' && scheme != std::string_view::npos) {
    std::size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos || target[slash] == '?' ? std::string_view("/") : target.substr(slash);
  }
  // The query is cut off, and an empty path becomes "/".
  const std::string_view path = target.substr(0, target.find('?'));
  request.path = path.empty() ? std::string("/") : std::string(path);
  request.headers = std::move(headers);
  return request;
}

// Checks fixed positions: in "HTTP/1.1 101 Switching Protocols" the character at 7 may be any
// byte, 8 must be a space, 9 to 11 must be digits, and the reason starts at 13.
Result<ResponseHead> parse_response_head(std::string_view head) {
  auto split = split_head(head);
  if (!split) return std::unexpected(std::move(split.error()));
  auto& [start, headers] = *split;
  // HTTP/1.x SP 3DIGIT [SP reason]
  if (start.size() < 12 || start.substr(0, 7) != "HTTP/1." || start[8] != ' ' ||
      !std::all_of(start.begin() + 9, start.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
      (start.size() > 12 && start[12] != ' ')) {
    return fail("invalid HTTP status line", ErrorKind::invalid_data);
  }
  ResponseHead response;
  // Built from the three checked digits; "101" gives 1*100 + 0*10 + 1.
  response.status = (start[9] - '0') * 100 + (start[10] - '0') * 10 + (start[11] - '0');
  // A status line that ends right after the code, or after the space that follows it, has an empty
  // reason.
  response.reason = start.size() > 13 ? std::string(start.substr(13)) : std::string();
  response.headers = std::move(headers);
  return response;
}

// The first line without its line ending; all of `head` when it contains no newline.
std::string_view status_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Every line ends in CRLF and an empty line closes the head; no body is added.
std::string request_head(std::string_view method, std::string_view target, const std::vector<Header>& headers) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  for (const Header& h : headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
  out += "\r\n";
  return out;
}

// Closes the head right after the status line with no header fields and appends the body. An
// unlisted status such as 418 gives "HTTP/1.1 418\r\n\r\n" followed by the body.
std::string response(int status, std::string_view body) {
  std::string_view reason = reason_phrase(status);
  return fmt::format("HTTP/1.1 {}{}{}\r\n\r\n{}", status, reason.empty() ? "" : " ", reason, body);
}

namespace {

// Calls the deadline function before each wait, so read_head can move its deadline forward each
// time while read_head_until keeps one fixed point. Returns the head with its blank line, plus any
// bytes already received past it, which belong to what follows.
Result<std::pair<std::string, std::string>> read_head_within(
    int fd, std::size_t limit, const std::function<std::chrono::steady_clock::time_point()>& deadline) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    auto ready = wait_readable(fd, -1, deadline());
    if (!ready) return std::unexpected(std::move(ready.error()));
    // A wait that ends without the socket readable means the deadline has passed.
    if (!ready->socket) return fail("timed out waiting for the HTTP head", ErrorKind::timed_out);
    // MSG_DONTWAIT keeps a wakeup with no data from blocking; EAGAIN then loops back to the wait.
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(socket_error("could not read the HTTP head", errno));
    }
    // The peer closing before the blank line is an I/O failure.
    if (n == 0) return fail(std::string(head_closed_early), ErrorKind::io);
    // The search restarts two bytes before the new data, so a terminator split across reads is
    // still found, for example LF CR at the end of one chunk and LF at the start of the next.
    std::size_t from = bytes.size() >= 2 ? bytes.size() - 2 : 0;
    bytes.append(chunk, static_cast<std::size_t>(n));
    std::size_t end = find_head_end(std::string_view(bytes).substr(from));
    if (end != std::string_view::npos) end += from;
    // The limit counts the head with its blank line. With limit 8192, a head ending at byte 8192
    // passes, while 8193 bytes without an end fail; bytes past a found head do not count.
    if ((end == std::string_view::npos && bytes.size() > limit) || (end != std::string_view::npos && end > limit)) {
      return fail(fmt::format("the HTTP head is longer than {} bytes", limit), ErrorKind::invalid_data);
    }
    if (end != std::string_view::npos) return std::pair{bytes.substr(0, end), bytes.substr(end)};
  }
}

}  // namespace

// The timeout restarts before each wait, so it limits each quiet gap between reads, not the whole
// head.
Result<std::pair<std::string, std::string>> read_head(int fd, std::size_t limit, std::chrono::milliseconds timeout) {
  return read_head_within(fd, limit, [timeout] { return std::chrono::steady_clock::now() + timeout; });
}

// One fixed deadline covers the whole head, however many reads it takes.
Result<std::pair<std::string, std::string>> read_head_until(int fd, std::size_t limit,
                                                            std::chrono::steady_clock::time_point deadline) {
  return read_head_within(fd, limit, [deadline] { return deadline; });
}

}  // namespace orvo::net::http
