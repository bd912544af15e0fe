#pragma once
// The payload of a successful response, tagged by "type".

#include <string>
#include <variant>

#include "base/json_record.h"

namespace orvo {

namespace payload {
struct Ack {};
}  // namespace payload

struct ResponsePayload {
  std::variant<payload::Ack> value;
};

}  // namespace orvo

namespace orvo::json {

template <>
struct Record<payload::Ack> {
  static constexpr std::string_view name = "variant ResponsePayload::Ack";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Union<ResponsePayload> {
  static constexpr std::string_view name = "ResponsePayload";
  static constexpr UnionStyle style = UnionStyle::internal;
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 1> tags = {"ack"};
  static auto& get(ResponsePayload& p) { return p.value; }
  static const auto& get(const ResponsePayload& p) { return p.value; }
};

}  // namespace orvo::json
