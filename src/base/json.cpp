/*
 * Reads JSON text into Value trees, writes Value trees back as compact or indented JSON text, and
 * resolves JSON Pointers; it also holds the lookup and building helpers of Value. A Parser walks
 * text_ with a cursor pos_: value() or parse() dispatches on the first non-whitespace byte to
 * Reader::at, which recurses through containers while enter() bounds the depth, and finish()
 * refuses anything but whitespace after the top value. The elements and members of open containers
 * collect on per-thread pending stacks and are moved into an Array or Object once the closing
 * bracket is read. Strings are checked as UTF-8 and their escapes decoded as they are copied,
 * numbers become u64, i64, double or optionally their integer text, and errors carry a line and
 * column derived from the byte offset where reading stopped.
 */
#include "base/json.h"

#include "base/utf8.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace orvo::json {

// ---------------------------------------------------------------- Value

std::optional<double> Value::number_f64() const noexcept {
  // Every numeric kind converts, but integers above 2^53 round to the nearest double:
  // 9007199254740993 gives 9007199254740992.
  switch (kind()) {
    case Kind::u64: return static_cast<double>(std::get<std::uint64_t>(v_));
    case Kind::i64: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::f64: return std::get<double>(v_);
    case Kind::big_integer: {
      // The reader kept only integers that a double can hold (rounded).
      const std::string& t = std::get<BigInteger>(v_).text;
      double d = 0;
      // The stored text is the integer token as read, with any leading '-', which from_chars
      // accepts.
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      if (ec != std::errc()) return std::nullopt;
      return d;
    }
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> Value::number_u64() const noexcept {
  // Only the u64 kind converts, so a negative integer or 3.0 gives nullopt. The reader stores
  // every non-negative integer that fits as u64.
  if (kind() == Kind::u64) return std::get<std::uint64_t>(v_);
  return std::nullopt;
}

std::optional<std::int64_t> Value::number_i64() const noexcept {
  if (kind() == Kind::i64) return std::get<std::int64_t>(v_);
  // A u64 converts only up to INT64_MAX; 2^63 and above give nullopt rather than a wrapped
  // negative.
  if (kind() == Kind::u64 && std::get<std::uint64_t>(v_) <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(std::get<std::uint64_t>(v_));
  }
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = if_object();
  if (!o) return nullptr;
  // Scanning from the back makes the last of duplicate keys win, the same member that set()
  // replaces.
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
  // The const lookup does the search; casting its result back is sound because this object is not
  // const.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

const std::string* Value::find_text(std::string_view key) const noexcept {
  const Value* v = find(key);
  // A member that is present but not a string gives nullptr, the same as a missing key.
  return v ? v->if_string() : nullptr;
}

std::optional<bool> Value::find_bool(std::string_view key) const noexcept {
  const Value* v = find(key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

std::optional<std::uint64_t> Value::find_u64(std::string_view key) const noexcept {
  const Value* v = find(key);
  // Only the u64 kind counts here, so a negative integer or 5.0 gives nullopt.
  if (!v || v->kind() != Kind::u64) return std::nullopt;
  return v->as_u64();
}

const Value* Value::find_first(std::span<const std::string_view> keys) const noexcept {
  // Earlier keys take priority, and a member present with any kind, null included, stops the
  // search.
  for (std::string_view key : keys)
    if (const Value* v = find(key)) return v;
  return nullptr;
}

const std::string* Value::find_first_text(std::span<const std::string_view> keys) const noexcept {
  // Unlike find_first, a key whose value is not a string is passed over and the next key tried.
  for (std::string_view key : keys)
    if (const std::string* s = find_text(key)) return s;
  return nullptr;
}

const Value* Value::at(std::size_t index) const noexcept {
  const Array* a = if_array();
  // Both a non-array and an index past the end give nullptr instead of failing.
  if (!a || index >= a->size()) return nullptr;
  return &(*a)[index];
}

Value& Value::push(std::string key, Value v) {
  // A null value turns into an empty object on its first member; any other kind but an object
  // makes std::get throw std::bad_variant_access.
  if (is_null()) v_ = Object{};
  auto& o = std::get<Object>(v_);
  o.push_back(Member{std::move(key), std::move(v)});
  return o.back().value;
}

Value& Value::push(Value v) {
  // A null value turns into an empty array on its first element; any other kind but an array makes
  // std::get throw std::bad_variant_access.
  if (is_null()) v_ = Array{};
  auto& a = std::get<Array>(v_);
  a.push_back(std::move(v));
  return a.back();
}

Value& Value::set(std::string_view key, Value v) {
  // Replaces the value of the last member with that key, keeping its place; otherwise appends a
  // new member at the end.
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  return push(std::string(key), std::move(v));
}

// Compares the variants, so values of different kinds are never equal: u64 1 and f64 1.0 differ.
bool operator==(const Value& a, const Value& b) noexcept { return a.v_ == b.v_; }

// ---------------------------------------------------------------- errors

std::string ParseError::to_string() const {
  // A line of 0 marks an error made without a position; position_of never yields it, as lines
  // start at 1.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  // An offset past the end is clamped to the end of the text.
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

ParseError Parser::error_here(std::string message) const {
  // Reports the column of the bytes consumed so far, pointing just before the byte at pos_.
  auto [line, column] = position_of(text_, pos_);
  return ParseError{std::move(message), line, column};
}

ParseError Parser::error_peek(std::string message) const {
  // Using pos_ + 1 makes the column the 1-based position of the byte at pos_: in "[1 x]" the 'x'
  // at offset 3 is reported at column 4.
  auto [line, column] = position_of(text_, std::min(pos_ + 1, text_.size()));
  return ParseError{std::move(message), line, column};
}

// ---------------------------------------------------------------- reader

namespace {

// Only the four whitespace bytes of JSON are skipped; form feed or vertical tab stop reading.
constexpr bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

std::unexpected<ParseError> err(ParseError e) { return std::unexpected(std::move(e)); }

// Length of the valid UTF-8 sequence starting at s[i] (a non-ASCII lead byte), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // b(k) gives 0 past the end, which fails every continuation test, so a truncated sequence yields
  // 0.
  auto b = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = b(0);
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 could only start overlong forms, so two-byte sequences start at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // E0 needs a second byte from A0 to refuse overlong three-byte forms; ED below stops at 9F to
  // refuse the surrogates U+D800 to U+DFFF.
  if (c == 0xE0) return (b(1) >= 0xA0 && b(1) <= 0xBF && cont(2)) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return (cont(1) && cont(2)) ? 3 : 0;
  if (c == 0xED) return (b(1) >= 0x80 && b(1) <= 0x9F && cont(2)) ? 3 : 0;
  // F0 needs a second byte from 90 to refuse overlong forms, F4 stops at 8F to cap code points at
  // U+10FFFF, and lead bytes from F5 fall through to 0.
  if (c == 0xF0) return (b(1) >= 0x90 && b(1) <= 0xBF && cont(2) && cont(3)) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return (cont(1) && cont(2) && cont(3)) ? 4 : 0;
  if (c == 0xF4) return (b(1) >= 0x80 && b(1) <= 0x8F && cont(2) && cont(3)) ? 4 : 0;
  return 0;
}

// The length of the run at the front of `s` of bytes a string copies as they are:
// ASCII other than '"', '\\' and the control characters. Eight bytes are looked at a time.
std::size_t plain_ascii_run(const char* s, std::size_t size) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    // A byte's high bit in `special` is set for every byte that ends the run (below 0x20,
    // '"', '\\', or >= 0x80) and, by a borrow, possibly for bytes after one that does: so
    // the first byte marked ends the run.
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    // For a plain byte such as 'A' (0x41) no test sets the high bit: 0x41-0x20 is 0x21 and its
    // XORs with '"' and '\\' are nonzero. A '"' XORs to 0, and 0 minus 1 borrows to 0xFF, setting
    // it.
    const std::uint64_t special = ((w - ones * 0x20) | (quote - ones) | (backslash - ones) | w) & highs;
    if (special != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        // On a little-endian machine the lowest byte comes first in memory, so trailing zeros over
        // 8 give the byte index: a mark at bit 23 means byte 2.
        return i + static_cast<std::size_t>(std::countr_zero(special) / 8);
      } else {
        // Bit order on a big-endian machine does not give the byte directly, so the byte loop
        // below finds the stop from the start of this word.
        break;
      }
    }
  }
  // Handles the tail shorter than eight bytes, or the word where a stop was found without a byte
  // index.
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
  }
  return i;
}

// The elements and members of the containers being read, the innermost on top: a
// container is built at its final size when it closes rather than grown as it is read,
// which for the many small objects of a large document saves most of the allocations and
// moves. Per thread, as readers run on many threads.
thread_local std::vector<Value> pending_items;
thread_local std::vector<Member> pending_members;

// One container's part of such a stack, taken off again however its reading ends.
template <class T>
class Pending {
 public:
  // base_ is the first slot this container owns; the slots below it belong to the enclosing
  // containers, which are still being read.
  explicit Pending(std::vector<T>& stack) : stack_(stack), base_(stack.size()) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    // After take() nothing is left above base_; on an error return the partly read items are
    // dropped here, leaving the enclosing containers' items as they were.
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(base_), stack_.end());
    // A very wide document's stack is not kept once its outermost container is done.
    constexpr std::size_t kKept = 4096;
    if (base_ == 0 && stack_.capacity() > kKept) std::vector<T>().swap(stack_);
  }

  void push(T&& item) { stack_.push_back(std::move(item)); }
  std::vector<T> take() {
    const auto first = stack_.begin() + static_cast<std::ptrdiff_t>(base_);
    // Moves this container's slots out in the order they were read.
    std::vector<T> out(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
    stack_.erase(first, stack_.end());
    return out;
  }

 private:
  std::vector<T>& stack_;
  const std::size_t base_;
};

}  // namespace

