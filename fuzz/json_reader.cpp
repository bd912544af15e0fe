// Any bytes: the reader either fails cleanly or yields a value whose compact text reads
// back to the same value. Keeping big integers accepts exactly the same texts, and what
// it keeps reads back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = orvo::json::parse(text);
  orvo::json::Parser keeping(text);
  keeping.keep_big_integers();
  auto kept = keeping.value();
  const bool kept_ok = kept && keeping.finish();
  if (kept_ok != v.has_value()) std::abort();
  if (kept_ok) {
    std::string kept_text = orvo::json::to_string(*kept);
    orvo::json::Parser reread(kept_text);
    reread.keep_big_integers();
    auto back = reread.value();
    if (!back || !reread.finish() || !(*back == *kept)) std::abort();
  }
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
