#pragma once
// The WebSocket protocol in both roles, shared by the daemon's server and by our clients:
// the frame codec (a server sends unmasked frames, a client masks each with a fresh random
// key), the opening handshake of both sides, a session that reads and writes messages over
// a socket, and a small blocking client.
//
// The decoder works on bytes only (no socket), so it can be fed anything: every malformed
// input ends in an error, never in a crash or an unbounded buffer. What a server accepts
// (paths, origins, the first message) is its own policy, not decided here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "net/socket.h"

namespace orvo::net::websocket {

enum class Opcode : std::uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// Which end of the connection we are: a client masks what it sends and must receive
// unmasked frames; a server the other way round.
enum class Role { server, client };

// Largest accepted payload of one frame and of one reassembled message, in bytes.
struct Limits {
  std::size_t max_message = 64u << 20;
  std::size_t max_frame = 16u << 20;
};

enum class MessageType { text, binary, ping, pong, close };

struct Message {
  MessageType type = MessageType::text;
  std::string data;                         // text, binary, ping or pong payload
  std::optional<std::uint16_t> close_code;  // close only; absent for an empty close frame
  std::string close_reason;                 // close only
};

// ---- frame codec ----

// The longest frame header before a mask key.
inline constexpr std::size_t max_frame_header = 10;
// Writes the header of a frame carrying `size` bytes, its mask bit set for a client
// sender (the key is not written); returns its length.
std::size_t put_frame_header(char* out, Opcode opcode, std::uint64_t size, Role sender, bool fin = true);
// One frame as sent by `sender`: a client frame gets a fresh random mask, a server frame none.
std::string encode_frame(Opcode opcode, std::string_view payload, Role sender, bool fin = true);
// The payload of a close frame: the code in network order, then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason);

// Turns received bytes into messages: reassembles fragments, passes control frames through
// between fragments, checks masking, reserved bits, opcodes, control-frame rules, close
// codes, UTF-8 of text and close reasons, and the limits (a frame header announcing too
// much fails before its payload is buffered). After the first error every call fails again.
class Decoder {
 public:
  explicit Decoder(Role receiver, Limits limits = {}) : role_(receiver), limits_(limits) {}

  void set_limits(Limits limits) { limits_ = limits; }
  const Limits& limits() const { return limits_; }
  void feed(std::string_view bytes);
  // The next complete message, nothing when more bytes are needed, or the protocol error.
  Result<std::optional<Message>> next();
  // True when bytes of an unfinished frame or message are held.
  bool mid_message() const { return pos_ < buffer_.size() || fragmented_; }

 private:
  Role role_;
  Limits limits_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool fragmented_ = false;
  Opcode fragment_opcode_ = Opcode::text;
  std::string fragments_;
  std::optional<Error> failure_;
};

// ---- opening handshake ----

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64(SHA-1(key + the protocol GUID)).
std::string accept_key(std::string_view key);

// The server's side.
struct HandshakeRequest : http::RequestHead {
  std::string key;  // Sec-WebSocket-Key
};
// Parses an HTTP/1.1 request head (request line through the blank line) and checks that it
// is a WebSocket upgrade: GET, HTTP/1.1, Connection naming "upgrade", Upgrade "websocket",
// Sec-WebSocket-Version 13 and a Sec-WebSocket-Key.
Result<HandshakeRequest> parse_handshake_request(std::string_view head);
// The 101 answer to an accepted upgrade.
std::string switching_protocols_response(std::string_view key);

// The client's side.
// A fresh random Sec-WebSocket-Key (16 random bytes in base64).
std::string new_client_key();
// The client's upgrade request for `path` on `host` (the Host field's value), then
// `extra_headers` in order.
std::string client_handshake_request(std::string_view host, std::string_view path, std::string_view key,
                                     const std::vector<http::Header>& extra_headers = {});
// Whether the status line of the server's answer to an upgrade is exactly "HTTP/1.1 101",
// alone or followed by a blank and a reason: another version or status refuses it.
bool upgrade_accepted(std::string_view status_line);
// Checks the server's answer to an upgrade sent with `key`, whose status was 101: Upgrade
// "websocket", Connection naming "upgrade" and the Sec-WebSocket-Accept of that key.
// Fails with "WebSocket handshake failed: " and what is wrong.
Result<void> check_upgrade_response(const http::ResponseHead& response, std::string_view key);

// ---- messages over a socket ----

// Outcome of one wait for a message.
enum class ReadStatus {
  message,    // `message` holds it
  timed_out,  // nothing complete arrived within the time-out
  woken,      // the wake descriptor became readable first
  closed,     // the peer ended the stream between frames
};
struct ReadEvent {
  ReadStatus status = ReadStatus::timed_out;
  Message message;
};

// Messages over a connected socket that the session does not own. Reads wait with poll;
// writes block until the bytes are handed to the system.
class Session {
 public:
  // `pending` holds bytes already read past the handshake head.
  Session(int fd, Role role, Limits limits = {}, std::string_view pending = {});

