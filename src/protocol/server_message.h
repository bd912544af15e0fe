#pragma once
// What the daemon sends over the WebSocket, written byte for byte.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "protocol/payload.h"
#include "protocol/rpc_error.h"

namespace orvo {

// One event of a task's stream: its kind and payload come from the producer unchanged.
struct RuntimeEvent {
  std::string kind;
  json::Value payload;
};

namespace server {

struct ServerHello {};
struct Rejected {
  std::string message;
};
struct Response {
  Uuid request_id;
  std::expected<ResponsePayload, RpcError> outcome;
};
struct Event {
  Uuid session_id;
  Uuid runtime_id;
  Uuid epoch;
  std::uint64_t sequence = 0;
  RuntimeEvent event;
};
struct TaskStateChanged {
  std::uint64_t revision = 0;
};
struct ShuttingDown {};

struct ServerMessage {
  std::variant<ServerHello, Rejected, Response, Event, TaskStateChanged, ShuttingDown> value;
};

// The text of one frame; fails only when a path inside a payload is not UTF-8.
Result<std::string> encode_server_message(const ServerMessage& message);
// The text of a Response message appended to `out`, written from an outcome the caller
// keeps; on failure `out` holds a part of it.
Result<void> append_response(std::string& out, const Uuid& request_id,
                             const std::expected<ResponsePayload, RpcError>& outcome);

}  // namespace server
}  // namespace orvo
