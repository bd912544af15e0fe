/*
 * Implements the WebSocket frame codec, both sides of the opening handshake, a socket session and
 * a blocking client. Outgoing frames are built by put_frame_header and encode_frame. Incoming
 * bytes go through Decoder::feed and Decoder::next, which keep a buffer with a read position, any
 * unfinished fragmented message and a sticky failure. Session drives a Decoder over a descriptor
 * it does not own: read_within alternates between draining the decoder and waiting with
 * wait_readable, and the send calls go through write_all or write_parts. Client::connect runs the
 * handshake over connect_tcp and passes bytes read past the response head on to its Session, so
 * frames that follow the 101 at once are not lost.
 */
#include "net/websocket.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/random.h"
#include "base/utf8.h"

namespace orvo::net::websocket {
namespace {

// Size of the one receive buffer each Session allocates; a single recv takes at most this many
// bytes.
constexpr std::size_t kReadChunk = 128 * 1024;
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Every decoder failure is built here, so all of them share this prefix and the invalid_data kind.
std::unexpected<Error> protocol_error(std::string message) {
  return std::unexpected(Error("WebSocket protocol error: " + std::move(message), ErrorKind::invalid_data));
}

void random_bytes(unsigned char* out, std::size_t size) {
  fill_secure_random(std::span(reinterpret_cast<std::uint8_t*>(out), size));
}

// Valid close codes are 1000 to 1003, 1007 to 1014 and 3000 to 4999; for example 1005, 1006 and
// 2000 are rejected.
bool allowed_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Close, ping and pong (0x8 to 0xA) have the high opcode bit set; continuation, text and binary do
// not.
bool is_control(Opcode op) { return static_cast<std::uint8_t>(op) >= 0x8; }

}  // namespace

// ---- frame codec ----

std::size_t put_frame_header(char* out, Opcode opcode, std::uint64_t size, Role sender, bool fin) {
  // The mask bit only announces a key; put_frame_header never writes the key itself, encode_frame
  // appends it.
  const unsigned char mask_bit = sender == Role::client ? 0x80 : 0x00;
  std::size_t n = 0;
  out[n++] = static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  // The length takes 1, 3 or 9 bytes, so the header is 2, 4 or 10 bytes. For example, 300 bytes
  // (0x012C) gives the marker 126, then 0x01 and 0x2C.
  if (size <= 125) {
    out[n++] = static_cast<char>(mask_bit | size);
  } else if (size <= 0xFFFF) {
    out[n++] = static_cast<char>(mask_bit | 126);
    out[n++] = static_cast<char>(size >> 8);
    out[n++] = static_cast<char>(size & 0xFF);
  } else {
    out[n++] = static_cast<char>(mask_bit | 127);
    // The 8-byte length is big-endian, most significant byte first.
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<char>((size >> shift) & 0xFF);
  }
  return n;
}

std::string encode_frame(Opcode opcode, std::string_view payload, Role sender, bool fin) {
  std::string out;
  // The 4 extra bytes are room for a client's mask key, so appending needs no reallocation.
  out.reserve(payload.size() + max_frame_header + 4);
  char header[max_frame_header];
  out.append(header, put_frame_header(header, opcode, payload.size(), sender, fin));
  if (sender == Role::server) {
    out.append(payload);
    return out;
  }
  // A fresh key for each frame means the same payload is encoded differently every time it is
  // sent.
  unsigned char key[4];
  random_bytes(key, sizeof key);
  out.append(reinterpret_cast<const char*>(key), 4);
  std::size_t start = out.size();
  out.append(payload);
  // The index i & 3 cycles through the four key bytes; payload byte 5, for example, is XORed with
  // key[1].
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ key[i & 3]);
  return out;
}

// The payload has no length check here; Session::send rejects anything over 125 bytes, which
// leaves at most 123 bytes of reason.
std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason);
  return out;
}

