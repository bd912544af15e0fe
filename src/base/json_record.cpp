/*
 * Builds the error texts and the reader-side helpers that the record, enum and union codecs in the
 * header call. Each builder packs a DeError with its anchor: a message naming the value met and
 * what was expected. read_unit_variant and detail::read_tag turn a variant name into an
 * alternative index. In the buffered family, read_tag also accepts a numeric index. Readers add
 * path steps innermost-first as they unwind through at_step. locate then walks the original text
 * along that path to turn the anchor into a line and column. The path and Uuid codecs are defined
 * here as well.
 */
#include "base/json_record.h"

#include <fmt/format.h>

#include "base/debug_text.h"

namespace orvo::json {

namespace {

// Containers are positioned at their first byte and scalars after their last; error_at, and so
// invalid_type and invalid_value, use this anchor.
Anchor anchor_of(const Value& v) { return (v.is_array() || v.is_object()) ? Anchor::value_start : Anchor::after_value; }

// Lists the expected names for unknown_variant. For names a, b and c it gives "one of `a`, `b`,
// `c`"; two names are joined by "or", and a single name stands alone.
std::string one_of(const std::string_view* names, std::size_t count) {
  switch (count) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

}  // namespace

std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::u64: return fmt::format("integer `{}`", v.as_u64());
    case Kind::i64: return fmt::format("integer `{}`", v.as_i64());
    case Kind::f64: return "floating point `" + format_f64(v.as_f64()) + "`";
    // A big integer is named as a floating point by its double value, or by 0 when number_f64
    // gives none.
    case Kind::big_integer: return "floating point `" + format_f64(v.number_f64().value_or(0)) + "`";
    case Kind::string: return "string " + debug_quoted(v.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

std::unexpected<DeError> error_at(const Value& v, std::string message) {
  return std::unexpected(DeError{std::move(message), {}, anchor_of(v)});
}

std::unexpected<DeError> invalid_type(const Value& v, std::string_view expected) {
  return error_at(v, fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

std::unexpected<DeError> invalid_value(const Value& v, std::string_view expected) {
  return error_at(v, fmt::format("invalid value: {}, expected {}", unexpected(v), expected));
}

std::unexpected<DeError> invalid_length(std::size_t len, std::string_view expected, Anchor anchor) {
  return std::unexpected(DeError{fmt::format("invalid length {}, expected {}", len, expected), {}, anchor});
}

std::unexpected<DeError> missing_field(std::string_view key) {
  return std::unexpected(DeError{fmt::format("missing field `{}`", key), {}, Anchor::after_value});
}

std::unexpected<DeError> duplicate_field(std::string_view key, std::uint32_t member_index) {
  return std::unexpected(DeError{fmt::format("duplicate field `{}`", key), {member_index}, Anchor::after_key});
}

std::unexpected<DeError> unknown_variant(std::string_view found, const std::string_view* names, std::size_t count) {
  return std::unexpected(
      DeError{fmt::format("unknown variant `{}`, expected {}", found, one_of(names, count)), {}, Anchor::after_value});
}

std::unexpected<DeError> custom_error(std::string message, Anchor anchor) {
  return std::unexpected(DeError{std::move(message), {}, anchor});
}

Status read_unit_variant(const Value& v, std::size_t& index, const std::string_view* names, std::size_t count,
                         Ctx& cx) {
  auto match = [&](const std::string& s) -> Status {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == s) {
        index = i;
        return {};
      }
    }
    return unknown_variant(s, names, count);
  };
  if (const std::string* s = v.if_string()) return match(*s);
  if (const Object* o = v.if_object()) {
    // In the text family the name must be the first key and its value null. An empty object is
    // refused at its first byte, and a second member is refused after the value.
    if (cx.mode == Mode::text) {
      if (o->empty()) return custom_error("expected value", Anchor::value_start_peek);
      if (auto st = match(o->front().key); !st) return st;
      if (!o->front().value.is_null()) return at_step(invalid_type(o->front().value, "unit"), 0);
      if (o->size() > 1) return custom_error("expected value", Anchor::after_value);
      return {};
    }
    // The buffered and value families need exactly one member, and only the buffered family also
    // takes {} as the unit value.
    if (o->size() != 1) return invalid_value(v, "map with a single key");
    if (auto st = match(o->front().key); !st) return st;
    const Value& unit = o->front().value;
    if (unit.is_null()) return {};
    if (cx.mode == Mode::buffered && unit.is_object() && unit.as_object().empty()) return {};
    return at_step(invalid_type(unit, "unit"), 0);
  }
  if (cx.mode == Mode::text) return custom_error("expected value", Anchor::value_start_peek);
  return invalid_type(v, "string or map");
}

namespace detail {

Status read_tag(const Value& tag, std::size_t& index, const std::string_view* names, std::size_t count, bool numeric,
                Ctx& cx) {
  if (const std::string* s = tag.if_string()) {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == *s) {
        index = i;
        return {};
      }
    }
    return unknown_variant(*s, names, count);
  }
  // Integer tags are taken only when the union allows them and only in the buffered family. With
  // count 3, tag 3 is refused as out of range.
  if (numeric && cx.mode == Mode::buffered && tag.kind() == Kind::u64) {
    if (tag.as_u64() >= count) return invalid_value(tag, fmt::format("variant index 0 <= i < {}", count));
    index = static_cast<std::size_t>(tag.as_u64());
    return {};
  }
  return invalid_type(tag, "variant identifier");
}

}  // namespace detail

ParseError locate(DeError e, std::string_view text, Mode mode) {
  // Errors outside the text family carry no position: line stays 0, so to_string gives the message
  // alone.
  if (mode != Mode::text) return ParseError{std::move(e.message)};
  // The path was built innermost-first; reversed, it runs from the root.
  std::reverse(e.path.begin(), e.path.end());
  // The depth limit is set high so that the walk itself never stops on nesting.
  Parser p(text, 1 << 30);
  std::size_t node_start = 0;
  std::size_t key_end = 0;
  bool ok = true;
  int c = p.peek_non_ws();
  node_start = p.offset();
  // Example: for {"a":[1,"x"]} and path 0,1, the walk stops on member 0's value '[', then enters
  // the array, skips 1 and its comma, and stops on '"'.
  for (std::uint32_t step : e.path) {
    if (c != '[' && c != '{') {
      ok = false;
      break;
    }
    const bool object = c == '{';
    p.advance();
    for (std::uint32_t i = 0;; ++i) {
      int n = p.peek_non_ws();
      if (object) {
        if (n != '"' || !p.string()) {
          ok = false;
          break;
        }
        // key_end is recorded after each key; for the target member it moves past the blanks
        // before ':'.
        key_end = p.offset();
        n = p.peek_non_ws();
        if (i == step) key_end = p.offset();
        if (n != ':') {
          ok = false;
          break;
        }
        p.advance();
      }
      c = p.peek_non_ws();
      if (i == step) {
        node_start = p.offset();
        break;
      }
      if (!p.skip_value()) {
        ok = false;
        break;
      }
      if (p.peek_non_ws() != ',') {
        ok = false;
        break;
      }
      p.advance();
    }
    if (!ok) break;
  }
  // If the walk fails, the error is placed at the last node reached.
  std::size_t offset = node_start;
  if (ok) {
    switch (e.anchor) {
      case Anchor::value_start: offset = node_start; break;
      case Anchor::value_start_peek: offset = node_start + 1; break;
      case Anchor::after_key: offset = key_end; break;
      case Anchor::after_value:
        // The parser sits at the node's start, so skipping it gives the end. If the skip fails,
        // the offset stays at the start.
        if (p.skip_value()) offset = p.offset();
        break;
    }
  }
  auto [line, column] = position_of(text, offset);
  return ParseError{std::move(e.message), line, column};
}

Status Codec<std::filesystem::path>::read(const Value& v, std::filesystem::path& out, Ctx&) {
  const std::string* s = v.if_string();
  if (!s) return invalid_type(v, "path string");
  out = *s;
  return {};
}

void Codec<std::filesystem::path>::write(std::string& out, const std::filesystem::path& p) {
  // This throws instead of returning a Status: serialize catches it and cuts the partial output,
  // and to_value turns it into an error result.
  if (!valid_utf8(p.native())) throw WriteFailure{std::string(kInvalidPathUtf8)};
  write_string(out, p.native());
}

Value Codec<std::filesystem::path>::to_value(const std::filesystem::path& p) {
  if (!valid_utf8(p.native())) throw WriteFailure{std::string(kInvalidPathUtf8)};
  return Value(p.native());
}

Status Codec<Uuid>::read(const Value& v, Uuid& out, Ctx&) {
  const std::string* s = v.if_string();
  if (!s) return invalid_type(v, "a formatted UUID string");
  auto id = Uuid::parse(*s);
  // The parser's own message follows the fixed prefix.
  if (!id) return error_at(v, "UUID parsing failed: " + id.error());
  out = *id;
  return {};
}

void Codec<Uuid>::write(std::string& out, const Uuid& id) {
  // The formatted UUID is placed between quotes directly, not through write_string.
  out.push_back('"');
  out += id.to_string();
  out.push_back('"');
}

}  // namespace orvo::json
