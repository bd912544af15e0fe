// Any bytes as a Computer Use preview file and as the helper's reply to a permission
// probe: neither reader crashes, and a preview that decodes is a PNG data URL with
// content.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"
#include "core/computer_use/computer_use.h"
#include "protocol/helper_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto update = computer_use::decode_preview_update(bytes)) {
    constexpr std::string_view prefix = "data:image/png;base64,";
    if (!update->image_url.starts_with(prefix)) std::abort();
    auto png = base64::decode(std::string_view(update->image_url).substr(prefix.size()));
    if (!png || png->empty()) std::abort();
  }
  (void)permissions_from_helper_reply(bytes);
  return 0;
}
