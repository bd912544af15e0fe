/*
 * Tests the WebSocket handshake helpers and the frame codec: parsing of upgrade requests, the
 * accept key, frame encoding for each length form, and a Decoder that takes bytes in any chunks
 * through feed() and hands back whole messages through next(). raw_frame writes frames byte by
 * byte, so malformed frames can be built too. decode_all feeds one buffer and drains the decoder
 * until it needs more bytes or fails. Each Decoder has a role: a server decoder expects masked
 * frames and a client decoder expects unmasked ones. Limits cap frame and message sizes, and a
 * decoder that has failed keeps failing.
 */
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace orvo::net::websocket {
namespace {

// A frame built by hand, so that malformed ones can be written too.
std::string raw_frame(std::uint8_t first_byte, std::string_view payload, bool masked,
                      std::optional<std::uint64_t> announced = std::nullopt) {
  // The first byte is copied unchanged, so it carries FIN, the reserved bits and the opcode
  // exactly as the caller writes them: 0x81 is a final text frame, and 0xC1 also sets a reserved
  // bit.
  std::string out(1, static_cast<char>(first_byte));
  // announced lets the header claim a length other than the payload actually appended, so a test
  // can announce 1 << 40 bytes, send no payload and cut the frame right after its header.
  const std::uint64_t size = announced.value_or(payload.size());
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  // The shortest length form is chosen: up to 125 fits in the second byte, up to 0xFFFF uses
  // marker 126 and two big-endian bytes, and anything larger uses marker 127 and eight bytes. For
  // example, 300 gives 126 | mask, then 0x01 and 0x2C.
  if (size <= 125) {
    out.push_back(static_cast<char>(mask_bit | size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    // The shifts go from 56 down to 0 and each cast keeps the low byte, so the eight bytes are
    // written most significant first.
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(size >> s));
  }
  // A fixed key keeps the frames reproducible. Payload byte i is XORed with key[i % 4], and the
  // key sits between the length field and the payload.
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return out;
}

// Client-to-server frame: masked.
std::string cframe(std::uint8_t first_byte, std::string_view payload) { return raw_frame(first_byte, payload, true); }

// The buffer is fed once and next() is then called until it returns an empty optional (more bytes
// needed) or an error. On an error, the messages decoded before it are still returned, and the
// error text is written only when a string is given.
std::vector<Message> decode_all(Decoder& d, std::string_view bytes, std::string* error = nullptr) {
  d.feed(bytes);
  std::vector<Message> out;
  for (;;) {
    auto next = d.next();
    if (!next) {
      if (error) *error = next.error().message();
      return out;
    }
    // An empty optional is not a failure: the buffered bytes do not yet make up a whole message.
    if (!*next) return out;
    out.push_back(std::move(**next));
  }
}

// The key and the expected accept value are the pair given in the protocol's own example.
TEST(WebSocketHandshake, AcceptKeyMatchesTheProtocolExample) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(switching_protocols_response("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // The body follows the blank line directly, with no Content-Length header, as the exact bytes
  // show.
  EXPECT_EQ(http::response(404, "unknown daemon endpoint"), "HTTP/1.1 404 Not Found\r\n\r\nunknown daemon endpoint");
  // Only the length is checked. The content is not compared.
  EXPECT_EQ(new_client_key().size(), 24u);
}

// Each case gives a request head and either the path it must yield or, when the path is empty, a
// piece of the error it must raise. The accepted forms show that the query and an absolute-form
// target are both cut down to the path, that bare LF line ends and lowercase names are taken, and
// that Connection may list Upgrade among other tokens.
TEST(WebSocketHandshake, ParsesUpgradeRequests) {
  const std::string base =
      "Host: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: k==\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string head;
    std::string path;  // empty: must fail
    std::string error;
  } cases[] = {
      {"GET /v1 HTTP/1.1\r\n" + base + "\r\n", "/v1", ""},
      {"GET /v1?x=1 HTTP/1.1\r\n" + base + "\r\n", "/v1", ""},
      {"GET http://127.0.0.1:9/v1?q HTTP/1.1\r\n" + base + "\r\n", "/v1", ""},
      {"GET /v1 HTTP/1.1\n" +
           std::string("upgrade: WebSocket\nconnection: upgrade\nsec-websocket-key: a\nsec-websocket-version: 13\n\n"),
       "/v1", ""},
      {"POST /v1 HTTP/1.1\r\n" + base + "\r\n", "", "GET"},
      {"GET /v1 HTTP/1.0\r\n" + base + "\r\n", "", "HTTP/1.1"},
      {"GET /v1 HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n\r\n", "",
       "Connection"},
      {"GET /v1 HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n\r\n", "",
       "Upgrade"},
      {"GET /v1 HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
       "k\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "", "version 13"},
      {"GET /v1 HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n", "",
       "Sec-WebSocket-Key"},
      {"GET /v1 HTTP/1.1\r\n" + base + " folded\r\n\r\n", "", "header"},
      {"GET /v1 HTTP/1.1\r\nBad Name: 1\r\n" + base + "\r\n", "", "header"},
      {"GET /v1 HTTP/1.1\r\nX: a\x01"
       "b\r\n" +
           base + "\r\n",
       "", "header value"},
      {"GET  /v1 HTTP/1.1\r\n" + base + "\r\n", "", "request line"},
      {"\r\n", "", "empty"},
  };
  // Errors are matched with find, so the message only has to contain c.error.
  for (const Case& c : cases) {
    auto r = parse_handshake_request(c.head);
    if (c.path.empty()) {
      ASSERT_FALSE(r) << c.head;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    } else {
      ASSERT_TRUE(r) << c.head << r.error().message();
      EXPECT_EQ(r->path, c.path);
    }
  }
}

TEST(WebSocketHandshake, FindsTheEndOfTheHead) {
  // The offset is just past the blank line: 16 bytes of request line, 6 of the header and 2 more
  // give 24, where "rest" begins. With bare LFs the same count is 15 + 5 + 1 = 21.
  EXPECT_EQ(http::find_head_end("GET / HTTP/1.1\r\nA: b\r\n\r\nrest"), 24u);
  EXPECT_EQ(http::find_head_end("GET / HTTP/1.1\nA: b\n\nrest"), 21u);
  EXPECT_EQ(http::find_head_end("GET / HTTP/1.1\r\nA: b\r\n"), std::string_view::npos);
}

TEST(WebSocketCodec, EncodesAndDecodesEverySizeClass) {
  // The sizes sit on both sides of each switch between length forms: 125/126 and 65535/65536.
  // 70000 also uses the eight-byte form.
  for (std::size_t size : {0u, 1u, 125u, 126u, 65535u, 65536u, 70000u}) {
    std::string payload(size, 'a');
    // The letters cycle, so a payload read from a wrong offset or left unmasked would not compare
    // equal.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);

    std::string from_client = encode_frame(Opcode::binary, payload, Role::client);
    EXPECT_EQ(static_cast<unsigned char>(from_client[1]) & 0x80, 0x80) << "client frames are masked";
    if (size >= 4) {
      // The payload begins "abcd". If that run is found in the frame, the client's masking left
      // the bytes as they were.
      EXPECT_EQ(from_client.find(payload.substr(0, 4)), std::string::npos);
    }
    Decoder server(Role::server);
    auto got = decode_all(server, from_client);
    ASSERT_EQ(got.size(), 1u) << size;
    EXPECT_EQ(got[0].type, MessageType::binary);
    EXPECT_EQ(got[0].data, payload);

    std::string from_server = encode_frame(Opcode::text, payload, Role::server);
    EXPECT_EQ(static_cast<unsigned char>(from_server[1]) & 0x80, 0) << "server frames are not masked";
    // Server frames are unmasked, so the payload must appear verbatim as the frame's tail.
    EXPECT_EQ(from_server.substr(from_server.size() - size), payload);
    Decoder client(Role::client);
    got = decode_all(client, from_server);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, payload);
  }
}

TEST(WebSocketCodec, ReassemblesFragmentsAroundControlFramesWhateverTheChunking) {
  // "Hello €": the euro sign is split between two fragments.
  const std::string stream = cframe(0x01, "Hel") + cframe(0x89, "p") + cframe(0x00, "lo \xE2") +
                             cframe(0x80, "\x82\xAC") + cframe(0x8A, "") +
                             cframe(0x88, std::string("\x03\xE8", 2) + "bye") + cframe(0x88, "");
  // The chunk sizes are the whole stream, then 1 byte and 3 bytes, so headers, masking keys and
  // payloads are split at every possible point.
  for (std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{3}}) {
    Decoder d(Role::server);
    std::vector<Message> got;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      auto part = decode_all(d, std::string_view(stream).substr(i, chunk));
      got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(got.size(), 5u);
    // The ping comes out first because the text message is only handed over once its final
    // fragment arrives.
    EXPECT_EQ(got[0].type, MessageType::ping);
    EXPECT_EQ(got[0].data, "p");
    EXPECT_EQ(got[1].type, MessageType::text);
    EXPECT_EQ(got[1].data, "Hello \xE2\x82\xAC");
    EXPECT_EQ(got[2].type, MessageType::pong);
    EXPECT_EQ(got[3].type, MessageType::close);
    // The close payload starts with the bytes 0x03 0xE8, read big-endian as 3 * 256 + 232 = 1000.
    EXPECT_EQ(got[3].close_code, 1000);
    EXPECT_EQ(got[3].close_reason, "bye");
    EXPECT_EQ(got[4].type, MessageType::close);
    // A close frame with an empty payload has no code.
    EXPECT_FALSE(got[4].close_code);
    EXPECT_FALSE(d.mid_message());
  }
}

TEST(WebSocketCodec, LimitsAllowTheLimitAndRefuseOneMore) {
  // The error texts below show that the first value (100) limits the message and the second (60)
  // limits each frame.
  Limits limits{100, 60};
  Decoder ok(Role::server, limits);
  // Fragments of 60 + 40 bytes fill the message limit of 100 exactly and are accepted.
  auto got = decode_all(ok, cframe(0x01, std::string(60, 'x')) + cframe(0x00, std::string(40, 'y')) + cframe(0x80, ""));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), 100u);

  std::string error;
  Decoder frame_over(Role::server, limits);
  decode_all(frame_over, cframe(0x81, std::string(61, 'x')), &error);
  EXPECT_NE(error.find("frame of 61 bytes exceeds the limit of 60 bytes"), std::string::npos) << error;

  Decoder message_over(Role::server, limits);
  // Fragments of 60 + 41 = 101 bytes are refused, even though each frame is within its own limit.
  decode_all(message_over, cframe(0x01, std::string(60, 'x')) + cframe(0x80, std::string(41, 'y')), &error);
  EXPECT_NE(error.find("message of 101 bytes exceeds the limit of 100 bytes"), std::string::npos) << error;

  // A huge announced length fails on the header alone, before any payload is buffered.
  Decoder huge(Role::server, limits);
  // A masked header with the eight-byte length takes 2 + 8 + 4 = 14 bytes, so only the header and
  // key are fed, and the refusal must come from the announced length.
  decode_all(huge, raw_frame(0x82, "", true, std::uint64_t{1} << 40).substr(0, 14), &error);
  EXPECT_NE(error.find("exceeds the limit"), std::string::npos) << error;
}

