// Any bytes as an agent's answer to a model listing: the one-shot readers (Cursor, Grok
// Build, OpenCode, Fx, Kimi Code), the RPC entry readers (Codex, Pi, Oh My Pi, DeepSeek
// Harness) and the model cache reader never crash, and a cache that reads is written
// back to a text that reads to the same list.
#include <cstdint>
#include <string_view>

#include "base/json_record.h"
#include "core/catalog/model_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  using namespace orvo::model_catalog;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)read_cursor_models(text);
  (void)read_grok_models(text);
  (void)read_opencode_models(text);
  (void)humanize_model_label(text);
  (void)strip_ansi_escapes(text);

  if (auto value = json::parse(text)) {
    (void)read_fx_models(*value, &*value);
    (void)read_kimi_models(*value, text);
    (void)read_harness_groups(*value);
    (void)read_harness_presets(*value);
    (void)read_codex_model(*value);
    (void)read_pi_model(*value, false, std::string("a/b"), std::string("high"));
    (void)read_pi_model(*value, true, std::nullopt, std::nullopt);
  }

  if (auto cached = json::deserialize_json<std::vector<ProviderModel>>(text)) {
    auto written = json::serialize(*cached);
    if (!written) __builtin_trap();
    auto again = json::deserialize_json<std::vector<ProviderModel>>(*written);
    if (!again || *again != *cached) __builtin_trap();
  }
  return 0;
}
