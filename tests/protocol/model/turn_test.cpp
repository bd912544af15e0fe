/*
 * Pins the JSON form of AgentTurn, Checkpoint and CheckpointFile. It covers the defaults filled in
 * for absent keys, the fixed set and order of written keys, and the accepted status spellings. It
 * also covers array forms with their element counts and the error text from the buffered and text
 * readers. Array elements follow the written key order, so the seven-value case shows which
 * trailing field may be omitted.
 */
#include "protocol/model/turn.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace orvo::test {
namespace {

// Builds an AgentTurn object whose first key is id set to kU1. extra is pasted after it verbatim,
// so it must begin with a comma.
std::string turn(std::string_view extra) { return q("{'id':'" + std::string(kU1) + "'" + std::string(extra) + "}"); }

TEST(TurnJson, MinimalTurnReadsWithDefaultsAndWritesSevenKeys) {
  // One input omits the optional keys and the other gives them as null plus an unknown key. Both
  // must read to the same defaults and write the same text.
  for (const std::string& text : {turn(",'turn_count':1,'status':'running','started_at':10"),
                                  turn(",'turn_count':1,'status':'running','started_at':10,'provider_resume_at':null,"
                                       "'completed_at':null,'checkpoint':null,'other':[1,{}]")}) {
    auto t = read_both<AgentTurn>(text);
    EXPECT_FALSE(t.provider_turn_started);
    EXPECT_FALSE(t.provider_resume_at);
    EXPECT_FALSE(t.completed_at);
    EXPECT_FALSE(t.checkpoint);
    // provider_turn_started defaults to false and is still written. provider_resume_at is dropped
    // when empty, while completed_at and checkpoint are written as null.
    EXPECT_EQ(write(t), turn(",'turn_count':1,'status':'running','provider_turn_started':false,'started_at':10,"
                             "'completed_at':null,'checkpoint':null"));
  }
  auto resumed = read_both<AgentTurn>(
      turn(",'turn_count':2,'status':'interrupted','started_at':1,'provider_resume_at':'r'"));
  // A set provider_resume_at is written between provider_turn_started and started_at.
  EXPECT_EQ(write(resumed), turn(",'turn_count':2,'status':'interrupted','provider_turn_started':false,"
                                 "'provider_resume_at':'r','started_at':1,'completed_at':null,'checkpoint':null"));
}

TEST(TurnJson, ReadErrors) {
  const std::string id = "'" + std::string(kU1) + "'";
  // Status names are lower case only, and a numeric status is refused as not a string or map. The
  // array form needs eight elements, so six is too few and nine too many.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {turn(",'turn_count':1,'status':'running'"), "missing field `started_at`"},
      {q("{'turn_count':1,'started_at':1}"), "missing field `id`"},
      {turn(",'turn_count':1,'status':'running','started_at':1,'provider_turn_started':null"),
       "invalid type: null, expected a boolean"},
      {turn(",'turn_count':1,'status':'Completed','started_at':1"),
       "unknown variant `Completed`, expected one of `running`, `completed`, `failed`, `interrupted`"},
      {turn(",'turn_count':1,'status':'cancelled','started_at':1"),
       "unknown variant `cancelled`, expected one of `running`, `completed`, `failed`, `interrupted`"},
      {turn(",'turn_count':1,'status':3,'started_at':1"), "invalid type: integer `3`, expected string or map"},
      {turn(",'turn_count':-1,'status':'running','started_at':1"), "invalid value: integer `-1`, expected u64"},
      {turn(",'turn_count':1,'status':'running','started_at':1.5"), "invalid type: floating point `1.5`, expected u64"},
      {turn(",'turn_count':1,'status':'running','started_at':1,'checkpoint':null,'checkpoint':null"),
       "duplicate field `checkpoint`"},
      {q("[" + id + ",1,'running',false,null,1]"), "invalid length 6, expected struct AgentTurn with 8 elements"},
      {q("[" + id + ",1,'running',false,null,1,null,null,null]"), "invalid length 9, expected 8 elements in sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buffered_error<AgentTurn>(c.text), c.error) << c.text;
    // The text reader must give the same message followed by a position. The surplus-array case is
    // excluded here and checked as trailing characters below; the numeric status case is not
    // checked against the text reader.
    if (!c.error.ends_with("in sequence") && !c.error.ends_with("string or map")) {
      EXPECT_TRUE(text_error<AgentTurn>(c.text).starts_with(c.error + " at line 1 column ")) << c.text;
    }
  }
  // Surplus array elements are a syntax error of the text.
  EXPECT_EQ(text_error<AgentTurn>(q("[" + id + ",1,'running',false,null,1,null,null,null]")),
            "trailing characters at line 1 column 76");
  // Seven values: no checkpoint.
  auto seven = read_both<AgentTurn>(q("[" + id + ",1,'completed',true,null,1,2]"));
  // The array order is id, turn_count, status, provider_turn_started, provider_resume_at,
  // started_at, completed_at, checkpoint. So the seventh value, 2, lands in completed_at.
  EXPECT_EQ(seven.completed_at, 2u);
  EXPECT_TRUE(seven.provider_turn_started);
  EXPECT_FALSE(seven.checkpoint);
}

TEST(CheckpointJson, DefaultsStatusesAndErrors) {
  // files may be absent on read and then defaults to empty. additions and deletions default to 0,
  // and all three are still written.
  auto c = read_both<Checkpoint>(q("{'turn_count':3,'git_ref':'refs/x','status':'unavailable','created_at':9}"));
  EXPECT_TRUE(c.files.empty());
  EXPECT_EQ(c.status, CheckpointStatus::unavailable);
  EXPECT_EQ(write(c), q("{'turn_count':3,'git_ref':'refs/x','status':'unavailable','files':[],'additions':0,"
                        "'deletions':0,'created_at':9}"));
  EXPECT_EQ(buffered_error<Checkpoint>(q("{'turn_count':3,'git_ref':'r','status':'ready'}")),
            "missing field `created_at`");
  // CheckpointStatus accepts only ready, unavailable and error.
  EXPECT_EQ(buffered_error<Checkpoint>(q("{'turn_count':3,'git_ref':'r','status':'failed','created_at':1}")),
            "unknown variant `failed`, expected one of `ready`, `unavailable`, `error`");
  // A null files is refused rather than read as the empty default.
  EXPECT_EQ(
      buffered_error<Checkpoint>(q("{'turn_count':3,'git_ref':'r','status':'ready','files':null,'created_at':1}")),
      "invalid type: null, expected a sequence");
  // The array form needs all seven fields, and CheckpointFile needs path, additions and deletions
  // in both forms.
  EXPECT_EQ(buffered_error<Checkpoint>(q("[3,'r','ready',[],0,0]")),
            "invalid length 6, expected struct Checkpoint with 7 elements");
  EXPECT_EQ(buffered_error<CheckpointFile>(q("{'path':'a','additions':1}")), "missing field `deletions`");
  EXPECT_EQ(buffered_error<CheckpointFile>(q("['a',1]")),
            "invalid length 2, expected struct CheckpointFile with 3 elements");
}

}  // namespace
}  // namespace orvo::test
