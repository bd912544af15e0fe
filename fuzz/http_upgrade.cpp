// Any bytes as an HTTP request head and as a response head: parsing fails cleanly or gives
// a request with a path and a key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::net::websocket;
  using namespace orvo::net::http;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t end = find_head_end(bytes);
  if (end != std::string_view::npos && end > bytes.size()) std::abort();
  std::string_view head = end == std::string_view::npos ? bytes : bytes.substr(0, end);
  if (auto request = parse_handshake_request(head)) {
    if (request->key.empty() || request->path.empty()) std::abort();
    (void)switching_protocols_response(request->key);
    (void)find_header(request->headers, "origin");
  }
  if (auto response = parse_response_head(head)) {
    if (response->status < 0 || response->status > 999) std::abort();
  }
  return 0;
}
