/*
 * Checks the driver's text helpers against fixed inputs: cutting by character count with a
 * trailing "…", picking an error detail out of stderr lines either all at once or line by line
 * through StderrErrorDetail, previewing a first line, and summing token usage from a message.
 * Counts are in characters, not bytes, which the "é" cases pin down. The streaming tests also
 * bound how much StderrErrorDetail keeps while lines arrive.
 */
#include "core/driver/text.h"

#include <gtest/gtest.h>

namespace orvo::driver {
namespace {

TEST(DriverText, TruncateChars) {
  EXPECT_EQ(truncate_chars("héllo", 5), "héllo");
  // "é" is two bytes but one character, so a cut at two keeps "hé" and adds "…".
  EXPECT_EQ(truncate_chars("héllo", 2), "hé…");
  EXPECT_EQ(truncate_chars("", 0), "");
}

TEST(DriverText, StderrErrorDetail) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> expected;
  };
  // long_error is 507 characters; its case expects only the first 400 and "…".
  std::string long_error = "Error: " + std::string(500, 'x');
  // Lines with no "error" in any case give no detail; after a matching line the fourth case
  // expects blank lines dropped, the rest trimmed, and nothing from "at d" on.
  const Case cases[] = {
      {{"warming up", "nothing wrong"}, std::nullopt},
      {{"info", "  ERROR: bad key  ", "more"}, "ERROR: bad key"},
      {{long_error}, long_error.substr(0, 400) + "…"},
      {{"Fatal error in module", "", "  at a  ", "at b", " ", "at c", "at d", "beyond five"},
       "Fatal error in module\nat a\nat b\nat c"},
      {{"an Error happened"}, "an Error happened"},
      {{"error:"}, "error:"},  // five bytes is not more than five: taken with what follows
  };
  for (const auto& c : cases) EXPECT_EQ(stderr_error_detail(c.lines), c.expected);

  // Following lines stop once the text passes 799 characters; the whole is cut at 800.
  std::vector<std::string> many = {"error here " + std::string(700, 'a'), std::string(200, 'b'), "never"};
  // many[0] is 711 characters; with "\n" and 200 "b"s the text reaches 912, so it is cut to 800
  // and "never" is not taken.
  auto detail = stderr_error_detail(many);
  ASSERT_TRUE(detail);
  EXPECT_EQ(*detail, truncate_chars(many[0] + "\n" + many[1], 800));
  EXPECT_EQ(detail->find("never"), std::string::npos);
}

TEST(DriverText, StderrErrorDetailHoldsOnlyWhatItShows) {
  // Long lines are cut just past what the detail shows, without changing the text: the
  // "…" of a cut, spaces kept inside a line, and the stop once the text is full.
  std::string spaced = "fatal error " + std::string(785, 'a') + std::string(10, ' ') + "end";
  std::string wide = "error in " + std::string(1000, 'w');
  struct Case {
    std::vector<std::string> lines;
    std::string expected;
  };
  // In the second case "an error\n" is 9 characters, leaving 791 "b"s for 800; in the fifth "error
  // here\n" is 11, "é" one and 788 "x"s, 800 characters though "é" takes two bytes.
  const Case cases[] = {
      {{spaced}, spaced.substr(0, 800) + "…"},
      {{"an error", std::string(795, 'b') + "   "}, "an error\n" + std::string(791, 'b') + "…"},
      {{wide, "never"}, wide.substr(0, 800) + "…"},
      {{"error: " + std::string(2000, 'e')}, "error: " + std::string(393, 'e') + "…"},
      {{"error here", "é" + std::string(3000, 'x')}, "error here\né" + std::string(788, 'x') + "…"},
  };
  for (const auto& c : cases) {
    StderrErrorDetail detail;
    for (const auto& line : c.lines) detail.add(line);
    EXPECT_EQ(detail.text(), c.expected);
  }

  // A flood before and after the error line is dropped as it arrives.
  StderrErrorDetail flooded;
  const std::string noise(4096, 'n');
  // No noise line mentions an error, so about 20 MB of it (5000 × 4096 bytes) leaves nothing held.
  for (int i = 0; i < 5000; ++i) flooded.add(noise);
  EXPECT_EQ(flooded.held_bytes(), 0u);
  EXPECT_EQ(flooded.text(), std::nullopt);
  flooded.add("Uncaught Error: boom");
  for (int i = 0; i < 5000; ++i) flooded.add(noise);
  // However much noise follows, at most 6 × 801 = 4806 bytes are held; the text is the 21
  // characters of the error line and newline plus 779 "n"s.
  EXPECT_LE(flooded.held_bytes(), 6u * 801u);
  EXPECT_EQ(flooded.text(), truncate_chars("Uncaught Error: boom\n" + noise, 800));
}

TEST(DriverText, FirstLinePreview) {
  EXPECT_EQ(claude::first_line_preview("\n  \r\n  src/main.rs \r\nmore"), "src/main.rs");
  EXPECT_EQ(claude::first_line_preview(" \n\t"), std::nullopt);
  // 161 characters are one more than the 160 a preview shows.
  EXPECT_EQ(claude::first_line_preview(std::string(161, 'x')), std::string(160, 'x') + "…");
}

TEST(DriverText, UsageFromMessage) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> expected;
  };
  // The first case is 10 + 5 + 2 = 17; with iterations the expected 7 is 4 + 3 from the last
  // entry, not the top-level 10, while an empty list falls back to 10.
  const Case cases[] = {
      {R"({"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":2})", 17},
      {R"({"input_tokens":10,"iterations":[{"input_tokens":1},{"output_tokens":4,"cache_creation_input_tokens":3}]})",
       7},
      {R"({"input_tokens":10,"iterations":[]})", 10},
      {R"({"input_tokens":10,"iterations":[1]})", std::nullopt},
      {R"({"input_tokens":0})", std::nullopt},
      {R"({"input_tokens":-4,"output_tokens":1.5,"cache_read_input_tokens":"9"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(claude::usage_from_message(*json::parse(c.json)), c.expected) << c.json;
}

}  // namespace
}  // namespace orvo::driver