// Forwards to the shared UTF-8 check, so writers can test a text with the same rules the reader
// applies.
bool valid_utf8(std::string_view s) noexcept { return utf8::is_valid(s); }

int Parser::peek_non_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  // Whitespace is consumed even when nothing follows; -1 stands for the end of the text, so
  // callers compare against it before any byte value.
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

ParseResult<void> Parser::finish() {
  // Only whitespace may follow the top value: "1 2" fails here at the '2'.
  if (peek_non_ws() != -1) return err(error_peek("trailing characters"));
  return {};
}

ParseResult<void> Parser::enter() {
  // Every opened container takes one from the remaining depth before its bracket is consumed, and
  // the parse fails once it reaches zero, bounding the recursion of Reader::at; leave() is called
  // on each close.
  if (--remaining_depth_ == 0) return err(error_peek("recursion limit exceeded"));
  ++pos_;
  return {};
}

ParseResult<void> Parser::literal(std::string_view rest) {
  // The first letter was consumed; the rest must follow exactly.
  for (char expected : rest) {
    if (pos_ >= text_.size()) return err(error_here("EOF while parsing a value"));
    // A wrong byte, as in "nul!", fails at that byte; a text that ends early, as in "tr", fails as
    // EOF.
    if (text_[pos_] != expected) return err(error_peek("expected ident"));
    ++pos_;
  }
  return {};
}

