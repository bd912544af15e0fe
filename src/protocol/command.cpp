#include "protocol/command.h"

namespace orvo::json {

Status Codec<Command>::read(const Value& v, Command&, Ctx& cx) {
  const Value* tag = nullptr;
  if (const Object* o = v.if_object()) {
    for (std::size_t i = 0; i < o->size(); ++i) {
      if ((*o)[i].key != "type") continue;
      if (tag) return duplicate_field("type", static_cast<std::uint32_t>(i));
      tag = &(*o)[i].value;
    }
  } else if (const Array* a = v.if_array()) {
    if (!a->empty()) tag = &a->front();
  } else {
    return invalid_type(v, "internally tagged enum Command");
  }
  if (!tag) return missing_field("type");
  std::size_t index = 0;
  return detail::read_tag(*tag, index, nullptr, 0, true, cx);
}

}  // namespace orvo::json
