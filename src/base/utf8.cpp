/*
 * Decodes, validates, repairs, trims, measures and case-maps UTF-8 text. decode_next is the
 * decoder most routines here step through, so they agree on where a character ends and treat each
 * ill-formed run it reports as one unit: lossy turns it into one U+FFFD, char_count and
 * truncate_chars count it as one character, and the trims stop at it. Case mapping works on code
 * points, asking utf8proc for categories and one-to-one mappings and handling the exceptions here.
 * No function keeps state between calls.
 */
#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <utf8proc.h>

namespace orvo::utf8 {
namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

// On failure the length is the bytes up to, not including, the first that cannot continue: at
// least one on non-empty text, so callers advancing by it always progress and resume at the
// offending byte. Example: E2 82 AC builds 0x02, 0x82, then 0x20AC, length 3; E2 41 gives length 1
// and 41 decodes next as 'A'.
Decoded decode_next(std::string_view text) {
  if (text.empty()) return {0, 0, false};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};

  // lo and hi narrow only the second byte, which is where overlong forms, surrogates and values
  // past U+10FFFF are ruled out: E0 80 80 fails at its second byte.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kReplacement, 1, false};  // continuation byte, C0, C1 or F5..FF
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // The text ends mid-sequence: the i bytes present are one bad unit, so F0 9F alone gives
    // length 2.
    if (i >= text.size()) return {kReplacement, i, false};
    const auto b = static_cast<unsigned char>(text[i]);
    if (i == 1 ? !in(b, lo, hi) : !in(b, 0x80, 0xBF)) return {kReplacement, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Accepts exactly what decode_next accepts; empty text is valid. When no byte of an eight-byte
// word has its high bit set the word is skipped whole, and memcpy reads it with no alignment
// requirement.
bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, the bulk of most texts, are checked eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = decode_next(text.substr(i));
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

// Well-formed sequences are copied byte for byte; each ill-formed unit becomes the three bytes of
// U+FFFD, so one bad byte grows the output by two.
std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto d = decode_next(text);
    if (d.valid) {
      out.append(text.substr(0, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    text.remove_prefix(d.length);
  }
  return out;
}

// Surrogates and values past U+10FFFF become kReplacement first, so the output is always
// well-formed. Example: 0xE9 gives C3 A9 (0xC0 | 3, then 0x80 | 0x29).
void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Only the listed code points and U+2000..U+200A count, so a trim leaves U+200B in place.
bool is_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    const auto d = decode_next(text);
    if (!d.valid || !is_whitespace(d.code_point)) break;
    text.remove_prefix(d.length);
  }
  return text;
}

// Finds the last code point's start by stepping back over at most three continuation bytes; its
// decode must end exactly at the text's end, so a stray continuation byte or a cut sequence stops
// the trim. Example: 61 E3 80 80 backs up to E3, decodes U+3000 of length 3 and leaves "a".
std::string_view trim_end(std::string_view text) {
  // Step back over one well-formed code point at a time (at most four bytes).
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto d = decode_next(text.substr(start));
    if (!d.valid || d.length != text.size() - start || !is_whitespace(d.code_point)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Each ill-formed unit counts as one character; empty text gives 0.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (auto rest = text; !rest.empty(); ++n) rest.remove_prefix(decode_next(rest).length);
  return n;
}

// n at or past char_count returns the whole text; n = 0 returns an empty view.
std::string_view truncate_chars(std::string_view text, std::size_t n) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n && bytes < text.size(); ++i) bytes += decode_next(text.substr(bytes)).length;
  return text.substr(0, bytes);
}

// Cuts off an incomplete sequence at the end, as left by splitting a buffer at a byte count. The
// nearest non-continuation byte within the last four announces its sequence length from its high
// bits; when fewer bytes follow than that, the text is cut before it. Example: 61 62 E2 82 gives
// "ab"; a complete last sequence, or four trailing continuation bytes, is left as is.
std::string_view drop_partial_char(std::string_view text) {
  // The last lead byte within a character's length of the end, and the length it announces.
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto b = static_cast<unsigned char>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t length = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return length > back ? text.substr(0, text.size() - back) : text;
  }
  return text;
}

namespace {

bool is_cased(char32_t c) {
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

// The characters skipped when looking for a cased neighbour of Σ: the listed punctuation plus
// categories Mn, Me, Cf, Lm and Sk.
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x27:
    case 0x2E:
    case 0x3A:
    case 0x5E:
    case 0x60:
    case 0xA8:
    case 0xAD:
    case 0xAF:
    case 0xB4:
    case 0xB7:
    case 0xB8:
    case 0x387:
    case 0x55F:
    case 0x5F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A: return true;
    default: break;
  }
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

// Σ at the end of a word: a cased letter before it and none after it, skipping
// case-ignorable characters on both sides.
bool is_final_sigma(const std::u32string& cps, std::size_t i) {
  // Nothing before Σ but ignorable characters means not final. Example: in ΟΔΟΣ the Σ has Ο before
  // and nothing after, so it is final; in ΣΑ it is not.
  bool before = false;
  for (std::size_t j = i; j-- > 0;) {
    if (is_case_ignorable(cps[j])) continue;
    before = is_cased(cps[j]);
    break;
  }
  if (!before) return false;
  // Reaching the end of the text with only ignorable characters counts as final.
  for (std::size_t j = i + 1; j < cps.size(); ++j) {
    if (is_case_ignorable(cps[j])) continue;
    return !is_cased(cps[j]);
  }
  return true;
}

}  // namespace

