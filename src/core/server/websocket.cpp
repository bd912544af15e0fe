/*
 * Implements the WebSocket wire protocol over a plain socket fd: the frame codec, the HTTP upgrade
 * handshake for both sides, gathered blocking writes, and the Session and Client that combine
 * them. On the server side, read_head collects the request head and any bytes after it,
 * parse_handshake_request checks it, and switching_protocols_response answers it. A Session is
 * then built over the same fd and seeded with those leftover bytes, so frames that arrived with
 * the head are not lost. Session::read alternates between draining its Decoder and waiting in
 * wait_readable on the socket and an optional wake fd. Every write ends in write_parts.
 * Client::connect runs the same steps from the other side.
 */
#include "core/server/websocket.h"

#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/utf8.h"

namespace orvo::websocket {
namespace {

// Size of the Session's receive buffer. Each recv takes at most this much, and the decoder appends
// it to its own buffer.
constexpr std::size_t kReadChunk = 128 * 1024;
// The fixed text that accept_key appends to the client's key before hashing. The server's reply
// and the client's check in connect must both use it byte for byte.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Would-block and timed-out errnos become ErrorKind::timed_out, so callers can tell a receive
// time-out from a broken socket. Every other errno becomes io.
Error system_error(std::string_view what, int err) {
  ErrorKind kind = (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) ? ErrorKind::timed_out : ErrorKind::io;
  return Error(fmt::format("{}: {} (os error {})", what, std::strerror(err), err), kind);
}

std::unexpected<Error> protocol_error(std::string message) {
  return std::unexpected(Error("WebSocket protocol error: " + std::move(message), ErrorKind::invalid_data));
}

// An ASCII-only, locale-independent lowering. Bytes outside A-Z, including those above 0x7F, are
// left as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `token` (case-insensitively).
bool lists_token(std::string_view value, std::string_view token) {
  // Each comma-separated item is trimmed of spaces and tabs and compared case-insensitively. For
  // example, "keep-alive, Upgrade" lists "upgrade". An empty value lists nothing.
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper-case letters onto lower case: 'Q' (0x51) becomes 'q' (0x71).
  // Punctuation that lands in that range does not reach a-z, so only letters pass this test.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Field values may hold tab, visible ASCII and bytes above 0x7F, nothing else.
bool is_field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // This rejects CR, LF, NUL, DEL and the other control bytes, so a value cannot smuggle in a
    // line break.
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// Splits an HTTP head into its start line and header fields.
Result<std::pair<std::string_view, std::vector<Header>>> split_head(std::string_view head) {
  // Only lines up to the first empty line are collected, and anything after it is ignored. A bare
  // LF ends a line as well as CRLF, because the CR is stripped when present.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    // Running out of text before an empty line means the head was cut short. read_head never
    // passes such a head, because it only returns once find_head_end has matched.
    if (nl == std::string_view::npos) return fail("the HTTP head does not end with an empty line", ErrorKind::invalid_data);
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
    // The name must be a bare token. "Host : x" is refused because the space before the colon is
    // not a token character.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return fail("invalid HTTP header field", ErrorKind::invalid_data);
    }
    std::string_view value = trim(line.substr(colon + 1));
    if (!is_field_value(value)) return fail("invalid HTTP header value", ErrorKind::invalid_data);
    headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return std::pair{lines[0], std::move(headers)};
}

// Statuses not listed give an empty phrase, and http_response then leaves the phrase and its space
// out.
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

void random_bytes(unsigned char* out, std::size_t size) {
  // RAND_bytes returns 1 on success. On any other result, std::random_device fills the buffer one
  // byte per call.
  if (RAND_bytes(out, static_cast<int>(size)) == 1) return;
  std::random_device device;
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(device());
}

bool allowed_close_code(std::uint16_t code) {
  // This accepts 1000-1003, 1007-1014 and 3000-4999. Everything else is refused when it arrives in
  // a close frame, including 1004-1006, 1015 and 0-999.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Opcodes 0x8 and above (close, ping and pong) are control frames. The decoder and Session::send
// both rely on this test to apply the 125-byte and no-fragmentation rules.
bool is_control(Opcode op) { return static_cast<std::uint8_t>(op) >= 0x8; }

}  // namespace

// ---- Socket ----

Socket& Socket::operator=(Socket&& other) noexcept {
  // The self-check stops a self-move from closing the descriptor it is about to keep.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- frame codec ----

std::size_t put_frame_header(char* out, Opcode opcode, std::uint64_t size, Role sender, bool fin) {
  // Only frames a client sends carry the mask bit. encode_frame appends the key itself, after the
  // length bytes.
  const unsigned char mask_bit = sender == Role::client ? 0x80 : 0x00;
  std::size_t n = 0;
  out[n++] = static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  // The length takes the shortest form. For 100 the header is 2 bytes. For 300 it is 4 bytes: 126
  // followed by 0x01 0x2C. For 70000 it is 10 bytes: 127 followed by eight big-endian bytes.
  if (size <= 125) {
    out[n++] = static_cast<char>(mask_bit | size);
  } else if (size <= 0xFFFF) {
    out[n++] = static_cast<char>(mask_bit | 126);
    out[n++] = static_cast<char>(size >> 8);
    out[n++] = static_cast<char>(size & 0xFF);
  } else {
    out[n++] = static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<char>((size >> shift) & 0xFF);
  }
  return n;
}

std::string encode_frame(Opcode opcode, std::string_view payload, Role sender, bool fin) {
  std::string out;
  // The reserve covers the largest header plus the 4-byte mask key, so the appends below never
  // reallocate.
  out.reserve(payload.size() + max_frame_header + 4);
  char header[max_frame_header];
  out.append(header, put_frame_header(header, opcode, payload.size(), sender, fin));
  // A server frame is the header followed by the payload unchanged. Only client frames get a fresh
  // random key and a masked payload.
  if (sender == Role::server) {
    out.append(payload);
    return out;
  }
  unsigned char key[4];
  random_bytes(key, sizeof key);
  out.append(reinterpret_cast<const char*>(key), 4);
  std::size_t start = out.size();
  out.append(payload);
  // i & 3 cycles through the four key bytes, so payload byte 5 is XORed with key[1].
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ key[i & 3]);
  return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason);
  return out;
}

void Decoder::feed(std::string_view bytes) {
  // Consumed bytes are erased only when more arrive, not after each message. A run of next() calls
  // therefore only advances pos_ instead of shifting the buffer each time.
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<Message>> Decoder::next() {
  // Errors are sticky. After one protocol error every later call returns the same error, because
  // the stream's frame boundaries can no longer be trusted.
  if (failure_) return std::unexpected(*failure_);
  auto failed = [this](std::unexpected<Error> e) {
    failure_ = e.error();
    return e;
  };
  for (;;) {
    const std::size_t avail = buffer_.size() - pos_;
    // Nothing is consumed until a whole frame is present. An incomplete header or payload returns
    // nullopt with pos_ unchanged, and the frame is parsed again from its start once feed adds
    // more.
    if (avail < 2) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
    const bool fin = (h[0] & 0x80) != 0;
    const auto raw_opcode = static_cast<std::uint8_t>(h[0] & 0x0F);
    const bool masked = (h[1] & 0x80) != 0;
    if ((h[0] & 0x70) != 0) return failed(protocol_error("reserved bits are set in a frame"));
    if (raw_opcode != 0x0 && raw_opcode != 0x1 && raw_opcode != 0x2 && raw_opcode != 0x8 && raw_opcode != 0x9 &&
        raw_opcode != 0xA) {
      return failed(protocol_error(fmt::format("unknown opcode {}", raw_opcode)));
    }
    const auto opcode = static_cast<Opcode>(raw_opcode);
    // A server decoder insists on masked frames and a client decoder refuses them. Either mismatch
    // ends the stream.
    if (role_ == Role::server && !masked) return failed(protocol_error("client frame is not masked"));
    if (role_ == Role::client && masked) return failed(protocol_error("server frame is masked"));

    std::size_t header = 2;
    std::uint64_t size = h[1] & 0x7F;
    if (size == 126) {
      if (avail < 4) return std::nullopt;
      size = (std::uint64_t{h[2]} << 8) | h[3];
      header = 4;
    } else if (size == 127) {
      if (avail < 10) return std::nullopt;
      size = 0;
      for (int i = 2; i < 10; ++i) size = (size << 8) | h[i];
      // Per the protocol, a 64-bit length with its top bit set is not allowed, so anything at or
      // above 2^63 is refused.
      if (size >> 63) return failed(protocol_error("frame length has its most significant bit set"));
      header = 10;
    }
    if (is_control(opcode)) {
      if (!fin) return failed(protocol_error("control frame is fragmented"));
      if (size > 125) return failed(protocol_error("control frame payload is longer than 125 bytes"));
    }
    // The length checks happen before the payload has arrived, so an oversized frame is refused
    // after only its header has been read.
    if (size > limits_.max_frame) {
      return failed(protocol_error(fmt::format("frame of {} bytes exceeds the limit of {} bytes", size, limits_.max_frame)));
    }
    if (!is_control(opcode)) {
      if (opcode == Opcode::continuation && !fragmented_) {
        return failed(protocol_error("continuation frame without a message to continue"));
      }
      if (opcode != Opcode::continuation && fragmented_) {
        return failed(protocol_error("new data frame before the fragmented message ended"));
      }
      // A continuation counts toward the message limit together with the fragments already
      // gathered. For example, with max_message 1000, 600 buffered bytes plus a 500-byte frame
      // makes 1100 and is refused.
      const std::uint64_t total = (fragmented_ ? fragments_.size() : 0) + size;
      if (total > limits_.max_message) {
        return failed(protocol_error(
            fmt::format("message of {} bytes exceeds the limit of {} bytes", total, limits_.max_message)));
      }
    }
    const unsigned char* key = nullptr;
    if (masked) {
      if (avail < header + 4) return std::nullopt;
      key = h + header;
      header += 4;
    }
    // avail is at least header here, because every branch above has checked for that, so this
    // subtraction cannot wrap.
    if (avail - header < size) return std::nullopt;

    std::string payload(buffer_.data() + pos_ + header, static_cast<std::size_t>(size));
    if (key) {
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    }
    // pos_ advances only after the payload has been copied and unmasked.
    pos_ += header + static_cast<std::size_t>(size);

    Message message;
    switch (opcode) {
      // Control frames may arrive between the fragments of a data message. They are returned at
      // once and leave fragmented_ and fragments_ untouched.
      case Opcode::ping:
        message.type = MessageType::ping;
        message.data = std::move(payload);
        return message;
      case Opcode::pong:
        message.type = MessageType::pong;
        message.data = std::move(payload);
        return message;
      case Opcode::close: {
        message.type = MessageType::close;
        // An empty close payload is allowed and carries no code. A single byte is half a code and
        // is refused.
        if (payload.size() == 1) return failed(protocol_error("close frame payload of one byte"));
        if (payload.size() >= 2) {
          auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                 static_cast<unsigned char>(payload[1]));
          if (!allowed_close_code(code)) return failed(protocol_error(fmt::format("invalid close code {}", code)));
          message.close_code = code;
          message.close_reason = payload.substr(2);
          if (!utf8::is_valid(message.close_reason)) return failed(protocol_error("close reason is not valid UTF-8"));
        }
        return message;
      }
      case Opcode::text:
      case Opcode::binary:
        // The first fragment starts the buffer and remembers whether the message is text or
        // binary. The loop then goes on to whatever frame follows in the buffer.
        if (!fin) {
          fragmented_ = true;
          fragment_opcode_ = opcode;
          fragments_ = std::move(payload);
          continue;
        }
        message.type = opcode == Opcode::text ? MessageType::text : MessageType::binary;
        message.data = std::move(payload);
        break;
      case Opcode::continuation:
        fragments_.append(payload);
        if (!fin) continue;
        fragmented_ = false;
        message.type = fragment_opcode_ == Opcode::text ? MessageType::text : MessageType::binary;
        message.data = std::exchange(fragments_, {});
        break;
    }
    // UTF-8 is checked on the whole reassembled message, so a multi-byte character split across
    // fragments still passes.
    if (message.type == MessageType::text && !utf8::is_valid(message.data)) {
      return failed(protocol_error("text message is not valid UTF-8"));
    }
    return message;
  }
}

// ---- handshake ----

std::string accept_key(std::string_view key) {
  std::string input(key);
  input.append(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The SHA-1 digest of key plus kGuid is 20 bytes, and its base64 form is the
  // Sec-WebSocket-Accept value. The client compares it exactly with the server's header.
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string new_client_key() {
  // Sixteen random bytes encode to a 24-character base64 key.
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::size_t find_head_end(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    // This finds the blank line after the head, in either "\n\n" or "\n\r\n" form, and returns the
    // index just past it. For "GET / HTTP/1.1\r\n\r\n" the first '\n' is at 15, it is followed by
    // "\r\n", and the result is 18, the whole length.
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    // Names match case-insensitively and the first field with the name wins. Later duplicates are
    // ignored.
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Result<HandshakeRequest> parse_handshake_request(std::string_view head) {
  auto split = split_head(head);
  if (!split) return std::unexpected(std::move(split.error()));
  auto& [start, headers] = *split;

  HandshakeRequest request;
  std::size_t sp1 = start.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  // The request line must hold exactly two spaces: method, target and version. A third space, as
  // in a target with a space in it, is refused.
  if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail("invalid HTTP request line", ErrorKind::invalid_data);
  }
  request.method = std::string(start.substr(0, sp1));
  request.target = std::string(start.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = start.substr(sp2 + 1);
  if (!is_token(request.method) || request.target.empty() ||
      !std::all_of(request.target.begin(), request.target.end(),
                   [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; })) {
    return fail("invalid HTTP request line", ErrorKind::invalid_data);
  }
  if (version != "HTTP/1.1") return fail("the WebSocket upgrade needs HTTP/1.1", ErrorKind::invalid_data);

  std::string_view target = request.target;
  if (std::size_t scheme = target.find("://"); target.front() != '/' && scheme != std::string_view::npos) {
    std::size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos || target[slash] == '?' ? std::string_view("/") : target.substr(slash);
  }
  // The path stops at the query, and an empty result becomes "/".
  request.path = std::string(target.substr(0, target.find('?')));
  if (request.path.empty()) request.path = "/";
  request.headers = std::move(headers);

  if (request.method != "GET") return fail("the WebSocket upgrade must use GET", ErrorKind::invalid_data);
  bool connection_upgrade = false;
  // Every Connection field is searched, since a client may split the list across several fields.
  // Upgrade, by contrast, uses only the first field with that name.
  for (const Header& h : request.headers) {
    if (iequals(h.name, "connection") && lists_token(h.value, "upgrade")) connection_upgrade = true;
  }
  if (!connection_upgrade) return fail("the request has no \"Connection: upgrade\" header", ErrorKind::invalid_data);
  auto upgrade = find_header(request.headers, "upgrade");
  if (!upgrade || !lists_token(*upgrade, "websocket")) {
    return fail("the request has no \"Upgrade: websocket\" header", ErrorKind::invalid_data);
  }
  auto ws_version = find_header(request.headers, "sec-websocket-version");
  // Only the exact text "13" is accepted. A list of versions is refused.
  if (!ws_version || *ws_version != "13") {
    return fail("the request does not ask for WebSocket version 13", ErrorKind::invalid_data);
  }
  auto key = find_header(request.headers, "sec-websocket-key");
  if (!key || key->empty()) return fail("the request has no Sec-WebSocket-Key header", ErrorKind::invalid_data);
  request.key = std::string(*key);
  return request;
}

std::string switching_protocols_response(std::string_view key) {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
      "{}\r\n\r\n",
      accept_key(key));
}

std::string http_response(int status, std::string_view body) {
  std::string_view reason = reason_phrase(status);
  // An unknown status leaves out the phrase and the space: status 299 with body "x" gives
  // "HTTP/1.1 299\r\n\r\nx".
  return fmt::format("HTTP/1.1 {}{}{}\r\n\r\n{}", status, reason.empty() ? "" : " ", reason, body);
}

std::string client_handshake_request(std::string_view host, std::string_view path, std::string_view key,
                                     const std::vector<Header>& extra_headers) {
  std::string out = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n",
      path, host, key);
  // Extra headers are written verbatim after the fixed ones and before the blank line that ends
  // the head.
  for (const Header& h : extra_headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
  out += "\r\n";
  return out;
}

Result<HandshakeResponse> parse_handshake_response(std::string_view head) {
  auto split = split_head(head);
  if (!split) return std::unexpected(std::move(split.error()));
  auto& [start, headers] = *split;
  // HTTP/1.x SP 3DIGIT [SP reason]
  if (start.size() < 12 || start.substr(0, 7) != "HTTP/1." || start[8] != ' ' ||
      !std::all_of(start.begin() + 9, start.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
      (start.size() > 12 && start[12] != ' ')) {
    return fail("invalid HTTP status line", ErrorKind::invalid_data);
  }
  HandshakeResponse response;
  // After the format check, bytes 9-11 are digits. For "HTTP/1.1 101 Switching Protocols" the
  // status is 101 and the reason starts at byte 13. A 12-byte line such as "HTTP/1.1 404" has an
  // empty reason.
  response.status = (start[9] - '0') * 100 + (start[10] - '0') * 10 + (start[11] - '0');
  response.reason = start.size() > 13 ? std::string(start.substr(13)) : std::string();
  response.headers = std::move(headers);
  return response;
}

// ---- socket I/O ----

namespace {

// Writes every part, in order, gathered into as few system calls as the socket takes.
Result<void> write_parts(int fd, std::span<const std::string_view> parts) {
  // Parts are sent in batches of at most 512 iovecs, each batch through as many sendmsg calls as
  // partial writes require.
  constexpr std::size_t vectors_per_write = 512;  // under IOV_MAX
  std::array<iovec, vectors_per_write> vectors;
  while (!parts.empty()) {
    const std::size_t count = std::min(parts.size(), vectors_per_write);
    for (std::size_t i = 0; i < count; ++i) vectors[i] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
    iovec* next = vectors.data();
    std::size_t left = count;
    while (left > 0) {
      msghdr message{};
      message.msg_iov = next;
      message.msg_iovlen = left;
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
      // signal.
      ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // If the socket is non-blocking and full, this waits for it to become writable and then
        // retries the same remaining vectors.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, -1);
          continue;
        }
        return std::unexpected(system_error("could not write to the WebSocket", errno));
      }
      // Skip what was written, whole vectors first, then into a partly written one.
      auto written = static_cast<std::size_t>(n);
      // For example, with parts of 10, 20 and 30 bytes and a sendmsg that returned 25, the first
      // vector is skipped (15 bytes left to account for). The second then starts 15 bytes in with
      // 5 bytes left.
      while (left > 0 && written >= next->iov_len) {
        written -= next->iov_len;
        ++next;
        --left;
      }
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + written;
        next->iov_len -= written;
      }
    }
    parts = parts.subspan(count);
  }
  return {};
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
  // An empty write succeeds without a system call.
  if (bytes.empty()) return {};
  return write_parts(fd, std::span(&bytes, 1));
}

namespace {

// Waits up to `timeout` for `fd` (and `wake_fd`) to become readable. Returns the poll
// result bits of both, or an error.
struct Readiness {
  bool socket = false;
  bool wake = false;
};

Result<Readiness> wait_readable(int fd, int wake_fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on every pass, so an EINTR retry does not stretch the wait
    // beyond the deadline. A deadline already past becomes a zero wait, which is a plain poll.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::nanoseconds(0);
    const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // ppoll takes a nanosecond timespec, so waits shorter than a millisecond (the serving linger
    // is in microseconds) are honoured. With no wake fd, only the socket is polled.
    int n = ::ppoll(fds, wake_fd >= 0 ? 2 : 1, &wait, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("could not wait for the WebSocket", errno));
    }
    // Any revents counts as ready, including POLLHUP and POLLERR. The recv that follows then
    // reports the end of the stream or the error.
    return Readiness{fds[0].revents != 0, wake_fd >= 0 && fds[1].revents != 0};
  }
}

}  // namespace

Result<std::pair<std::string, std::string>> read_head(int fd, std::size_t max_head, std::chrono::milliseconds timeout) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    // Each chunk gets a fresh timeout, so the limit applies to each silence between chunks rather
    // than to the whole head.
    auto ready = wait_readable(fd, -1, std::chrono::steady_clock::now() + timeout);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!ready->socket) return fail("timed out waiting for the HTTP head", ErrorKind::timed_out);
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(system_error("could not read the HTTP head", errno));
    }
    if (n == 0) return fail("the connection closed before the end of the HTTP head", ErrorKind::io);
    // The search restarts two bytes back, so a terminator split across chunks is still found. For
    // example, if one chunk ends in "\r\n\r" and the next starts with "\n", the scan from the
    // earlier '\n' matches "\n\r\n".
    std::size_t from = bytes.size() >= 2 ? bytes.size() - 2 : 0;
    bytes.append(chunk, static_cast<std::size_t>(n));
    std::size_t end = find_head_end(std::string_view(bytes).substr(from));
    if (end != std::string_view::npos) end += from;
    // A head longer than max_head is refused even when its end has been found, as is a head still
    // growing past that size without an end.
    if ((end == std::string_view::npos && bytes.size() > max_head) || (end != std::string_view::npos && end > max_head)) {
      return fail(fmt::format("the HTTP head is longer than {} bytes", max_head), ErrorKind::invalid_data);
    }
    // The second half holds the bytes that arrived after the head. The caller passes them on as
    // the start of the frame stream.
    if (end != std::string_view::npos) return std::pair{bytes.substr(0, end), bytes.substr(end)};
  }
}

