/*
 * Fills catalogue texts with the provider name, and reads JSON integers from values that may be
 * absent, where a null pointer reads as missing.
 */
#include "core/driver/codex/internal.h"
#include "protocol/i18n.h"

namespace orvo::driver::codex::detail {

std::string provider_text(std::string_view key) { return i18n::translate_filled(key, {"provider"}, {kProvider}); }

std::optional<std::int64_t> integer_i64(const json::Value* v) { return v ? v->number_i64() : std::nullopt; }

std::optional<std::uint64_t> integer_u64(const json::Value* v) { return v ? v->number_u64() : std::nullopt; }

}  // namespace orvo::driver::codex::detail