// The whole text is decoded first because Σ's form depends on neighbours on both sides. The output
// can outgrow the input, as U+0130 yields two code points.
std::string to_lower(std::string_view text) {
  std::u32string cps;
  for (char32_t c : code_points(text)) cps += c;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == 0x130) {  // İ lower-cases to i + combining dot above
      out += "i\xCC\x87";
    } else if (c == 0x3A3) {
      append_utf8(out, is_final_sigma(cps, i) ? U'\u03C2' : U'\u03C3');
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

namespace {

// The upper-case mappings that yield more than one code point: the unconditional
// entries of Unicode's SpecialCasing.txt (ß to SS, ﬁ to FI, ŉ to ʼN, Greek with a
// subscript iota). Every other code point maps one-to-one.
struct MultiUpper {
  char32_t from;
  char32_t to[3];
};
// Must stay sorted by from for the binary search in to_upper; unused slots of to are zero, which
// to_upper skips.
constexpr MultiUpper kMultiUpper[] = {
    {0x00DF, {0x0053, 0x0053}},         {0x0149, {0x02BC, 0x004E}},         {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}},         {0x1E97, {0x0054, 0x0308}},         {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}},         {0x1E9A, {0x0041, 0x02BE}},         {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399}},         {0x1F81, {0x1F09, 0x0399}},         {0x1F82, {0x1F0A, 0x0399}},
    {0x1F83, {0x1F0B, 0x0399}},         {0x1F84, {0x1F0C, 0x0399}},         {0x1F85, {0x1F0D, 0x0399}},
    {0x1F86, {0x1F0E, 0x0399}},         {0x1F87, {0x1F0F, 0x0399}},         {0x1F88, {0x1F08, 0x0399}},
    {0x1F89, {0x1F09, 0x0399}},         {0x1F8A, {0x1F0A, 0x0399}},         {0x1F8B, {0x1F0B, 0x0399}},
    {0x1F8C, {0x1F0C, 0x0399}},         {0x1F8D, {0x1F0D, 0x0399}},         {0x1F8E, {0x1F0E, 0x0399}},
    {0x1F8F, {0x1F0F, 0x0399}},         {0x1F90, {0x1F28, 0x0399}},         {0x1F91, {0x1F29, 0x0399}},
    {0x1F92, {0x1F2A, 0x0399}},         {0x1F93, {0x1F2B, 0x0399}},         {0x1F94, {0x1F2C, 0x0399}},
    {0x1F95, {0x1F2D, 0x0399}},         {0x1F96, {0x1F2E, 0x0399}},         {0x1F97, {0x1F2F, 0x0399}},
    {0x1F98, {0x1F28, 0x0399}},         {0x1F99, {0x1F29, 0x0399}},         {0x1F9A, {0x1F2A, 0x0399}},
    {0x1F9B, {0x1F2B, 0x0399}},         {0x1F9C, {0x1F2C, 0x0399}},         {0x1F9D, {0x1F2D, 0x0399}},
    {0x1F9E, {0x1F2E, 0x0399}},         {0x1F9F, {0x1F2F, 0x0399}},         {0x1FA0, {0x1F68, 0x0399}},
    {0x1FA1, {0x1F69, 0x0399}},         {0x1FA2, {0x1F6A, 0x0399}},         {0x1FA3, {0x1F6B, 0x0399}},
    {0x1FA4, {0x1F6C, 0x0399}},         {0x1FA5, {0x1F6D, 0x0399}},         {0x1FA6, {0x1F6E, 0x0399}},
    {0x1FA7, {0x1F6F, 0x0399}},         {0x1FA8, {0x1F68, 0x0399}},         {0x1FA9, {0x1F69, 0x0399}},
    {0x1FAA, {0x1F6A, 0x0399}},         {0x1FAB, {0x1F6B, 0x0399}},         {0x1FAC, {0x1F6C, 0x0399}},
    {0x1FAD, {0x1F6D, 0x0399}},         {0x1FAE, {0x1F6E, 0x0399}},         {0x1FAF, {0x1F6F, 0x0399}},
    {0x1FB2, {0x1FBA, 0x0399}},         {0x1FB3, {0x0391, 0x0399}},         {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}},         {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}},         {0x1FC3, {0x0397, 0x0399}},         {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}},         {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}},         {0x1FE6, {0x03A5, 0x0342}},         {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}},         {0x1FF3, {0x03A9, 0x0399}},         {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}},         {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}},         {0xFB01, {0x0046, 0x0049}},         {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}},         {0xFB13, {0x0544, 0x0546}},         {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}},         {0xFB16, {0x054E, 0x0546}},         {0xFB17, {0x0544, 0x053D}},
};

}  // namespace

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : code_points(text)) {
    // No entry lies below the first, so smaller code points, ASCII included, skip the search.
    // Example: ß (0xDF) matches the first entry and gives "SS"; 'a' goes straight to
    // utf8proc_toupper.
    if (c >= kMultiUpper[0].from) {
      const auto* hit = std::lower_bound(std::begin(kMultiUpper), std::end(kMultiUpper), c,
                                         [](const MultiUpper& m, char32_t cp) { return m.from < cp; });
      if (hit != std::end(kMultiUpper) && hit->from == c) {
        for (char32_t u : hit->to) {
          if (u != 0) append_utf8(out, u);
        }
        continue;
      }
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

// Empty or whitespace-only text gives none; otherwise an owned copy of the trimmed text.
std::optional<std::string> trimmed_nonblank(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Only bytes A..Z change, so bytes of multi-byte UTF-8 sequences pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace orvo::utf8