// Each case feeds its bytes to a fresh decoder of the given role and expects an error containing
// the given text. 0xC1 sets a reserved bit, 0x09 is a ping without FIN, opcodes 3 and 11 are
// unassigned, and the top-bit case is cut after 10 header bytes. Codes 1005, 999, 2000 and 5000
// must be refused.
TEST(WebSocketCodec, RefusesProtocolViolations) {
  struct Case {
    const char* name;
    Role receiver;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"unmasked client frame", Role::server, raw_frame(0x81, "hi", false), "not masked"},
      {"masked server frame", Role::client, raw_frame(0x81, "hi", true), "server frame is masked"},
      {"reserved bit", Role::server, cframe(0xC1, "hi"), "reserved bits"},
      {"opcode 3", Role::server, cframe(0x83, ""), "unknown opcode 3"},
      {"opcode 11", Role::server, cframe(0x8B, ""), "unknown opcode 11"},
      {"fragmented ping", Role::server, cframe(0x09, ""), "control frame is fragmented"},
      {"long ping", Role::server, cframe(0x89, std::string(126, 'p')), "125 bytes"},
      {"lone continuation", Role::server, cframe(0x80, "x"), "continuation frame without"},
      {"text inside fragments", Role::server, cframe(0x01, "a") + cframe(0x81, "b"), "fragmented message"},
      {"top length bit", Role::server, raw_frame(0x82, "", true, std::uint64_t{1} << 63).substr(0, 10),
       "most significant bit"},
      {"overlong UTF-8", Role::server, cframe(0x81, "\xC0\x80"), "not valid UTF-8"},
      {"surrogate", Role::server, cframe(0x81, "\xED\xA0\x80"), "not valid UTF-8"},
      {"above U+10FFFF", Role::server, cframe(0x81, "\xF4\x90\x80\x80"), "not valid UTF-8"},
      {"truncated sequence", Role::server, cframe(0x01, "a\xE2\x82") + cframe(0x80, "b"), "not valid UTF-8"},
      {"bad UTF-8 from the server", Role::client, raw_frame(0x81, "\xFF", false), "not valid UTF-8"},
      {"one-byte close", Role::server, cframe(0x88, "\x03"), "one byte"},
      {"close code 1005", Role::server, cframe(0x88, "\x03\xED"), "invalid close code 1005"},
      {"close code 999", Role::server, cframe(0x88, "\x03\xE7"), "invalid close code 999"},
      {"close code 2000", Role::server, cframe(0x88, "\x07\xD0"), "invalid close code 2000"},
      {"close code 5000", Role::server, cframe(0x88, "\x13\x88"), "invalid close code 5000"},
      {"close reason not UTF-8", Role::server, cframe(0x88, "\x03\xE8\xFF"), "close reason"},
  };
  for (const Case& c : cases) {
    Decoder d(c.receiver);
    std::string error;
    decode_all(d, c.bytes, &error);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    // A failed decoder stays failed, whatever follows.
    d.feed(cframe(0x81, "ok"));
    // After a failure, next() still returns an error even when a valid frame follows.
    EXPECT_FALSE(d.next()) << c.name;
  }
  // Texts that must be accepted: an empty one, plain ASCII, and sequences of two, four and three
  // bytes.
  for (const char* text : {"", "plain", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF"}) {
    Decoder d(Role::server);
    auto got = decode_all(d, cframe(0x81, text));
    ASSERT_EQ(got.size(), 1u) << text;
  }
  // Accepted codes include both ends of the allowed span, 1000 and 4999, and 3000.
  for (std::uint16_t code : {1000, 1001, 1003, 1007, 1011, 1014, 3000, 4999}) {
    Decoder d(Role::server);
    auto got = decode_all(d, cframe(0x88, close_payload(code, "")));
    ASSERT_EQ(got.size(), 1u) << code;
    EXPECT_EQ(got[0].close_code, code);
  }
}

