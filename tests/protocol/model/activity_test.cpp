/*
 * Checks how TranscriptBlock, ActivityItem and ActivityFileChange read and write JSON. A block's
 * content is a kind and data pair. The older reasoning form is read into one reasoning activity
 * row and written back in the activities form. text_error reports the same messages as
 * buffered_error with a line and column appended, so the read-error cases compare both. Item cases
 * cover required keys, omitted empty lists, accepted id spellings, kind spellings and the length
 * bounds of the array form.
 */
#include "protocol/model/activity.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace orvo::test {
namespace {

// The same payload is used as the old block's data and inside the expected written row, so the two
// must match exactly.
const std::string kReasoningData = "{'content':'think','started_at_ms':10,'finished_at_ms':20}";
const std::string kOldBlock = "{'after_message':3,'turn_id':null,'content':{'kind':'reasoning','data':" +
                              kReasoningData + "}}";

// Builds an item with the four required keys and the fixed kU1 id. extra is placed before the
// closing brace, so it has to start with a comma.
std::string item(std::string_view extra) {
  return "{'id':'" + std::string(kU1) + "','kind':'tool','title':'T','complete':true" + std::string(extra) + "}";
}

// The converted row is complete, not failed, titled Reasoning and given a non-nil id.
// after_message and the null turn_id carry over unchanged.
TEST(TranscriptBlocks, OldReasoningBlockIsConvertedAndWrittenInTheNewForm) {
  auto block = read_both<TranscriptBlock>(q(kOldBlock));
  EXPECT_EQ(block.after_message, 3u);
  EXPECT_FALSE(block.turn_id);
  ASSERT_EQ(block.activities.size(), 1u);
  const ActivityItem& row = block.activities[0];
  EXPECT_EQ(row.kind, ActivityKind::reasoning);
  EXPECT_EQ(row.title, "Reasoning");
  EXPECT_TRUE(row.complete);
  EXPECT_FALSE(row.failed);
  EXPECT_EQ(row.reasoning, (ReasoningBlock{"think", 10, 20}));
  EXPECT_FALSE(row.id.is_nil());

  // The written row shows the key order, writes source_id and detail as null, and leaves out the
  // other absent fields.
  const std::string written = write(block);
  EXPECT_EQ(written,
            q("{'after_message':3,'turn_id':null,'content':{'kind':'activities','data':[{'id':'" + row.id.to_string() +
              "','source_id':null,'kind':'reasoning','title':'Reasoning','detail':null,'failed':false,"
              "'complete':true,'reasoning':" +
              kReasoningData + "}]}}"));

  // Each conversion draws a new id; the written form keeps the one it holds.
  auto again = json::deserialize_json<TranscriptBlock>(q(kOldBlock));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->activities[0].id, row.id);
  expect_round_trip(block);
}

// Content accepts data before kind and ignores unknown keys such as x.
TEST(TranscriptBlocks, ContentKeysInEitherOrder) {
  const std::string data = "[" + item("") + "]";
  auto kind_first = read_both<TranscriptBlock>(
      q("{'after_message':0,'content':{'kind':'activities','data':" + data + "}}"));
  auto data_first = read_both<TranscriptBlock>(
      q("{'after_message':0,'content':{'data':" + data + ",'x':1,'kind':'activities'}}"));
  EXPECT_EQ(kind_first, data_first);
  EXPECT_EQ(kind_first.activities.size(), 1u);

  // Data held before its kind is read by the buffered rules: an empty object is a unit value there.
  const std::string unit_after = q("{'after_message':0,'content':{'data':[{'id':'" + std::string(kU1) +
                                   "','kind':{'plan':{}},'title':'T','complete':true}],'kind':'activities'}}");
  auto t = json::deserialize_json<TranscriptBlock>(unit_after);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(t->activities[0].kind, ActivityKind::plan);
  const std::string unit_before = q("{'after_message':0,'content':{'kind':'activities','data':[{'id':'" +
                                    std::string(kU1) + "','kind':{'plan':{}},'title':'T','complete':true}]}}");
  // With the kind read first, the data is read directly and the empty map is not taken as a unit
  // value.
  EXPECT_FALSE(json::deserialize_json<TranscriptBlock>(unit_before).has_value());

  // A failure in held data is reported after the kind's value.
  EXPECT_EQ(text_error<TranscriptBlock>(q("{'after_message':0,'content':{'data':7,'kind':'activities'}}")),
            "invalid type: integer `7`, expected a sequence at line 1 column 58");
}

