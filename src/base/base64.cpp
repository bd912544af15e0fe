/*
 * Converts bytes to standard Base64 text and back. encode packs each three bytes into a 24-bit
 * number and writes four 6-bit symbols, padding a short tail with "=". decode first checks the
 * length and the padding, then looks each symbol up in a 256-entry reverse table built at compile
 * time. It shifts each symbol's six bits into an accumulator and writes a byte whenever eight are
 * gathered. Failures name the first faulty symbol and its offset.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace orvo::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  // Every byte starts out invalid, so "=", blanks and line breaks stay rejected; only the 64
  // alphabet characters get their index.
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

std::string invalid_symbol(unsigned char c, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(c), offset);
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Four symbols per started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two symbols, the second with four zero bits, then "==": "M" (0x4D)
  // gives 19 and 16, so "TQ==".
  if (rest == 1) {
    std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("Invalid input length {}.", text.size()));
  // Padding may only close the text: count the trailing "=" (at most two).
  std::size_t pad = 0;
  // The length check above makes any non-empty text at least four long, so the indexes size()-2
  // and size()-3 are in range.
  if (!text.empty() && text.back() == '=') {
    pad = 1;
    if (text[text.size() - 2] == '=') pad = 2;
    if (text.size() >= 3 && text[text.size() - 3] == '=') return std::unexpected(std::string("Invalid padding"));
  }
  const std::size_t data_len = text.size() - pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::uint8_t v = kTable[c];
    if (v == kInvalid) {
      // An "=" before the trailing padding is reported as bad padding, not as an unknown symbol.
      if (c == '=') return std::unexpected(std::string("Invalid padding"));
      return std::unexpected(invalid_symbol(c, i));
    }
    // Only the low bits + 6 bits of acc are ever read, so older bits shifted out of the 32-bit
    // unsigned value do no harm.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits come from the last symbol only; encode() always leaves them zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // For "TR==", T=19 and R=17 give 12 bits and one byte 0x4D; the 4 leftover bits are 0001, so
    // offset 1 is rejected.
    const std::size_t last = data_len - 1;
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned>(static_cast<unsigned char>(text[last])), last));
  }
  return out;
}

}  // namespace orvo::base64