// ---- Session ----

Session::Session(int fd, Role role, Limits limits, std::string_view pending)
    : fd_(fd), role_(role), decoder_(role, limits), read_buffer_(kReadChunk) {
  // Frames that came in the same reads as the HTTP head are decoded first.
  decoder_.feed(pending);
}

Result<ReadEvent> Session::read(std::chrono::microseconds timeout, int wake_fd) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Already buffered messages are returned before any wait, so several frames from one recv come
    // back one call at a time without further system calls.
    auto next = decoder_.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next) return ReadEvent{ReadStatus::message, std::move(**next)};

    auto ready = wait_readable(fd_, wake_fd, deadline);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (ready->socket) {
      ssize_t n = ::recv(fd_, read_buffer_.data(), read_buffer_.size(), MSG_DONTWAIT);
      if (n > 0) {
        decoder_.feed(std::string_view(read_buffer_.data(), static_cast<std::size_t>(n)));
        // The deadline restarts after each chunk, so the timeout measures silence on the socket. A
        // large message arriving steadily is not cut off.
        deadline = std::chrono::steady_clock::now() + timeout;
        continue;
      }
      if (n == 0) {
        // The end of the stream is an error while the decoder still holds part of a frame or a
        // fragmented message. Otherwise it is an orderly close.
        if (decoder_.mid_message()) return fail("the WebSocket stream ended inside a frame or message", ErrorKind::io);
        return ReadEvent{ReadStatus::closed, {}};
      }
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(system_error("could not read from the WebSocket", errno));
      }
    }
    // A wake is reported only when the socket gave nothing to decode. If socket data came in too,
    // the loop continues first, and the wake fd, still readable, is reported on a later pass.
    if (ready->wake) return ReadEvent{ReadStatus::woken, {}};
    if (!ready->socket) return ReadEvent{ReadStatus::timed_out, {}};
  }
}

