/*
 * Checks orvo::base64 three ways: fixed encodings, a round trip of all 256 byte values, and the
 * exact error text that decode returns for each kind of bad input. decode gives a value or an
 * error string, read through has_value() and error().
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, EncodesKnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA=="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  // Each pair is checked in both directions, so every vector also tests decode, including a string
  // whose zero byte survives only because its length is given explicitly.
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(orvo::base64::encode(plain), coded) << plain;
    auto back = orvo::base64::decode(coded);
    ASSERT_TRUE(back.has_value()) << coded << ": " << back.error();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryPaddingLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Cuts of 0, 1 and 2 bytes leave 256, 255 and 254 bytes, which are 1, 0 and 2 modulo 3, so
  // encode ends with each possible amount of padding.
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string bytes = all.substr(cut);
    auto back = orvo::base64::decode(orvo::base64::encode(bytes));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, RejectsMalformedText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Length is checked before symbols: "YWJj\nZA==" has 9 characters and gets a length error, while
  // "YWJ\nZA==" has 8 and gets the symbol error at offset 3.
  const Case cases[] = {
      {"YWJ", "Invalid input length 3."},
      {"YQ=", "Invalid input length 3."},
      {"YWJjZ", "Invalid input length 5."},
      {"YR==", "Invalid last symbol 82, offset 1."},
      {"YWJ=", "Invalid last symbol 74, offset 2."},
      {"YWB=", "Invalid last symbol 66, offset 2."},
      {"YQ=A", "Invalid padding"},
      {"Y===", "Invalid padding"},
      {"====", "Invalid padding"},
      {"YQ==YWJj", "Invalid padding"},
      {"YWJ jZA=", "Invalid symbol 32, offset 3."},
      {"YWJj\nZA==", "Invalid input length 9."},
      {"YWJ\nZA==", "Invalid symbol 10, offset 3."},
      {"YW-j", "Invalid symbol 45, offset 2."},
      {std::string("YW\0j", 4), "Invalid symbol 0, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = orvo::base64::decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
