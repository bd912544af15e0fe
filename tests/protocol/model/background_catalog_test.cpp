/*
 * Checks the JSON forms of background work items and keys, and of the catalog types ProviderModel,
 * ProviderModelOption and Project. Background items are written with every key present, nulls
 * included, in a fixed camelCase order, while catalog types mostly leave out absent options. Keys
 * are read from an object or a two-value array, with the kind as a string or a single-key map. A
 * Project list is written twice to show stable output, and a path with invalid UTF-8 makes
 * serialization fail.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "protocol/model/background.h"
#include "protocol/model/catalog.h"

namespace orvo::test {
namespace {

TEST(BackgroundWork, NewItemWritesNineteenKeysInOrder) {
  // With an explicit time of 1234, create stamps both startedAtMs and updatedAtMs. The key kind is
  // process with the given provider id, and the other fields are null or false.
  auto item = BackgroundWorkItem::create("7", "T", BackgroundWorkStatus::running, 1234);
  EXPECT_EQ(json::to_string(item.to_value()),
            q("{'key':{'kind':'process','providerId':'7'},'title':'T','detail':null,'command':null,'cwd':null,"
              "'output':null,'outputTruncated':false,'startedAtMs':1234,'updatedAtMs':1234,'durationMs':null,"
              "'exitCode':null,'background':false,'canStop':false,'controlId':null,'originActivityId':null,"
              "'role':null,'model':null,'parentId':null,'status':'running'}"));
  // write and to_value must produce the same text.
  EXPECT_EQ(write(item), json::to_string(item.to_value()));

  // Without a given time, the wall clock stamps both times alike.
  const auto before = unix_time_millis();
  auto now = BackgroundWorkItem::create("8", "U", BackgroundWorkStatus::starting);
  EXPECT_GE(now.started_at_ms, before);
  EXPECT_EQ(now.started_at_ms, now.updated_at_ms);

  // exitCode is written as a signed number, zero and negatives included, or as null. The trailing
  // comma in the search pins where the value ends.
  for (auto [code, text] :
       {std::pair{std::optional<std::int32_t>(-9), "-9"}, std::pair{std::optional<std::int32_t>(0), "0"},
        std::pair{std::optional<std::int32_t>(), "null"}}) {
    item.exit_code = code;
    EXPECT_NE(write(item).find(q("'exitCode':") + text + ","), std::string::npos) << text;
  }
}

// A key reads from an object in any key order, ignoring extras, or from a [kind, providerId]
// array. The kind may be a string or a single-key map whose value is null. A non-null payload, an
// empty or multi-key map, or a number is rejected with the messages below.
TEST(BackgroundWork, KeyReading) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads as (monitor, "a")
  } cases[] = {
      {"{'providerId':'a','kind':'monitor'}", ""},
      {"['monitor','a']", ""},
      {"{'kind':'monitor','providerId':'a','extra':[1]}", ""},
      {"{'kind':{'monitor':null},'providerId':'a'}", ""},
      {"{'kind':'monitor'}", "missing field `providerId`"},
      {"{'providerId':'a'}", "missing field `kind`"},
      {"['monitor']", "invalid length 1, expected struct BackgroundWorkKey with 2 elements"},
      {"['monitor','a','b']", "invalid length 3, expected 2 elements in sequence"},
      {"{'kind':'daemon','providerId':'a'}",
       "unknown variant `daemon`, expected one of `process`, `monitor`, `subagent`"},
      {"{'kind':'monitor','kind':'monitor','providerId':'a'}", "duplicate field `kind`"},
      {"{'kind':{'subagent':1},'providerId':'a'}", "invalid type: integer `1`, expected unit"},
      {"{'kind':{'subagent':{}},'providerId':'a'}", "invalid type: map, expected unit"},
      {"{'kind':{'process':null,'monitor':null},'providerId':'a'}",
       "invalid value: map, expected map with a single key"},
      {"{'kind':{},'providerId':'a'}", "invalid value: map, expected map with a single key"},
      {"{'kind':0,'providerId':'a'}", "invalid type: integer `0`, expected string or map"},
      {"{'kind':'process','providerId':5}", "invalid type: integer `5`, expected a string"},
      {"'monitor'", "invalid type: string \"monitor\", expected struct BackgroundWorkKey"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(q(c.text));
    ASSERT_TRUE(v.has_value()) << c.text;
    auto key = BackgroundWorkKey::deserialize(*v);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << c.text << ": " << key.error().to_string();
      EXPECT_EQ(*key, (BackgroundWorkKey{BackgroundWorkKind::monitor, "a"}));
    } else {
      ASSERT_FALSE(key.has_value()) << c.text;
      EXPECT_EQ(key.error().to_string(), c.error) << c.text;
    }
  }
  // Keys write kind before providerId, and statuses are written as lowercase strings.
  EXPECT_EQ(json::to_string(BackgroundWorkKey{BackgroundWorkKind::subagent, "x"}.to_value()),
            q("{'kind':'subagent','providerId':'x'}"));
  EXPECT_EQ(json::to_string(json::Codec<BackgroundWorkStatus>::to_value(BackgroundWorkStatus::lost)), q("'lost'"));
}

TEST(Catalog, ModelWithIdAndNameWritesItsEmptyLists) {
  // Unknown keys are ignored, and a null service tier reads as absent.
  auto m = read_both<ProviderModel>(q("{'id':'m','name':'M','default_service_tier':null,'other':true}"));
  EXPECT_FALSE(m.is_default);
  EXPECT_FALSE(m.sub_provider || m.default_reasoning_effort || m.default_service_tier || m.default_context_window);
  // The three lists and is_default are written even when empty or false, while absent options are
  // omitted. The array form needs only id and name.
  EXPECT_EQ(write(m), q("{'id':'m','name':'M','is_default':false,'reasoning_efforts':[],'service_tiers':[],"
                        "'context_windows':[]}"));
  EXPECT_EQ(read_both<ProviderModel>(q("['m','M']")), m);

  // is_default and the lists reject null, and a duplicate key is rejected even when its second
  // value is null.
  EXPECT_EQ(buffered_error<ProviderModel>(q("{'id':'m'}")), "missing field `name`");
  EXPECT_EQ(buffered_error<ProviderModel>(q("{'id':'m','name':'M','is_default':null}")),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(buffered_error<ProviderModel>(q("{'id':'m','name':'M','reasoning_efforts':null}")),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(buffered_error<ProviderModel>(q("{'id':'m','name':'M','sub_provider':'a','sub_provider':null}")),
            "duplicate field `sub_provider`");
  EXPECT_EQ(buffered_error<ProviderModelOption>(q("{'id':'o'}")), "missing field `label`");
  EXPECT_EQ(write(read_both<ProviderModelOption>(q("{'id':'o','label':'O','description':null}"))),
            q("{'id':'o','label':'O'}"));
}

TEST(Catalog, Projects) {
  auto p = read_both<Project>(q("{'id':'" + std::string(kU1) + "','name':'N','path':'/p'}"));
  // A missing created_at reads as 0 and is still written.
  EXPECT_EQ(p.created_at, 0u);
  const std::vector<Project> list{p, Project{uuid(kU2), "O", "/o", 7}};
  const std::string once = write(list);
  EXPECT_EQ(once, q("[{'id':'" + std::string(kU1) + "','name':'N','path':'/p','created_at':0},{'id':'" +
                    std::string(kU2) + "','name':'O','path':'/o','created_at':7}]"));
  EXPECT_EQ(write(list), once);
  // The id must parse as a UUID, and only the message prefix is fixed.
  EXPECT_TRUE(buffered_error<std::vector<Project>>(q("[{'id':'x','name':'N','path':'/p'}]"))
                  .starts_with("UUID parsing failed: "));
  EXPECT_EQ(buffered_error<std::vector<Project>>(q("[{'id':'" + std::string(kU1) + "','name':'N'}]")),
            "missing field `path`");
  EXPECT_EQ(buffered_error<Project>(q("{'id':'" + std::string(kU1) + "','name':'N','path':'/p','created_at':-3}")),
            "invalid value: integer `-3`, expected u64");
  // A path that is not valid UTF-8 makes serialization of the whole list fail, with a message
  // naming the field.
  auto bad = json::serialize(std::vector<Project>{Project{uuid(kU1), "N", std::string("/\xc3"), 0}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace orvo::test
