#include "protocol/client_message.h"

namespace orvo {

namespace {

using json::ParseError;
using json::Parser;

std::unexpected<ParseError> fail_at(const Parser& p, std::string message) {
  return std::unexpected(p.error_here(std::move(message)));
}

// Reads the tag value where it stands in the text, so that its errors carry the
// position of the tag.
json::ParseResult<std::size_t> read_tag(Parser& p) {
  int c = p.peek_non_ws();
  if (c == '{' || c == '[') {
    // A container is refused before it is read.
    return fail_at(p, std::string("invalid type: ") + (c == '{' ? "map" : "sequence") +
                          ", expected variant identifier");
  }
  auto v = p.value();
  if (!v) return std::unexpected(std::move(v.error()));
  std::size_t index = 0;
  json::Ctx cx{json::Mode::text};
  const auto& tags = json::Union<ClientMessage>::tags;
  if (auto st = json::detail::read_tag(*v, index, tags.data(), tags.size(), false, cx); !st) {
    return fail_at(p, std::move(st.error().message));
  }
  return index;
}

}  // namespace

json::ParseResult<ClientMessage> ClientMessage::parse(std::string_view text) {
  // Values the daemon keeps for the app (the settings' unknown keys) come back as the
  // app wrote them; typed fields read such a number as they would read a double.
  Parser p(text);
  p.keep_big_integers();
  int c = p.peek_non_ws();
  if (c < 0) return std::unexpected(p.error_peek("EOF while parsing a value"));
  std::size_t index = 0;
  ClientMessage out;
  json::Ctx cx{json::Mode::buffered};
  json::Status st;
  if (c == '{') {
    if (auto r = p.enter(); !r) return std::unexpected(std::move(r.error()));
    json::Object kept;
    bool have_tag = false;
    if (p.peek_non_ws() == '}') {
      p.advance();
    } else {
      for (;;) {
        int k = p.peek_non_ws();
        if (k < 0) return std::unexpected(p.error_peek("EOF while parsing an object"));
        if (k != '"') return std::unexpected(p.error_peek("key must be a string"));
        auto key = p.string();
        if (!key) return std::unexpected(std::move(key.error()));
        int colon = p.peek_non_ws();
        if (colon != ':') {
          return std::unexpected(p.error_peek(colon < 0 ? "EOF while parsing an object" : "expected `:`"));
        }
        if (*key == "type") {
          if (have_tag) return fail_at(p, "duplicate field `type`");
          p.advance();
          auto tag = read_tag(p);
          if (!tag) return std::unexpected(std::move(tag.error()));
          index = *tag;
          have_tag = true;
        } else {
          p.advance();
          auto v = p.value();
          if (!v) return std::unexpected(std::move(v.error()));
          kept.push_back(json::Member{std::move(*key), std::move(*v)});
        }
        int sep = p.peek_non_ws();
        if (sep == ',') {
          p.advance();
          if (p.peek_non_ws() == '}') return std::unexpected(p.error_peek("trailing comma"));
          continue;
        }
        if (sep == '}') {
          p.advance();
          break;
        }
        return std::unexpected(p.error_peek(sep < 0 ? "EOF while parsing an object" : "expected `,` or `}`"));
      }
    }
    p.leave();
    if (!have_tag) return fail_at(p, "missing field `type`");
    st = json::detail::read_internal_alternative(index, kept, SIZE_MAX, out, cx);
  } else if (c == '[') {
    if (auto r = p.enter(); !r) return std::unexpected(std::move(r.error()));
    json::Array kept;
    if (p.peek_non_ws() == ']') {
      p.advance();
      p.leave();
      return fail_at(p, "missing field `type`");
    }
    auto tag = read_tag(p);
    if (!tag) return std::unexpected(std::move(tag.error()));
    index = *tag;
    for (;;) {
      int sep = p.peek_non_ws();
      if (sep == ']') {
        p.advance();
        break;
      }
      if (sep != ',') {
        return std::unexpected(p.error_peek(sep < 0 ? "EOF while parsing a list" : "expected `,` or `]`"));
      }
      p.advance();
      if (p.peek_non_ws() == ']') return std::unexpected(p.error_peek("trailing comma"));
      auto v = p.value();
      if (!v) return std::unexpected(std::move(v.error()));
      kept.push_back(std::move(*v));
    }
    p.leave();
    st = json::detail::read_internal_alternative(index, kept, 0, out, cx);
  } else {
    auto v = p.value();
    if (!v) return std::unexpected(std::move(v.error()));
    std::string message = json::invalid_type(*v, "internally tagged enum ClientMessage").error().message;
    // A container cannot be met here; scalars are consumed before the error is placed.
    return fail_at(p, std::move(message));
  }
  if (!st) return std::unexpected(ParseError{std::move(st.error().message)});
  if (auto r = p.finish(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace orvo
