// What a script hands the kernel's host functions: image URLs and response metadata.
// A data URL is accepted only with an image type and canonical Base64, and its data is
// the payload as written; a file URL never reads anything but a bounded regular file;
// metadata merges keep one member per key. Inputs that would name a file are kept to
// a missing folder, so the run reads nothing from the machine.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "js_repl/host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string data_url = "data:" + std::string(input);
  if (auto image = js_repl::image_from_url(data_url)) {
    if (!image->mime_type.starts_with("image/")) __builtin_trap();
    if (!base64::decode(image->data)) __builtin_trap();
    if (!data_url.ends_with(image->data)) __builtin_trap();
  }
  (void)js_repl::image_from_url("file:///nonexistent-orvo-fuzz/" + std::string(input));

  js_repl::KernelState state;
  state.active_call.emplace();
  (void)js_repl::host_set_response_meta(state, input);
  (void)js_repl::host_set_response_meta(state, input);
  if (const json::Object* meta = state.active_call->response_meta.if_object()) {
    for (std::size_t i = 0; i < meta->size(); ++i) {
      for (std::size_t j = i + 1; j < meta->size(); ++j) {
        if ((*meta)[i].key == (*meta)[j].key) __builtin_trap();
      }
    }
  }
  return 0;
}
