// Any frame text: the client message reader either fails with one error text or yields
// a message; it never crashes, leaks or overflows the stack.
#include <cstdint>
#include <string_view>

#include "protocol/client_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = orvo::ClientMessage::parse(text);
  if (!m) (void)m.error().to_string();
  return 0;
}
