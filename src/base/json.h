#pragma once
// The one JSON value type of the system, with its reader and writers.
//
// The value keeps what the wire rules need: members in document order, repeated keys
// (records refuse them; generic lookups take the last), and the kind of every number
// (unsigned 64, signed 64 for negatives, double for everything else). A reader asked to
// keep them holds integers beyond 64 bits as their digits, so that they are written back
// as they were read rather than rounded to a double.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace orvo::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object, big_integer };

// An integer outside the 64-bit ranges, as its JSON text ("-" and digits).
struct BigInteger {
  std::string text;
  friend bool operator==(const BigInteger&, const BigInteger&) = default;
};

class Value {
 public:
  // Constructors are defined below, once Member is complete.
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i)
  noexcept;
  Value(double d) noexcept;
  Value(std::string s) noexcept;
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a) noexcept;
  Value(Object o) noexcept;
  Value(BigInteger b) noexcept;
  // Defined below, once Member is complete.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value array();
  static Value object();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_number() const noexcept {
    return kind() == Kind::u64 || kind() == Kind::i64 || kind() == Kind::f64 || kind() == Kind::big_integer;
  }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Typed access; the caller checks the kind first.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Checked access: null when the kind differs.
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&v_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&v_); }
  Array* if_array() noexcept { return std::get_if<Array>(&v_); }
  Object* if_object() noexcept { return std::get_if<Object>(&v_); }
  const BigInteger* if_big_integer() const noexcept { return std::get_if<BigInteger>(&v_); }
  // Any number as a double / an integer that fits; none otherwise.
  std::optional<double> number_f64() const noexcept;
  std::optional<std::uint64_t> number_u64() const noexcept;
  std::optional<std::int64_t> number_i64() const noexcept;

  // Object member lookup (the last member with the key, as a map would keep it);
  // null when this is not an object or has no such key.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  // Array element; null when out of range or not an array.
  const Value* at(std::size_t index) const noexcept;

  // Typed member lookups, as `find`: null or none when this is not an object, has no
  // such key, or the member is of another kind (agent output is read leniently).
  const std::string* find_text(std::string_view key) const noexcept;
  std::optional<bool> find_bool(std::string_view key) const noexcept;
  // An integer member of kind u64 (a non-negative integer as written).
  std::optional<std::uint64_t> find_u64(std::string_view key) const noexcept;
  // The member of the first of `keys` that is present, whatever its kind.
  const Value* find_first(std::span<const std::string_view> keys) const noexcept;
  const Value* find_first(std::initializer_list<std::string_view> keys) const noexcept {
    return find_first(std::span<const std::string_view>(keys.begin(), keys.size()));
  }
  // The first of `keys` whose member is a text (members of other kinds are passed over).
  const std::string* find_first_text(std::span<const std::string_view> keys) const noexcept;
  const std::string* find_first_text(std::initializer_list<std::string_view> keys) const noexcept {
    return find_first_text(std::span<const std::string_view>(keys.begin(), keys.size()));
  }

  // Building: append a member (objects) or element (arrays).
  Value& push(std::string key, Value v);
  Value& push(Value v);
  // Sets the member, replacing the last one with the key or appending it.
  Value& set(std::string_view key, Value v);

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object, BigInteger> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) noexcept : v_(b) {}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         !std::is_same_v<I, char>) inline Value::Value(I i) noexcept {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) v_ = static_cast<std::int64_t>(i);
    else v_ = static_cast<std::uint64_t>(i);
  } else {
    v_ = static_cast<std::uint64_t>(i);
  }
}
inline Value::Value(double d) noexcept : v_(d) {}
inline Value::Value(std::string s) noexcept : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) noexcept : v_(std::move(a)) {}
inline Value::Value(Object o) noexcept : v_(std::move(o)) {}
inline Value::Value(BigInteger b) noexcept : v_(std::move(b)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

// An object of the given members, in their order: for replies built in place.
inline Value object_of(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v = Value::object();
  for (const auto& [key, value] : members) v.push(std::string(key), value);
  return v;
}

// A reading error: the message alone, plus the position where reading stopped when the
// error belongs to the text (line from 1; column = bytes of that line read so far).
struct ParseError {
  std::string message;
  std::size_t line = 0;  // 0: no position
  std::size_t column = 0;

  // The message with " at line L column C" when it has a position.
  std::string to_string() const;
  orvo::Error to_error() const { return orvo::Error(to_string(), ErrorKind::invalid_data); }
};

template <class T>
using ParseResult = std::expected<T, ParseError>;

inline constexpr int kDefaultDepthLimit = 128;

// Reads one whole document: one value with only whitespace around it.
ParseResult<Value> parse(std::string_view text, int depth_limit = kDefaultDepthLimit);

// A pull reader over text, for readers that must see tokens as they come (the client
// message envelope) and for the record readers' positions. Offsets are byte indexes.
class Parser {
 public:
  explicit Parser(std::string_view text, int depth_limit = kDefaultDepthLimit)
      : text_(text), remaining_depth_(depth_limit) {}

  // Integers beyond 64 bits become BigInteger values instead of doubles (for records
  // that hand values back as they came: the daemon's settings).
  Parser& keep_big_integers() {
    keep_big_integers_ = true;
    return *this;
  }

  // Skips whitespace and returns the next byte without consuming it; -1 at the end.
  int peek_non_ws();
  void advance() { ++pos_; }
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

  // Reads any value at the current position (after whitespace).
  ParseResult<Value> value();
  // Reads a string token at the current position (the opening quote next).
  ParseResult<std::string> string();
  // The same into `out`, replacing what it held (its buffer is reused).
  ParseResult<void> string(std::string& out);
  // Skips a value without building it.
  ParseResult<void> skip_value();
  // Enters a container: counts the depth and consumes the bracket.
  ParseResult<void> enter();
  void leave() { ++remaining_depth_; }

  // Error at the byte just read (position = offset) or the byte about to be read.
  ParseError error_here(std::string message) const;
  ParseError error_peek(std::string message) const;
  // Checks that only whitespace remains ("trailing characters").
  ParseResult<void> finish();

 private:
  ParseResult<Value> value_at(int c);
  ParseResult<void> number(Value* out);
  ParseResult<void> literal(std::string_view rest);
  ParseResult<void> string_into(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_;
  bool keep_big_integers_ = false;
};

// Line and column of a byte offset, by the position rule above.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset);

// Writers. Compact output has no whitespace; strings escape only '"', '\\' and the
// characters below U+0020; numbers keep their kind (a BigInteger its text); a non-finite
// double writes null.
void write(std::string& out, const Value& v);
std::string to_string(const Value& v);
// Two-space indentation, "key": value, empty containers as [] and {}.
std::string to_pretty_string(const Value& v);
void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, std::uint64_t n);
void write_i64(std::string& out, std::int64_t n);
// Shortest text that reads back to the same double: plain notation when the decimal
// exponent lies in -5..15 (whole values with ".0"), else "1e+16" / "1.5e-7" form.
void write_f64(std::string& out, double d);
std::string format_f64(double d);

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view s) noexcept;

// RFC 6901 lookup; null when the pointer does not resolve.
const Value* pointer(const Value& root, std::string_view ptr);

}  // namespace orvo::json