// Each message must match on both reading paths, and the text path adds the position. A negative
// after_message, an unknown kind, a duplicate kind key and a two-value array where three are
// expected are all rejected.
TEST(TranscriptBlocks, ReadErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{'after_message':0,'content':{'kind':'activities'}}", "missing field `data`"},
      {"{'after_message':0,'content':{'kind':'reasoning'}}", "missing field `data`"},
      {"{'after_message':0,'content':{'data':[]}}", "missing field `kind`"},
      {"{'after_message':0,'content':{'kind':'notes','data':[]}}",
       "unknown variant `notes`, expected `reasoning` or `activities`"},
      {"{'after_message':0,'content':{'kind':'activities','kind':'activities','data':[]}}", "duplicate field `kind`"},
      {"{'after_message':0,'content':7}",
       "invalid type: integer `7`, expected adjacently tagged enum StoredTranscriptBlockContent"},
      {"{'content':{'kind':'activities','data':[]}}", "missing field `after_message`"},
      {"{'after_message':0}", "missing field `content`"},
      {"{'after_message':-2,'content':{'kind':'activities','data':[]}}", "invalid value: integer `-2`, expected u64"},
      {"[0,null]", "invalid length 2, expected struct TranscriptBlockRepr with 3 elements"},
      {"{'after_message':0,'content':{'kind':'reasoning','data':{'content':'c','started_at_ms':1}}}",
       "missing field `finished_at_ms`"},
      {"{'after_message':0,'content':{'kind':'activities','data':{}}}", "invalid type: map, expected a sequence"},
      {"{'after_message':0,'content':{'kind':'activities','data':[7]}}",
       "invalid type: integer `7`, expected struct ActivityItem"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buffered_error<TranscriptBlock>(q(c.text)), c.error) << c.text;
    EXPECT_TRUE(text_error<TranscriptBlock>(q(c.text)).starts_with(c.error + " at line 1 column ")) << c.text;
  }
  // Without a turn id, a block is written with null; three values in the array form.
  auto b = read_both<TranscriptBlock>(q("[2,null,{'kind':'activities','data':[]}]"));
  EXPECT_EQ(write(b), q("{'after_message':2,'turn_id':null,'content':{'kind':'activities','data':[]}}"));
  // An empty list reads as no blocks, and an object where a list is expected is rejected.
  EXPECT_TRUE(read_both<std::vector<TranscriptBlock>>("[]").empty());
  EXPECT_EQ(buffered_error<std::vector<TranscriptBlock>>("{}"), "invalid type: map, expected a sequence");
}

TEST(ActivityItemJson, OnlyRequiredKeys) {
  // Optional texts default to absent, lists to empty and failed to false.
  auto a = read_both<ActivityItem>(q(item("")));
  EXPECT_FALSE(a.source_id || a.detail || a.arguments || a.output || a.display_target || a.display_description ||
               a.reasoning);
  EXPECT_TRUE(a.image_urls.empty() && a.file_changes.empty());
  EXPECT_FALSE(a.failed);
  EXPECT_EQ(write(a), q("{'id':'" + std::string(kU1) +
                        "','source_id':null,'kind':'tool','title':'T','detail':null,'failed':false,'complete':true}"));
  // Empty lists are left out; an empty text is present.
  a.arguments = "";
  EXPECT_EQ(write(a), q("{'id':'" + std::string(kU1) +
                        "','source_id':null,'kind':'tool','title':'T','detail':null,'arguments':'','failed':false,"
                        "'complete':true}"));
  // The item's own to_value must agree with the generic serializer.
  EXPECT_EQ(a.to_value(), *json::to_value(a));
}

