/*
 * Checks the parsers that turn JSON arrays into questions and options. `all` calls a parser
 * repeatedly with the remaining span and a running position until it returns nothing. The tests
 * pin down trimming, skipping and id rules for the OpenCode and Claude formats.
 */
#include "core/driver/question.h"

#include <gtest/gtest.h>

namespace orvo::driver {
namespace {

// The parser advances rest and position itself. The OpenCode ids show that position also counts
// skipped items.
template <class Parse>
std::vector<UserInputQuestion> all(const char* text, Parse parse) {
  json::Value v = *json::parse(text);
  std::span<const json::Value> rest(v.as_array());
  std::size_t position = 0;
  std::vector<UserInputQuestion> out;
  while (auto q = parse(rest, position)) out.push_back(std::move(*q));
  return out;
}

TEST(QuestionParsing, OptionsSkipBlankLabelsAndDescriptions) {
  json::Value v = *json::parse(
      R"([{"label":"  "}, 3, {"label":" A ","description":"  "}, {"label":"B","description":" b "}])");
  std::span<const json::Value> rest(v.as_array());
  // Blank labels and non-objects are skipped, labels are trimmed, and a blank description becomes
  // nullopt.
  EXPECT_EQ(question_option(rest), (UserInputOption{"A", std::nullopt}));
  EXPECT_EQ(question_option(rest), (UserInputOption{"B", "b"}));
  EXPECT_EQ(question_option(rest), std::nullopt);
}

TEST(QuestionParsing, OpenCodeIdsComeFromPositionAndHeader) {
  auto qs = all(R"([
    {"question":" Which DB? ","header":"Pick a DB?","options":[{"label":"pg"}],"multiple":true,"multiSelect":false},
    {"question":"   "},
    {"question":"Second"},
    {"question":"Third","header":"?!","multiSelect":true},
    {"question":"Fourth","header":"Ünï Côde_1"}
  ])",
                parse_opencode_questions);
  ASSERT_EQ(qs.size(), 4u);
  // The id is "question-<position>-<slug of the header>". "multiple" sets multi_select.
  EXPECT_EQ(qs[0],
            (UserInputQuestion{"question-0-pick-a-db", "Pick a DB?", "Which DB?", {{"pg", std::nullopt}}, true}));
  // The blank question is skipped but counted. A missing header becomes "Question", slugged to
  // "question".
  EXPECT_EQ(qs[1].id, "question-2-question");
  EXPECT_EQ(qs[1].header, "Question");
  // "?!" slugs to nothing, leaving just the position.
  EXPECT_EQ(qs[2].id, "question-3");
  EXPECT_FALSE(qs[2].multi_select) << "multiSelect means nothing to OpenCode";
  // Lowercased, each non-ASCII character and each space becomes one '-', leading and trailing
  // dashes go, and '_' stays.
  EXPECT_EQ(qs[3].id, "question-4-n--c-de_1");
}

TEST(QuestionParsing, ClaudeIdsAreTheQuestionText) {
  auto qs = all(R"([
    {"question":" Same? ","multiSelect":true,"multiple":false},
    "junk",
    {"question":"Same?","header":"  Keep me  ","options":"none"}
  ])",
                parse_claude_questions);
  ASSERT_EQ(qs.size(), 2u);
  // The id is the trimmed question text, and a missing header becomes "Question <1-based index>".
  EXPECT_EQ(qs[0], (UserInputQuestion{"Same?", "Question 1", "Same?", {}, true}));
  // A given header is kept untrimmed, and non-array options give an empty list.
  EXPECT_EQ(qs[1], (UserInputQuestion{"Same?", "  Keep me  ", "Same?", {}, false}));
}

}  // namespace
}  // namespace orvo::driver
