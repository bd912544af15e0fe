#pragma once
// What the Codex driver's own files share: its display names, the message texts it
// fills and the JSON lookups its readers use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/driver/codex/codex.h"

namespace orvo::driver::codex::detail {

inline constexpr std::string_view kProvider = "Codex";
inline constexpr std::string_view kAppServer = "Codex app-server";

// The catalogue text of `key` with %{provider} = Codex.
std::string provider_text(std::string_view key);

// Lookups of a value that may be missing; one of another kind reads as missing.
// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> integer_i64(const json::Value* v);
// A non-negative JSON integer.
std::optional<std::uint64_t> integer_u64(const json::Value* v);

}  // namespace orvo::driver::codex::detail
