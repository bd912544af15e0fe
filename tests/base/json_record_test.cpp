/*
 * Tests how structs map to and from JSON, as declared by the Record, Enum and Union
 * specializations in orvo::json below. Each test reads through one or both families:
 * deserialize_json reads straight from text, and deserialize reads from a parsed Value. The
 * written text from serialize, or from to_value then to_string, is compared byte for byte. The
 * specializations must be visible before any test instantiates the templates. Error texts are
 * compared exactly, and the text family appends the line and column where reading stopped.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

namespace orvo::test {

// Several JSON names given by Enum<Mode5> differ from these enumerator names (automatic is written
// "auto"), so the tests see mapped names rather than spelled ones.
enum class Mode5 : std::uint8_t { plan, ask, auto_accept_edits, automatic, full_access };

struct Inner {
  std::uint64_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Holds one field of each mapping rule. The defaults of mode and count let the array-form test see
// which values are filled in when elements are missing.
struct Sample {
  Uuid id;
  std::string title;
  std::optional<std::string> note;   // written as null when none
  std::optional<std::string> model;  // left out when none
  std::vector<std::string> tags;     // defaulted, always written
  std::vector<Inner> extras;         // defaulted, left out when empty
  Mode5 mode = Mode5::ask;
  std::uint32_t count = 7;
  friend bool operator==(const Sample&, const Sample&) = default;
};

struct Reasoning {
  std::string content;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
struct Block {
  std::variant<Reasoning, std::vector<Inner>> value;
  friend bool operator==(const Block&, const Block&) = default;
};

struct Named {
  std::string name;
  friend bool operator==(const Named&, const Named&) = default;
};
struct Either {
  std::variant<std::string, Named> value;
};

}  // namespace orvo::test

namespace orvo::json {
using namespace orvo::test;
template <>
struct Enum<Mode5> {
  static constexpr std::string_view name = "RuntimeMode";
  // Indexed by enumerator order, so names[0] is "plan". The unknown-variant error lists the names
  // in this order.
  static constexpr std::array<std::string_view, 5> names = {"plan", "ask", "autoAcceptEdits", "auto", "fullAccess"};
};
template <>
struct Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{required("n", &Inner::n)};
};
template <>
struct Record<Sample> {
  static constexpr std::string_view name = "Sample";
  // The tuple's order is the order fields are written and the element order of the array form. Its
  // eight entries give the "8 elements" in the length errors.
  static constexpr auto fields = std::tuple{
      required("id", &Sample::id),         required("title", &Sample::title),
      optional("note", &Sample::note),     optional("model", &Sample::model).skip_none(),
      with_default("tags", &Sample::tags), with_default("extras", &Sample::extras).skip_empty(),
      with_default("mode", &Sample::mode), with_default("count", &Sample::count)};
};
template <>
struct Record<Reasoning> {
  static constexpr std::string_view name = "Reasoning";
  static constexpr auto fields = std::tuple{required("content", &Reasoning::content)};
};
template <>
struct Union<Block> {
  static constexpr std::string_view name = "StoredTranscriptBlockContent";
  // Adjacent style reads and writes an object holding the tag under "kind" and the value under
  // "data". tags[i] names variant alternative i: "reasoning" is Reasoning and "activities" is the
  // vector of Inner. The name appears in type errors.
  static constexpr UnionStyle style = UnionStyle::adjacent;
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "data";
  static constexpr std::array<std::string_view, 2> tags = {"reasoning", "activities"};
  static auto& get(Block& b) { return b.value; }
  static const auto& get(const Block& b) { return b.value; }
};
template <>
struct Record<Named> {
  static constexpr std::string_view name = "Named";
  static constexpr auto fields = std::tuple{required("name", &Named::name)};
};
template <>
struct Union<Either> {
  static constexpr std::string_view name = "ReportedCommandRepr";
  // Untagged: a value is read as whichever alternative fits, with an error naming the union when
  // none does, and written as the held alternative with no wrapper.
  static constexpr UnionStyle style = UnionStyle::untagged;
  static auto& get(Either& e) { return e.value; }
  static const auto& get(const Either& e) { return e.value; }
};
}  // namespace orvo::json

namespace orvo::test {
namespace {

// The lowercase hyphenated text the writer produces for the id. The first test reads the same id
// from 32 uppercase digits without hyphens.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Expects the text family to fail and returns its error with position. The text is empty if the
// read succeeded, so the caller's EXPECT_EQ also fails.
std::string text_error(std::string_view text) {
  auto r = json::deserialize_json<Sample>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? "" : r.error().to_string();
}

// Parsing must succeed first, so the error comes from the mapping alone and carries no position.
std::string buffered_error(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto r = json::deserialize<Sample>(*v);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? "" : r.error().to_string();
}

TEST(RecordMapping, WritesInDeclarationOrderWithSkipRules) {
  // Keys come out of order, an unknown key with a nested value is skipped, and the id is given
  // without hyphens.
  auto s = json::deserialize_json<Sample>(std::string(R"({"count":2,"title":"t","unknown":{"x":[1]},"id":")") +
                                          "67E5504410B1426F9247BB680E5FE0C8" + R"("})");
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  // Nothing set on the record: note is written as null, model and extras are left out, tags is
  // written as [], and the defaulted mode and count are written.
  const std::string expected = std::string(R"({"id":")") + kId +
                               R"(","title":"t","note":null,"tags":[],"mode":"ask","count":2})";
  EXPECT_EQ(*json::serialize(*s), expected);
  // Going through a Value gives the same text as writing directly.
  EXPECT_EQ(json::to_string(*json::to_value(*s)), expected);
  s->model = "m";
  s->extras = {Inner{1}};
  s->note = "n";
  std::string full = *json::serialize(*s);
  EXPECT_EQ(full, std::string(R"({"id":")") + kId +
                      R"(","title":"t","note":"n","model":"m","tags":[],"extras":[{"n":1}],"mode":"ask","count":2})");
  // Both families read the written form back to the same record.
  EXPECT_EQ(*json::deserialize_json<Sample>(full), *s);
  EXPECT_EQ(*json::deserialize<Sample>(*json::parse(full)), *s);
}

TEST(RecordMapping, ReadingErrors) {
  const std::string id = std::string("\"") + kId + "\"";
  // The families agree except on the nine-element array. There the text family stops after eight
  // elements and reports what follows as trailing characters, while the buffered family reports
  // the length.
  struct Case {
    std::string text;
    std::string buffered;
    std::string text_family;
  } cases[] = {
      {R"({"title":"t"})", "missing field `id`", "missing field `id` at line 1 column 13"},
      {"{\"id\":" + id + ",\"title\":\"a\",\"title\":\"a\"}", "duplicate field `title`",
       "duplicate field `title` at line 1 column 64"},
      {"{\"id\":" + id + ",\"title\":\"t\",\"tags\":null}", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 68"},
      {"{\"id\":" + id + ",\"title\":\"t\",\"count\":5.0}", "invalid type: floating point `5.0`, expected u32",
       "invalid type: floating point `5.0`, expected u32 at line 1 column 68"},
      {"{\"id\":" + id + ",\"title\":\"t\",\"count\":-1}", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32 at line 1 column 67"},
      {"{\"id\":" + id + ",\"title\":\"t\",\"mode\":\"Plan\"}",
       "unknown variant `Plan`, expected one of `plan`, `ask`, `autoAcceptEdits`, `auto`, `fullAccess`",
       "unknown variant `Plan`, expected one of `plan`, `ask`, `autoAcceptEdits`, `auto`, `fullAccess` at line 1 "
       "column 70"},
      {"{\"id\":" + id + ",\"title\":\"t\",\"extras\":[{\"n\":1},{}]}", "missing field `n`",
       "missing field `n` at line 1 column 77"},
      {"{\"id\":" + id + ",\"title\":[1]}", "invalid type: sequence, expected a string",
       "invalid type: sequence, expected a string at line 1 column 53"},
      {"[" + id + "]", "invalid length 1, expected struct Sample with 8 elements",
       "invalid length 1, expected struct Sample with 8 elements at line 1 column 40"},
      {"[" + id + ",\"t\",null,null,[],[],\"ask\",1,2]", "invalid length 9, expected 8 elements in sequence",
       "trailing characters at line 1 column 69"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample",
       "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"{\"id\":\"nope\",\"title\":\"t\"}", "", ""},
  };
  for (const Case& c : cases) {
    // An empty expectation marks the malformed id, whose message is checked by prefix only.
    if (c.buffered.empty()) {
      EXPECT_TRUE(buffered_error(c.text).starts_with("UUID parsing failed: "));
      EXPECT_TRUE(text_error(c.text).starts_with("UUID parsing failed: "));
      continue;
    }
    EXPECT_EQ(buffered_error(c.text), c.buffered) << c.text;
    EXPECT_EQ(text_error(c.text), c.text_family) << c.text;
  }
  // Trailing characters come after the record's own errors and after a good record.
  EXPECT_EQ(text_error("{\"id\":" + id + ",\"title\":\"t\"} x"), "trailing characters at line 1 column 59");
}

TEST(RecordMapping, ArrayFormTakesDefaultsAtTheEnd) {
  // Only id and title are given. Every later field is optional or defaulted, so two elements
  // suffice, while one element fails with a length error.
  auto s = json::deserialize_json<Sample>(std::string("[\"") + kId + "\",\"t\"]");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->count, 7u);
  EXPECT_EQ(s->mode, Mode5::ask);
}

TEST(RecordMapping, UnitEnumShapes) {
  // A unit enum reads from a bare string or from a one-key map whose value is null.
  for (const char* ok : {R"("plan")", R"({"plan":null})"}) {
    EXPECT_EQ(*json::deserialize_json<Mode5>(ok), Mode5::plan) << ok;
    EXPECT_EQ(*json::deserialize<Mode5>(*json::parse(ok)), Mode5::plan) << ok;
  }
  EXPECT_EQ(*json::deserialize<Mode5>(*json::parse(R"({"plan":{}})")), Mode5::plan);
  // A map whose value is an empty object is accepted from a parsed Value but refused by the text
  // reader.
  EXPECT_FALSE(json::deserialize_json<Mode5>(R"({"plan":{}})").has_value());
  EXPECT_EQ(json::deserialize<Mode5>(*json::parse("null")).error().to_string(),
            "invalid type: null, expected string or map");
}

TEST(RecordMapping, AdjacentlyTagged) {
  // "data" comes before "kind" and an unknown key sits between them; the written form always puts
  // kind first.
  auto b = json::deserialize_json<Block>(R"({"data":{"content":"c"},"x":1,"kind":"reasoning"})");
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(*json::serialize(*b), R"({"kind":"reasoning","data":{"content":"c"}})");
  auto a = json::deserialize<Block>(*json::parse(R"({"kind":"activities","data":[{"n":3}]})"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*json::serialize(*a), R"({"kind":"activities","data":[{"n":3}]})");
  // Errors from parsed values are checked through message, which carries no position.
  EXPECT_EQ(json::deserialize<Block>(*json::parse(R"({"kind":"reasoning"})")).error().message, "missing field `data`");
  EXPECT_EQ(json::deserialize<Block>(*json::parse(R"({"data":1})")).error().message, "missing field `kind`");
  EXPECT_EQ(json::deserialize<Block>(*json::parse(R"({"kind":"reasoning","kind":"x","data":1})")).error().message,
            "duplicate field `kind`");
  EXPECT_EQ(json::deserialize<Block>(*json::parse("1")).error().message,
            "invalid type: integer `1`, expected adjacently tagged enum StoredTranscriptBlockContent");
}

TEST(RecordMapping, Untagged) {
  // A JSON string fits the std::string alternative, and an object with "name" fits Named.
  auto s = json::deserialize<Either>(*json::parse(R"("/fix")"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(std::get<std::string>(s->value), "/fix");
  auto n = json::deserialize<Either>(*json::parse(R"({"name":"x"})"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*json::serialize(*n), R"({"name":"x"})");
  // The struct alternative takes no array form.
  EXPECT_EQ(json::deserialize_json<Either>(R"(["x"])").error().to_string(),
            "data did not match any variant of untagged enum ReportedCommandRepr at line 1 column 5");
  // A number fits neither alternative.
  EXPECT_EQ(json::deserialize<Either>(*json::parse("5")).error().message,
            "data did not match any variant of untagged enum ReportedCommandRepr");
}

}  // namespace
}  // namespace orvo::test
