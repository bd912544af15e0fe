// Any bytes, in any pieces, to the frame decoder of either role: it yields messages within
// its limits or fails, and once failed it stays failed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  using namespace orvo::net::websocket;
  using namespace orvo::net::http;
  const Role role = (data[0] & 1) ? Role::client : Role::server;
  const std::size_t chunk = 1 + data[1] % 32;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Limits limits{4096, 1024};
  Decoder decoder(role, limits);
  bool failed = false;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    decoder.feed(bytes.substr(i, chunk));
    for (;;) {
      auto next = decoder.next();
      if (!next) {
        failed = true;
        break;
      }
      if (failed) std::abort();
      if (!*next) break;
      if ((*next)->data.size() > limits.max_message) std::abort();
    }
  }
  return 0;
}