ParseResult<std::string> Parser::string() {
  std::string out;
  ++pos_;  // opening quote
  // Builds a fresh string; the overload below clears and reuses the caller's buffer instead.
  if (auto r = string_into(out); !r) return err(std::move(r.error()));
  return out;
}

ParseResult<void> Parser::string(std::string& out) {
  out.clear();
  ++pos_;  // opening quote
  return string_into(out);
}

ParseResult<void> Parser::string_into(std::string& out) {
  for (;;) {
    // Copy the plain run in one go.
    std::size_t start = pos_;
    // Runs of plain ASCII and valid UTF-8 are only stepped over here; the whole run is appended
    // once, below.
    while (pos_ < text_.size()) {
      pos_ += plain_ascii_run(text_.data() + pos_, text_.size() - pos_);
      if (pos_ >= text_.size()) break;
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      // A quote, backslash or control byte ends the run; 0x7F is plain and passes.
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      std::size_t n = utf8_sequence(text_, pos_);
      if (n == 0) {
        // The text before the invalid byte is kept in out before the error is returned.
        out.append(text_.substr(start, pos_ - start));
        return err(error_peek("invalid unicode code point"));
      }
      pos_ += n;
    }
    out.append(text_.substr(start, pos_ - start));
    // The text ran out with the string still open.
    if (pos_ >= text_.size()) return err(error_here("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) {
      return err(error_peek("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Escape.
    ++pos_;
    if (pos_ >= text_.size()) return err(error_here("EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9.
        auto hex4 = [&]() -> ParseResult<std::uint32_t> {
          std::uint32_t n = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return err(error_here("EOF while parsing a string"));
            int d = utf8::hex_digit_value(text_[pos_]);
            if (d < 0) return err(error_peek("invalid escape"));
            ++pos_;
            n = n * 16 + static_cast<std::uint32_t>(d);
          }
          return n;
        };
        auto first = hex4();
        if (!first) return err(std::move(first.error()));
        std::uint32_t cp = *first;
        // A trailing surrogate without a leading one before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return err(error_here("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= text_.size()) return err(error_here("EOF while parsing a string"));
          if (text_[pos_] != '\\') {
            ++pos_;
            return err(error_here("unexpected end of hex escape"));
          }
          ++pos_;
          if (pos_ >= text_.size()) return err(error_here("EOF while parsing a string"));
          if (text_[pos_] != 'u') {
            ++pos_;
            return err(error_here("unexpected end of hex escape"));
          }
          ++pos_;
          auto second = hex4();
          if (!second) return err(std::move(second.error()));
          if (*second < 0xDC00 || *second > 0xDFFF) return err(error_here("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        // Every code point that reaches here is valid, since surrogates were either paired or
        // refused.
        utf8::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: return err(error_here("invalid escape"));
    }
  }
}

ParseResult<void> Parser::number(Value* out) {
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit_at = [&](std::size_t p) { return p < text_.size() && text_[p] >= '0' && text_[p] <= '9'; };
  if (pos_ >= text_.size()) return err(error_here("EOF while parsing a value"));
  if (!digit_at(pos_)) return err(error_peek("invalid number"));
  std::uint64_t mag = 0;
  bool overflow = false;
  // A leading zero may not be followed by digits: "012" fails while "0", "0.5" and "0e1" pass.
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit_at(pos_)) return err(error_peek("invalid number"));
  } else {
    while (digit_at(pos_)) {
      unsigned d = static_cast<unsigned>(text_[pos_] - '0');
      // mag * 10 + d would pass UINT64_MAX (18446744073709551615).
      constexpr std::uint64_t kTenth = UINT64_MAX / 10;
      // kTenth is 1844674407370955161 and UINT64_MAX % 10 is 5, so "18446744073709551616", whose
      // last digit is 6, overflows. Once set, mag stops growing but the remaining digits are still
      // consumed.
      if (mag > kTenth || (mag == kTenth && d > UINT64_MAX % 10)) overflow = true;
      else mag = mag * 10 + d;
      ++pos_;
    }
  }
  // An overflowed integer takes the floating-point path below.
  bool is_float = overflow;
  // Stays true only for tokens without a fraction or exponent, the only texts that may be kept as
  // BigInteger.
  bool integer_token = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integer_token = false;
    ++pos_;
    if (pos_ >= text_.size()) return err(error_here("EOF while parsing a value"));
    if (!digit_at(pos_)) return err(error_peek("invalid number"));
    while (digit_at(pos_)) ++pos_;
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer_token = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return err(error_here("EOF while parsing a value"));
    if (!digit_at(pos_)) return err(error_peek("invalid number"));
    while (digit_at(pos_)) ++pos_;
    is_float = true;
  }
  if (!is_float) {
    // A null out only checks the text.
    if (!out) return {};
    if (!negative) {
      *out = Value(mag);
      return {};
    }
    // "-9223372036854775808" gives mag 2^63; 0 - mag wraps to 2^63, whose int64_t is INT64_MIN.
    // Larger magnitudes take the floating-point path.
    if (mag != 0 && mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      *out = Value(static_cast<std::int64_t>(0 - mag));
      return {};
    }
    // "-0" becomes -0.0, because an int64_t has no negative zero.
    if (mag == 0) {
      *out = Value(-0.0);
      return {};
    }
  }
  double d = 0;
  // The whole token, sign included, is parsed again so that from_chars does the decimal rounding.
  auto [ptr, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, d);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is out of range.
    std::string_view tok = text_.substr(start, pos_ - start);
    auto epos = tok.find_first_of("eE");
    // A negative exponent means the value was too small: "1e-400" reads 0.0 and "-1e-400" reads
    // -0.0, while "1e400" fails.
    bool tiny = epos != std::string_view::npos && epos + 1 < tok.size() && tok[epos + 1] == '-';
    if (!tiny) return err(error_here("number out of range"));
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return err(error_here("invalid number"));
  }
  // An integer beyond 64 bits (one whose double is finite: the same texts are accepted
  // either way) may keep its digits.
  if (out && keep_big_integers_ && integer_token) {
    *out = Value(BigInteger{std::string(text_.substr(start, pos_ - start))});
    return {};
  }
  // For a skipped value out is null and the token was only checked.
  if (out) *out = Value(d);
  return {};
}

ParseResult<Value> Parser::value() {
  int c = peek_non_ws();
  // An empty or all-whitespace text fails here as EOF.
  if (c < 0) return err(error_peek("EOF while parsing a value"));
  return value_at(c);
}

ParseResult<Value> Parser::value_at(int c) {
  // Each value is read into the place it ends up in (a container's pending element or
  // member) rather than returned and moved up level by level. A local class shares the
  // reader's access to its own state.
  struct Reader {
    // A reference to the parser whose cursor every nested read advances.
    Parser& p;

    // As Parser::value: the value after whitespace.
    ParseResult<void> value(Value& out) {
      int c = p.peek_non_ws();
      if (c < 0) return err(p.error_peek("EOF while parsing a value"));
      return at(c, out);
    }

    // Reads the value starting with `c` into the slot just pushed on a pending stack. A
    // container grows the pending stacks while it is read, so it is read aside and
    // moved in.
    ParseResult<void> into_pending(int c, std::vector<Value>& stack) {
      if (c == '[' || c == '{') {
        Value v;
        if (auto r = at(c, v); !r) return r;
        stack.back() = std::move(v);
        return {};
      }
      // A scalar pushes nothing onto the stacks, so stack.back() stays valid while it is read into
      // it.
      return at(c, stack.back());
    }
    ParseResult<void> into_pending(int c, std::vector<Member>& stack) {
      if (c == '[' || c == '{') {
        Value v;
        if (auto r = at(c, v); !r) return r;
        stack.back().value = std::move(v);
        return {};
      }
      // As above for an object member: scalars go straight into the member's value.
      return at(c, stack.back().value);
    }

    ParseResult<void> at(int c, Value& out) {
      switch (c) {
        // The first letter picks the literal; literal() checks the letters that follow.
        case 'n':
          ++p.pos_;
          if (auto r = p.literal("ull"); !r) return r;
          out = Value();
          return {};
        case 't':
          ++p.pos_;
          if (auto r = p.literal("rue"); !r) return r;
          out = Value(true);
          return {};
        case 'f':
          ++p.pos_;
          if (auto r = p.literal("alse"); !r) return r;
          out = Value(false);
          return {};
        case '"':
          ++p.pos_;
          // The string is decoded straight into the value's own storage, without a temporary.
          out = Value(std::string());
          return p.string_into(out.as_string());
        case '[': {
          if (auto r = p.enter(); !r) return r;
          int n = p.peek_non_ws();
          // An empty array needs no pending slots.
          if (n == ']') {
            ++p.pos_;
            p.leave();
            out = Value(Array{});
            return {};
          }
          Pending<Value> items(pending_items);
          for (;;) {
            int v = p.peek_non_ws();
            if (v < 0) return err(p.error_peek("EOF while parsing a list"));
            items.push(Value());
            // The slot is pushed first so the element is read into its final place.
            if (auto r = into_pending(v, pending_items); !r) return r;
            int sep = p.peek_non_ws();
            if (sep == ',') {
              ++p.pos_;
              // "[1,]" is refused at the ']'.
              if (p.peek_non_ws() == ']') return err(p.error_peek("trailing comma"));
              continue;
            }
            if (sep == ']') {
              ++p.pos_;
              p.leave();
              // take() moves this array's elements out of the shared stack in order.
              out = Value(items.take());
              return {};
            }
            // A missing separator at the end of the text is reported as EOF rather than as a wrong
            // byte.
            if (sep < 0) return err(p.error_peek("EOF while parsing a list"));
            return err(p.error_peek("expected `,` or `]`"));
          }
        }
        case '{': {
          if (auto r = p.enter(); !r) return r;
          int n = p.peek_non_ws();
          if (n == '}') {
            ++p.pos_;
            p.leave();
            out = Value(Object{});
            return {};
          }
          Pending<Member> members(pending_members);
          for (;;) {
            int k = p.peek_non_ws();
            if (k < 0) return err(p.error_peek("EOF while parsing an object"));
            // Keys must be strings: {1:2} fails at the '1'.
            if (k != '"') return err(p.error_peek("key must be a string"));
            ++p.pos_;
            members.push(Member{});
            // The key is read into the pending member directly; string_into pushes nothing onto
            // the stacks, so back() stays valid.
            if (auto r = p.string_into(pending_members.back().key); !r) return r;
            int colon = p.peek_non_ws();
            if (colon != ':') {
              if (colon < 0) return err(p.error_peek("EOF while parsing an object"));
              return err(p.error_peek("expected `:`"));
            }
            ++p.pos_;
            int v = p.peek_non_ws();
            if (v < 0) return err(p.error_peek("EOF while parsing a value"));
            if (auto r = into_pending(v, pending_members); !r) return r;
            int sep = p.peek_non_ws();
            if (sep == ',') {
              ++p.pos_;
              // {"a":1,} is refused at the '}'.
              if (p.peek_non_ws() == '}') return err(p.error_peek("trailing comma"));
              continue;
            }
            if (sep == '}') {
              ++p.pos_;
              p.leave();
              // Members keep the order they were read in, duplicate keys included.
              out = Value(members.take());
              return {};
            }
            if (sep < 0) return err(p.error_peek("EOF while parsing an object"));
            return err(p.error_peek("expected `,` or `}`"));
          }
        }
        default:
          // Both a '-' and a digit start a number; anything else, a '+' included, is not a value.
          if (c == '-' || (c >= '0' && c <= '9')) return p.number(&out);
          return err(p.error_peek("expected value"));
      }
    }
  };
  Value out;
  // The top value is read into a local and returned; only values nested in a container use the
  // pending stacks.
  if (auto r = Reader{*this}.at(c, out); !r) return err(std::move(r.error()));
  return out;
}

ParseResult<void> Parser::skip_value() {
  // Skipping shares the full checks of reading: a skipped value must still be valid.
  auto v = value();
  if (!v) return err(std::move(v.error()));
  return {};
}

ParseResult<Value> parse(std::string_view text, int depth_limit) {
  // Each call uses its own parser, with depth_limit setting how deeply containers may nest.
  Parser p(text, depth_limit);
  auto v = p.value();
  if (!v) return v;
  // A valid value followed by more than whitespace fails as a whole.
  if (auto r = p.finish(); !r) return err(std::move(r.error()));
  return v;
}

// ---------------------------------------------------------------- writer

namespace {

// The length of the run at the front of `s` of bytes a string writes as they are: all
// but '"', '\\' and the control characters. Eight bytes are looked at a time.
std::size_t unescaped_run(const char* s, std::size_t size) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= size; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      // As in plain_ascii_run, but bytes from 0x80 up pass: each test keeps only bytes
      // whose own high bit is clear.
      const std::uint64_t quote = w ^ (ones * '"');
      const std::uint64_t backslash = w ^ (ones * '\\');
      // Each difference is ANDed with the complement of its source byte, so a byte from 0x80
      // cannot mark itself: for 0xC3, 0xC3-0x20 is 0xA3, and ANDed with ~0xC3 its high bit is
      // cleared.
      const std::uint64_t special = (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) |
                                     ((backslash - ones) & ~backslash)) &
                                    highs;
      if (special != 0) return i + static_cast<std::size_t>(std::countr_zero(special) / 8);
    }
  }
  // Big-endian machines check every byte here; on little-endian ones only the tail does.
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return i;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Most texts have nothing to escape: quoted and copied in one step, which for the
  // short texts of event payloads and record fields costs less than the pieces below.
  if (unescaped_run(s.data(), s.size()) == s.size()) {
    const std::size_t start = out.size();
    // One resize, then the quotes and the text are written in place.
    out.resize(start + s.size() + 2);
    char* at = out.data() + start;
    at[0] = '"';
    std::memcpy(at + 1, s.data(), s.size());
    at[s.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // i jumps to the next byte needing an escape; start marks the first byte not yet copied.
    i += unescaped_run(s.data() + i, s.size() - i);
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    out.append(s.data() + start, i - start);
    // The escaped byte itself is never copied, so the next copy starts after it.
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  // Copies what is left after the last escape.
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t n) {
  // A uint64_t has at most 20 digits and an int64_t at most 19 digits and a sign, so 24 bytes
  // suffice.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double d) {
  // JSON has no form for NaN or infinity, so they are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[40];
  // Without a precision, to_chars gives the shortest digits that read back to the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // sci looks like "-1.2345e+07" or "3e+00".
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  // The '+' is skipped because from_chars does not accept a leading plus.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  char digits[24];
  std::size_t nd = 0;
  // The mantissa's digits without its point: "1.2345" gives "12345", nd 5.
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  if (negative) out.push_back('-');
  // Exponents from -5 to 15 are written positionally, the rest in exponent form.
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      // 1.5e7 has digits "15" and int_len 8, giving "15000000.0"; -0.0 gives "-0.0".
      if (nd <= int_len) {
        out.append(digits, nd);
        out.append(int_len - nd, '0');
        out += ".0";
      } else {
        // 1234.5 is "1.2345e+03": int_len 4 gives "1234" then ".5".
        out.append(digits, int_len);
        out.push_back('.');
        out.append(digits + int_len, nd - int_len);
      }
    } else {
      // 1.2e-4 gives "0." and three zeros, then "12": "0.00012".
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, nd);
    }
    return;
  }
  // 1e20 writes "1e+20" and 1.5e-7 writes "1.5e-7"; the exponent has no padding zeros.
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  write_i64(out, exp < 0 ? -exp : exp);
}

