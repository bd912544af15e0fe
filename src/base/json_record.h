#pragma once
// Record mapping: a type declares its JSON form once and gets every reader and writer
// from that declaration.
//
//   template <> struct orvo::json::Record<CheckpointFile> {
//     static constexpr std::string_view name = "CheckpointFile";
//     static constexpr auto fields = std::tuple{
//         required("path", &CheckpointFile::path),
//         with_default("additions", &CheckpointFile::additions),
//         optional("note", &CheckpointFile::note).skip_none()};
//   };
//
// Three reader families share the rules and differ only where the wire says so:
//   Mode::text      `deserialize_json`: errors carry " at line L column C"; an empty
//                   object is no unit-variant value; integer tags are refused; surplus
//                   array elements are "trailing characters".
//   Mode::buffered  `deserialize`: over an already parsed value, no positions, integer
//                   tags allowed where the union allows them.
//   Mode::value     `from_value`: like buffered, but integer tags and {} unit values are
//                   refused.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"

namespace orvo::json {

enum class Mode : std::uint8_t { text, buffered, value };

// Where, relative to the value at `path`, a text-family error is positioned.
enum class Anchor : std::uint8_t {
  after_value,       // after the value's last byte
  value_start,       // before the value's first byte
  value_start_peek,  // including the value's first byte
  after_key,         // after the member key (path's last step) and the blanks after it
};

struct DeError {
  std::string message;
  std::vector<std::uint32_t> path;  // innermost step first while unwinding
  Anchor anchor = Anchor::after_value;
};

using Status = std::expected<void, DeError>;

struct Ctx {
  Mode mode = Mode::buffered;
};

// ------------------------------------------------------------------ error texts

// "string \"a\"", "integer `5`", "map", … : how an error names the value it met.
std::string unexpected(const Value& v);
std::unexpected<DeError> error_at(const Value& v, std::string message);
std::unexpected<DeError> invalid_type(const Value& v, std::string_view expected);
std::unexpected<DeError> invalid_value(const Value& v, std::string_view expected);
std::unexpected<DeError> invalid_length(std::size_t len, std::string_view expected,
                                        Anchor anchor = Anchor::after_value);
std::unexpected<DeError> missing_field(std::string_view key);
std::unexpected<DeError> duplicate_field(std::string_view key, std::uint32_t member_index);
std::unexpected<DeError> unknown_variant(std::string_view found, const std::string_view* names, std::size_t count);
std::unexpected<DeError> custom_error(std::string message, Anchor anchor = Anchor::after_value);
// Prefixes the path with one step (the member or element index of the failing value).
inline Status at_step(Status st, std::size_t index) {
  if (!st) st.error().path.push_back(static_cast<std::uint32_t>(index));
  return st;
}
// Turns a reader error into the reported error; text-family errors get a position.
ParseError locate(DeError e, std::string_view text, Mode mode);

// Writing fails only for a path that is not valid UTF-8; writers throw this and the
// entry points turn it into an error result.
struct WriteFailure {
  std::string message;
};
inline constexpr std::string_view kInvalidPathUtf8 = "path contains invalid UTF-8 characters";

// ------------------------------------------------------------------ codecs

// Codec<T>: static Status read(const Value&, T&, Ctx&); static void write(std::string&,
// const T&); static Value to_value(const T&). Specialised below and by Record, Enum and
// the union traits.
template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<bool> {
  static Status read(const Value& v, bool& out, Ctx&) {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    out = v.as_bool();
    return {};
  }
  static void write(std::string& out, bool b) { out += b ? "true" : "false"; }
  static Value to_value(bool b) { return Value(b); }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  static Status read(const Value& v, T& out, Ctx&) {
    switch (v.kind()) {
      case Kind::u64: {
        std::uint64_t n = v.as_u64();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(v, integer_name<T>());
        out = static_cast<T>(n);
        return {};
      }
      case Kind::i64: {
        std::int64_t n = v.as_i64();
        if constexpr (std::is_unsigned_v<T>) {
          return invalid_value(v, integer_name<T>());
        } else {
          if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return invalid_value(v, integer_name<T>());
          out = static_cast<T>(n);
          return {};
        }
      }
      default: return invalid_type(v, integer_name<T>());
    }
  }
  static void write(std::string& out, T n) {
    if constexpr (std::is_unsigned_v<T>) write_u64(out, n);
    else write_i64(out, n);
  }
  static Value to_value(T n) { return Value(n); }
};

template <>
struct Codec<double> {
  static Status read(const Value& v, double& out, Ctx&) {
    auto d = v.number_f64();
    if (!d) return invalid_type(v, "f64");
    out = *d;
    return {};
  }
  static void write(std::string& out, double d) { write_f64(out, d); }
  static Value to_value(double d) { return std::isfinite(d) ? Value(d) : Value(); }
};

template <>
struct Codec<std::string> {
  static Status read(const Value& v, std::string& out, Ctx&) {
    const std::string* s = v.if_string();
    if (!s) return invalid_type(v, "a string");
    out = *s;
    return {};
  }
  static void write(std::string& out, const std::string& s) { write_string(out, s); }
  static Value to_value(const std::string& s) { return Value(s); }
};

// File-system paths: any string reads; writing refuses bytes that are not UTF-8.
template <>
struct Codec<std::filesystem::path> {
  static Status read(const Value& v, std::filesystem::path& out, Ctx&);
  static void write(std::string& out, const std::filesystem::path& p);
  static Value to_value(const std::filesystem::path& p);
};

template <>
struct Codec<Uuid> {
  static Status read(const Value& v, Uuid& out, Ctx&);
  static void write(std::string& out, const Uuid& id);
  static Value to_value(const Uuid& id) { return Value(id.to_string()); }
};

// Any JSON value, kept exactly as received.
template <>
struct Codec<Value> {
  static Status read(const Value& v, Value& out, Ctx&) {
    out = v;
    return {};
  }
  static void write(std::string& out, const Value& v) { json::write(out, v); }
  static Value to_value(const Value& v) { return v; }
};

// Optional values: null (or absence, decided by the record) reads as none; none writes
// null unless the record skips it.
template <class T>
struct Codec<std::optional<T>> {
  static Status read(const Value& v, std::optional<T>& out, Ctx& cx) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto st = Codec<T>::read(v, inner, cx); !st) return st;
    out = std::move(inner);
    return {};
  }
  static void write(std::string& out, const std::optional<T>& o) {
    if (o) Codec<T>::write(out, *o);
    else out += "null";
  }
  static Value to_value(const std::optional<T>& o) { return o ? Codec<T>::to_value(*o) : Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(const Value& v, std::vector<T>& out, Ctx& cx) {
    const Array* a = v.if_array();
    if (!a) return invalid_type(v, "a sequence");
    out.clear();
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      T item{};
      if (auto st = Codec<T>::read((*a)[i], item, cx); !st) return at_step(std::move(st), i);
      out.push_back(std::move(item));
    }
    return {};
  }
  static void write(std::string& out, const std::vector<T>& items) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out.push_back(',');
      Codec<T>::write(out, items[i]);
    }
    out.push_back(']');
  }
  static Value to_value(const std::vector<T>& items) {
    Array a;
    a.reserve(items.size());
    for (const T& item : items) a.push_back(Codec<T>::to_value(item));
    return Value(std::move(a));
  }
};

