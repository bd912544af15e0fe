// The loopback HTTP/1.1 client of the agent servers the daemon starts.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/utf8.h"
#include "net/http.h"
#include "net/socket.h"

namespace orvo::net::http {

namespace {

// Only CR LF CR LF ends a response head here, so a head whose lines end in bare line feeds never
// counts as complete; it is read until the peer closes and then refused as an invalid response.
constexpr std::string_view kHeadEnd = "\r\n\r\n";

Error invalid_utf8() { return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Lines split at LF, one CR before each LF dropped.
template <class F>
void for_each_line(std::string_view block, F&& f) {
  // The loop runs while start equals the size, so a block ending in LF yields a last empty line:
  // "a\nb\n" gives "a", "b", "". A CR is dropped only before an LF, so a last line without LF
  // keeps a trailing CR. Returning false from the callback stops the walk.
  std::size_t start = 0;
  while (start <= block.size()) {
    std::size_t nl = block.find('\n', start);
    std::string_view line = block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// The digits of `base` must fill the whole text: a sign, a blank or any trailing byte fails, so
// "12 " is refused in base 10 while "1a" gives 26 in base 16; anything above 2^64-1 fails as too
// large.
Result<std::uint64_t> parse_number(std::string_view text, int base) {
  std::uint64_t n = 0;
  if (text.empty()) return fail("cannot parse integer from empty string", ErrorKind::invalid_data);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  if (ec == std::errc::result_out_of_range)
    return fail("number too large to fit in target type", ErrorKind::invalid_data);
  if (ec != std::errc() || end != text.data() + text.size())
    return fail("invalid digit found in string", ErrorKind::invalid_data);
  return n;
}

// The size of the chunk whose size line is `line`: hexadecimal, extensions dropped.
Result<std::uint64_t> chunk_size(std::string_view line, std::string_view peer) {
  // The line must be UTF-8; the first ';' and what follows are cut and the rest is trimmed before
  // hex parsing, so "1A ; x=y" gives 26. A parse error becomes the cause under a context naming
  // the peer.
  if (!json::valid_utf8(line)) return std::unexpected(invalid_utf8());
  std::string_view size = line.substr(0, line.find(';'));
  auto n = parse_number(utf8::trim(size), 16);
  if (!n)
    return std::unexpected(std::move(n.error()).context(fmt::format("{} returned an invalid HTTP chunk size", peer)));
  return *n;
}

Error invalid_chunked(std::string_view peer) {
  return Error(fmt::format("{} returned an invalid chunked response", peer));
}

// Every comma-separated item is checked, so "gzip, chunked" and "chunked, gzip" both give true;
// empty items between commas simply fail to match.
bool lists_chunked(std::string_view value) {
  bool found = false;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    std::string_view item = trim_ascii(
        value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    if (iequals(item, "chunked")) found = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return found;
}

}  // namespace

std::string basic_authorization(std::string_view user, std::string_view password) {
  return "Basic " + base64::encode(fmt::format("{}:{}", user, password));
}

// The line's first colon must sit exactly at name.size(), so "Content-Length : 5" and
// "Content-Length-X: 5" do not match "content-length". The status line is tested like any other
// line, and the first match ends the walk.
std::optional<std::string> head_field(std::string_view head, std::string_view name) {
  std::optional<std::string> found;
  for_each_line(head, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    if (colon == name.size() && iequals(line.substr(0, colon), name)) {
      found = std::string(trim_ascii(line.substr(colon + 1)));
      return false;
    }
    return true;
  });
  return found;
}

// Only the first line is looked at, since the callback returns false. Leading blanks are skipped,
// then the first word and the blanks after it; the second word must be decimal and at most 65535,
// so "HTTP/1.1 204 No Content" gives 204 while "HTTP/1.1 70000" or a one-word line gives nothing.
std::optional<std::uint16_t> head_status(std::string_view head) {
  std::optional<std::uint16_t> status;
  for_each_line(head, [&](std::string_view line) {
    std::size_t a = line.find_first_not_of(" \t");
    if (a != std::string_view::npos) a = line.find_first_of(" \t", a);
    if (a != std::string_view::npos) a = line.find_first_not_of(" \t", a);
    if (a != std::string_view::npos) {
      std::string_view token = line.substr(a, line.find_first_of(" \t", a) - a);
      if (auto n = parse_number(token, 10); n && *n <= 0xffff) status = static_cast<std::uint16_t>(*n);
    }
    return false;
  });
  return status;
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return fail("failed to write whole buffer", ErrorKind::io);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Chunked framing is checked before Content-Length. With neither, only a 204, 205 or 304 status is
// complete on its head alone; any other response is read until the peer closes. False means later
// bytes may still complete it.
Result<bool> response_complete(std::string_view bytes, std::string_view peer) {
  if (bytes.size() < 4) return false;
  const std::size_t end = bytes.find(kHeadEnd);
  if (end == std::string_view::npos) return false;
  const std::string_view head = bytes.substr(0, end);
  if (!json::valid_utf8(head)) return std::unexpected(invalid_utf8());
  const std::size_t body = end + kHeadEnd.size();

  if (auto te = head_field(head, "transfer-encoding"); te && lists_chunked(*te)) {
    std::size_t at = body;
    for (;;) {
      if (bytes.size() - at < 2) return false;
      std::size_t line_end = bytes.find("\r\n", at);
      if (line_end == std::string_view::npos) return false;
      auto size = chunk_size(bytes.substr(at, line_end - at), peer);
      if (!size) return std::unexpected(std::move(size.error()));
      // The zero-size chunk completes the response at once; trailer fields and the final CR LF are
      // not waited for.
      if (*size == 0) return true;
      const std::size_t data = line_end + 2;
      // Comparing *size with the buffer size first keeps *size + 2 from overflowing. Example:
      // "5\r\nhello\r\n" needs all five data bytes and their CR LF before the walk goes on.
      if (*size > bytes.size() || bytes.size() - data < *size + 2) return false;
      if (bytes.substr(data + *size, 2) != "\r\n") return std::unexpected(invalid_chunked(peer));
      at = data + *size + 2;
    }
  }
  if (auto length = head_field(head, "content-length")) {
    auto n = parse_number(*length, 10);
    if (!n) {
      return std::unexpected(
          std::move(n.error()).context(fmt::format("{} returned an invalid HTTP content length", peer)));
    }
    // A length of 10 with 6 body bytes read gives false; bytes beyond the length still count as
    // complete.
    return bytes.size() - body >= *n;
  }
  auto status = head_status(head);
  return status && (*status == 204 || *status == 205 || *status == 304);
}

// The position is kept across calls, so a size line, chunk data or the line end after it may be
// split anywhere between feeds. Example: feed("3\r\nab") appends "ab" and returns true with one
// byte left; feed("c\r\n0\r\n") appends "c" and returns false.
Result<bool> ChunkedDecoder::feed(std::string_view bytes, std::string& out) {
  // A size line needs a few bytes (extensions included); one that goes on is no chunk.
  constexpr std::size_t kMaxSizeLine = 4096;
  while (!bytes.empty()) {
    switch (state_) {
      case State::size: {
        const std::size_t nl = bytes.find('\n');
        size_line_.append(bytes.substr(0, nl));
        // Checked before the LF test, so a size line spread over many feeds is refused as soon as
        // its collected bytes pass the limit.
        if (size_line_.size() > kMaxSizeLine) return std::unexpected(invalid_chunked(peer_));
        if (nl == std::string_view::npos) return true;
        bytes.remove_prefix(nl + 1);
        if (size_line_.ends_with('\r')) size_line_.pop_back();
        auto size = chunk_size(size_line_, peer_);
        if (!size) return std::unexpected(std::move(size.error()));
        size_line_.clear();
        if (*size == 0) {
          state_ = State::done;
          return false;
        }
        left_ = *size;
        state_ = State::data;
        break;
      }
      case State::data: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
        out.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) {
          state_ = State::data_end;
          cr_seen_ = false;
        }
        break;
      }
      case State::data_end: {
        const char c = bytes.front();
        bytes.remove_prefix(1);
        // A bare LF is accepted after the data, and at most one CR may come before it.
        if (c == '\r' && !cr_seen_) {
          cr_seen_ = true;
        } else if (c == '\n') {
          state_ = State::size;
        } else {
          return std::unexpected(invalid_chunked(peer_));
        }
        break;
      }
      case State::done: return false;
    }
  }
  return state_ != State::done;
}

Result<ClientResponse> parse_response(std::string_view bytes, std::string_view peer) {
  const std::size_t end = bytes.size() < 4 ? std::string_view::npos : bytes.find(kHeadEnd);
  if (end == std::string_view::npos) return fail(fmt::format("{} returned an invalid HTTP response", peer));
  const std::string_view head = bytes.substr(0, end);
  if (!json::valid_utf8(head)) return std::unexpected(invalid_utf8());
  auto status = head_status(head);
  if (!status) return fail(fmt::format("{} returned an invalid HTTP status", peer));

  // Decoding here needs a line whose first 26 bytes, lower-cased, read "transfer-encoding:
  // chunked": "Transfer-Encoding: chunked, gzip" is decoded, while "Transfer-Encoding: gzip,
  // chunked" leaves every byte after the head as the body.
  bool chunked = false;
  for_each_line(head, [&](std::string_view line) {
    std::string lower(line.substr(0, 26));
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "transfer-encoding: chunked") chunked = true;
    return !chunked;
  });

  ClientResponse response{*status, {}};
  std::size_t at = end + kHeadEnd.size();
  if (chunked) {
    for (;;) {
      // The caller passes the whole response, so running out before the zero-size chunk is an
      // error; any trailers after that chunk are ignored.
      if (bytes.size() - at < 2) return std::unexpected(invalid_chunked(peer));
      std::size_t line_end = bytes.find("\r\n", at);
      if (line_end == std::string_view::npos) return std::unexpected(invalid_chunked(peer));
      auto size = chunk_size(bytes.substr(at, line_end - at), peer);
      if (!size) return std::unexpected(std::move(size.error()));
      if (*size == 0) break;
      const std::size_t data = line_end + 2;
      if (*size > bytes.size() || bytes.size() - data < *size + 2 || bytes.substr(data + *size, 2) != "\r\n")
        return fail(fmt::format("{} returned a truncated HTTP chunk", peer));
      response.body.append(bytes.substr(data, *size));
      at = data + *size + 2;
    }
  } else {
    response.body.assign(bytes.substr(at));
  }
  return response;
}

std::string client_request_head(const ClientRequest& request) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", request.method, request.target,
                                 request.port);
  for (const Header& h : request.headers) fmt::format_to(std::back_inserter(head), "{}: {}\r\n", h.name, h.value);
  fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", request.body.size());
  if (!request.authorization.empty())
    fmt::format_to(std::back_inserter(head), "Authorization: {}\r\n", request.authorization);
  head += "Connection: close\r\n\r\n";
  return head;
}

