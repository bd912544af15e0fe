#include "protocol/usage_window.h"

namespace orvo::json {

Status Codec<UsageWindow>::read(const Value& v, UsageWindow& out, Ctx& cx) {
  if (const std::string* s = v.if_string(); s && (*s == "trailingDays" || *s == "months")) {
    return custom_error("invalid type: unit variant, expected newtype variant");
  }
  return detail::read_external(v, out, cx);
}

}  // namespace orvo::json