// String-keyed maps: a later repeated key replaces the earlier one.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Status read(const Value& v, std::map<std::string, T>& out, Ctx& cx) {
    const Object* o = v.if_object();
    if (!o) return invalid_type(v, "a map");
    out.clear();
    for (std::size_t i = 0; i < o->size(); ++i) {
      T item{};
      if (auto st = Codec<T>::read((*o)[i].value, item, cx); !st) return at_step(std::move(st), i);
      out.insert_or_assign((*o)[i].key, std::move(item));
    }
    return {};
  }
  static void write(std::string& out, const std::map<std::string, T>& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, item] : m) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, k);
      out.push_back(':');
      Codec<T>::write(out, item);
    }
    out.push_back('}');
  }
  static Value to_value(const std::map<std::string, T>& m) {
    Object o;
    for (const auto& [k, item] : m) o.push_back(Member{k, Codec<T>::to_value(item)});
    return Value(std::move(o));
  }
};

// ------------------------------------------------------------------ unit enumerations

// template <> struct orvo::json::Enum<RuntimeMode> {
//   static constexpr std::string_view name = "RuntimeMode";
//   static constexpr std::array<std::string_view, 5> names = {"plan", "ask", …};
// };
// The enumerators hold 0 … N-1 in declaration order.
template <class E>
struct Enum;

template <class E>
concept EnumDeclared = requires {
  Enum<E>::names;
};

template <class E>
std::string_view enum_name(E e) {
  return Enum<E>::names[static_cast<std::size_t>(e)];
}

template <class E>
std::optional<E> enum_from_name(std::string_view s) {
  const auto& names = Enum<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Reads the unit-variant shapes: "name", {"name":null}, and in the buffered family
// {"name":{}}.
Status read_unit_variant(const Value& v, std::size_t& index, const std::string_view* names, std::size_t count, Ctx& cx);

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E> && EnumDeclared<E>>> {
  static Status read(const Value& v, E& out, Ctx& cx) {
    std::size_t index = 0;
    if (auto st = read_unit_variant(v, index, Enum<E>::names.data(), Enum<E>::names.size(), cx); !st) return st;
    out = static_cast<E>(index);
    return {};
  }
  static void write(std::string& out, E e) { write_string(out, enum_name(e)); }
  static Value to_value(E e) { return Value(std::string(enum_name(e))); }
};

// ------------------------------------------------------------------ records

enum class Presence : std::uint8_t { required, defaulted, optional };
enum class Emit : std::uint8_t { always, skip_none, skip_empty, never, custom };

template <class C, class M, class Cd = Codec<M>>
struct Field {
  using Owner = C;
  using Type = M;
  using FieldCodec = Cd;
  std::string_view key;
  M C::*member;
  Presence presence = Presence::required;
  Emit emit = Emit::always;
  bool array_default = false;
  bool (*skip)(const M&) = nullptr;

  // Left out of the written object when it holds none / is empty / always.
  constexpr Field skip_none() const {
    Field f = *this;
    f.emit = Emit::skip_none;
    return f;
  }
  constexpr Field skip_empty() const {
    Field f = *this;
    f.emit = Emit::skip_empty;
    return f;
  }
  constexpr Field never_written() const {
    Field f = *this;
    f.emit = Emit::never;
    return f;
  }
  constexpr Field skip_if(bool (*pred)(const M&)) const {
    Field f = *this;
    f.emit = Emit::custom;
    f.skip = pred;
    return f;
  }
  // In the array form the element must be given even though the object form may omit it.
  constexpr Field no_array_default() const {
    Field f = *this;
    f.array_default = false;
    return f;
  }
  // Reads and writes the member through another codec.
  template <class Other>
  constexpr Field<C, M, Other> via() const {
    return Field<C, M, Other>{key, member, presence, emit, array_default, skip};
  }
};

// A key that must be present.
template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*member) {
  return Field<C, M>{key, member, Presence::required, Emit::always, false, nullptr};
}
// A key that takes the member's initial value when absent (null is refused).
template <class C, class M>
constexpr Field<C, M> with_default(std::string_view key, M C::*member) {
  return Field<C, M>{key, member, Presence::defaulted, Emit::always, true, nullptr};
}
// An optional key: absent or null is none; written as null unless skipped.
template <class C, class M>
constexpr Field<C, M> optional(std::string_view key, M C::*member) {
  return Field<C, M>{key, member, Presence::optional, Emit::always, true, nullptr};
}