void Decoder::feed(std::string_view bytes) {
  // Consumed bytes are dropped only when new input arrives, so next() can step past frames by
  // moving pos_ without copying. Pointers into buffer_ stay valid through one next() call.
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<Message>> Decoder::next() {
  // Once a protocol error is recorded, every later call returns it, whatever bytes were fed since.
  if (failure_) return std::unexpected(*failure_);
  auto failed = [this](std::unexpected<Error> e) {
    failure_ = e.error();
    return e;
  };
  // The loop goes on after a non-final fragment, so one call can consume several frames before it
  // returns a message.
  for (;;) {
    const std::size_t avail = buffer_.size() - pos_;
    if (avail < 2) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
    const bool fin = (h[0] & 0x80) != 0;
    const auto raw_opcode = static_cast<std::uint8_t>(h[0] & 0x0F);
    const bool masked = (h[1] & 0x80) != 0;
    // The three reserved bits (RSV1 to RSV3) must be zero because no extension is negotiated.
    if ((h[0] & 0x70) != 0) return failed(protocol_error("reserved bits are set in a frame"));
    if (raw_opcode != 0x0 && raw_opcode != 0x1 && raw_opcode != 0x2 && raw_opcode != 0x8 && raw_opcode != 0x9 &&
        raw_opcode != 0xA) {
      return failed(protocol_error(fmt::format("unknown opcode {}", raw_opcode)));
    }
    const auto opcode = static_cast<Opcode>(raw_opcode);
    // A server requires masked frames and a client requires unmasked ones; the opposite case fails
    // at once.
    if (role_ == Role::server && !masked) return failed(protocol_error("client frame is not masked"));
    if (role_ == Role::client && masked) return failed(protocol_error("server frame is masked"));

    std::size_t header = 2;
    std::uint64_t size = h[1] & 0x7F;
    // When the extended length is not yet fully buffered, the call returns nothing and consumes
    // nothing; the frame is parsed again from its first byte after the next feed.
    if (size == 126) {
      if (avail < 4) return std::nullopt;
      size = (std::uint64_t{h[2]} << 8) | h[3];
      header = 4;
    } else if (size == 127) {
      if (avail < 10) return std::nullopt;
      size = 0;
      for (int i = 2; i < 10; ++i) size = (size << 8) | h[i];
      // A 64-bit length must fit in 63 bits; this also keeps the later size checks and casts
      // within range.
      if (size >> 63) return failed(protocol_error("frame length has its most significant bit set"));
      header = 10;
    }
    // Every check up to the limit check needs only the header, so a frame that announces too much
    // fails before its payload arrives.
    if (is_control(opcode)) {
      if (!fin) return failed(protocol_error("control frame is fragmented"));
      if (size > 125) return failed(protocol_error("control frame payload is longer than 125 bytes"));
    }
    if (size > limits_.max_frame) {
      return failed(
          protocol_error(fmt::format("frame of {} bytes exceeds the limit of {} bytes", size, limits_.max_frame)));
    }
    if (!is_control(opcode)) {
      if (opcode == Opcode::continuation && !fragmented_) {
        return failed(protocol_error("continuation frame without a message to continue"));
      }
      if (opcode != Opcode::continuation && fragmented_) {
        return failed(protocol_error("new data frame before the fragmented message ended"));
      }
      // The message limit counts the fragments already held plus this frame. For example, 60 MiB
      // held plus a 5 MiB frame is over the default 64 MiB.
      const std::uint64_t total = (fragmented_ ? fragments_.size() : 0) + size;
      if (total > limits_.max_message) {
        return failed(protocol_error(
            fmt::format("message of {} bytes exceeds the limit of {} bytes", total, limits_.max_message)));
      }
    }
    const unsigned char* key = nullptr;
    if (masked) {
      // The mask key follows the extended length, so the header grows by 4 only after the key is
      // known to be buffered.
      if (avail < header + 4) return std::nullopt;
      key = h + header;
      header += 4;
    }
    // Here avail >= header always holds, so the subtraction cannot wrap.
    if (avail - header < size) return std::nullopt;

    std::string payload(buffer_.data() + pos_ + header, static_cast<std::size_t>(size));
    if (key) {
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    }
    // The position advances only once the whole frame is present; every earlier return leaves pos_
    // where it was.
    pos_ += header + static_cast<std::size_t>(size);

    Message message;
    switch (opcode) {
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
        // A close payload is empty (no code), or 2 bytes or more. One byte fails.
        if (payload.size() == 1) return failed(protocol_error("close frame payload of one byte"));
        if (payload.size() >= 2) {
          auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                 static_cast<unsigned char>(payload[1]));
          if (!allowed_close_code(code)) return failed(protocol_error(fmt::format("invalid close code {}", code)));
          message.close_code = code;
          message.close_reason = payload.substr(2);
          // The reason is checked only after the code has been accepted.
          if (!utf8::is_valid(message.close_reason)) return failed(protocol_error("close reason is not valid UTF-8"));
        }
        return message;
      }
      case Opcode::text:
      case Opcode::binary:
        // A control frame may arrive between fragments: it is returned above without touching
        // fragmented_ or fragments_.
        if (!fin) {
          fragmented_ = true;
          fragment_opcode_ = opcode;
          fragments_ = std::move(payload);
          continue;
        }
        message.type = opcode == Opcode::text ? MessageType::text : MessageType::binary;
        message.data = std::move(payload);
        break;
      // Fragment payloads are joined before the UTF-8 check, so a multi-byte character split
      // across frames is accepted.
      case Opcode::continuation:
        fragments_.append(payload);
        if (!fin) continue;
        fragmented_ = false;
        message.type = fragment_opcode_ == Opcode::text ? MessageType::text : MessageType::binary;
        message.data = std::exchange(fragments_, {});
        break;
    }
    // Binary, ping and pong messages reach here or return earlier without any UTF-8 check.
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
  // SHA-1 yields 20 bytes, which encode to a 28-character accept value.
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string new_client_key() {
  // 16 bytes encode to a 24-character key.
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Result<HandshakeRequest> parse_handshake_request(std::string_view head) {
  auto parsed = http::parse_request_head(head);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  HandshakeRequest request{std::move(*parsed), {}};
  if (request.version != "HTTP/1.1") return fail("the WebSocket upgrade needs HTTP/1.1", ErrorKind::invalid_data);
  if (request.method != "GET") return fail("the WebSocket upgrade must use GET", ErrorKind::invalid_data);
  bool connection_upgrade = false;
  // Every Connection field is scanned, so "upgrade" counts in any of several such fields and in
  // any token list.
  for (const http::Header& h : request.headers) {
    if (http::iequals(h.name, "connection") && http::lists_token(h.value, "upgrade")) connection_upgrade = true;
  }
  if (!connection_upgrade) return fail("the request has no \"Connection: upgrade\" header", ErrorKind::invalid_data);
  auto upgrade = http::find_header(request.headers, "upgrade");
  if (!upgrade || !http::lists_token(*upgrade, "websocket")) {
    return fail("the request has no \"Upgrade: websocket\" header", ErrorKind::invalid_data);
  }
  auto ws_version = http::find_header(request.headers, "sec-websocket-version");
  // The version must be exactly "13"; any other value or an absent field refuses the upgrade.
  if (!ws_version || *ws_version != "13") {
    return fail("the request does not ask for WebSocket version 13", ErrorKind::invalid_data);
  }
  auto key = http::find_header(request.headers, "sec-websocket-key");
  // The key is only required to be non-empty; it is not decoded or length-checked here.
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

std::string client_handshake_request(std::string_view host, std::string_view path, std::string_view key,
                                     const std::vector<http::Header>& extra_headers) {
  // The five required fields come first; extra_headers are appended as given, with no check for
  // duplicates.
  std::vector<http::Header> headers = {{"Host", std::string(host)},
                                       {"Upgrade", "websocket"},
                                       {"Connection", "Upgrade"},
                                       {"Sec-WebSocket-Key", std::string(key)},
                                       {"Sec-WebSocket-Version", "13"}};
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
  return http::request_head("GET", path, headers);
}

bool upgrade_accepted(std::string_view status_line) {
  // "HTTP/1.1 101 Switching Protocols" is accepted; "HTTP/1.1 1010" and "HTTP/1.0 101" are not.
  return status_line == "HTTP/1.1 101" || status_line.starts_with("HTTP/1.1 101 ");
}

Result<void> check_upgrade_response(const http::ResponseHead& response, std::string_view key) {
  auto upgrade = http::find_header(response.headers, "upgrade");
  auto connection = http::find_header(response.headers, "connection");
  auto accept = http::find_header(response.headers, "sec-websocket-accept");
  // Upgrade must equal "websocket" ignoring case as a whole value, while Connection only needs to
  // list the token.
  if (!upgrade || !http::iequals(*upgrade, "websocket") || !connection || !http::lists_token(*connection, "upgrade")) {
    return fail("WebSocket handshake failed: the response is not a WebSocket upgrade", ErrorKind::invalid_data);
  }
  // The accept value is recomputed from the key this client sent and compared exactly, case
  // included.
  if (!accept || *accept != accept_key(key)) {
    return fail("WebSocket handshake failed: wrong Sec-WebSocket-Accept", ErrorKind::invalid_data);
  }
  return {};
}

// ---- Session ----

Session::Session(int fd, Role role, Limits limits, std::string_view pending)
    : fd_(fd), role_(role), decoder_(role, limits), read_buffer_(kReadChunk) {
  // Bytes read past the handshake head are decoded before anything new is read from the socket.
  decoder_.feed(pending);
}

Result<ReadEvent> Session::read(std::chrono::microseconds timeout, int wake_fd) {
  // A timeout of zero makes the deadline now, so the call returns the next buffered message or
  // times out without blocking.
  return read_within(timeout, std::chrono::steady_clock::now() + timeout, wake_fd);
}

Result<ReadEvent> Session::read_until(std::chrono::steady_clock::time_point deadline, int wake_fd) {
  // The zero timeout keeps read_within from moving the deadline as bytes arrive.
  return read_within(std::chrono::microseconds::zero(), deadline, wake_fd);
}

// A positive `timeout` moves the deadline on with every byte received; zero keeps it.
Result<ReadEvent> Session::read_within(std::chrono::microseconds timeout,
                                       std::chrono::steady_clock::time_point deadline, int wake_fd) {
  for (;;) {
    // The decoder is drained first, so messages already buffered are returned without waiting and
    // a stored protocol error ends every read.
    auto next = decoder_.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next) return ReadEvent{ReadStatus::message, std::move(**next)};

    auto ready = wait_readable(fd_, wake_fd, deadline);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (ready->socket) {
      // MSG_DONTWAIT keeps a readiness report with no data behind it from blocking the call;
      // EAGAIN then just loops.
      ssize_t n = ::recv(fd_, read_buffer_.data(), read_buffer_.size(), MSG_DONTWAIT);
      if (n > 0) {
        decoder_.feed(std::string_view(read_buffer_.data(), static_cast<std::size_t>(n)));
        // With read, every received byte restarts the time-out, so a peer that sends slowly but
        // steadily is not cut off.
        if (timeout.count() > 0) deadline = std::chrono::steady_clock::now() + timeout;
        continue;
      }
      // End of stream is a clean close only between frames; ending inside a frame or a fragmented
      // message is an io error.
      if (n == 0) {
        if (decoder_.mid_message()) return fail("the WebSocket stream ended inside a frame or message", ErrorKind::io);
        return ReadEvent{ReadStatus::closed, {}};
      }
      // wait_readable also reports a failed socket as readable, so the socket's own error surfaces
      // here from recv.
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(socket_error("could not read from the WebSocket", errno));
      }
    }
    // The wake descriptor is checked only when no bytes were read this round, so arriving data is
    // decoded before a wake is reported.
    if (ready->wake) return ReadEvent{ReadStatus::woken, {}};
    if (!ready->socket) return ReadEvent{ReadStatus::timed_out, {}};
  }
}

Result<void> Session::send(Opcode opcode, std::string_view payload, bool fin) {
  // This enforces the decoder's control-frame rules on the sending side before any byte is
  // written.
  if (is_control(opcode) && (payload.size() > 125 || !fin)) {
    return fail("a control frame carries at most 125 bytes and cannot be fragmented", ErrorKind::invalid_input);
  }
  return write_all(fd_, encode_frame(opcode, payload, role_, fin), write_stall_limit_);
}

Result<void> Session::send_frames(std::span<const std::string_view> frames) {
  // The frames go out exactly as given; no masking is applied, so a client session would have to
  // pass frames already masked for the client role.
  return write_parts(fd_, frames, write_stall_limit_);
}

Result<void> Session::send_close(std::uint16_t code, std::string_view reason) {
  // Validation happens in send: a reason over 123 bytes makes the payload exceed 125 bytes and
  // fails with invalid_input.
  return send(Opcode::close, close_payload(code, reason));
}

Result<void> Session::send_raw(std::string_view bytes) { return write_all(fd_, bytes, write_stall_limit_); }

// ---- Client ----

Client::Client(Socket socket, Options options, std::string_view pending)
    : socket_(std::move(socket)),
      options_(std::move(options)),
      session_(socket_.fd(), Role::client, options_.limits, pending) {}

Result<Client> Client::connect(std::string_view host, std::uint16_t port, Options options) {
  auto socket = connect_tcp(host, port, options.timeout);
  if (!socket) return std::unexpected(std::move(socket.error()));

  const std::string key = new_client_key();
  // A host that contains a colon is taken as an IPv6 literal and bracketed: "::1" at port 8080
  // gives "[::1]:8080".
  const std::string host_header = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                                           : fmt::format("{}:{}", host, port);
  if (auto w = write_all(socket->fd(), client_handshake_request(host_header, options.path, key, options.headers)); !w) {
    return std::unexpected(std::move(w.error()));
  }
  // The second element holds bytes read after the head; they become either the start of a refusal
  // body or the session's pending input.
  auto head = http::read_head(socket->fd(), http::max_head, options.timeout);
  if (!head) return std::unexpected(std::move(head.error().context("WebSocket handshake failed")));
  auto response = http::parse_response_head(head->first);
  if (!response) return std::unexpected(std::move(response.error().context("WebSocket handshake failed")));
  if (response->status != 101) {
    // A refusal carries its text as the body, delimited by the end of the stream.
    std::string body = std::move(head->second);
    char chunk[4096];
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // A single deadline bounds the whole body read. The size check comes before each recv, so the
    // body can exceed max_head by up to one 4096-byte chunk.
    while (body.size() <= http::max_head) {
      auto ready = wait_readable(socket->fd(), -1, deadline);
      if (!ready || !ready->socket) break;
      ssize_t n = ::recv(socket->fd(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      body.append(chunk, static_cast<std::size_t>(n));
    }
    return fail(fmt::format("WebSocket handshake refused with HTTP {}: {}", response->status, body), ErrorKind::io);
  }
  // Status 101 alone is not enough; the upgrade headers and the accept value must also match the
  // key sent.
  if (auto checked = check_upgrade_response(*response, key); !checked)
    return std::unexpected(std::move(checked.error()));
  // head->second goes to the session, so frames that arrive in the same read as the 101 are
  // decoded first.
  return Client(std::move(*socket), std::move(options), head->second);
}

Result<Message> Client::receive() {
  // No wake descriptor is passed, so the default branch below in practice means a time-out.
  auto event = session_.read(options_.timeout);
  if (!event) return std::unexpected(std::move(event.error()));
  switch (event->status) {
    case ReadStatus::message: return std::move(event->message);
    case ReadStatus::closed: return fail("WebSocket connection closed", ErrorKind::io);
    default: return fail("timed out waiting for a WebSocket message", ErrorKind::timed_out);
  }
}

Result<void> Client::close(std::uint16_t code, std::string_view reason) {
  if (auto sent = session_.send_close(code, reason); !sent) return sent;
  // Messages other than a close are read and dropped while waiting; each read has its own timeout
  // from the options.
  for (;;) {
    auto event = session_.read(options_.timeout);
    if (!event) return std::unexpected(std::move(event.error()));
    if (event->status == ReadStatus::closed) return {};
    if (event->status == ReadStatus::timed_out)
      return fail("timed out waiting for the close reply", ErrorKind::timed_out);
    // Any close frame from the peer ends the wait, whatever its code; its code and reason are not
    // checked against the ones sent.
    if (event->message.type == MessageType::close) return {};
  }
}

}  // namespace orvo::net::websocket
