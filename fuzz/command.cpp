// Any command value: the command reader either fails with one error text or yields a
// command; it never crashes, leaks or overflows the stack.
#include <cstdint>
#include <string_view>

#include "protocol/command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = orvo::json::parse(text);
  if (!value) return 0;
  auto command = orvo::Command::deserialize(*value);
  if (!command) (void)command.error().to_string();
  return 0;
}