template <class T>
struct Record;

template <class T>
concept RecordDeclared = requires {
  Record<T>::fields;
};

template <class T>
std::string record_description() {
  return "struct " + std::string(Record<T>::name);
}

// What a record's reader names as expected when it meets neither an object nor an
// array: "struct Name" unless the record declares `expecting`.
template <class T>
std::string record_expecting() {
  if constexpr (requires { Record<T>::expecting; }) return std::string(Record<T>::expecting);
  else return record_description<T>();
}

namespace detail {

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class F>
bool field_skipped(const F& f, const typename F::Type& v) {
  switch (f.emit) {
    case Emit::always: return false;
    case Emit::never: return true;
    case Emit::custom: return f.skip(v);
    case Emit::skip_none:
      if constexpr (requires { v.has_value(); }) return !v.has_value();
      else return false;
    case Emit::skip_empty:
      if constexpr (requires { v.empty(); }) return v.empty();
      else return false;
  }
  return false;
}

inline void write_key(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);  // keys are plain identifiers
  out += "\":";
}

template <class T>
consteval bool record_keys_distinct() {
  constexpr std::size_t N = field_count<T>();
  return []<std::size_t... I>(std::index_sequence<I...>) {
    const std::array<std::string_view, N> keys{std::get<I>(Record<T>::fields).key...};
    for (std::size_t a = 0; a < N; ++a) {
      for (std::size_t b = a + 1; b < N; ++b) {
        if (keys[a] == keys[b]) return false;
      }
    }
    return true;
  }
  (std::make_index_sequence<N>{});
}

}  // namespace detail

// Reads a record from the members of an object; `skip_member` names one member to pass
// over (the tag of an internally tagged union).
template <class T>
Status read_record_members(const Object& members, T& out, Ctx& cx, std::size_t skip_member = SIZE_MAX) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t N = detail::field_count<T>();
  std::array<bool, N> seen{};
  // Writers give the fields in declaration order, so the field after the last one met is
  // tried first; with distinct keys the match is the same either way.
  std::size_t next = detail::record_keys_distinct<T>() ? 0 : N;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i == skip_member) continue;
    const Member& m = members[i];
    Status st;
    auto take = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
      next = I + 1;
      if (seen[I]) {
        st = duplicate_field(m.key, static_cast<std::uint32_t>(i));
      } else {
        seen[I] = true;
        st = at_step(std::remove_cvref_t<decltype(std::get<I>(fields))>::FieldCodec::read(
                         m.value, out.*(std::get<I>(fields).member), cx),
                     i);
      }
      return true;
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      const bool hit =
          ((I == next && std::get<I>(fields).key == m.key && take(std::integral_constant<std::size_t, I>{})) || ...);
      if (!hit) {
        (void)((std::get<I>(fields).key == m.key && take(std::integral_constant<std::size_t, I>{})) || ...);
      }
    }
    (std::make_index_sequence<N>{});
    if (!st) return st;
  }
  Status missing;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(((!seen[I] && std::get<I>(fields).presence == Presence::required)
                ? (missing = missing_field(std::get<I>(fields).key), true)
                : false) ||
           ...);
  }
  (std::make_index_sequence<N>{});
  return missing;
}

// Reads a record from array elements [first, end) in declaration order.
template <class T>
Status read_record_elements(const Array& items, std::size_t first, T& out, Ctx& cx, std::string_view description) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t N = detail::field_count<T>();
  const std::size_t given = items.size() - first;
  Status st;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
             const auto& f = std::get<I>(fields);
             if (I < given) {
               st = at_step(std::remove_cvref_t<decltype(f)>::FieldCodec::read(items[first + I], out.*(f.member), cx),
                            first + I);
               return !st;
             }
             if (!f.array_default) {
               st = invalid_length(I, description);
               return true;
             }
             return false;
           }()) ||
           ...);
  }
  (std::make_index_sequence<N>{});
  if (!st) return st;
  if (given > N) {
    if (cx.mode == Mode::text) {
      DeError e{"trailing characters", {static_cast<std::uint32_t>(first + N)}, Anchor::value_start_peek};
      return std::unexpected(std::move(e));
    }
    return invalid_length(given, N == 1 ? "1 element in sequence" : std::to_string(N) + " elements in sequence");
  }
  return {};
}