std::string format_f64(double d) {
  std::string s;
  write_f64(s, d);
  return s;
}

void write(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case Kind::u64: write_u64(out, v.as_u64()); break;
    case Kind::i64: write_i64(out, v.as_i64()); break;
    case Kind::f64: write_f64(out, v.as_f64()); break;
    // The kept integer text is written as it was read.
    case Kind::big_integer: out += v.if_big_integer()->text; break;
    case Kind::string: write_string(out, v.as_string()); break;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, item);
      }
      out.push_back(']');
      break;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      // Members are written in their stored order, duplicate keys included.
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m.key);
        out.push_back(':');
        write(out, m.value);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_string(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

namespace {
// Two spaces per level. Empty containers and scalars fall through to write(), so [] and {} stay on
// one line.
void write_pretty(std::string& out, const Value& v, std::size_t indent) {
  auto newline = [&](std::size_t level) {
    out.push_back('\n');
    out.append(level * 2, ' ');
  };
  if (const Array* a = v.if_array(); a && !a->empty()) {
    out.push_back('[');
    bool first = true;
    for (const Value& item : *a) {
      if (!first) out.push_back(',');
      first = false;
      newline(indent + 1);
      write_pretty(out, item, indent + 1);
    }
    newline(indent);
    out.push_back(']');
    return;
  }
  if (const Object* o = v.if_object(); o && !o->empty()) {
    out.push_back('{');
    bool first = true;
    for (const Member& m : *o) {
      if (!first) out.push_back(',');
      first = false;
      newline(indent + 1);
      write_string(out, m.key);
      // A space follows the colon only in this form; write() puts none.
      out += ": ";
      write_pretty(out, m.value, indent + 1);
    }
    newline(indent);
    out.push_back('}');
    return;
  }
  write(out, v);
}
}  // namespace

std::string to_pretty_string(const Value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

// ---------------------------------------------------------------- pointer

const Value* pointer(const Value& root, std::string_view ptr) {
  // A JSON Pointer: the empty pointer is the root, and any other pointer must start with '/'.
  if (ptr.empty()) return &root;
  if (ptr.front() != '/') return nullptr;
  const Value* cur = &root;
  std::size_t pos = 1;
  for (;;) {
    std::size_t end = ptr.find('/', pos);
    // The token runs to the next '/', or to the end: "/" gives one empty token, the key "".
    std::string_view raw = ptr.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string token;
    token.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // "~1" decodes to '/' and "~0" to '~'; a '~' followed by anything else is kept as it is.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        token.push_back(raw[i]);
      }
    }
    if (cur->is_object()) {
      // Uses find(), so with duplicate keys the last member is followed.
      cur = cur->find(token);
    } else if (const Array* a = cur->if_array()) {
      // Array indexes are plain decimal: "", "+1" and "01" are refused, and "-" fails in
      // from_chars below.
      if (token.empty() || token.front() == '+' || (token.size() > 1 && token.front() == '0')) return nullptr;
      std::size_t index = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // The whole token must be the number, and the index must lie within the array.
      if (ec != std::errc() || p != token.data() + token.size() || index >= a->size()) return nullptr;
      cur = &(*a)[index];
    } else {
      return nullptr;
    }
    if (!cur) return nullptr;
    // The last token resolved gives the result: "/a~1b/0" finds key "a/b", then its element 0.
    if (end == std::string_view::npos) return cur;
    pos = end + 1;
  }
}

}  // namespace orvo::json
