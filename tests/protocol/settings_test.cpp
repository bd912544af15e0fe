/*
 * Checks how DaemonSettings reads and writes JSON text. deserialize must accept or refuse a whole
 * document, and its error message must name the fault. Keys it does not know are kept in extra,
 * and when a key repeats among them or inside a map, the later value wins. serialize writes the
 * known members first and the other keys after them. Two tests write settings and read them back
 * to check that the round trip gives an equal value, and one checks that discard_legacy_app_keys
 * removes exactly four named keys from extra.
 */
#include "protocol/settings.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

// One input document and a piece of text its error message must contain. Matching a substring
// keeps each case independent of the position suffix that ends many messages.
struct ReadCase {
  const char* text;
  const char* error_part;  // nullptr: accepted
};

// Whitespace around the object is allowed, but anything after it is refused. A repeated known
// field is refused, even though repeated unknown keys are accepted in the next test. Grants may be
// objects or two-element arrays. In the last case the grant ignores its unknown member "more",
// empty strings are valid, and a provider listed twice is not a duplicate-field error.
TEST(DaemonSettingsRead, AcceptsAndRefusesWholeDocuments) {
  const ReadCase cases[] = {
      {"{}", nullptr},
      {" {} \n\t\r ", nullptr},
      {"{}x", "trailing characters"},
      {"", "EOF"},
      {"   ", "EOF"},
      {"null", "expected struct DaemonSettings"},
      {"[]", "expected struct DaemonSettings"},
      {R"({"computer_use_enabled":null})", "expected a boolean"},
      {R"({"computer_use_enabled":true,"computer_use_enabled":false})", "duplicate field `computer_use_enabled`"},
      {R"({"computer_use_allowed_apps":null})", "expected a sequence"},
      {R"({"computer_use_allowed_apps":[{"bundleId":"a"}]})", "missing field `appName`"},
      {R"({"computer_use_allowed_apps":[{"bundleId":"a","appName":"A","bundleId":"b"}]})",
       "duplicate field `bundleId`"},
      {R"({"computer_use_allowed_apps":[["a"]]})", "struct ComputerAppGrant with 2 elements"},
      {R"({"computer_use_allowed_apps":[["a","A","x"]]})", "trailing characters"},
      {R"({"computer_use_allowed_apps":["a"]})", "expected struct ComputerAppGrant"},
      {R"({"disabled_providers":["claude","bogus"]})", "unknown variant `bogus`"},
      {R"({"provider_binary_overrides":{"bogus":"/bin/x"}})", "unknown variant `bogus`"},
      {R"({"provider_binary_overrides":{"codex":1}})", "expected a string"},
      {R"({"computer_use_allowed_apps":[{"bundleId":"","appName":"","more":1},["b","B"]],"disabled_providers":["pi","pi"]})",
       nullptr},
  };
  // A case with an error_part that is wrongly accepted stops the test at the ASSERT, so r.error()
  // below is only reached when r holds an error.
  for (const auto& c : cases) {
    auto r = DaemonSettings::deserialize(c.text);
    if (!c.error_part) {
      // The streamed message is built only when the check fails, that is, when r holds an error,
      // so calling r.error() here is sound.
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << c.text << ": " << r.error().to_string();
    }
  }
}

// zeta appears twice and codex is overridden twice; in both places the later value is the one
// kept.
TEST(DaemonSettingsRead, KeepsUnknownKeysAndLaterRepeats) {
  auto r = DaemonSettings::deserialize(
      R"({"zeta":1,"provider_binary_overrides":{"codex":"/a","codex":"/b"},"alpha":{"y":1,"x":[2.5,-3]},"zeta":2,
          "computer_use_allowed_apps":[["com.x","X"]]})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->provider_binary_overrides.at(ProviderKind::codex), "/b");
  // alpha and zeta: the repeat of zeta replaces its value instead of adding a third entry.
  ASSERT_EQ(r->extra.size(), 2u);
  EXPECT_EQ(r->extra.at("zeta"), json::Value(2));
  EXPECT_EQ(r->computer_use_allowed_apps, (std::vector<ComputerAppGrant>{{"com.x", "X"}}));
  // Known members first in their order, an empty override map left out, then the other
  // keys in byte order with nested members as read.
  r->provider_binary_overrides.clear();
  // After clearing, the empty override map is left out, while the empty disabled_providers list is
  // still written. The grant read in array form is written back in object form.
  EXPECT_EQ(*r->serialize(false),
            R"({"computer_use_enabled":false,"computer_use_allowed_apps":[{"bundleId":"com.x","appName":"X"}],)"
            R"("disabled_providers":[],"alpha":{"y":1,"x":[2.5,-3]},"zeta":2})");
}