  void set_limits(Limits limits) { decoder_.set_limits(limits); }

  // Waits for one message. The time-out counts from the last byte received; `wake_fd`, when
  // given, ends the wait early once it is readable (it is not read here).
  Result<ReadEvent> read(std::chrono::microseconds timeout, int wake_fd = -1);
  // The same, but gives up at `deadline` however the bytes trickle in.
  Result<ReadEvent> read_until(std::chrono::steady_clock::time_point deadline, int wake_fd = -1);
  // How long a write may go without handing a byte to the system before it fails (zero:
  // no limit).
  void set_write_stall_limit(std::chrono::milliseconds limit) { write_stall_limit_ = limit; }

  Result<void> send(Opcode opcode, std::string_view payload, bool fin = true);
  Result<void> send_text(std::string_view text) { return send(Opcode::text, text); }
  // Frames already encoded by the caller, in order, handed to the system in as few writes
  // as it takes. A server's frames are the same for every client (they are not masked),
  // so one encoding can serve every connection.
  Result<void> send_frames(std::span<const std::string_view> frames);
  Result<void> send_binary(std::string_view data) { return send(Opcode::binary, data); }
  Result<void> send_ping(std::string_view data) { return send(Opcode::ping, data); }
  Result<void> send_pong(std::string_view data) { return send(Opcode::pong, data); }
  Result<void> send_close(std::uint16_t code, std::string_view reason = {});
  // Writes bytes as they are (tests use it to send malformed frames).
  Result<void> send_raw(std::string_view bytes);

 private:
  int fd_;
  Role role_;
  Decoder decoder_;
  std::vector<char> read_buffer_;
  std::chrono::milliseconds write_stall_limit_{0};

  Result<ReadEvent> read_within(std::chrono::microseconds timeout, std::chrono::steady_clock::time_point deadline,
                                int wake_fd);
};

// A small blocking WebSocket client (tests, and peers that speak WebSocket to us).
class Client {
 public:
  struct Options {
    std::string path = "/v1";
    std::vector<http::Header> headers{};      // extra request header fields
    std::chrono::milliseconds timeout{5000};  // for the connect, the handshake and each receive
    Limits limits{};
  };

  // Connects over TCP and performs the opening handshake. A refusal fails with
  // "WebSocket handshake refused with HTTP <status>: <body>".
  static Result<Client> connect(std::string_view host, std::uint16_t port, Options options);
  static Result<Client> connect(std::string_view host, std::uint16_t port) { return connect(host, port, Options{}); }

  Session& session() { return session_; }
  int fd() const { return socket_.fd(); }

  Result<void> send_text(std::string_view text) { return session_.send_text(text); }
  // The next message of any type, as received (a ping is not answered by itself). Fails
  // on time-out (kind timed_out) and when the server ends the stream ("WebSocket
  // connection closed").
  Result<Message> receive();
  // Sends a close frame and waits for the server's close frame or the end of the stream.
  Result<void> close(std::uint16_t code = 1000, std::string_view reason = {});

 private:
  Client(Socket socket, Options options, std::string_view pending);

  Socket socket_;
  Options options_;
  Session session_;
};

}  // namespace orvo::net::websocket