// Whatever bytes arrive, in whatever pieces, the decoder ends in messages within its limits
// or in an error, never in a crash.
TEST(WebSocketCodec, SurvivesArbitraryBytes) {
  // A fixed seed keeps every run the same.
  std::mt19937 rng(20240611);
  const std::string valid = cframe(0x01, "frag") + cframe(0x89, "ping") + cframe(0x80, "ment") +
                            cframe(0x82, std::string(300, 'b')) + cframe(0x88, close_payload(1000, "x"));
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    // Even rounds use up to 63 random bytes. Odd rounds corrupt 1 to 4 bytes of a valid stream,
    // and one time in three they also cut it short.
    if (round % 2 == 0) {
      bytes.resize(rng() % 64);
      for (char& c : bytes) c = static_cast<char>(rng());
    } else {
      bytes = valid;
      for (int flips = 1 + rng() % 4; flips > 0; --flips) bytes[rng() % bytes.size()] = static_cast<char>(rng());
      if (rng() % 3 == 0) bytes.resize(rng() % bytes.size());
    }
    // round % 4 < 2 sends rounds 0 and 1 of each four to a server decoder and rounds 2 and 3 to a
    // client one, so each role gets both kinds of input.
    Decoder d(round % 4 < 2 ? Role::server : Role::client, Limits{512, 256});
    std::size_t i = 0;
    while (i < bytes.size()) {
      // Pieces of 1 to 16 bytes keep arriving after an error, so a failed decoder must also
      // survive further feeds.
      std::size_t n = 1 + rng() % 16;
      d.feed(std::string_view(bytes).substr(i, n));
      i += n;
      for (;;) {
        auto next = d.next();
        // The loop stops on an error or when more bytes are needed. Any message that does come out
        // must respect the 512-byte message limit.
        if (!next || !*next) break;
        EXPECT_LE((*next)->data.size(), 512u);
      }
    }
  }
}

}  // namespace
}  // namespace orvo::net::websocket
