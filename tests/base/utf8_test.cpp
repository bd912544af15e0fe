/*
 * Exercises the orvo::utf8 helpers with tables of byte strings and expected results: lossy repair,
 * validation, decoding and encoding, White_Space classification, trimming, code-point counting and
 * truncation, case mapping and blank detection. Ill-formed input appears in most tables, and each
 * test pins how its helper treats it. Lossy repair and case mapping give one replacement per
 * maximal subpart, trimming treats stray bytes as non-blank, and counting treats a cut sequence as
 * one character. Cross-checks tie the helpers together, such as is_valid holding exactly when
 * lossy changes nothing.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace utf8 = orvo::utf8;
// Concatenated with the other pieces to build the expected repaired outputs.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // The Unicode standard's worked example (Table 3-8).
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF", R + R},                  // overlong "/"
      {"\xE0\x80\xAF", R + R + R},          // overlong, 3 bytes
      {"\xF0\x80\x80\xAF", R + R + R + R},  // overlong, 4 bytes
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF", R},
      {"x\xF0\x9F\x98", "x" + R},  // truncated at the end: one replacement
      {"\xF0\x9F\x98x", R + "x"},
      {"\xE2\x82", R},
      {std::string("\0\x7F", 2), std::string("\0\x7F", 2)},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF itself
  };
  // Three checks per row: lossy matches the table; input counts as valid exactly when repair
  // leaves it unchanged; and each replacement stands for one character, so counts agree. For
  // example, "x" plus a cut four-byte sequence counts 2 both before and after repair.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8::char_count(c.in), utf8::char_count(c.out)) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, DecodeNextAndCodePointRange) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80z";
  std::vector<char32_t> seen;
  // The stray continuation byte after the four-byte sequence yields one kReplacement, and
  // iteration goes on to the final z.
  for (char32_t c : utf8::code_points(text)) seen.push_back(c);
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'\u00E9', U'\u20AC', U'\U0001F600', utf8::kReplacement, U'z'}));

  auto d = utf8::decode_next("\xF0\x9F\x98\x80rest");
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(d.code_point, U'\U0001F600');
  EXPECT_EQ(d.length, 4u);
  // On an ill-formed prefix, length still covers the bytes consumed (2 here), so a caller can step
  // past them; on empty input length is 0, which a loop must treat as the end.
  d = utf8::decode_next("\xE2\x82x");
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.length, 2u);
  EXPECT_EQ(utf8::decode_next("").length, 0u);
}

TEST(Utf8, AppendEncodesAndRoundTripsThroughDecode) {
  // Each value sits at a boundary where the encoded width changes, and each must decode back to
  // itself with a length equal to the bytes written.
  for (char32_t c : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    utf8::append_utf8(s, c);
    const auto d = utf8::decode_next(s);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.code_point, c);
    EXPECT_EQ(d.length, s.size());
  }
  // Surrogates and values past the last code point are written as the replacement character, never
  // as ill-formed bytes.
  for (char32_t bad : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000)}) {
    std::string s;
    utf8::append_utf8(s, bad);
    EXPECT_EQ(s, R);
  }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(utf8::is_whitespace(c)) << std::hex << std::uint32_t(c);
  }
  // Look-alikes that are not White_Space: zero-width space, BOM, Mongolian vowel separator, NUL.
  for (char32_t c : {0x200B, 0xFEFF, 0x180E, 0x00, 0x1C, 0x1F, 0x200C, 0x2060}) {
    EXPECT_FALSE(utf8::is_whitespace(c)) << std::hex << std::uint32_t(c);
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, start, end, both;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"  a b  ", "a b  ", "  a b", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x\xE3\x80\x80", "\xC2\xA0x", "x"},  // NBSP, ideographic space
      {"\xE2\x80\xA8\xC2\x85y\xE2\x80\x8A", "y\xE2\x80\x8A", "\xE2\x80\xA8\xC2\x85y", "y"},
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B",
       "\xE2\x80\x8Bz\xE2\x80\x8B"},                       // zero-width space stays
      {" \x80 ", "\x80 ", " \x80", "\x80"},                // stray byte is not blank
      {" \xE3\x80", "\xE3\x80", " \xE3\x80", "\xE3\x80"},  // cut ideographic space
  };
  // The rows show that blanks are recognised only as whole decoded code points: a stray byte or a
  // cut multi-byte blank stops trimming on that side.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::trim_start(c.in), c.start) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8::trim_end(c.in), c.end) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8::trim(c.in), c.both) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, CountAndTruncateByCodePoint) {
  struct Case {
    std::string in;
    std::size_t count;
    std::size_t n;
    std::string prefix;
  };
  // count is what char_count gives for in; truncate_chars keeps the first n code points, returning
  // the whole string when n exceeds count and an empty one when n is 0.
  const Case cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 2, "ab"},
      {"abc", 3, 5, "abc"},
      {"\xC3\xA9\xF0\x9F\x98\x80x", 3, 2, "\xC3\xA9\xF0\x9F\x98\x80"},
      {"\xC3\xA9\xF0\x9F\x98\x80x", 3, 1, "\xC3\xA9"},
      {"\xC3\xA9", 1, 0, ""},
      {"a\xF0\x9F\x98"
       "b",
       3, 2, "a\xF0\x9F\x98"},  // a cut sequence counts as one
  };
  // In the last row, "a", the cut three-byte prefix and "b" make 3 characters, so n=2 keeps "a"
  // plus the cut prefix intact.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::char_count(c.in), c.count) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8::truncate_chars(c.in, c.n), c.prefix) << testing::PrintToString(c.in) << " n=" << c.n;
  }
}

TEST(Utf8, DropPartialCharOnlyCutsAnUnfinishedLastCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ab", "ab"},
      {"a\xC3", "a"},
      {"a\xC3\xA9", "a\xC3\xA9"},
      {"a\xF0\x9F\x98", "a"},
      {"a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {"a\xE2\x82", "a"},
      {"a\x80", "a\x80"},  // a stray continuation byte is not a cut character
      {"a\xFF", "a\xFF"},
  };
  // Only a trailing lead byte whose sequence is unfinished is dropped; stray continuation bytes
  // and bytes that can never start a character stay.
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8::drop_partial_char(in), out) << testing::PrintToString(in);
}

TEST(Utf8, CaseMapping) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"Hello, World 123", "hello, world 123", "HELLO, WORLD 123"},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},                       // Été
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\xBF\xD1\x80\xD0\xB8", "\xD0\x9F\xD0\xA0\xD0\x98"},  // При
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},                                                 // İ
      // ΟΔΟΣ: final sigma at the end of a word, medial sigma inside one.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
      {"\xCE\xA3\xCE\x91 \xCE\x91\xCE\xA3.", "\xCF\x83\xCE\xB1 \xCE\xB1\xCF\x82.",
       "\xCE\xA3\xCE\x91 \xCE\x91\xCE\xA3."},
      {"\xCE\xA3", "\xCF\x83", "\xCE\xA3"},  // alone: not final
      // Upper-case mappings to more than one character: ß, the ligature ﬃ, ᾳ, ŉ.
      {"\xC3\x9F", "\xC3\x9F", "SS"},
      {"\xEF\xAC\x83x", "\xEF\xAC\x83x", "FFIX"},
      {"\xE1\xBE\xB3", "\xE1\xBE\xB3", "\xCE\x91\xCE\x99"},
      {"\xC5\x89", "\xC5\x89", "\xCA\xBCN"},
      {"a\xFF"
       "B",
       "a" + R + "b", "A" + R + "B"},
  };
  // Case mapping repairs ill-formed bytes to the replacement character and may change byte length,
  // since some letters map to several characters. The sigma rows show that the lower-case form
  // depends on whether a letter follows.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::to_lower(c.in), c.lower) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8::to_upper(c.in), c.upper) << testing::PrintToString(c.in);
  }
  // The ASCII form leaves everything but A-Z alone, ill-formed bytes included.
  EXPECT_EQ(utf8::ascii_lower("ERROR: \xC3\x89t\xC3\xA9 \xC4\xB0 a\xFF"
                              "B"),
            "error: \xC3\x89t\xC3\xA9 \xC4\xB0 a\xFF"
            "b");
}

TEST(Utf8, TrimmedNonblank) {
  EXPECT_EQ(utf8::trimmed_nonblank("  a b\n"), "a b");
  EXPECT_EQ(utf8::trimmed_nonblank("\xE3\x80\x80x\xE3\x80\x80"), "x");  // ideographic space
  // Both all-blank and empty input give nullopt; anything else gives the trimmed text.
  EXPECT_EQ(utf8::trimmed_nonblank(" \t\r\n"), std::nullopt);
  EXPECT_EQ(utf8::trimmed_nonblank(""), std::nullopt);
}

}  // namespace