// Unknown keys are ignored, and null reads as absent for optional texts, but failed, image_urls
// and file_changes reject null. The complete and title cases fail as duplicates because item
// already writes those keys. A kind may be a camelCase string or a single-key map with a null or
// empty-map payload, and the id accepts braced, urn:uuid: and undashed uppercase spellings.
TEST(ActivityItemJson, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {"{'id':'" + std::string(kU1) + "','complete':true}", "missing field `kind`"},
      {item(",'failed':null"), "invalid type: null, expected a boolean"},
      {item(",'complete':null"), "duplicate field `complete`"},
      {item(",'image_urls':null"), "invalid type: null, expected a sequence"},
      {item(",'image_urls':[1]"), "invalid type: integer `1`, expected a string"},
      {item(",'arguments':{}"), "invalid type: map, expected a string"},
      {item(",'output':[]"), "invalid type: sequence, expected a string"},
      {item(",'file_changes':null"), "invalid type: null, expected a sequence"},
      {item(",'title':'U'"), "duplicate field `title`"},
      {item(",'reasoning':{'content':'c','started_at_ms':1}"), "missing field `finished_at_ms`"},
      {"{'id':'1234','kind':'tool','title':'T','complete':true}", "UUID parsing failed: "},
      {"{'id':'" + std::string(kU1) + "','kind':'Tool','title':'T','complete':true}",
       "unknown variant `Tool`, expected one of `reasoning`, `command`, `fileChange`, `fileRead`, `fileSearch`, "
       "`fileList`, `search`, `plan`, `tool`"},
      {item(",'reasoning':null,'detail':null,'arguments':null,'other':{'x':[1]}"), ""},
      {"{'id':'" + std::string(kU1) + "','kind':{'tool':null},'title':'T','complete':true}", ""},
      {"{'id':'" + std::string(kU1) + "','kind':{'tool':{}},'title':'T','complete':true}", ""},
      {"{'id':'{" + std::string(kU1) + "}','kind':'tool','title':'T','complete':true}", ""},
      {"{'id':'urn:uuid:" + std::string(kU1) + "','kind':'tool','title':'T','complete':true}", ""},
      {"{'id':'67E5504410B1426F9247BB680E5FE0C8','kind':'tool','title':'T','complete':true}", ""},
      // The array form: through `complete` at least, at most 14 values.
      {"['" + std::string(kU1) + "',null,'tool','T',null,null,null,[],false,true]", ""},
      {"['" + std::string(kU1) + "',null,'tool','T',null,null,null,[],false]",
       "invalid length 9, expected struct ActivityItem with 14 elements"},
      {"['" + std::string(kU1) + "',null,'tool','T']",
       "invalid length 4, expected struct ActivityItem with 14 elements"},
      {"['" + std::string(kU1) + "',null,'tool','T',null,null,null,[],false,true,[],null,null,null,1]",
       "invalid length 15, expected 14 elements in sequence"},
  };
  // Each case reads from a parsed value, and every accepted spelling must give back the kU1 id.
  for (const auto& c : cases) {
    auto v = json::parse(q(c.text));
    ASSERT_TRUE(v.has_value()) << c.text;
    auto r = json::deserialize<ActivityItem>(*v);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(r->id, uuid(kU1));
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // Only a prefix is compared, since some messages, such as the UUID one, continue with
      // details.
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    }
  }
}

TEST(ActivityItemJson, FileChangesAndKinds) {
  // A null count is dropped on write, and only path is required.
  auto f = read_both<ActivityFileChange>(q("{'path':'a.txt','additions':null}"));
  EXPECT_EQ(write(f), q("{'path':'a.txt'}"));
  EXPECT_EQ(buffered_error<ActivityFileChange>(q("{'additions':1}")), "missing field `path`");
  EXPECT_EQ(buffered_error<ActivityFileChange>(q("{'path':'a','status':'renamed'}")),
            "unknown variant `renamed`, expected one of `added`, `modified`, `deleted`");
  // The array form must carry all five values, in the order path, additions, deletions, status,
  // diff.
  auto full = read_both<ActivityFileChange>(q("['a',1,2,'deleted','-x']"));
  EXPECT_EQ(write(full), q("{'path':'a','additions':1,'deletions':2,'status':'deleted','diff':'-x'}"));
  EXPECT_EQ(buffered_error<ActivityFileChange>("[]"),
            "invalid length 0, expected struct ActivityFileChange with 5 elements");
  EXPECT_EQ(json::to_string(json::Codec<ActivityKind>::to_value(ActivityKind::file_search)), q("'fileSearch'"));
}

}  // namespace
}  // namespace orvo::test
