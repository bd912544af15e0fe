// Any bytes as an HTTP request head, as a response head and as a whole response to the
// loopback client: parsing fails cleanly or gives a request with a path and a key; the
// client's reader and chunk decoder never crash, and a response the completeness test
// accepts parses without a fault.
#include <cstdint>
#include <cstdlib>
#include <string>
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

  // The client's response as it arrives in two reads, and whole.
  (void)response_complete(bytes.substr(0, size / 2), "peer");
  if (auto complete = response_complete(bytes, "peer"); complete && *complete) (void)parse_response(bytes, "peer");
  (void)parse_response(bytes, "peer");
  (void)head_field(bytes, "content-length");
  (void)head_status(bytes);

  // A streamed body as chunks cut at two points: never more than the bytes given.
  ChunkedDecoder decoder("peer");
  std::string body;
  bool more = true;
  for (std::string_view piece :
       {bytes.substr(0, size / 3), bytes.substr(size / 3, size / 3), bytes.substr(2 * (size / 3))}) {
    if (!more) break;
    auto r = decoder.feed(piece, body);
    if (!r) break;
    more = *r;
  }
  if (body.size() > size) std::abort();
  return 0;
}
