/*
 * Instantiates the one reader of Command and defines two hand-written codecs: Base64 text decoded
 * to bytes, and a skill project read from a two-element array. The record readers of the commands
 * with fields are declared extern here, so this source does not instantiate them.
 */
#include "protocol/command.h"

#include "protocol/command_readers.h"

#include "base/base64.h"

namespace orvo {

json::ParseResult<Command> Command::deserialize(const json::Value& v) { return json::deserialize<Command>(v); }

}  // namespace orvo

namespace orvo::json {

ORVO_SESSION_COMMANDS(ORVO_DECLARE_COMMAND_READERS)
ORVO_SERVICE_COMMANDS(ORVO_DECLARE_COMMAND_READERS)

Status Base64BytesCodec::read(const Value& v, std::string& out, Ctx&) {
  const std::string* s = v.if_string();
  if (!s) return invalid_type(v, "a string");
  auto bytes = base64::decode(*s);
  if (!bytes) return error_at(v, std::move(bytes.error()));
  out = std::move(*bytes);
  return {};
}

Status Codec<SkillProject>::read(const Value& v, SkillProject& out, Ctx& cx) {
  static constexpr std::string_view kExpected = "a tuple of size 2";
  const Array* a = v.if_array();
  if (!a) return invalid_type(v, kExpected);
  if (a->size() < 2) return invalid_length(a->size(), kExpected);
  // Element errors carry their index through at_step, so a bad root reports step 1.
  if (auto st = Codec<std::string>::read((*a)[0], out.name, cx); !st) return at_step(std::move(st), 0);
  if (auto st = Codec<std::filesystem::path>::read((*a)[1], out.root, cx); !st) return at_step(std::move(st), 1);
  // A longer array is refused only after both elements have been read.
  if (a->size() > 2) return invalid_length(a->size(), "2 elements in sequence");
  return {};
}

Status Codec<Command>::read(const Value& v, Command& out, Ctx& cx) { return detail::read_internal(v, out, cx); }

}  // namespace orvo::json
