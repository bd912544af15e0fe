// Client requests and responses to a DeepSeek Harness server.

#include <fmt/format.h>

#include "base/uuid.h"
#include "core/driver/deepseek/deepseek_session.h"
#include "net/http.h"

namespace orvo::driver::deepseek {

namespace {

// Sends JSON POSTs to a DeepSeek Harness server. client_request wraps a method call in a
// client-request envelope with a fresh rpcId and accepts only a server-response that echoes that
// id. respond and respond_cancelled answer a pending interaction by its rpcId through /api/respond
// and succeed only on "accepted": true. A missing or non-bool accepted member counts as refusal.
// Every request runs require_running on the server just before it is sent.
bool accepted(const json::Value& reply) {
  const json::Value* a = reply.find("accepted");
  return a != nullptr && a->is_bool() && a->as_bool();
}

// POSTs the body as JSON and returns the answer's JSON (null when blank).
Result<json::Value> post(const driver::ServerAddress& server, std::string_view target, const json::Value& body,
                         std::uint64_t timeout_seconds) {
  const std::string text = json::to_string(body);
  net::http::ClientRequest request;
  request.peer = "DeepSeek Harness";
  request.port = server.port;
  // Captures server by reference. This is sound because request_json runs within this call.
  request.before_send = [&server] { return driver::require_running(server.reaches_server()); };
  request.method = "POST";
  request.target = target;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = text;
  request.timeout = std::chrono::seconds(timeout_seconds);
  return net::http::request_json(request, "DeepSeek Harness request");
}

Result<json::Value> post_response(const driver::ServerAddress& server, const json::Value& body,
                                  std::uint64_t timeout_seconds) {
  return post(server, "/api/respond", body, timeout_seconds);
}

// The envelope for answering an interaction. result carries either ok true with a value or ok
// false with an error.
json::Value client_response(std::string_view rpc_id, json::Value result) {
  json::Value body = json::Value::object();
  body.push("type", "client-response");
  body.push("rpcId", rpc_id);
  body.push("result", std::move(result));
  return body;
}

}  // namespace

Result<json::Value> client_request(const driver::ServerAddress& server, std::string_view method,
                                   const json::Value& payload, std::uint64_t timeout_seconds) {
  // A fresh id per call. The reply must echo it exactly.
  const std::string rpc_id = "orvo-" + Uuid::new_v4().to_string();
  json::Value body = json::Value::object();
  body.push("type", "client-request");
  body.push("rpcId", rpc_id);
  body.push("method", method);
  body.push("payload", payload);
  // The method names both the path and the envelope: method "x" posts to "/api/x".
  auto reply = post(server, fmt::format("/api/{}", method), body, timeout_seconds);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const std::string* type = reply->find_text("type");
  const std::string* id = reply->find_text("rpcId");
  // A reply of the wrong type or with another rpcId fails even if it carries a result.
  if (!type || *type != "server-response" || !id || *id != rpc_id)
    return fail(fmt::format("DeepSeek Harness returned an invalid {} response", method));
  const json::Value* result = reply->find("result");
  if (!result) return fail(fmt::format("DeepSeek Harness returned no {} result", method));
  // Only a bool ok of true succeeds, returning value, or null when value is absent. A false,
  // missing or non-bool ok is reported as an error, defaulting to "failed (unknown): unknown
  // error".
  if (const json::Value* ok = result->find("ok"); ok && ok->is_bool() && ok->as_bool()) {
    const json::Value* value = result->find("value");
    return value ? *value : json::Value();
  }
  const json::Value* error = result->find("error");
  const std::string* code = error ? error->find_text("code") : nullptr;
  const std::string* message = error ? error->find_text("message") : nullptr;
  return fail(fmt::format("DeepSeek Harness {} failed ({}): {}", method, code ? *code : "unknown",
                          message ? *message : "unknown error"));
}

Result<void> respond(const driver::ServerAddress& server, std::string_view rpc_id, const json::Value& value,
                     std::uint64_t timeout_seconds) {
  json::Value result = json::Value::object();
  result.push("ok", true);
  result.push("value", value);
  // A transport failure passes through unchanged. A refusal reports the server's reason when one
  // is given.
  auto reply = post_response(server, client_response(rpc_id, std::move(result)), timeout_seconds);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (accepted(*reply)) return {};
  const std::string* reason = reply->find_text("reason");
  return fail(
      fmt::format("DeepSeek Harness rejected an interaction response ({})", reason ? *reason : "unknown reason"));
}

Result<void> respond_cancelled(const driver::ServerAddress& server, std::string_view rpc_id, std::string_view message,
                               std::uint64_t timeout_seconds) {
  // The cancellation answer: ok false with code "cancelled", the given message and an empty
  // details object.
  json::Value error = json::Value::object();
  error.push("code", "cancelled");
  error.push("message", message);
  error.push("details", json::Value::object());
  json::Value result = json::Value::object();
  result.push("ok", false);
  result.push("error", std::move(error));
  auto reply = post_response(server, client_response(rpc_id, std::move(result)), timeout_seconds);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (accepted(*reply)) return {};
  return fail("DeepSeek Harness rejected a cancellation response");
}

}  // namespace orvo::driver::deepseek
