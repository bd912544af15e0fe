/*
 * Builds the daemon protocol's JSON messages by string splicing and wraps a blocking WebSocket
 * client for tests. open connects to a local port, sends a version-3 hello and accepts only one
 * exact daemon hello. next skips pings and pongs and parses each text message, keeping integers
 * beyond 64 bits. next_of consumes messages until one has the wanted type. Small readers pull a
 * string or an unsigned number out by JSON pointer, giving empty or zero when absent.
 */
#pragma once
// Test helpers that speak the daemon's protocol over our blocking WebSocket client:
// the hello, requests, and reading the next text message as JSON.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "net/websocket.h"

namespace orvo::testing {

// token and resume_from are spliced in raw, so the token must need no JSON escaping and
// resume_from must already be JSON array text. Each hello gets a new random clientId.
inline std::string hello_json(std::string_view token, std::uint32_t version = 3, std::string_view resume_from = "[]") {
  return R"({"type":"hello","protocolVersion":)" + std::to_string(version) + R"(,"token":")" + std::string(token) +
         R"(","clientId":")" + Uuid::new_v4().to_string() + R"(","resumeFrom":)" + std::string(resume_from) + "}";
}

inline std::string request_json(const Uuid& request_id, const Uuid& session_id, const Uuid& runtime_id,
                                std::string_view command) {
  // command is inserted as raw JSON, such as kStartCommand or the output of prompt_command.
  return R"({"type":"request","requestId":")" + request_id.to_string() + R"(","sessionId":")" + session_id.to_string() +
         R"(","runtimeId":")" + runtime_id.to_string() + R"(","command":)" + std::string(command) + "}";
}

inline std::string prompt_command(std::string_view text) {
  std::string out = R"({"type":"prompt","prompt":)";
  // Unlike the raw splices above, the prompt text is written through write_string as a JSON
  // string.
  json::write_string(out, text);
  return out + "}";
}

inline constexpr std::string_view kStartCommand =
    R"({"type":"start","options":{"provider":"claude","binary":"/bin/true","cwd":"/","mode":"fullAccess",)"
    R"("interactionMode":"build","computerUseEnabled":false}})";

class DaemonClient {
 public:
  static std::optional<DaemonClient> connect(std::uint16_t port, net::websocket::Client::Options options = {}) {
    auto client = net::websocket::Client::connect("127.0.0.1", port, std::move(options));
    if (!client) return std::nullopt;
    return DaemonClient(std::move(*client));
  }

  // Connects and completes the hello; the daemon's hello is checked.
  static std::optional<DaemonClient> open(std::uint16_t port, std::string_view token,
                                          std::string_view resume_from = "[]",
                                          net::websocket::Client::Options options = {}) {
    auto client = connect(port, std::move(options));
    if (!client || !client->send(hello_json(token, 3, resume_from))) return std::nullopt;
    auto reply = client->next();
    // The reply is compared as serialised text, so any other field, value or daemon version makes
    // open give nothing.
    if (!reply || json::to_string(*reply) != R"({"type":"hello","protocolVersion":3,"daemonVersion":"0.0.4"})") {
      return std::nullopt;
    }
    return client;
  }

  bool send(std::string_view text) { return client_.send_text(text).has_value(); }

  // The next text message, parsed; none on time-out, close or a message of another type.
  std::optional<json::Value> next() {
    for (;;) {
      auto message = client_.receive();
      if (!message) return std::nullopt;
      if (message->type == net::websocket::MessageType::ping || message->type == net::websocket::MessageType::pong)
        continue;
      if (message->type != net::websocket::MessageType::text) return std::nullopt;
      // Numbers as the daemon wrote them, also those beyond 64 bits.
      json::Parser parser(message->data);
      parser.keep_big_integers();
      auto value = parser.value();
      // A message that fails to parse, or fails finish, ends the call with nothing instead of
      // being skipped.
      if (!value || !parser.finish()) return std::nullopt;
      return std::move(*value);
    }
  }

  // The next message of that "type".
  std::optional<json::Value> next_of(std::string_view type) {
    for (;;) {
      auto v = next();
      if (!v) return std::nullopt;
      // Messages of other types are consumed and lost, so a later next will not see them.
      if (const auto* t = v->find("type"); t && t->if_string() && *t->if_string() == type) return v;
    }
  }

  net::websocket::Client& raw() { return client_; }

 private:
  explicit DaemonClient(net::websocket::Client client) : client_(std::move(client)) {}
  net::websocket::Client client_;
};

inline std::string type_of(const json::Value& v) {
  const auto* t = v.find("type");
  // A missing or non-string type reads as empty, the same as an empty type.
  return t && t->if_string() ? *t->if_string() : std::string();
}
inline std::string string_at(const json::Value& v, std::string_view pointer) {
  const auto* p = json::pointer(v, pointer);
  return p && p->if_string() ? *p->if_string() : std::string();
}
inline std::uint64_t u64_at(const json::Value& v, std::string_view pointer) {
  const auto* p = json::pointer(v, pointer);
  // Gives 0 when the pointer finds nothing or number_u64 gives no value.
  return p ? p->number_u64().value_or(0) : 0;
}

}  // namespace orvo::testing
