/*
 * Checks how the stream records ContextUsage, RuntimeEventCursor and ReplayCursor are read and
 * written. It covers which keys are required, which are left out when empty, which array forms are
 * accepted, and the exact error text for each rejected input.
 */
#include "protocol/model/stream.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace orvo::test {
namespace {

TEST(StreamRecords, ContextUsageForms) {
  // The unknown key x is skipped on read and does not appear in the written text. An absent window
  // reads as empty and is left out when written.
  auto u = read_both<ContextUsage>(q("{'tokens':120000,'x':[1,{}]}"));
  EXPECT_FALSE(u.window);
  EXPECT_EQ(write(u), q("{'tokens':120000}"));
  EXPECT_EQ(read_both<ContextUsage>(q("{'tokens':1,'window':null}")), (ContextUsage{1, std::nullopt}));
  EXPECT_EQ(read_both<ContextUsage>("[7]"), (ContextUsage{7, std::nullopt}));
  // The array form takes tokens then window, and window may be left off.
  EXPECT_EQ(read_both<ContextUsage>("[7,9]"), (ContextUsage{7, 9}));
  // Too few array elements name the struct and its field count, while surplus elements report the
  // sequence length instead.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{'window':5}", "missing field `tokens`"},
      {"{'tokens':-1}", "invalid value: integer `-1`, expected u64"},
      {"{'tokens':1.5}", "invalid type: floating point `1.5`, expected u64"},
      {"{'tokens':1,'tokens':1}", "duplicate field `tokens`"},
      {"{'tokens':1,'window':1,'window':null}", "duplicate field `window`"},
      {"[]", "invalid length 0, expected struct ContextUsage with 2 elements"},
      {"[1,2,3]", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(buffered_error<ContextUsage>(q(c.text)), c.error) << c.text;
}

TEST(StreamRecords, Cursors) {
  const std::string u1 = std::string(kU1), u2 = std::string(kU2), u3 = std::string(kU3);
  auto c = read_both<RuntimeEventCursor>(q("{'sequence':3,'epoch':'" + u2 + "','runtime_id':'" + u1 + "'}"));
  // The writer puts the keys in runtime_id, epoch, sequence order, whatever order they were read
  // in.
  EXPECT_EQ(write(c), q("{'runtime_id':'" + u1 + "','epoch':'" + u2 + "','sequence':3}"));
  EXPECT_EQ(buffered_error<RuntimeEventCursor>(q("{'runtime_id':'" + u1 + "','epoch':'" + u2 + "'}")),
            "missing field `sequence`");
  EXPECT_EQ(buffered_error<RuntimeEventCursor>(q("['" + u1 + "','" + u2 + "']")),
            "invalid length 2, expected struct RuntimeEventCursor with 3 elements");

  auto r = read_both<ReplayCursor>(
      q("{'sessionId':'" + u1 + "','runtimeId':'0B4F5A7E3C1D4E2F8A9B0C1D2E3F4A5B','epoch':'" + u3 + "','sequence':0}"));
  // The hyphenless upper-case runtimeId reads as the same id as kU2.
  EXPECT_EQ(r.runtime_id, uuid(kU2));
  // ReplayCursor keys are camelCase only, so session_id does not count as sessionId.
  EXPECT_EQ(buffered_error<ReplayCursor>(
                q("{'session_id':'" + u1 + "','runtimeId':'" + u2 + "','epoch':'" + u3 + "','sequence':0}")),
            "missing field `sessionId`");
}

}  // namespace
}  // namespace orvo::test