// 2^64 and one less than the smallest signed 64-bit value would change if stored as 64-bit
// integers or doubles; inside unknown keys they must keep their digits.
TEST(DaemonSettingsRead, IntegersBeyond64BitsComeBackAsWritten) {
  auto r = DaemonSettings::deserialize(
      R"({"big":18446744073709551616,"nested":{"neg":[-9223372036854775809,1.5]},"max":18446744073709551615})");
  ASSERT_TRUE(r) << r.error().to_string();
  // Unknown keys come out sorted as big, max, nested, whatever order they were read in.
  EXPECT_EQ(*r->serialize(false),
            R"({"computer_use_enabled":false,"computer_use_allowed_apps":[],"disabled_providers":[],)"
            R"("big":18446744073709551616,"max":18446744073709551615,"nested":{"neg":[-9223372036854775809,1.5]}})");
  // Reading the indented form back gives a value equal to the one first read, big numbers
  // included.
  auto again = DaemonSettings::deserialize(*r->serialize(true));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  // A known field reads it as the number it stands for, with the error it always had.
  auto typed = DaemonSettings::deserialize(R"({"computer_use_enabled":18446744073709551616})");
  ASSERT_FALSE(typed);
  // The key with its quotes and colon ends at column 24, so the 20-digit number runs from column
  // 25 to column 44, its last digit.
  EXPECT_EQ(typed.error().to_string(),
            "invalid type: floating point `1.8446744073709552e+19`, expected a boolean at line 1 column 44");
}

// The indented form uses two spaces per level. Enum values are written by their names, such as
// deepSeek, and the quotes in the path are escaped.
TEST(DaemonSettingsWrite, IndentedFormHasNoFinalLineFeed) {
  DaemonSettings s;
  s.computer_use_enabled = true;
  s.disabled_providers = {ProviderKind::deep_seek};
  s.provider_binary_overrides[ProviderKind::open_code] = "/opt/oc \"x\"";
  s.extra["theme"] = json::Value("dark");
  s.extra["Z"] = json::Value::array();
  // "Z" comes before "theme" because extra keys are ordered by bytes, and uppercase letters sort
  // below lowercase ones.
  EXPECT_EQ(*s.serialize(true),
            "{\n"
            "  \"computer_use_enabled\": true,\n"
            "  \"computer_use_allowed_apps\": [],\n"
            "  \"disabled_providers\": [\n"
            "    \"deepSeek\"\n"
            "  ],\n"
            "  \"provider_binary_overrides\": {\n"
            "    \"openCode\": \"/opt/oc \\\"x\\\"\"\n"
            "  },\n"
            "  \"Z\": [],\n"
            "  \"theme\": \"dark\"\n"
            "}");
  // The indented text, though it has no final line feed, reads back to an equal value.
  auto back = DaemonSettings::deserialize(*s.serialize(true));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// Only the four exact keys are dropped; "themes" shows that a key sharing a prefix with "theme"
// survives.
TEST(DaemonSettings, DiscardsOnlyTheFourAppKeys) {
  auto r = DaemonSettings::deserialize(
      R"({"analytics_enabled":true,"favorite_models":[],"theme":"x","language":"ja","themes":1})");
  ASSERT_TRUE(r);
  r->discard_legacy_app_keys();
  ASSERT_EQ(r->extra.size(), 1u);
  // The surviving key is the one whose name only shares a prefix with a dropped key.
  EXPECT_TRUE(r->extra.contains("themes"));
}

}  // namespace
}  // namespace orvo
