/*
 * Creates random version 4 ids, reads them from four text forms and writes them as lower-case hex.
 * parse picks a reader by text length. 32 characters go to the simple reader. 36 first try a fast
 * reader, falling back to the full hyphenated reader only to get its error message. The braced and
 * "urn:uuid:" forms strip their wrapper and pass the 36 inner characters to the full reader, with
 * the stripped length as the offset for error positions.
 */
#include "base/uuid.h"

#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/random.h"
#include "base/utf8.h"

namespace orvo {
namespace {

// Running digit counts at the end of each group of the 8-4-4-4-12 layout; a hyphen is valid only
// where the digits read so far equal one of the first four.
constexpr int kGroupEnds[] = {8, 12, 16, 20, 32};

// Hex digit values by byte, -1 for every other byte.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(utf8::hex_digit_value(static_cast<char>(c)));
  return t;
}();

// The common case of a well-formed hyphenated id, without the bookkeeping the error
// messages need; none when anything is off, and the full reader then says what.
std::optional<Uuid> parse_hyphenated_fast(std::string_view s) {
  // Callers pass exactly 36 characters, so every index here is in range; hyphens must sit at 8,
  // 13, 18 and 23.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  // The position of each byte's high digit in the 36-character form, skipping the four hyphens.
  static constexpr std::array<std::uint8_t, 16> kAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  std::array<std::uint8_t, 16> out{};
  int bad = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = kHexValues[static_cast<unsigned char>(s[kAt[i]])];
    const int low = kHexValues[static_cast<unsigned char>(s[kAt[i] + 1])];
    // A -1 from either table lookup makes bad negative for good, so one check after the loop
    // covers all 32 digits.
    bad |= high | low;
    out[i] = static_cast<std::uint8_t>((high << 4) | (low & 0xF));
  }
  if (bad < 0) return std::nullopt;
  return Uuid(out);
}

// Reads the hyphenated 36-character form.
std::expected<Uuid, std::string> parse_hyphenated(std::string_view s, std::size_t offset) {
  std::array<std::uint8_t, 16> out{};
  std::size_t pos = 0;
  int digits = 0;
  int group = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '-') {
      // Example: "1234567-…" reaches its first hyphen with 7 digits, not 8, and reports group 0,
      // expected 8, found 7; a fifth hyphen (group 4) is always rejected.
      if (group > 3 || digits != kGroupEnds[group]) {
        return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}", group,
                                           group == 0 ? 8 : (group == 4 ? 12 : 4),
                                           digits - (group == 0 ? 0 : kGroupEnds[group - 1])));
      }
      ++group;
      continue;
    }
    int v = utf8::hex_digit_value(c);
    if (v < 0) {
      // Positions are 1-based in the caller's whole text: offset adds the stripped brace or
      // prefix, so a bad first digit after "urn:uuid:" is reported at 10.
      return std::unexpected(
          fmt::format("invalid character: expected an optional prefix of `urn:uuid:` "
                      "followed by [0-9a-fA-F-], found `{}` at {}",
                      c, offset + i + 1));
    }
    // Reached when too few hyphens let the digits run past 32.
    if (digits >= 32) return std::unexpected(std::string("invalid length: expected 36 characters"));
    // An even digit count starts a byte with the high nibble; an odd one adds the low nibble and
    // moves to the next byte.
    if (digits % 2 == 0) out[pos] = static_cast<std::uint8_t>(v << 4);
    else out[pos++] |= static_cast<std::uint8_t>(v);
    ++digits;
  }
  if (group != 4 || digits != 32) {
    return std::unexpected(fmt::format("invalid group count: expected 5, found {}", group + 1));
  }
  return Uuid(out);
}

// Expects exactly 32 characters; error positions are 1-based.
std::expected<Uuid, std::string> parse_simple(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int v = utf8::hex_digit_value(s[i]);
    if (v < 0) {
      return std::unexpected(
          fmt::format("invalid character: expected an optional prefix of `urn:uuid:` "
                      "followed by [0-9a-fA-F-], found `{}` at {}",
                      s[i], i + 1));
    }
    if (i % 2 == 0) out[i / 2] = static_cast<std::uint8_t>(v << 4);
    else out[i / 2] |= static_cast<std::uint8_t>(v);
  }
  return Uuid(out);
}

}  // namespace

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> b{};
  fill_secure_random(b);
  // Version nibble 4 in the high half of byte 6.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // Variant bits 10 in the top of byte 8; the other 122 bits stay random.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

// A 38-character text without both braces, or a 45-character one without the case-sensitive
// prefix, falls through to the same length error as any other size.
std::expected<Uuid, std::string> Uuid::parse(std::string_view s) {
  switch (s.size()) {
    case 32: return parse_simple(s);
    case 36:
      if (auto fast = parse_hyphenated_fast(s)) return *fast;
      return parse_hyphenated(s, 0);
    case 38:
      if (s.front() == '{' && s.back() == '}') return parse_hyphenated(s.substr(1, 36), 1);
      break;
    case 45:
      if (s.starts_with("urn:uuid:")) return parse_hyphenated(s.substr(9), 9);
      break;
    default: break;
  }
  return std::unexpected(fmt::format("invalid length: expected length 32 for simple format, found {}", s.size()));
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0xf]);
  }
  return out;
}

std::string Uuid::simple() const {
  std::string s = to_string();
  std::erase(s, '-');
  return s;
}

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  // Without the multiply, any id whose two halves are equal would hash to 0.
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

}  // namespace orvo
