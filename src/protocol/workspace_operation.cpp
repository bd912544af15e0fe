/*
 * Reads workspace operations from JSON. deserialize hands the Value to the generic reader, and
 * WorkspaceOperation reads as an internally tagged union. ReviewDiffSource refuses a bare
 * "lastTurn", or a lastTurn whose value is neither an object nor an array, before the external
 * reader runs.
 */
#include "protocol/workspace_operation.h"

namespace orvo {

json::ParseResult<WorkspaceOperation> WorkspaceOperation::deserialize(const json::Value& v) {
  return json::deserialize<WorkspaceOperation>(v);
}

}  // namespace orvo

namespace orvo::json {

Status Codec<ReviewDiffSource>::read(const Value& v, ReviewDiffSource& out, Ctx& cx) {
  constexpr std::string_view kLastTurn = Union<ReviewDiffSource>::tags[0];
  if (const std::string* s = v.if_string(); s && *s == kLastTurn) {
    return custom_error("invalid type: unit variant, expected struct variant");
  }
  if (const Object* o = v.if_object(); o && o->size() == 1 && o->front().key == kLastTurn) {
    const Value& fields = o->front().value;
    if (!fields.is_object() && !fields.is_array()) return at_step(invalid_type(fields, "struct variant"), 0);
  }
  return detail::read_external(v, out, cx);
}

Status Codec<WorkspaceOperation>::read(const Value& v, WorkspaceOperation& out, Ctx& cx) {
  return detail::read_internal(v, out, cx);
}

}  // namespace orvo::json