Result<ClientResponse> request(const ClientRequest& request) {
  // A zero connect time-out waits without limit; request.timeout applies only to the reads and
  // writes, and is set after before_send has passed.
  auto socket = connect_tcp("127.0.0.1", request.port, std::chrono::milliseconds(0));
  if (!socket) {
    return std::unexpected(
        std::move(socket.error())
            .context(fmt::format("could not connect to {} on local port {}", request.peer, request.port)));
  }
  if (request.before_send) {
    if (auto ok = request.before_send(); !ok) return std::unexpected(std::move(ok.error()));
  }
  const int fd = socket->fd();
  if (auto r = set_receive_timeout(fd, request.timeout); !r) return std::unexpected(std::move(r.error()));
  if (auto r = set_send_timeout(fd, request.timeout); !r) return std::unexpected(std::move(r.error()));

  std::string bytes = client_request_head(request);
  bytes += request.body;
  if (auto w = send_all(fd, bytes); !w) return std::unexpected(std::move(w.error()));

  std::string buffer;
  char block[8192];
  // Reads until response_complete reports done or the peer closes, re-examining the whole buffer
  // after each read. A receive time-out shows as a failed recv and ends the request with the read
  // error.
  for (;;) {
    ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n < 0) {
      return std::unexpected(socket_error({}, errno).context(
          fmt::format("failed reading {} response for {} {}", request.peer, request.method, request.target)));
    }
    if (n == 0) break;
    buffer.append(block, static_cast<std::size_t>(n));
    auto complete = response_complete(buffer, request.peer);
    if (!complete) return std::unexpected(std::move(complete.error()));
    if (*complete) break;
  }
  socket->reset();
  return parse_response(buffer, request.peer);
}

Result<json::Value> request_json(const ClientRequest& request, std::string_view refusal) {
  auto response = http::request(request);
  if (!response) return std::unexpected(std::move(response.error()));
  // Framing errors from request() come first. Example: refusal "listing" and a 404 with body "no"
  // give "listing failed with HTTP 404: no", the body passed through utf8::lossy.
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("{} failed with HTTP {}: {}", refusal, response->status, utf8::lossy(response->body)));
  }
  // An empty body or one of ASCII blanks gives a JSON null instead of a parse error.
  if (trim_ascii(response->body).empty()) return json::Value();
  auto value = json::parse(response->body);
  if (!value) {
    return std::unexpected(value.error().to_error().context(
        fmt::format("{} returned invalid JSON for {} {}", request.peer, request.method, request.target)));
  }
  return std::move(*value);
}

}  // namespace orvo::net::http