template <class T>
Status read_record(const Value& v, T& out, Ctx& cx, bool allow_array = true) {
  if (const Object* o = v.if_object()) return read_record_members(*o, out, cx);
  if (const Array* a = v.if_array(); a && allow_array) {
    std::string desc = record_description<T>();
    desc += " with " + std::to_string(detail::field_count<T>()) +
            (detail::field_count<T>() == 1 ? " element" : " elements");
    return read_record_elements(*a, 0, out, cx, desc);
  }
  return invalid_type(v, record_expecting<T>());
}

// Appends the record's members to an object being written; `first` tells whether a
// member was written before.
template <class T>
void write_record_members(std::string& out, const T& value, bool first) {
  constexpr auto& fields = Record<T>::fields;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& member = value.*(f.member);
           if (detail::field_skipped(f, member)) return;
           if (!first) out.push_back(',');
           first = false;
           detail::write_key(out, f.key);
           std::remove_cvref_t<decltype(f)>::FieldCodec::write(out, member);
         }()),
         ...);
      },
      fields);
}

template <class T>
void record_members_to_value(Object& out, const T& value) {
  constexpr auto& fields = Record<T>::fields;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& member = value.*(f.member);
           if (detail::field_skipped(f, member)) return;
           out.push_back(Member{std::string(f.key), std::remove_cvref_t<decltype(f)>::FieldCodec::to_value(member)});
         }()),
         ...);
      },
      fields);
}

// The codec a record gets from its declaration.
template <class T>
struct RecordCodec {
  static Status read(const Value& v, T& out, Ctx& cx) { return read_record(v, out, cx); }
  static void write(std::string& out, const T& value) {
    out.push_back('{');
    write_record_members(out, value, true);
    out.push_back('}');
  }
  static Value to_value(const T& value) {
    Object o;
    o.reserve(detail::field_count<T>());
    record_members_to_value(o, value);
    return Value(std::move(o));
  }
};

template <class T>
struct Codec<T, std::enable_if_t<RecordDeclared<T>>> : RecordCodec<T> {};

// ------------------------------------------------------------------ tagged unions

// A union type exposes its std::variant through Union<T>::get, and says how it is
// tagged. Alternatives are records (a record with no fields is a unit alternative) or,
// for external tagging, any type with a codec.
//
//   template <> struct orvo::json::Union<SessionWorkspace> {
//     static constexpr std::string_view name = "SessionWorkspace";
//     static constexpr UnionStyle style = UnionStyle::internal;
//     static constexpr std::string_view tag = "kind";
//     static constexpr std::array<std::string_view, 3> tags = {"local", "newWorktree", "worktree"};
//     static constexpr bool numeric_tags = true;   // buffered family may give the index
//     static auto& get(SessionWorkspace& w) { return w.value; }
//     static const auto& get(const SessionWorkspace& w) { return w.value; }
//   };
enum class UnionStyle : std::uint8_t { internal, adjacent, external, untagged };

template <class T>
struct Union;

template <class T>
concept UnionDeclared = requires {
  Union<T>::style;
};

