/*
 * Checks Uuid::parse on the hyphenated text form. Upper, lower and mixed-case hex all parse to the
 * same value and print back in lower case, and the all-zero and all-f forms round-trip. The error
 * table pins exact messages: a bad character's position is counted from 1 (the last of 36
 * characters is reported at 36), and a wrong group length names the group counted from 0.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo {
namespace {

// The hyphenated form is read by a quick path; every text it does not take must still
// get the exact message of the full reader.
TEST(UuidParse, HyphenatedFormsAndTheirErrors) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const std::string& form :
       {id, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"), std::string("67e55044-10B1-426f-9247-Bb680e5fE0c8")}) {
    auto u = Uuid::parse(form);
    ASSERT_TRUE(u.has_value()) << form;
    EXPECT_EQ(u->to_string(), id);
  }
  EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil(), true);
  EXPECT_EQ(Uuid::parse("ffffffff-ffff-ffff-ffff-ffffffffffff")->to_string(), "ffffffff-ffff-ffff-ffff-ffffffffffff");

  struct Case {
    std::string text;
    std::string error;
  };
  // All six texts are 36 bytes, the length of a well-formed hyphenated UUID, so each differs from
  // a valid one only in content. The length errors report the first group whose length is wrong.
  const std::vector<Case> cases = {
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 36"},
      {"g7e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5f\xe9"
       "0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\xe9` at 33"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044010b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 13"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c", "invalid group length in group 4: expected 12, found 4"},
  };
  for (const Case& c : cases) {
    auto u = Uuid::parse(c.text);
    ASSERT_FALSE(u.has_value()) << c.text;
    EXPECT_EQ(u.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace orvo
