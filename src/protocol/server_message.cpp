/*
 * Encodes daemon-to-app messages by appending JSON text directly to a string. A Writer visitor
 * holds a reference to the output and has one overload per ServerMessage alternative.
 * encode_server_message fills a fresh string from the whole variant, while append_response reuses
 * only the response writer to add a response to a caller's buffer. Write failures arrive as
 * json::WriteFailure exceptions, which both entry points turn into invalid_data errors.
 */
#include "protocol/server_message.h"

#include "base/json_record.h"
#include "protocol/client_message.h"

namespace orvo::server {

namespace {

void write_uuid(std::string& out, const Uuid& id) {
  out.push_back('"');
  out += id.to_string();
  out.push_back('"');
}

// Holds a reference, not a copy, so each overload writes straight into the caller's string and a
// throw partway leaves partial text there.
struct Writer {
  std::string& out;

  void operator()(const ServerHello&) {
    out += "{\"type\":\"hello\",\"protocolVersion\":";
    json::write_u64(out, kProtocolVersion);
    out += ",\"daemonVersion\":";
    json::write_string(out, kDaemonVersion);
    out.push_back('}');
  }
  void operator()(const Rejected& r) {
    out += "{\"type\":\"rejected\",\"message\":";
    json::write_string(out, r.message);
    out.push_back('}');
  }
  void operator()(const Response& r) { response(r.request_id, r.outcome); }
  // Kept apart from the Response overload so append_response can write from a request id and an
  // outcome it does not own. The final "}}" closes the outcome object and the message; the error
  // branch first closes its inner error object.
  void response(const Uuid& request_id, const std::expected<ResponsePayload, RpcError>& outcome) {
    out += "{\"type\":\"response\",\"requestId\":";
    write_uuid(out, request_id);
    if (outcome) {
      out += ",\"outcome\":{\"status\":\"ok\",\"payload\":";
      json::Codec<ResponsePayload>::write(out, *outcome);
    } else {
      out += ",\"outcome\":{\"status\":\"error\",\"error\":{\"message\":";
      json::write_string(out, outcome.error().message);
      out.push_back('}');
    }
    out += "}}";
  }
  void operator()(const Event& e) {
    out += "{\"type\":\"event\",\"sessionId\":";
    write_uuid(out, e.session_id);
    out += ",\"runtimeId\":";
    write_uuid(out, e.runtime_id);
    out += ",\"epoch\":";
    write_uuid(out, e.epoch);
    out += ",\"sequence\":";
    json::write_u64(out, e.sequence);
    // The two closing braces end the event object and then the message.
    out += ",\"event\":{\"kind\":";
    json::write_string(out, e.event.kind);
    out += ",\"payload\":";
    json::write(out, e.event.payload);
    out += "}}";
  }
  void operator()(const TaskStateChanged& t) {
    out += "{\"type\":\"taskStateChanged\",\"revision\":";
    json::write_u64(out, t.revision);
    out.push_back('}');
  }
  void operator()(const ShuttingDown&) { out += "{\"type\":\"shuttingDown\"}"; }
};

}  // namespace

// Starts from an empty local string, so on failure the partial text is dropped with it.
Result<std::string> encode_server_message(const ServerMessage& message) {
  std::string out;
  try {
    std::visit(Writer{out}, message.value);
  } catch (const json::WriteFailure& f) {
    return fail(f.message, ErrorKind::invalid_data);
  }
  return out;
}

Result<void> append_response(std::string& out, const Uuid& request_id,
                             const std::expected<ResponsePayload, RpcError>& outcome) {
  try {
    Writer{out}.response(request_id, outcome);
  } catch (const json::WriteFailure& f) {
    return fail(f.message, ErrorKind::invalid_data);
  }
  return {};
}

}  // namespace orvo::server