namespace detail {

template <class U>
using VariantOf = std::remove_cvref_t<decltype(Union<U>::get(std::declval<U&>()))>;

template <class A>
constexpr bool is_unit_alternative() {
  if constexpr (RecordDeclared<A>) return field_count<A>() == 0;
  else return false;
}

template <class U>
constexpr bool numeric_tags() {
  if constexpr (requires { Union<U>::numeric_tags; }) return Union<U>::numeric_tags;
  else return false;
}

// Reads the tag value into an alternative index.
Status read_tag(const Value& tag, std::size_t& index, const std::string_view* names, std::size_t count, bool numeric,
                Ctx& cx);

// Calls f(std::integral_constant<I>) for the runtime index.
template <class V, class F>
decltype(auto) visit_index(std::size_t index, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
    using R = decltype(f(std::integral_constant<std::size_t, 0>{}));
    if constexpr (std::is_void_v<R>) {
      (void)((index == I ? (f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    } else {
      R r{};
      (void)((index == I ? (r = f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
      return r;
    }
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class U>
std::string union_description(std::string_view prefix) {
  return std::string(prefix) + std::string(Union<U>::name);
}

template <class A>
std::string alternative_description() {
  std::string d = record_description<A>();
  d += " with " + std::to_string(field_count<A>()) + (field_count<A>() == 1 ? " element" : " elements");
  return d;
}

// Reads alternative `index` of an internally tagged union from the members of an object
// (passing over the tag member at `skip_or_first`) or from array elements starting at
// `skip_or_first`. The variant's own record is read by the buffered rules.
template <class U, class Source>
Status read_internal_alternative(std::size_t index, const Source& source, std::size_t skip_or_first, U& out, Ctx& cx) {
  using V = VariantOf<U>;
  Ctx inner{cx.mode == Mode::text ? Mode::buffered : cx.mode};
  return visit_index<V>(index, [&](auto I) -> Status {
    using A = std::variant_alternative_t<decltype(I)::value, V>;
    A alt{};
    Status st;
    if constexpr (is_unit_alternative<A>()) {
      if constexpr (std::is_same_v<Source, Array>) {
        if (source.size() > skip_or_first) {
          st = invalid_length(source.size() - skip_or_first, "0 elements in sequence");
        }
      }
    } else if constexpr (std::is_same_v<Source, Array>) {
      st = read_record_elements(source, skip_or_first, alt, inner, alternative_description<A>());
    } else {
      st = read_record_members(source, alt, inner, skip_or_first);
    }
    if (!st) {
      if (cx.mode == Mode::text) {
        // The variant is read from the buffered members; its errors sit after the union.
        st.error().path.clear();
        st.error().anchor = Anchor::after_value;
      }
      return st;
    }
    Union<U>::get(out).template emplace<decltype(I)::value>(std::move(alt));
    return {};
  });
}

template <class U>
Status read_internal(const Value& v, U& out, Ctx& cx) {
  constexpr auto& names = Union<U>::tags;
  const std::string_view tag = Union<U>::tag;
  std::size_t index = 0;
  if (const Object* o = v.if_object()) {
    std::size_t tag_at = SIZE_MAX;
    for (std::size_t i = 0; i < o->size(); ++i) {
      if ((*o)[i].key != tag) continue;
      if (tag_at != SIZE_MAX) return duplicate_field(tag, static_cast<std::uint32_t>(i));
      tag_at = i;
      if (auto st = read_tag((*o)[i].value, index, names.data(), names.size(), numeric_tags<U>(), cx); !st) {
        return at_step(std::move(st), i);
      }
    }
    if (tag_at == SIZE_MAX) return missing_field(tag);
    return read_internal_alternative(index, *o, tag_at, out, cx);
  }
  if (const Array* a = v.if_array()) {
    if (a->empty()) return missing_field(tag);
    if (auto st = read_tag((*a)[0], index, names.data(), names.size(), numeric_tags<U>(), cx); !st) {
      return at_step(std::move(st), 0);
    }
    return read_internal_alternative(index, *a, 1, out, cx);
  }
  return invalid_type(v, union_description<U>("internally tagged enum "));
}

template <class U>
void write_internal(std::string& out, const U& value) {
  const auto& var = Union<U>::get(value);
  out += "{\"";
  out.append(Union<U>::tag);
  out += "\":";
  write_string(out, Union<U>::tags[var.index()]);
  std::visit([&](const auto& alt) { write_record_members(out, alt, false); }, var);
  out.push_back('}');
}

template <class U>
Value internal_to_value(const U& value) {
  const auto& var = Union<U>::get(value);
  Object o;
  o.push_back(Member{std::string(Union<U>::tag), Value(std::string(Union<U>::tags[var.index()]))});
  std::visit([&](const auto& alt) { record_members_to_value(o, alt); }, var);
  return Value(std::move(o));
}

template <class U>
Status read_adjacent(const Value& v, U& out, Ctx& cx) {
  using V = VariantOf<U>;
  constexpr auto& names = Union<U>::tags;
  const std::string_view tag = Union<U>::tag;
  const std::string_view content = Union<U>::content;
  const Value* content_value = nullptr;
  std::size_t content_at = 0;
  std::size_t tag_at = 0;
  std::size_t index = 0;
  bool have_tag = false;
  if (const Object* o = v.if_object()) {
    for (std::size_t i = 0; i < o->size(); ++i) {
      const Member& m = (*o)[i];
      if (m.key == tag) {
        if (have_tag) return duplicate_field(tag, static_cast<std::uint32_t>(i));
        have_tag = true;
        tag_at = i;
        if (auto st = read_tag(m.value, index, names.data(), names.size(), numeric_tags<U>(), cx); !st) {
          return at_step(std::move(st), i);
        }
      } else if (m.key == content) {
        if (content_value) return duplicate_field(content, static_cast<std::uint32_t>(i));
        content_value = &m.value;
        content_at = i;
      }
    }
    if (!have_tag) return missing_field(tag);
  } else if (const Array* a = v.if_array()) {
    std::string desc = union_description<U>("adjacently tagged enum ");
    if (a->empty()) return invalid_length(0, desc);
    if (auto st = read_tag((*a)[0], index, names.data(), names.size(), numeric_tags<U>(), cx); !st) {
      return at_step(std::move(st), 0);
    }
    if (a->size() < 2) return invalid_length(1, desc);
    if (a->size() > 2) return invalid_length(a->size(), "2 elements in sequence");
    content_value = &(*a)[1];
    content_at = 1;
  } else {
    return invalid_type(v, union_description<U>("adjacently tagged enum "));
  }
  return visit_index<V>(index, [&](auto I) -> Status {
    using A = std::variant_alternative_t<decltype(I)::value, V>;
    A alt{};
    // Content that came before the tag was held as a buffered value until the tag was
    // known, so the buffered rules read it; its errors sit after the tag's value.
    const bool content_first = cx.mode == Mode::text && content_at < tag_at;
    Ctx inner{content_first ? Mode::buffered : cx.mode};
    if (!content_value) {
      if constexpr (!is_unit_alternative<A>()) return missing_field(content);
    } else if (auto st = Codec<A>::read(*content_value, alt, inner); !st) {
      if (!content_first) return at_step(std::move(st), content_at);
      st.error().path.assign(1, static_cast<std::uint32_t>(tag_at));
      st.error().anchor = Anchor::after_value;
      return st;
    }
    Union<U>::get(out).template emplace<decltype(I)::value>(std::move(alt));
    return {};
  });
}

template <class U>
void write_adjacent(std::string& out, const U& value) {
  const auto& var = Union<U>::get(value);
  out += "{\"";
  out.append(Union<U>::tag);
  out += "\":";
  write_string(out, Union<U>::tags[var.index()]);
  out += ",\"";
  out.append(Union<U>::content);
  out += "\":";
  std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::write(out, alt); }, var);
  out.push_back('}');
}

template <class U>
Value adjacent_to_value(const U& value) {
  const auto& var = Union<U>::get(value);
  Object o;
  o.push_back(Member{std::string(Union<U>::tag), Value(std::string(Union<U>::tags[var.index()]))});
  std::visit(
      [&](const auto& alt) {
        o.push_back(Member{std::string(Union<U>::content), Codec<std::remove_cvref_t<decltype(alt)>>::to_value(alt)});
      },
      var);
  return Value(std::move(o));
}

template <class U>
Status read_external(const Value& v, U& out, Ctx& cx) {
  using V = VariantOf<U>;
  constexpr auto& names = Union<U>::tags;
  std::size_t index = 0;
  const Value* payload = nullptr;
  if (v.is_string()) {
    if (auto st = read_tag(v, index, names.data(), names.size(), false, cx); !st) return st;
  } else if (const Object* o = v.if_object()) {
    if (o->size() != 1) {
      if (cx.mode == Mode::text) return custom_error("expected value", Anchor::value_start_peek);
      return invalid_value(v, "map with a single key");
    }
    Value key(o->front().key);
    if (auto st = read_tag(key, index, names.data(), names.size(), false, cx); !st) return st;
    payload = &o->front().value;
  } else {
    if (cx.mode == Mode::text) return custom_error("expected value", Anchor::value_start_peek);
    return invalid_type(v, "string or map");
  }
  return visit_index<V>(index, [&](auto I) -> Status {
    using A = std::variant_alternative_t<decltype(I)::value, V>;
    A alt{};
    if constexpr (is_unit_alternative<A>()) {
      if (payload && !payload->is_null()) {
        bool empty_map = payload->is_object() && payload->as_object().empty();
        if (!(empty_map && cx.mode == Mode::buffered)) return at_step(invalid_type(*payload, "unit"), 0);
      }
    } else {
      if (!payload) {
        return custom_error(RecordDeclared<A> ? "invalid type: unit variant, expected struct variant"
                                              : "invalid type: unit variant, expected newtype variant");
      }
      if (auto st = Codec<A>::read(*payload, alt, cx); !st) return at_step(std::move(st), 0);
    }
    Union<U>::get(out).template emplace<decltype(I)::value>(std::move(alt));
    return {};
  });
}

template <class U>
void write_external(std::string& out, const U& value) {
  const auto& var = Union<U>::get(value);
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        if constexpr (is_unit_alternative<A>()) {
          write_string(out, Union<U>::tags[var.index()]);
        } else {
          out.push_back('{');
          write_string(out, Union<U>::tags[var.index()]);
          out.push_back(':');
          Codec<A>::write(out, alt);
          out.push_back('}');
        }
      },
      var);
}

template <class U>
Value external_to_value(const U& value) {
  const auto& var = Union<U>::get(value);
  return std::visit(
      [&](const auto& alt) -> Value {
        using A = std::remove_cvref_t<decltype(alt)>;
        if constexpr (is_unit_alternative<A>()) {
          return Value(std::string(Union<U>::tags[var.index()]));
        } else {
          Object o;
          o.push_back(Member{std::string(Union<U>::tags[var.index()]), Codec<A>::to_value(alt)});
          return Value(std::move(o));
        }
      },
      var);
}

template <class U>
Status read_untagged(const Value& v, U& out, Ctx& cx) {
  using V = VariantOf<U>;
  Ctx inner{cx.mode == Mode::text ? Mode::buffered : cx.mode};
  bool matched = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
             using A = std::variant_alternative_t<I, V>;
             A alt{};
             Status st;
             if constexpr (RecordDeclared<A>) st = read_record(v, alt, inner, /*allow_array=*/false);
             else st = Codec<A>::read(v, alt, inner);
             if (!st) return false;
             Union<U>::get(out).template emplace<I>(std::move(alt));
             matched = true;
             return true;
           }()) ||
           ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
  if (!matched) {
    return custom_error("data did not match any variant of untagged enum " + std::string(Union<U>::name));
  }
  return {};
}

template <class U>
void write_untagged(std::string& out, const U& value) {
  std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::write(out, alt); },
             Union<U>::get(value));
}

