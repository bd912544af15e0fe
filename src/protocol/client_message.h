/*
 * Declares the three frames the app may send and ties each to its JSON form. The Record
 * specializations list each alternative's wire keys, and Union<ClientMessage> picks the
 * alternative from the "type" member by the tag's position. ClientMessage::parse reads text
 * through these tables, with a direct path for a save's task list.
 */
#pragma once
// What the app sends over the WebSocket: hello, request or shutdown.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "base/uuid.h"
#include "protocol/command.h"
#include "protocol/model/stream.h"

namespace orvo {

inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::string_view kDaemonVersion = "0.0.4";

struct Hello {
  std::uint32_t protocol_version = 0;
  std::string token;
  Uuid client_id;
  std::vector<ReplayCursor> resume_from;
};

struct Request {
  Uuid request_id;
  Uuid session_id;
  Uuid runtime_id;
  Command command;
};

struct Shutdown {};

struct ClientMessage {
  std::variant<Hello, Request, Shutdown> value;

  // Reads one client frame; the error is the one text the connection reports.
  static json::ParseResult<ClientMessage> parse(std::string_view text);
};

}  // namespace orvo

namespace orvo::json {

template <>
struct Record<Hello> {
  static constexpr std::string_view name = "variant ClientMessage::Hello";
  // Only "resumeFrom" may be left out, which leaves an empty cursor list; a hello missing any of
  // the other three keys fails.
  static constexpr auto fields = std::tuple{required("protocolVersion", &Hello::protocol_version),
                                            required("token", &Hello::token), required("clientId", &Hello::client_id),
                                            with_default("resumeFrom", &Hello::resume_from)};
};

template <>
struct Record<Request> {
  static constexpr std::string_view name = "Request";
  static constexpr auto fields = std::tuple{
      required("requestId", &Request::request_id), required("sessionId", &Request::session_id),
      required("runtimeId", &Request::runtime_id), required("command", &Request::command)};
};

template <>
struct Record<Shutdown> {
  static constexpr std::string_view name = "variant ClientMessage::Shutdown";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Union<ClientMessage> {
  static constexpr std::string_view name = "ClientMessage";
  static constexpr UnionStyle style = UnionStyle::internal;
  static constexpr std::string_view tag = "type";
  // A tag's position is the variant index it selects: "request" is 1, so it yields a Request.
  // Reordering this array or the variant in ClientMessage::value without the other breaks that
  // mapping.
  static constexpr std::array<std::string_view, 3> tags = {"hello", "request", "shutdown"};
  static auto& get(ClientMessage& m) { return m.value; }
  static const auto& get(const ClientMessage& m) { return m.value; }
};

}  // namespace orvo::json
