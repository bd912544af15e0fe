// OpenCode's requests over the loopback HTTP client.

#include <fmt/format.h>

#include "core/driver/opencode/opencode_session.h"
#include "net/http.h"

namespace orvo::driver::opencode {

// Percent-encodes every byte except letters, digits and "-._~", one byte at a time, so "a/b c"
// becomes "a%2Fb%20c" and a multi-byte UTF-8 character becomes one escape per byte.
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble first, then low nibble, both in upper-case hex.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

Result<json::Value> http_request(std::uint16_t port, std::string_view method, std::string_view path,
                                 const std::optional<json::Value>& body, std::uint64_t timeout_seconds,
                                 std::string_view authorization, const std::function<Result<bool>()>& server_runs) {
  // Without a body an empty body is sent; the JSON headers are set either way.
  const std::string body_text = body ? json::to_string(*body) : std::string();
  net::http::ClientRequest request{
      .peer = "OpenCode",
      .port = port,
      .method = method,
      .target = path,
      .headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
      .authorization = authorization,
      .body = body_text,
      .timeout = std::chrono::seconds(timeout_seconds),
  };
  if (server_runs) {
    // Runs once the connection is made and before anything is sent; server_runs is captured by
    // reference, which holds because request_json runs within this call.
    request.before_send = [&server_runs] { return driver::require_running(server_runs()); };
  }
  return net::http::request_json(request, "OpenCode session request");
}

Result<json::Value> server_request(OpenCodeServer& server, std::string_view method, std::string_view path,
                                   const std::optional<json::Value>& body, std::uint64_t timeout_seconds) {
  // Refuses before connecting when server.running() does not pass require_running; before_send
  // then asks again once connected.
  if (auto runs = driver::require_running(server.running()); !runs) return std::unexpected(std::move(runs.error()));
  return http_request(server.port(), method, path, body, timeout_seconds, server.authorization(),
                      [&server] { return server.running(); });
}

}  // namespace orvo::driver::opencode