template <class U>
Value untagged_to_value(const U& value) {
  return std::visit([&](const auto& alt) { return Codec<std::remove_cvref_t<decltype(alt)>>::to_value(alt); },
                    Union<U>::get(value));
}

}  // namespace detail

// The codec a union gets from its declaration.
template <class U>
struct UnionCodec {
  static constexpr UnionStyle style = Union<U>::style;
  static Status read(const Value& v, U& out, Ctx& cx) {
    if constexpr (style == UnionStyle::internal) return detail::read_internal(v, out, cx);
    else if constexpr (style == UnionStyle::adjacent) return detail::read_adjacent(v, out, cx);
    else if constexpr (style == UnionStyle::external) return detail::read_external(v, out, cx);
    else return detail::read_untagged(v, out, cx);
  }
  static void write(std::string& out, const U& value) {
    if constexpr (style == UnionStyle::internal) detail::write_internal(out, value);
    else if constexpr (style == UnionStyle::adjacent) detail::write_adjacent(out, value);
    else if constexpr (style == UnionStyle::external) detail::write_external(out, value);
    else detail::write_untagged(out, value);
  }
  static Value to_value(const U& value) {
    if constexpr (style == UnionStyle::internal) return detail::internal_to_value(value);
    else if constexpr (style == UnionStyle::adjacent) return detail::adjacent_to_value(value);
    else if constexpr (style == UnionStyle::external) return detail::external_to_value(value);
    else return detail::untagged_to_value(value);
  }
};

