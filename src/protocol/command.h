#pragma once
// The command a request carries. Its alternatives are declared with the command set;
// until a command is declared, reading it fails as an unknown variant.

#include <string>
#include <variant>

#include "base/json_record.h"

namespace orvo {

struct Command {
  std::variant<std::monostate> value;
};

}  // namespace orvo

namespace orvo::json {

template <>
struct Codec<Command> {
  static Status read(const Value& v, Command& out, Ctx& cx);
};

}  // namespace orvo::json
