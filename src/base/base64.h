#pragma once
// Base64 with the standard alphabet and "=" padding. Decoding is strict: it accepts
// exactly the text that encode() would produce and names the first fault otherwise.

#include <expected>
#include <string>
#include <string_view>

namespace orvo::base64 {

std::string encode(std::string_view bytes);

// Rejects a length that is not a multiple of four, any character outside the
// alphabet (blanks and line breaks included), "=" anywhere but the last one or two
// places, and a last symbol whose unused bits are not zero.
std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace orvo::base64