Result<void> Session::send(Opcode opcode, std::string_view payload, bool fin) {
  // These limits are checked before encoding, so an invalid control frame never reaches the
  // socket. That failure is invalid_input rather than a protocol error from the peer.
  if (is_control(opcode) && (payload.size() > 125 || !fin)) {
    return fail("a control frame carries at most 125 bytes and cannot be fragmented", ErrorKind::invalid_input);
  }
  return write_all(fd_, encode_frame(opcode, payload, role_, fin));
}

// The frames must already be encoded. They go out in order, gathered into as few writes as
// possible.
Result<void> Session::send_frames(std::span<const std::string_view> frames) { return write_parts(fd_, frames); }

Result<void> Session::send_close(std::uint16_t code, std::string_view reason) {
  return send(Opcode::close, close_payload(code, reason));
}

Result<void> Session::send_raw(std::string_view bytes) { return write_all(fd_, bytes); }

// ---- Client ----

Client::Client(Socket socket, Options options, std::string_view pending)
    : socket_(std::move(socket)), options_(std::move(options)), session_(socket_.fd(), Role::client, options_.limits, pending) {}

Result<Client> Client::connect(std::string_view host, std::uint16_t port, Options options) {
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return fail(fmt::format("could not resolve {}: {}", host_text, ::gai_strerror(rc)), ErrorKind::io);
  }
  Socket socket;
  // ECONNREFUSED is reported if resolution gave no addresses at all. Otherwise the error of the
  // last address tried is reported.
  int last_error = ECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Socket candidate(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!candidate.valid()) {
      last_error = errno;
      continue;
    }
    if (::connect(candidate.fd(), a->ai_addr, a->ai_addrlen) == 0) {
      socket = std::move(candidate);
      break;
    }
    last_error = errno;
  }
  ::freeaddrinfo(found);
  if (!socket.valid()) {
    return std::unexpected(system_error(fmt::format("could not connect to {}:{}", host_text, port), last_error));
  }

  const std::string key = new_client_key();
  // A host containing ':' is taken as an IPv6 literal and bracketed in the Host header, giving
  // "[::1]:8080".
  const std::string host_header =
      host_text.find(':') != std::string::npos ? fmt::format("[{}]:{}", host_text, port) : fmt::format("{}:{}", host_text, port);
  if (auto w = write_all(socket.fd(), client_handshake_request(host_header, options.path, key, options.headers)); !w) {
    return std::unexpected(std::move(w.error()));
  }
  auto head = read_head(socket.fd(), max_request_head, options.timeout);
  if (!head) return std::unexpected(std::move(head.error().context("WebSocket handshake failed")));
  auto response = parse_handshake_response(head->first);
  if (!response) return std::unexpected(std::move(response.error().context("WebSocket handshake failed")));
  // On a refusal the body is read until the end of the stream, the timeout, or more than
  // max_request_head bytes, and is then quoted in the error.
  if (response->status != 101) {
    // A refusal carries its text as the body, delimited by the end of the stream.
    std::string body = std::move(head->second);
    char chunk[4096];
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    while (body.size() <= max_request_head) {
      auto ready = wait_readable(socket.fd(), -1, deadline);
      if (!ready || !ready->socket) break;
      ssize_t n = ::recv(socket.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      body.append(chunk, static_cast<std::size_t>(n));
    }
    return fail(fmt::format("WebSocket handshake refused with HTTP {}: {}", response->status, body), ErrorKind::io);
  }
  auto upgrade = find_header(response->headers, "upgrade");
  auto connection = find_header(response->headers, "connection");
  auto accept = find_header(response->headers, "sec-websocket-accept");
  // Upgrade must equal "websocket" exactly (case aside), while Connection only has to list
  // "upgrade" among its items.
  if (!upgrade || !iequals(*upgrade, "websocket") || !connection || !lists_token(*connection, "upgrade")) {
    return fail("WebSocket handshake failed: the response is not a WebSocket upgrade", ErrorKind::invalid_data);
  }
  if (!accept || *accept != accept_key(key)) {
    return fail("WebSocket handshake failed: wrong Sec-WebSocket-Accept", ErrorKind::invalid_data);
  }
  // The bytes read after the response head are handed to the session, so frames the server sent
  // right after its 101 are decoded first.
  return Client(std::move(socket), std::move(options), head->second);
}

Result<Message> Client::receive() {
  auto event = session_.read(options_.timeout);
  if (!event) return std::unexpected(std::move(event.error()));
  switch (event->status) {
    case ReadStatus::message: return std::move(event->message);
    case ReadStatus::closed: return fail("WebSocket connection closed", ErrorKind::io);
    // No wake fd is passed, so the only status left is timed_out.
    default: return fail("timed out waiting for a WebSocket message", ErrorKind::timed_out);
  }
}

Result<void> Client::close(std::uint16_t code, std::string_view reason) {
  if (auto sent = session_.send_close(code, reason); !sent) return sent;
  // After sending the close frame, messages from the peer are read and discarded until its close
  // reply arrives, the stream ends, or a read times out.
  for (;;) {
    auto event = session_.read(options_.timeout);
    if (!event) return std::unexpected(std::move(event.error()));
    if (event->status == ReadStatus::closed) return {};
    if (event->status == ReadStatus::timed_out) return fail("timed out waiting for the close reply", ErrorKind::timed_out);
    if (event->message.type == MessageType::close) return {};
  }
}

}  // namespace orvo::websocket