template <class U>
struct Codec<U, std::enable_if_t<UnionDeclared<U> && !RecordDeclared<U>>> : UnionCodec<U> {};

// Large records and unions are compiled once: the header that declares the type says
// ORVO_JSON_CODEC_EXTERN(T) right after its Record/Union declaration (at global scope),
// and one .cpp file says ORVO_JSON_CODEC_DEFINE(T). Every other user then calls the
// compiled codec instead of instantiating the whole table again.
#define ORVO_JSON_CODEC_EXTERN(T)                                                                  \
  template <>                                                                                      \
  struct orvo::json::Codec<T> {                                                                    \
    static ::orvo::json::Status read(const ::orvo::json::Value& v, T& out, ::orvo::json::Ctx& cx); \
    static void write(std::string& out, const T& value);                                           \
    static ::orvo::json::Value to_value(const T& value);                                           \
    static constexpr bool compiled_from_declaration = true;                                        \
  }

#define ORVO_JSON_CODEC_DEFINE(T)                                                                                \
  ::orvo::json::Status orvo::json::Codec<T>::read(const ::orvo::json::Value& v, T& out, ::orvo::json::Ctx& cx) { \
    return ::orvo::json::detail::DefaultCodec<T>::read(v, out, cx);                                              \
  }                                                                                                              \
  void orvo::json::Codec<T>::write(std::string& out, const T& value) {                                           \
    ::orvo::json::detail::DefaultCodec<T>::write(out, value);                                                    \
  }                                                                                                              \
  ::orvo::json::Value orvo::json::Codec<T>::to_value(const T& value) {                                           \
    return ::orvo::json::detail::DefaultCodec<T>::to_value(value);                                               \
  }

namespace detail {
template <class T>
using DefaultCodec = std::conditional_t<RecordDeclared<T>, RecordCodec<T>, UnionCodec<T>>;
}  // namespace detail

// ------------------------------------------------------------------ straight from the text

// A fast path for large documents read by the buffered rules: reads the value at the
// parser's position into `out` with no value tree in between for records in object form,
// lists, optionals and strings (anything else is read as a value and then by its codec).
// It says only whether it read: on anything it does not read exactly as Codec<T>::read
// would read the parsed value in Mode::buffered (an error, or a form it leaves to the
// codec, such as a record written as an array), it returns false with the parser inside
// the value and `out` partly written. The caller then reads the text again through a
// value, which gives the answer, error texts included.
template <class T>
bool read_direct(Parser& p, T& out);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Whether T is read by the codec its Record declaration gives (inline or compiled once).
template <class T>
constexpr bool read_by_record_codec() {
  if constexpr (!RecordDeclared<T>) return false;
  else if constexpr (std::is_base_of_v<RecordCodec<T>, Codec<T>>) return true;
  else if constexpr (requires { Codec<T>::compiled_from_declaration; }) return true;
  else return false;
}

// Keys are short: compared in place rather than through a call to memcmp.
inline bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

template <class Cd, class T>
bool read_direct_as_value(Parser& p, T& out) {
  auto v = p.value();
  if (!v) return false;
  Ctx cx{Mode::buffered};
  return Cd::read(*v, out, cx).has_value();
}

