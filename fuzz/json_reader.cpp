// Any bytes: the reader either fails cleanly or yields a value whose compact text reads
// back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = orvo::json::parse(text);
  if (!v) {
    (void)v.error().to_string();
    return 0;
  }
  std::string compact = orvo::json::to_string(*v);
  auto again = orvo::json::parse(compact);
  if (!again) std::abort();
  if (orvo::json::to_string(*again) != compact) std::abort();
  (void)orvo::json::to_pretty_string(*v);
  (void)orvo::json::pointer(*v, "/0/a/1");
  return 0;
}
