/*
 * Tests the JSON value model, parser and writer. The parser keeps object members in order,
 * repeated keys included, and sorts numbers into u64, i64 or f64, or big_integer when asked. Its
 * syntax errors carry a line and column, and nesting is capped. The writer's tests cover escaping,
 * float format and the pretty form. Further tests cover JSON Pointer lookup and the typed find
 * helpers on Value.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvo::json {
namespace {

// Expects parsing to fail and returns the error with its position, or an empty text if it
// succeeded.
std::string parse_error(std::string_view text) {
  auto v = parse(text);
  EXPECT_FALSE(v.has_value()) << text;
  return v ? std::string() : v.error().to_string();
}

TEST(JsonReader, KeepsOrderRepeatedKeysAndNumberKinds) {
  // Non-negative integers become u64 and negative ones i64. An integer one past the u64 maximum
  // becomes f64, and so does -0, which no integer kind can hold.
  auto v = parse(R"({"b":1,"a":-2,"b":3.5,"c":18446744073709551615,"d":18446744073709551616,"e":-0})");
  ASSERT_TRUE(v.has_value());
  const Object& o = v->as_object();
  // Six members: the repeated "b" is kept twice.
  ASSERT_EQ(o.size(), 6u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[0].value.kind(), Kind::u64);
  EXPECT_EQ(o[1].value.kind(), Kind::i64);
  EXPECT_EQ(o[1].value.as_i64(), -2);
  EXPECT_EQ(o[2].value.kind(), Kind::f64);
  EXPECT_EQ(o[3].value.as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(o[4].value.kind(), Kind::f64);  // too large for 64 bits
  EXPECT_EQ(o[5].value.kind(), Kind::f64);  // -0 is a float, as it cannot be an integer
  EXPECT_TRUE(std::signbit(o[5].value.as_f64()));
  // A lookup takes the last of repeated keys.
  EXPECT_EQ(v->find("b")->as_f64(), 3.5);
  // Integers are written without a fraction. Floats always carry a fraction or an exponent, so -0
  // is written as -0.0 and the oversized integer in shortest exponent form.
  EXPECT_EQ(to_string(*v), R"({"b":1,"a":-2,"b":3.5,"c":18446744073709551615,"d":1.8446744073709552e+19,"e":-0.0})");
}

TEST(JsonReader, KeepsIntegersBeyond64BitsWhenAsked) {
  const std::string text = R"([18446744073709551616,-9223372036854775809,123456789012345678901234567890,)"
                           R"(18446744073709551615,-9223372036854775808,1e20,2.5,-0,{"n":[99999999999999999999]}])";
  // Parser is used directly so keep_big_integers can be set before value reads. finish must then
  // succeed, as nothing follows the array.
  Parser p(text);
  p.keep_big_integers();
  auto v = p.value();
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  ASSERT_TRUE(p.finish());
  const Array& a = v->as_array();
  // Integers outside both the u64 and i64 ranges become big_integer and keep their digits. Those
  // inside keep their usual kinds, and 1e20 stays f64 because it has an exponent.
  EXPECT_EQ(a[0].kind(), Kind::big_integer);
  EXPECT_EQ(a[1].kind(), Kind::big_integer);
  EXPECT_EQ(a[2].if_big_integer()->text, "123456789012345678901234567890");
  EXPECT_EQ(a[3].kind(), Kind::u64);
  EXPECT_EQ(a[4].kind(), Kind::i64);
  EXPECT_EQ(a[5].kind(), Kind::f64);  // written as a float, read as one
  EXPECT_EQ(a[7].kind(), Kind::f64);
  EXPECT_TRUE(a[0].is_number());
  // A big integer converts to the nearest double, has no u64 form, and does not compare equal to
  // an f64 Value of the same magnitude.
  EXPECT_EQ(a[0].number_f64(), 18446744073709551616.0);
  EXPECT_EQ(a[1].number_f64(), -9223372036854775809.0);
  EXPECT_FALSE(a[0].number_u64());
  EXPECT_NE(a[0], Value(18446744073709551616.0));
  // Written back as read, in both forms.
  EXPECT_EQ(to_string(*v), R"([18446744073709551616,-9223372036854775809,123456789012345678901234567890,)"
                           R"(18446744073709551615,-9223372036854775808,1e+20,2.5,-0.0,{"n":[99999999999999999999]}])");
  EXPECT_EQ(to_pretty_string(a[8]), "{\n  \"n\": [\n    99999999999999999999\n  ]\n}");
  // What a double cannot hold is refused either way.
  const std::string huge_text = "1" + std::string(400, '0');
  Parser huge(huge_text);
  huge.keep_big_integers();
  auto refused = huge.value();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "number out of range");
}

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
  // The column is the 1-based position of the byte where the error was found, or of the last byte
  // read when input runs out. So an empty text gives column 0, three spaces give 3, and "[1,]"
  // gives 4 at the bracket.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1}\n\n x", "trailing characters at line 3 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"?", "expected value at line 1 column 1"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonReader, NestingStopsAt128) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 nested arrays parse; the 128th opening bracket fails at its own column.
  EXPECT_TRUE(parse(nested(127)).has_value());
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Deep input far beyond the limit fails cleanly instead of exhausting the stack.
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  // Each "{\"a\":" is five bytes, so the 128th brace is at column 127 * 5 + 1 = 636.
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, StringEscapesAndSurrogates) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_FALSE(parse(R"("\ud83d")").has_value());
  EXPECT_FALSE(parse(R"("\ude00")").has_value());
  EXPECT_FALSE(parse(R"("\ud83dx")").has_value());
}

TEST(JsonWriter, EscapesOnlyWhatItMust) {
  std::string out;
  write_string(out, "a\"b\\\n\x1f/\xc3\xa9\b\t\f\r\x01");
  EXPECT_EQ(out, R"("a\"b\\\n\u001f/)"
                 "\xc3\xa9"
                 R"(\b\t\f\r\u0001")");
}

TEST(JsonWriter, FloatFormat) {
  // Values from 1e-5 up to 1e15 are written in plain decimal, with ".0" added when integral. From
  // 1e16 up, and at 1e-6 or below, the exponent form is used, with a sign only on positive
  // exponents. Infinity and NaN are written as null.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {3.0, "3.0"},
      {0.00001, "0.00001"},
      {12.5, "12.5"},
      {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},
      {1.5e-7, "1.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {0.1, "0.1"},
      {-2.75, "-2.75"},
      {1e-6, "1e-6"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
  // Shortest digits read back to the same value.
  for (double d : {0.1 + 0.2, 1.0 / 3.0, 6.02214076e23, 2.2250738585072014e-308}) {
    auto back = parse(format_f64(d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->as_f64(), d);
  }
}

TEST(JsonWriter, PrettyAndRoundTrip) {
  // The compact form reproduces this text byte for byte. The pretty form indents by two spaces per
  // level and keeps empty containers as [] and {}.
  const char* text = R"({"a":[1,{"b":null,"c":[]},"x"],"d":{},"e":true,"f":-1})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_string(*v), text);
  EXPECT_EQ(to_pretty_string(*v),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null,\n      \"c\": []\n    },\n    \"x\"\n  ],\n"
            "  \"d\": {},\n  \"e\": true,\n  \"f\": -1\n}");
}

TEST(JsonPointer, Lookup) {
  // The empty pointer names the whole document, and "/" names the member with the empty key. ~1
  // stands for / and ~0 for ~. An index with a leading zero, an index past the end, a pointer
  // without a leading slash, and a missing key all give null.
  auto v = parse(R"({"a":{"b/c":[10,20],"m~n":1},"":5})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(pointer(*v, ""), &*v);
  EXPECT_EQ(pointer(*v, "/a/b~1c/1")->as_u64(), 20u);
  EXPECT_EQ(pointer(*v, "/a/m~0n")->as_u64(), 1u);
  EXPECT_EQ(pointer(*v, "/")->as_u64(), 5u);
  EXPECT_EQ(pointer(*v, "/a/b~1c/01"), nullptr);
  EXPECT_EQ(pointer(*v, "/a/b~1c/2"), nullptr);
  EXPECT_EQ(pointer(*v, "a"), nullptr);
  EXPECT_EQ(pointer(*v, "/x"), nullptr);
}

TEST(JsonLookup, TypedMembersAndFirstOfSeveralKeys) {
  // "s" appears twice, and the typed finds take the last value, as find does.
  auto v = parse(R"({"s":"x","b":true,"f":false,"n":7,"neg":-1,"d":1.5,"nul":null,"s":"last"})");
  ASSERT_TRUE(v.has_value());
  // The last of repeated keys, as `find`.
  ASSERT_NE(v->find_text("s"), nullptr);
  EXPECT_EQ(*v->find_text("s"), "last");
  EXPECT_EQ(v->find_bool("b"), true);
  EXPECT_EQ(v->find_bool("f"), false);
  EXPECT_EQ(v->find_u64("n"), 7u);
  // A member of another kind reads as absent.
  EXPECT_EQ(v->find_text("n"), nullptr);
  EXPECT_EQ(v->find_bool("s"), std::nullopt);
  EXPECT_EQ(v->find_u64("neg"), std::nullopt);
  EXPECT_EQ(v->find_u64("d"), std::nullopt);
  EXPECT_EQ(v->find_u64("missing"), std::nullopt);

  // First present, whatever its kind, against first that is a text.
  EXPECT_EQ(v->find_first({"missing", "nul", "s"}), v->find("nul"));
  EXPECT_EQ(v->find_first({"missing"}), nullptr);
  EXPECT_EQ(v->find_first_text({"missing", "nul", "n", "s"}), v->find_text("s"));
  EXPECT_EQ(v->find_first_text({"n"}), nullptr);

  // Not an object: nothing, never a throw.
  Value text("s");
  EXPECT_EQ(text.find_text("s"), nullptr);
  EXPECT_EQ(text.find_bool("b"), std::nullopt);
  EXPECT_EQ(text.find_first({"s"}), nullptr);
}

}  // namespace
}  // namespace orvo::json
