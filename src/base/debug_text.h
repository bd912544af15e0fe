#pragma once
// A text as a quoted literal for messages: quotes, backslashes and control characters
// escaped ("a\"b", "line\n", "\u{1f}").

#include <string>
#include <string_view>

namespace orvo {

std::string debug_quoted(std::string_view text);

}  // namespace orvo