// As read_record_members over the object's members, field for field.
template <class T>
bool read_direct_record(Parser& p, T& out) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t N = field_count<T>();
  if (p.peek_non_ws() != '{' || !p.enter()) return false;
  static constexpr auto keys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{std::get<I>(Record<T>::fields).key...};
  }
  (std::make_index_sequence<N>{});
  std::array<bool, N> seen{};
  std::size_t next = record_keys_distinct<T>() ? 0 : N;
  // Only needed until the member's field is found, before its value is read.
  thread_local std::string key;
  if (p.peek_non_ws() == '}') {
    p.advance();
  } else {
    for (;;) {
      if (p.peek_non_ws() != '"' || !p.string(key)) return false;
      if (p.peek_non_ws() != ':') return false;
      p.advance();
      bool read = true;
      auto take = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
        next = I + 1;
        if (seen[I]) {
          read = false;  // a repeated key
          return true;
        }
        seen[I] = true;
        using F = std::remove_cvref_t<decltype(std::get<I>(fields))>;
        auto& member = out.*(std::get<I>(fields).member);
        if constexpr (std::is_same_v<typename F::FieldCodec, Codec<typename F::Type>>) read = read_direct(p, member);
        else read = read_direct_as_value<typename F::FieldCodec>(p, member);
        return true;
      };
      // The field the tree reader would pick: with distinct keys the one match, looked
      // for from the field after the last one met (writers skip absent fields, so it
      // is most often a few places on); else the hinted field, then the first match.
      std::size_t found = N;
      if constexpr (record_keys_distinct<T>()) {
        for (std::size_t k = 0; k < N; ++k) {
          const std::size_t i = next + k < N ? next + k : next + k - N;
          if (same_key(keys[i], key)) {
            found = i;
            break;
          }
        }
      } else {
        if (next < N && same_key(keys[next], key)) found = next;
        for (std::size_t i = 0; i < N && found == N; ++i) {
          if (same_key(keys[i], key)) found = i;
        }
      }
      const bool hit = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((I == found && take(std::integral_constant<std::size_t, I>{})) || ...);
      }
      (std::make_index_sequence<N>{});
      if (!hit && !p.skip_value()) return false;
      if (!read) return false;
      const int sep = p.peek_non_ws();
      p.advance();
      if (sep == ',') continue;
      if (sep == '}') break;
      return false;
    }
  }
  p.leave();
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((seen[I] || std::get<I>(fields).presence != Presence::required) && ...);
  }
  (std::make_index_sequence<N>{});
}

}  // namespace detail

template <class T>
bool read_direct(Parser& p, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return p.peek_non_ws() == '"' && p.string(out).has_value();
  } else if constexpr (std::is_same_v<T, Uuid>) {
    thread_local std::string text;
    if (p.peek_non_ws() != '"' || !p.string(text)) return false;
    auto id = Uuid::parse(text);
    if (!id) return false;
    out = *id;
    return true;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (p.peek_non_ws() == 'n') {
      if (!p.value()) return false;
      out.reset();
      return true;
    }
    return read_direct(p, out.emplace());
  } else if constexpr (detail::IsVector<T>::value) {
    if (p.peek_non_ws() != '[' || !p.enter()) return false;
    out.clear();
    if (p.peek_non_ws() == ']') {
      p.advance();
      p.leave();
      return true;
    }
    for (;;) {
      if (!read_direct(p, out.emplace_back())) return false;
      const int sep = p.peek_non_ws();
      p.advance();
      if (sep == ',') continue;
      if (sep != ']') return false;
      p.leave();
      return true;
    }
  } else if constexpr (detail::read_by_record_codec<T>()) {
    return detail::read_direct_record(p, out);
  } else {
    return detail::read_direct_as_value<Codec<T>>(p, out);
  }
}

// ------------------------------------------------------------------ entry points

// How the text family reads numbers: integers beyond 64 bits as doubles (the rule of
// the wire) or kept as their digits (Parser::keep_big_integers).
enum class BigIntegers : std::uint8_t { as_double, keep };

// Text family: reads one whole document into T.
template <class T>
ParseResult<T> deserialize_json(std::string_view text, BigIntegers big = BigIntegers::as_double) {
  Parser p(text);
  if (big == BigIntegers::keep) p.keep_big_integers();
  auto v = p.value();
  if (!v) return std::unexpected(std::move(v.error()));
  Ctx cx{Mode::text};
  T out{};
  if (auto st = Codec<T>::read(*v, out, cx); !st)
    return std::unexpected(locate(std::move(st.error()), text, Mode::text));
  if (auto r = p.finish(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Buffered family: reads T from a parsed value.
template <class T>
ParseResult<T> deserialize(const Value& v) {
  Ctx cx{Mode::buffered};
  T out{};
  if (auto st = Codec<T>::read(v, out, cx); !st)
    return std::unexpected(locate(std::move(st.error()), {}, Mode::buffered));
  return out;
}

// Value family: reads T from a generic value (stricter about tags and unit values).
template <class T>
ParseResult<T> from_value(const Value& v) {
  Ctx cx{Mode::value};
  T out{};
  if (auto st = Codec<T>::read(v, out, cx); !st) return std::unexpected(locate(std::move(st.error()), {}, Mode::value));
  return out;
}

// Compact text, appended to `out`; fails only on a path that is not UTF-8.
template <class T>
Result<void> serialize(std::string& out, const T& value) {
  const std::size_t mark = out.size();
  try {
    Codec<T>::write(out, value);
  } catch (const WriteFailure& f) {
    out.resize(mark);
    return fail(f.message, ErrorKind::invalid_data);
  }
  return {};
}

template <class T>
Result<std::string> serialize(const T& value) {
  std::string out;
  if (auto r = serialize(out, value); !r) return std::unexpected(std::move(r.error()));
  return out;
}

template <class T>
Result<Value> to_value(const T& value) {
  try {
    return Codec<T>::to_value(value);
  } catch (const WriteFailure& f) {
    return fail(f.message, ErrorKind::invalid_data);
  }
}

}  // namespace orvo::json
