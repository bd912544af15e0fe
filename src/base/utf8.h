#pragma once
// UTF-8 text helpers: validation, lossy repair, code-point decoding, Unicode white
// space trimming and case mapping. Texts are std::string / std::string_view of bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

struct Decoded {
  char32_t code_point = 0;  // U+FFFD when !valid
  std::size_t length = 0;   // bytes consumed; 0 only for empty input
  bool valid = false;
};

// Decodes the code point that starts `text`. An ill-formed sequence consumes its
// maximal subpart (at least one byte), so lossy() yields one U+FFFD per subpart as the
// Unicode recommendation (and every browser) does.
Decoded decode_next(std::string_view text);

// Range over the code points of a text, ill-formed parts yielding U+FFFD:
//   for (char32_t c : utf8::code_points(text)) ...
class code_points {
 public:
  class iterator {
   public:
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(std::string_view rest) : rest_(rest), cur_(decode_next(rest)) {}
    char32_t operator*() const { return cur_.code_point; }
    std::size_t length() const { return cur_.length; }  // bytes of the current one
    iterator& operator++() {
      rest_.remove_prefix(cur_.length);
      cur_ = decode_next(rest_);
      return *this;
    }
    iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return rest_.size() == o.rest_.size(); }

   private:
    std::string_view rest_;
    Decoded cur_;
  };
  explicit code_points(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_); }
  iterator end() const { return iterator(text_.substr(text_.size())); }

 private:
  std::string_view text_;
};

bool is_valid(std::string_view text);
std::string lossy(std::string_view text);

// Encodes one code point; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_whitespace(char32_t c);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// The trimmed text, or nothing when only white space is left.
std::optional<std::string> trimmed_nonblank(std::string_view text);

// Code points, each ill-formed subpart counting as one.
std::size_t char_count(std::string_view text);
// The prefix holding the first n code points (the whole text when it has fewer).
std::string_view truncate_chars(std::string_view text, std::size_t n);
// The text without a character cut short at its very end, as a cut at a byte count
// leaves one; anything else, ill-formed bytes included, is kept.
std::string_view drop_partial_char(std::string_view text);

// The Unicode default case mappings. Lower-case includes the one-to-many İ and the
// final-sigma rule; upper-case includes the one-to-many mappings (ß gives SS, ﬁ gives FI).
// Ill-formed input is repaired as lossy() does.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Lower-case of the ASCII letters only, every other byte kept: for matching agents'
// keywords and markers, where Unicode case rules must not apply.
std::string ascii_lower(std::string_view text);
// The value of an ASCII hex digit of either case, -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace orvo::utf8
