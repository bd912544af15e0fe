// Any Markdown file's front matter: YAML of any shape (aliases, deep nesting, odd
// scalars) either gives fields or none; reading never crashes, leaks, overflows the
// stack or grows without bound.
#include <cstdint>
#include <string_view>

#include "core/catalog/composer_complete.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fm = orvo::composer_complete::parse_front_matter(text);
  (void)fm;
  if (auto doc = orvo::composer_complete::yaml_to_json(text)) (void)orvo::composer_complete::front_matter_text(*doc);
  return 0;
}
