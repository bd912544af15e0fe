// The model catalogue: labels, built-in lists, the cache file, the readers of each
// agent's answer, and the discoveries against fake agent programs.

#include "core/catalog/model_catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json_record.h"
#include "catalog_fixture.h"
#include "core/catalog/model.h"
#include "support/temp_dir.h"

namespace orvo::model_catalog {
namespace {

using namespace std::chrono_literals;
using catalog_test::ends_soon;
using catalog_test::one_shot_agent;
using catalog_test::pid_in;
using catalog_test::rpc_agent;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

// Serialises any catalogue value for comparison; if serialising fails, the placeholder string
// makes the comparison fail with readable output instead of throwing.
std::string to_json(const auto& value) { return json::serialize(value).value_or("<unwritable>"); }

// Parses fixture JSON. Text that does not parse fails the test with the text shown, and a default
// Value is returned so the test can still go on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// The ids and names of a list, "id=name" joined by "|", with "*" after the default.
std::string ids_names(const std::vector<ProviderModel>& models) {
  std::string out;
  for (const auto& m : models) {
    if (!out.empty()) out += "|";
    // Example: a default model with id "a" and name "A" is written as "a=A*". A second model is
    // added after a "|".
    out += m.id + "=" + m.name + (m.is_default ? "*" : "");
  }
  return out;
}

// ---- Labels ----------------------------------------------------------------------------

TEST(ModelLabels, HumanizeEffortAndEscapes) {
  // Pairs of id and expected label. Hyphens and underscores become spaces, except in GPT ids,
  // which keep their hyphens ("gpt-4o-mini" gives "GPT-4o-Mini"). "xai" gives "xAI". An id made
  // only of separators gives an empty label. A non-ASCII first letter is upper-cased, and "ß"
  // expands to "SS".
  const std::pair<std::string_view, std::string_view> humanized[] = {{"gpt-5.6-sol", "GPT-5.6-Sol"},
                                                                     {"claude-opus-4-8", "Claude Opus 4 8"},
                                                                     {"grok_code_fast", "Grok Code Fast"},
                                                                     {"xai", "xAI"},
                                                                     {"off", "Off"},
                                                                     {"", ""},
                                                                     {"--", ""},
                                                                     {"gpt", "GPT"},
                                                                     {"gpt-4o-mini", "GPT-4o-Mini"},
                                                                     {"zururu", "Zururu"},
                                                                     {"3.5", "3.5"},
                                                                     {"open-ai_x", "Open AI X"},
                                                                     {"éclair-2", "Éclair 2"},
                                                                     {"ßeta-2", "SSeta 2"}};
  // The id is streamed into the failure message so a failing row names itself.
  for (auto [id, label] : humanized) EXPECT_EQ(humanize_model_label(id), label) << id;

  // Known effort ids get fixed labels ("xhigh" gives "Extra High"). "XHIGH" comes back unchanged,
  // so the lookup is case-sensitive.
  const std::pair<std::string_view, std::string_view> efforts[] = {
      {"none", "None"},           {"minimal", "Minimal"},  {"low", "Low"}, {"medium", "Medium"},
      {"high", "High"},           {"xhigh", "Extra High"}, {"max", "Max"}, {"ultra", "Ultra"},
      {"ultracode", "Ultracode"}, {"XHIGH", "XHIGH"},      {"off", "Off"}};
  for (auto [id, label] : efforts) EXPECT_EQ(effort_label(id), label) << id;

  // Both a CSI colour sequence and an unterminated OSC sequence ("\x1b]8;;x") are removed, and the
  // OSC takes the rest of the text with it.
  EXPECT_EQ(strip_ansi_escapes("\x1b[1;32mgreen\x1b[0m plain \x1b]8;;x"), "green plain ");
  // A CSI sequence cut off at the end of the input is dropped, not kept as raw bytes.
  EXPECT_EQ(strip_ansi_escapes("a\x1b[12"), "a");
}

// ---- Built-ins -------------------------------------------------------------------------

TEST(BuiltInCatalogue, ModelsAndPresetsPerProvider) {
  // Order matters. Claude Sonnet 5 is the only built-in Claude default, so its "*" sits in the
  // middle of the list.
  const auto claude = fallback_models(ProviderKind::claude);
  EXPECT_EQ(ids_names(claude),
            "claude-fable-5=Claude Fable 5|claude-opus-5=Claude Opus 5|claude-opus-4-8=Claude Opus 4.8|"
            "claude-opus-4-7=Claude Opus 4.7|claude-opus-4-6=Claude Opus 4.6|claude-opus-4-5=Claude Opus 4.5|"
            "claude-sonnet-5=Claude Sonnet 5*|claude-sonnet-4-6=Claude Sonnet 4.6|claude-haiku-4-5=Claude Haiku 4.5");
  // Full JSON of the first entry. A default effort and a default context window appear only when
  // set, as the shorter entries at index 5 and 8 show.
  EXPECT_EQ(to_json(claude[0]),
            R"({"id":"claude-fable-5","name":"Claude Fable 5","is_default":false,"reasoning_efforts":[)"
            R"({"id":"low","label":"Low"},{"id":"medium","label":"Medium"},{"id":"high","label":"High"},)"
            R"({"id":"xhigh","label":"Extra High"},{"id":"max","label":"Max"},{"id":"ultracode","label":"Ultracode"}],)"
            R"("default_reasoning_effort":"high","service_tiers":[],"context_windows":[{"id":"200k","label":"200K"},)"
            R"({"id":"1m","label":"1M"}],"default_context_window":"200k"})");
  // Index 5 (Opus 4.5) has no "ultracode" effort and no context windows, unlike index 0.
  EXPECT_EQ(to_json(claude[5]),
            R"({"id":"claude-opus-4-5","name":"Claude Opus 4.5","is_default":false,"reasoning_efforts":[)"
            R"({"id":"low","label":"Low"},{"id":"medium","label":"Medium"},{"id":"high","label":"High"},)"
            R"({"id":"xhigh","label":"Extra High"},{"id":"max","label":"Max"}],"default_reasoning_effort":"high",)"
            R"("service_tiers":[],"context_windows":[]})");
  // Haiku has no efforts at all, and the default_reasoning_effort key is left out instead of
  // written as null.
  EXPECT_EQ(to_json(claude[8]),
            R"({"id":"claude-haiku-4-5","name":"Claude Haiku 4.5","is_default":false,"reasoning_efforts":[],)"
            R"("service_tiers":[],"context_windows":[]})");

  const auto codex = fallback_models(ProviderKind::codex);
  EXPECT_EQ(ids_names(codex),
            "gpt-5.6-sol=GPT-5.6-Sol*|gpt-5.6-terra=GPT-5.6-Terra|gpt-5.6-luna=GPT-5.6-Luna|gpt-5.5=GPT-5.5|"
            "gpt-5.4=GPT-5.4");
  // Codex's default_service_tier is "default", an id that does not appear in its service_tiers
  // list, which holds only "fast".
  EXPECT_EQ(to_json(codex[0]),
            R"({"id":"gpt-5.6-sol","name":"GPT-5.6-Sol","is_default":true,"reasoning_efforts":[)"
            R"({"id":"low","label":"Low"},{"id":"medium","label":"Medium"},{"id":"high","label":"High"},)"
            R"({"id":"xhigh","label":"Extra High"}],"default_reasoning_effort":"medium","service_tiers":[)"
            R"({"id":"fast","label":"Fast","description":"Faster responses at a higher usage rate"}],)"
            R"("default_service_tier":"default","context_windows":[]})");

  const auto amp = fallback_models(ProviderKind::amp);
  // For Amp the built-in entries are effort levels, with Medium as the default.
  EXPECT_EQ(ids_names(amp), "low=Low|medium=Medium*|high=High|ultra=Ultra");
  EXPECT_EQ(to_json(amp[0].service_tiers),
            R"([{"id":"fast","label":"Fast","description":"Use Amp's faster serving tier at a higher usage rate"}])");
  EXPECT_EQ(ids_names(fallback_models(ProviderKind::cursor)), "auto=Auto*");
  EXPECT_EQ(ids_names(fallback_models(ProviderKind::grok)), "grok-build=Grok Build*");
  // These providers have no built-in models. The wire name labels the failing provider.
  for (ProviderKind p : {ProviderKind::deep_seek, ProviderKind::fx, ProviderKind::open_code, ProviderKind::kimi,
                         ProviderKind::oh_my_pi, ProviderKind::pi}) {
    EXPECT_TRUE(fallback_models(p).empty()) << provider_kind::wire_name(p);
  }

  // DeepSeek has four built-in agent presets. Only the first is the default, and only it is
  // checked field by field.
  const auto presets = fallback_agent_presets(ProviderKind::deep_seek);
  ASSERT_EQ(presets.size(), 4u);
  EXPECT_EQ(to_json(presets[0]),
            R"({"id":"standard","name":"Standard mode","description":"Full coding agent with file editing, shell, )"
            R"(file and web search, skills, planning, goals, subagents, and workflows.","is_default":true,)"
            R"("is_custom":false})");
  // Concatenating the three ids checks their order in a single comparison: "code", "minimal",
  // "creator".
  EXPECT_EQ(presets[1].id + presets[2].id + presets[3].id, "codeminimalcreator");
  EXPECT_FALSE(presets[1].is_default || presets[2].is_default || presets[3].is_default);
  EXPECT_TRUE(fallback_agent_presets(ProviderKind::codex).empty());
}

// ---- Cache -----------------------------------------------------------------------------

class ModelCache : public ::testing::Test {
 protected:
  // HOME points at the temp dir so every cache file lands inside it. home_ is declared before
  // env_, so it exists when the body runs, and env_ restores HOME before the directory is removed.
  ModelCache() { env_.set("HOME", home_.path().string()); }
  fs::path file(ProviderKind p) const {
    // Builds the expected cache path independently of cache_path: the provider's lower id plus
    // ".json".
    return home_.path() / "Library/Caches/Orvo/models" / (std::string(provider_kind::lower_id(p)) + ".json");
  }
  test_support::TempDir home_;
  test_support::ScopedEnv env_;
};

TEST_F(ModelCache, WritesCompactlyAndReadsBack) {
  EXPECT_EQ(cache_path(ProviderKind::open_code), file(ProviderKind::open_code));
  // Lower ids drop the underscores of the enum names, so oh_my_pi gives "ohmypi.json".
  EXPECT_EQ(cache_path(ProviderKind::oh_my_pi).filename(), "ohmypi.json");
  EXPECT_EQ(cache_path(ProviderKind::deep_seek).filename(), "deepseek.json");
  // No file yet means an empty optional, not an empty list.
  EXPECT_FALSE(cached_models(ProviderKind::cursor));

  ProviderModel m;
  m.id = "a/b";
  m.name = "B";
  m.sub_provider = "A";
  // The option's description keeps its surrounding spaces through the write and the read.
  m.reasoning_efforts = {{"low", "Low", "  spaced  "}};
  store_cached_models(ProviderKind::cursor, {m});
  // The file is compact JSON with no whitespace. sub_provider is written because it is set, and
  // default_reasoning_effort is left out because it is not.
  EXPECT_EQ(read_file(file(ProviderKind::cursor)),
            R"([{"id":"a/b","name":"B","sub_provider":"A","is_default":false,"reasoning_efforts":[)"
            R"({"id":"low","label":"Low","description":"  spaced  "}],"service_tiers":[],"context_windows":[]}])");
  // No ".tmp" sibling is left behind after the store.
  EXPECT_FALSE(fs::exists(file(ProviderKind::cursor).string() + ".tmp"));
  // The round trip gives a list equal to the one stored.
  EXPECT_EQ(cached_models(ProviderKind::cursor), std::vector<ProviderModel>{m});
}

TEST_F(ModelCache, UnreadableFilesCountAsNoCache) {
  // Each case pairs file text with whether it counts as a cache. An empty list, a missing name or
  // label, a repeated key, a wrong type and trailing text all count as no cache. Unknown keys,
  // surrounding blanks, an empty name and a default effort that names no option are all accepted
  // as stored.
  const std::pair<std::string_view, bool> cases[] = {
      {"[]", false},
      {R"([{"id":"a"}])", false},                                              // no name
      {R"([{"id":"a","name":"A","reasoning_efforts":[{"id":"x"}]}])", false},  // option without label
      {R"([{"id":"a","name":"A","id":"b"}])", false},                          // repeated key
      {R"([{"id":"a","name":"A","is_default":"yes"}])", false},                // wrong type
      {R"([{"id":"a","name":"A"}] x)", false},                                 // trailing text
      {"not json", false},
      {R"( [{"id":"a","name":"A","extra":{"x":1}}] )", true},                                     // unknown key, blanks
      {R"([{"id":"a","name":""},{"id":"a","name":"A","default_reasoning_effort":"zz"}])", true},  // as stored
  };
  // Every case overwrites the same fx file before reading it back.
  for (auto [text, readable] : cases) {
    write_file(file(ProviderKind::fx), text);
    EXPECT_EQ(cached_models(ProviderKind::fx).has_value(), readable) << text;
  }
}

TEST_F(ModelCache, ConcurrentWritersNeverTearTheFile) {
  // Writer w stores 200 + 50·w models (200 to 450), named with its own letter, so a file mixing
  // two writers or cut short would show up.
  auto list_of = [](int w) {
    std::vector<ProviderModel> list;
    for (int i = 0; i < 200 + 50 * w; ++i) {
      ProviderModel m;
      m.id = "writer-" + std::to_string(w) + "-" + std::to_string(i);
      // Writer 0's names are fifty 'a's, writer 1's fifty 'b's, and so on.
      m.name = std::string(50, static_cast<char>('a' + w));
      list.push_back(std::move(m));
    }
    return list;
  };
  // A first complete store, so the reader never finds the file missing simply because no writer
  // has finished yet.
  store_cached_models(ProviderKind::kimi, list_of(0));
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  // Any read that fails, or holds fewer than 200 models (the smallest list), counts as torn.
  std::jthread reader([&] {
    while (writing) {
      auto read = cached_models(ProviderKind::kimi);
      if (!read || read->size() < 200) ++torn;
    }
  });
  {
    // The writers vector is destroyed at the end of the block, which joins each jthread, so every
    // store has finished before writing is cleared.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 6; ++w) {
      writers.emplace_back([w, &list_of] {
        const auto list = list_of(w);
        for (int round = 0; round < 10; ++round) store_cached_models(ProviderKind::kimi, list);
      });
    }
  }
  writing = false;
  // After the join, the torn count is final.
  reader.join();
  EXPECT_EQ(torn, 0);
  auto read = cached_models(ProviderKind::kimi);
  ASSERT_TRUE(read);
  // Example: the id "writer-3-17" gives the prefix "writer-3-". Every id must share it, so the
  // file holds one writer's whole list.
  const std::string prefix = read->front().id.substr(0, read->front().id.rfind('-') + 1);
  for (const auto& m : *read) EXPECT_TRUE(m.id.starts_with(prefix)) << m.id;
}

// ---- Readers of one-shot output ----------------------------------------------------------

TEST(OneShotReaders, Cursor) {
  // Cursor's text output. It has bullet markers ("*", "•"), ANSI colour, a tab separator, CRLF, a
  // usage line, headers and an error line.
  const auto models = read_cursor_models(
      "Available models:\n* gpt-5 - GPT-5 (current)\n\x1b[32m\u2022 o3\x1b[0m\tReason o3\r\nclaude-4-sonnet (default)\n"
      "my model - My Model\nUsage: cursor-agent models\nModels\nsection:\n- spaced  Two Spaces (Default)\n"
      "\nerror: not logged in\n");
  // Markers and colour are stripped, and a tab or two spaces separate id from name. "(default)" in
  // any case marks a default, but "(current)" does not. Ids containing a space are dropped, as are
  // headers, usage and error lines. A missing name is humanised from the id.
  EXPECT_EQ(ids_names(models), "gpt-5=GPT-5|o3=Reason o3|claude-4-sonnet=Claude 4 Sonnet*|spaced=Two Spaces*");
  EXPECT_EQ(to_json(models[0]),
            R"({"id":"gpt-5","name":"GPT-5","is_default":false,"reasoning_efforts":[],"service_tiers":[],)"
            R"("context_windows":[]})");
}

TEST(OneShotReaders, GrokAndOpenCode) {
  // Without an "Available models:" header, bullet lines are not read as models.
  EXPECT_TRUE(read_grok_models("- grok-4\n* grok-3\n").empty());
  // The "Default model:" line alone picks the default. "(default)" after grok-3 is stripped but
  // not honoured. Plain lines, multi-word ids and a bare "*" are skipped.
  EXPECT_EQ(ids_names(read_grok_models("Default model: grok-4\nAvailable models:\n  - grok-4\n- grok-3 (default)\n"
                                       "plain\n- two words\n*\n")),
            "grok-4=Grok 4*|grok-3=Grok 3");
  // A blank "Default model:" value leaves no default, even with "(default)" present.
  EXPECT_EQ(ids_names(read_grok_models("Default model:   \nAvailable models:\n- grok-3 (default)\n")), "grok-3=Grok 3");

  // Only provider/model pairs with both parts non-empty and no space are kept. "local", "/x", "x/"
  // and " two words/x" all drop out.
  const auto open_code = read_opencode_models("anthropic/claude-sonnet-4-5\n/x\nx/\nlocal\n two words/x\n");
  ASSERT_EQ(open_code.size(), 1u);
  // The name is humanised from the model part and sub_provider from the provider part. "anthropic"
  // gives "Anthropic".
  EXPECT_EQ(to_json(open_code[0]),
            R"({"id":"anthropic/claude-sonnet-4-5","name":"Claude Sonnet 4 5","sub_provider":"Anthropic",)"
            R"("is_default":false,"reasoning_efforts":[],"service_tiers":[],"context_windows":[]})");
}

TEST(OneShotReaders, FxAndKimi) {
  // fx ids are trimmed. Non-strings and blank ids are dropped. "local" has no provider, and "/odd"
  // keeps its id but gets no sub_provider.
  const json::Value fx = parsed(R"({"ids":[" openai/gpt-5 ",3,"  ","local","/odd"]})");
  const json::Value status = parsed(R"({"model":"openai/gpt-5"})");
  const auto models = read_fx_models(fx, &status);
  // The model named by the status answer ("openai/gpt-5") is marked default.
  EXPECT_EQ(ids_names(models), "openai/gpt-5=GPT-5*|local=Local|/odd=Odd");
  EXPECT_EQ(models[0].sub_provider, "Openai");
  EXPECT_FALSE(models[2].sub_provider);
  // With no status answer, nothing is marked default.
  EXPECT_EQ(ids_names(read_fx_models(fx, nullptr)), "openai/gpt-5=GPT-5|local=Local|/odd=Odd");
  // An "ids" value that is not an array gives no models.
  EXPECT_TRUE(read_fx_models(parsed(R"({"ids":{"a":1}})"), nullptr).empty());

  // Kimi keys models by id. Display names and efforts are trimmed, and non-string or empty efforts
  // are dropped. Without displayName, the "model" field (or else the model part of the key) is
  // humanised. A blank key is dropped.
  const json::Value kimi = parsed(R"({"models":{
      "moonshot/kimi-k2":{"displayName":"  Kimi K2  ","supportEfforts":["low"," high ",1,""],"defaultEffort":" high "},
      "local":{"model":" my-local "},
      "  ":{},
      "x/raw-model":{"supportEfforts":["low"],"defaultEffort":"max"}}})");
  // The default is read from the plain-text answer after its ANSI codes are stripped: "local".
  const auto k = read_kimi_models(kimi, std::string_view("\x1b[1mDefault model:\x1b[0m local\n"));
  EXPECT_EQ(ids_names(k), "moonshot/kimi-k2=Kimi K2|local=My Local*|x/raw-model=Raw Model");
  EXPECT_EQ(to_json(k[0].reasoning_efforts), R"([{"id":"low","label":"Low"},{"id":"high","label":"High"}])");
  EXPECT_EQ(k[0].default_reasoning_effort, "high");
  EXPECT_EQ(k[0].sub_provider, "Moonshot");
  // "max" is not among raw-model's supported efforts, so it is not kept as the default.
  EXPECT_FALSE(k[2].default_reasoning_effort);
  // A "models" array instead of an object gives no models.
  EXPECT_TRUE(read_kimi_models(parsed(R"({"models":[{"id":"a"}]})"), std::nullopt).empty());
}

// ---- Readers of RPC answers --------------------------------------------------------------

TEST(RpcReaders, CodexEntries) {
  // One Codex page: an entry with efforts and speed tiers, an entry with service tiers, one with
  // no "model", and a bare string.
  const json::Value page = parsed(R"([
      {"model":"gpt-5.1-codex-max","isDefault":true,"supportedReasoningEfforts":[
         {"reasoningEffort":"low","description":"  quick  "},{"reasoningEffort":"xhigh","description":" "},{"x":1}],
       "defaultReasoningEffort":"low","serviceTiers":[],"additionalSpeedTiers":["fast","priority_flex",3]},
      {"model":"m","displayName":"Gpt 5 mini","serviceTiers":[{"id":"flex","name":""},{"id":"pro","name":"Pro",
       "description":"d"}],"additionalSpeedTiers":["fast"],"defaultServiceTier":"pro"},
      {"displayName":"no model"}, "text"])");
  const auto& items = page.as_array();
  // Blank effort descriptions are dropped and kept ones stay verbatim. An effort entry without
  // reasoningEffort is skipped. With serviceTiers empty, the string additionalSpeedTiers become
  // tiers with humanised labels. default_service_tier falls back to "default".
  auto first = read_codex_model(items[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(
      to_json(*first),
      R"({"id":"gpt-5.1-codex-max","name":"GPT-5.1-Codex-Max","is_default":true,"reasoning_efforts":[)"
      R"({"id":"low","label":"Low","description":"  quick  "},{"id":"xhigh","label":"Extra High"}],)"
      R"("default_reasoning_effort":"low","service_tiers":[{"id":"fast","label":"Fast"},)"
      R"({"id":"priority_flex","label":"Priority Flex"}],"default_service_tier":"default","context_windows":[]})");
  // displayName "Gpt 5 mini" comes back as "GPT 5 mini". An empty tier name falls back to the id
  // as label. Because serviceTiers is non-empty, additionalSpeedTiers is ignored.
  auto second = read_codex_model(items[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "GPT 5 mini");
  EXPECT_EQ(to_json(second->service_tiers),
            R"([{"id":"flex","label":"flex"},{"id":"pro","label":"Pro","description":"d"}])");
  EXPECT_EQ(second->default_service_tier, "pro");
  // An entry without "model", and an element that is not an object, both give no model.
  EXPECT_FALSE(read_codex_model(items[2]));
  EXPECT_FALSE(read_codex_model(items[3]));
}

TEST(RpcReaders, PiEfforts) {
  // One row per element: whether it is read as Oh My Pi, the current thinking level, and the
  // expected efforts and default.
  struct Case {
    std::string_view element;
    bool oh_my_pi;
    std::optional<std::string> level;
    std::string_view efforts;  // ids joined by ","
    std::string_view default_effort;
  };
  // Pi defaults to five efforts, with medium as default. "reasoning":false gives none.
  // thinkingLevelMap nulls remove levels and string values add them, in fixed order; the default
  // falls to the first remaining. Oh My Pi takes thinking.efforts, sorts them and prefixes "off".
  // The current level is the default only if it is offered.
  const Case cases[] = {
      {R"({"provider":"p","id":"m","reasoning":true})", false, std::nullopt, "off,minimal,low,medium,high", "medium"},
      {R"({"provider":"p","id":"m","reasoning":false,"thinkingLevelMap":{"max":"x"}})", false, std::nullopt, "", ""},
      {R"({"provider":"p","id":"m","reasoning":true,"thinkingLevelMap":{"off":null,"medium":null,"max":"m"}})", false,
       std::nullopt, "minimal,low,high,max", "minimal"},
      {R"({"provider":"p","id":"m","reasoning":true,"thinking":{"efforts":["high","low"]}})", true, std::nullopt,
       "off,low,high", "off"},
      {R"({"provider":"p","id":"cur","reasoning":true,"thinking":{"efforts":["high","low"]}})", true, "high",
       "off,low,high", "high"},
      {R"({"provider":"p","id":"cur","reasoning":true,"thinking":{"efforts":["high","low"]}})", true, "max",
       "off,low,high", "off"},
      {R"({"provider":"p","id":"m","reasoning":true,"thinking":{}})", true, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    // Every row is read with "p/cur" as the current model, so only the rows whose id is "cur" take
    // the passed level as their default.
    auto m = read_pi_model(parsed(c.element), c.oh_my_pi, std::string("p/cur"), c.level);
    ASSERT_TRUE(m) << c.element;
    std::string ids;
    for (const auto& o : m->reasoning_efforts) ids += (ids.empty() ? "" : ",") + o.id;
    EXPECT_EQ(ids, c.efforts) << c.element;
    EXPECT_EQ(m->default_reasoning_effort.value_or(""), c.default_effort) << c.element;
  }
  // The provider "open-ai" gives sub_provider "Open AI", and provider plus id matching the current
  // "open-ai/gpt-x" makes it the default.
  auto named = read_pi_model(parsed(R"({"provider":"open-ai","id":"gpt-x","name":"GPT X","reasoning":true})"), false,
                             std::string("open-ai/gpt-x"), std::nullopt);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->id, "open-ai/gpt-x");
  EXPECT_EQ(named->sub_provider, "Open AI");
  EXPECT_TRUE(named->is_default);
  EXPECT_EQ(named->reasoning_efforts[0].label, "Off");
  // A blank provider, or an element that is not an object, gives no model.
  EXPECT_FALSE(read_pi_model(parsed(R"({"provider":" ","id":"m"})"), false, std::nullopt, std::nullopt));
  EXPECT_FALSE(read_pi_model(parsed(R"("x")"), false, std::nullopt, std::nullopt));
}

TEST(RpcReaders, HarnessGroupsAndPresets) {
  // Model ids are prefixed by their group id, and a missing name is humanised from the id. Efforts
  // without an id, and blank model ids, are dropped. A group with no name is dropped whole, which
  // is why "lost" is absent.
  const auto models = read_harness_groups(parsed(R"([
      {"id":"ds","name":"DeepSeek","models":[{"id":"chat","reasoning":{"efforts":[{"id":"hi","name":"","description":
        "d"},{"name":"x"}],"defaultEffort":"none"}},{"id":" "},{"id":"r1","name":"R1"}]},
      {"id":"other","models":[{"id":"lost"}]}])"));
  EXPECT_EQ(ids_names(models), "ds/chat=Chat|ds/r1=R1");
  EXPECT_EQ(models[0].sub_provider, "DeepSeek");
  // An empty effort name falls back to the id as label.
  EXPECT_EQ(to_json(models[0].reasoning_efforts), R"([{"id":"hi","label":"hi","description":"d"}])");
  // Unlike Kimi's, the default effort "none" is kept even though no option has that id.
  EXPECT_EQ(models[0].default_reasoning_effort, "none");

  // trust "user" marks a preset custom. A blank description is dropped and a missing name becomes
  // the id. A preset carrying "broken", or with no id, is dropped.
  const auto presets = read_harness_presets(parsed(R"([
      {"id":"mine","trust":"user","isDefault":true,"description":"  "},{"id":"bad","broken":false},
      {"id":"std","name":"Standard","description":"All"},{"name":"no id"}])"));
  EXPECT_EQ(to_json(presets),
            R"([{"id":"mine","name":"mine","is_default":true,"is_custom":true},)"
            R"({"id":"std","name":"Standard","description":"All","is_default":false,"is_custom":false}])");
}

// ---- Discovery against fake agents -------------------------------------------------------

class Discovery : public ModelCache {
 protected:
  fs::path bin() const { return home_.path() / "bin"; }
  // A one-shot agent `name` playing `runs`; its calls are logged to calls.jsonl.
  fs::path agent(const std::string& name, std::string_view runs) {
    // Each agent's config shares one calls log, so called_argv sees runs from every agent in the
    // same test until the log is removed.
    const fs::path config = home_.path() / (name + ".json");
    write_file(config, R"({"calls":")" + calls().string() + R"(","runs":)" + std::string(runs) + "}");
    return one_shot_agent(bin(), name, config);
  }
  fs::path calls() const { return home_.path() / "calls.jsonl"; }
  // Each logged call's argv is re-serialised as compact JSON, so it compares as a string.
  std::vector<std::string> called_argv() const {
    std::vector<std::string> out;
    std::istringstream lines(read_file(calls()));
    for (std::string line; std::getline(lines, line);) {
      auto v = json::parse(line);
      if (v) out.push_back(json::to_string(*v->find("argv")));
    }
    return out;
  }
  // Limits far above any normal run, so these cases end by the agent's own exit, not by a timeout.
  static DiscoveryLimits quick() {
    DiscoveryLimits limits;
    limits.run = 60s;
    limits.codex_reply = 60s;
    limits.pi_reply = 60s;
    return limits;
  }
  // For the cases that wait out the limit: long enough for a slow machine to start the
  // fake and let it print.
  static DiscoveryLimits waiting() {
    DiscoveryLimits limits;
    limits.run = 5000ms;
    limits.codex_reply = 5000ms;
    limits.pi_reply = 5000ms;
    return limits;
  }
};

TEST_F(Discovery, OneShotDiscoveryCachesAndFallsBack) {
  // The fake exits 1 with an error on stderr. Its stdout is still read.
  const fs::path cursor = agent("cursor-agent", R"([{"args":["models"],
      "out":"Available models:\n* gpt-5 - GPT-5 (current)\n\u001b[36m\u2022 o3\u001b[0m\tReason o3\nclaude-4-sonnet (default)\nmy model - My Model\nUsage: cursor-agent models\n",
      "err":"error: not logged in\n","exit":1}])");
  auto catalog = discover_catalog(ProviderKind::cursor, cursor, quick());
  EXPECT_EQ(ids_names(catalog.models), "gpt-5=GPT-5|o3=Reason o3|claude-4-sonnet=Claude 4 Sonnet*");
  EXPECT_TRUE(catalog.agent_presets.empty());
  // The discovered list is written to the cache exactly as it serialises.
  EXPECT_EQ(read_file(file(ProviderKind::cursor)), to_json(catalog.models));
  // Cursor needs only a single "models" run.
  EXPECT_EQ(called_argv(), std::vector<std::string>{R"(["models"])"});

  // Nothing found: the cache answers and stays as it was.
  const fs::path empty = agent("cursor-empty", R"([{"args":["models"],"out":"Usage: cursor-agent models\n"}])");
  // Snapshot of the cache, to show that an empty discovery does not overwrite it.
  const std::string before = read_file(file(ProviderKind::cursor));
  EXPECT_EQ(discover_catalog(ProviderKind::cursor, empty, quick()).models, catalog.models);
  EXPECT_EQ(read_file(file(ProviderKind::cursor)), before);

  // A program that cannot start, with no cache: the built-in list.
  EXPECT_EQ(ids_names(discover_catalog(ProviderKind::grok, bin() / "missing", quick()).models),
            "grok-build=Grok Build*");
  // Falling back to the built-ins writes no cache file.
  EXPECT_FALSE(fs::exists(file(ProviderKind::grok)));
}

TEST_F(Discovery, FxAndKimiRunTwiceInOrder) {
  // fx lists "m-2" twice. The catalogue keeps it once, and "a/m-1" is named "M 1".
  const fs::path fx = agent("fx", R"([{"args":["models","--json"],"out":"{\"ids\":[\"a/m-1\",\"m-2\",\"m-2\"]}"},
      {"args":["status","--json"],"out":"{\"model\":\"m-2\"}"}])");
  EXPECT_EQ(ids_names(discover_catalog(ProviderKind::fx, fx, quick()).models), "a/m-1=M 1|m-2=M 2*");
  // The models run comes first, then the status run that picks the default.
  EXPECT_EQ(called_argv(), (std::vector<std::string>{R"(["models","--json"])", R"(["status","--json"])"}));

  // Clears the log so the next expectation sees only the Kimi runs.
  fs::remove(calls());
  const fs::path kimi = agent("kimi", R"([{"args":["provider","list","--json"],
      "out":"{\"models\":{\"k/k2\":{\"supportEfforts\":[\"low\"],\"defaultEffort\":\"low\"}}}"},
      {"args":["provider","list"],"out":"Default model: k/k2\n"}])");
  const auto models = discover_catalog(ProviderKind::kimi, kimi, quick()).models;
  EXPECT_EQ(ids_names(models), "k/k2=K2*");
  // The effort default comes from the JSON run and the default model from the plain run.
  EXPECT_EQ(models[0].default_reasoning_effort, "low");
  EXPECT_EQ(called_argv(), (std::vector<std::string>{R"(["provider","list","--json"])", R"(["provider","list"])"}));

  // A first answer that is not JSON ends the discovery before the second run, and the
  // cache answers.
  fs::remove(calls());
  // The same fake serves both the fx and the Kimi cases below.
  const fs::path broken = agent("broken", R"([{"args":["models","--json"],"out":"not json"}])");
  // The answer equals the fx cache written by the first run of this test.
  EXPECT_EQ(ids_names(discover_catalog(ProviderKind::fx, broken, quick()).models), "a/m-1=M 1|m-2=M 2*");
  EXPECT_EQ(called_argv(), std::vector<std::string>{R"(["models","--json"])"});
  fs::remove(calls());
  // The Kimi cache from the run above answers.
  EXPECT_EQ(discover_catalog(ProviderKind::kimi, broken, quick()).models, models);
  EXPECT_EQ(called_argv(), std::vector<std::string>{R"(["provider","list","--json"])"});
}

TEST_F(Discovery, HungProgramsAndHeldOutputsAreBounded) {
  // A program that never exits: its whole group is killed at the limit, nothing found.
  const fs::path hang = home_.path() / "hang.pid";
  const fs::path grok = agent("grok", R"([{"args":["models"],"out":"Available models:\n- grok-4\n","hang":true,
      "hang_pid":")" + hang.string() + R"("}])");
  // The 5 s limits, since these cases wait for the cut-off.
  DiscoveryLimits limits = waiting();
  // A loaded machine may hold the fake back until the limit cuts it off before it got to
  // hang (or to fork its child), its pid not written: nothing was tried then, and the
  // case runs again.
  pid_t hung = 0;
  // Tries up to three times and stops as soon as the fake has recorded its pid.
  for (int attempt = 0; attempt < 3 && hung == 0; ++attempt) {
    // Removes the pid file so an attempt never reads a pid left by an earlier one.
    fs::remove(hang);
    const auto start = std::chrono::steady_clock::now();
    // Nothing usable arrives before the kill and this home has no grok cache, so the built-in Grok
    // list answers.
    EXPECT_EQ(ids_names(discover_catalog(ProviderKind::grok, grok, limits).models), "grok-build=Grok Build*");
    // Cut off at the limit, not waited on: several times the 5 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
    hung = pid_in(hang);
  }
  ASSERT_NE(hung, 0) << "the fake was cut off before it got to hang, three times";
  // The hung process must be gone, which shows the kill reached it.
  EXPECT_TRUE(ends_soon(hung));

  // A program that exits but leaves a child holding its output: what it printed counts,
  // and the child is killed at the limit.
  const fs::path orphan = home_.path() / "orphan.pid";
  // The fake prints one line, exits, and leaves a child that keeps its output open.
  const fs::path open_code = agent("opencode",
                                   R"([{"args":["models"],"out":"a/b-c\n","orphan":")" + orphan.string() + R"("}])");
  std::string found;
  pid_t left = 0;
  for (int attempt = 0; attempt < 3 && left == 0; ++attempt) {
    fs::remove(orphan);
    found = ids_names(discover_catalog(ProviderKind::open_code, open_code, limits).models);
    left = pid_in(orphan);
  }
  ASSERT_NE(left, 0) << "the fake was cut off before it left its child, three times";
  // The line printed before the exit is kept: "a/b-c" becomes "B C".
  EXPECT_EQ(found, "a/b-c=B C");
  // The child that held the output is killed too.
  EXPECT_TRUE(ends_soon(left));

  // Output beyond the cap is not kept.
  const fs::path many = agent("cursor-many", R"([{"args":["models"],"lines":10000}])");
  limits = quick();
  // Keeps only 1000 bytes of the 10000 lines.
  limits.output_cap = 1000;
  const auto models = discover_catalog(ProviderKind::cursor, many, limits).models;
  // Some models are still read from the kept part, but far fewer than printed, so the cap cut the
  // output.
  EXPECT_GT(models.size(), 10u);
  EXPECT_LT(models.size(), 60u);
}

TEST_F(Discovery, VersionProbe) {
  // The version is read from stderr. ANSI codes, the tool name and the "v" prefix are stripped.
  const fs::path tool = agent("tool", R"([{"args":["--version"],"err":"\u001b[2mtool v1.2.3-beta\n"}])");
  EXPECT_EQ(model::probe_provider_version(tool), "1.2.3-beta");
  EXPECT_EQ(model::probe_provider_version(bin() / "missing"), std::nullopt);
  const fs::path hang = home_.path() / "hang.pid";
  const fs::path stuck = agent(
      "stuck", R"([{"args":["--version"],"out":"1.0.0\n","hang":true,"hang_pid":")" + hang.string() + R"("}])");
  // A program that prints a version but never exits gives none within the 5 s limit.
  EXPECT_EQ(model::probe_provider_version(stuck, 5000ms), std::nullopt);
  EXPECT_TRUE(ends_soon(pid_in(hang)));
}

// ---- Codex app server --------------------------------------------------------------------

class CodexDiscovery : public Discovery {
 protected:
  fs::path folder() const { return home_.path() / "codex-run"; }
  fs::path codex(std::string_view config) {
    // Wipes the fake's earlier state so the stdin log and pid record belong only to the next run.
    fs::remove_all(folder() / "fake-codex");
    write_file(folder() / "fake-codex" / "config.json", config);
    return rpc_agent(bin(), "codex", "fake_codex.py", folder());
  }
  std::vector<std::string> stdin_lines() const {
    std::vector<std::string> out;
    std::istringstream lines(read_file(folder() / "fake-codex" / "main" / "stdin.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  pid_t server_pid() const {
    auto record = json::parse(read_file(folder() / "fake-codex" / "main" / "record.json"));
    // Reads 0 when there is no record or no pid.
    return record ? static_cast<pid_t>(record->find_u64("pid").value_or(0)) : 0;
  }
};

TEST_F(CodexDiscovery, PagesAfterAnInitializeErrorAndStopsAt32) {
  // initialize fails, yet the listing goes ahead. Each page holds three entries and returns an
  // empty nextCursor.
  const fs::path path = codex(R"({"main":{"answers":{
      "initialize":{"error":{"code":-32600,"message":"nope"}},
      "model/list":{"result":{"data":[{"model":"gpt-5","displayName":"Gpt 5 mini"},{"model":"gpt-5"},
                                      {"model":"o4","additionalSpeedTiers":["fast","priority_flex"]}],
                              "nextCursor":""}}}}})");
  const auto models = probe_codex_models(path, quick());
  const auto lines = stdin_lines();
  // initialize, initialized and 32 model/list requests. The probe stops at 32 pages even though
  // every reply has a cursor.
  ASSERT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines[0],
            R"({"method":"initialize","id":0,"params":{"clientInfo":{"name":"orvo","title":"Orvo","version":"0.0.4"},)"
            R"("capabilities":{"experimentalApi":true}}})");
  EXPECT_EQ(lines[1], R"({"method":"initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"method":"model/list","id":1,"params":{}})");
  // An empty cursor is sent back as a cursor and does not end the paging.
  EXPECT_EQ(lines[3], R"({"method":"model/list","id":2,"params":{"cursor":""}})");
  EXPECT_EQ(lines[33], R"({"method":"model/list","id":32,"params":{"cursor":""}})");
  // 32 pages of 3 entries each: the probe keeps duplicates.
  EXPECT_EQ(models.size(), 96u);
  EXPECT_TRUE(ends_soon(server_pid()));

  const auto catalog = discover_catalog(ProviderKind::codex, path, quick());
  // The catalogue keeps the first "gpt-5" entry, with its display name, and drops the repeat.
  EXPECT_EQ(ids_names(catalog.models), "gpt-5=GPT 5 mini|o4=O4");
  EXPECT_EQ(to_json(catalog.models[1].service_tiers),
            R"([{"id":"fast","label":"Fast"},{"id":"priority_flex","label":"Priority Flex"}])");
  EXPECT_EQ(catalog.models[1].default_service_tier, "default");
}

TEST_F(CodexDiscovery, CursorsSilenceAndAHeldOutput) {
  // Pages follow the cursor until a reply without one.
  const fs::path orphan = home_.path() / "orphan.pid";
  // The fake leaves an orphan and answers model/list only from its script. Between the two pages
  // it prints a line that is not JSON and a reply whose id is the string "2"; both must be passed
  // over.
  const fs::path path = codex(R"({"main":{"script":[{"orphan":")" + orphan.string() + R"("},
      {"await":"model/list"},
      {"out":{"id":1,"result":{"data":[{"model":"a"}],"nextCursor":"c-2"}}},
      {"out":"not json"},{"out":{"id":"2","result":{}}},
      {"await":"model/list"},
      {"out":{"id":2,"result":{"data":[{"model":"b"}],"nextCursor":null}}}],
      "answers":{"model/list":null}}})");
  const auto start = std::chrono::steady_clock::now();
  // Two pages: a null nextCursor ends the paging.
  EXPECT_EQ(ids_names(probe_codex_models(path, quick())), "a=A|b=B");
  // Ended by the last page, not by the 60 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The second request carries the first page's cursor.
  EXPECT_EQ(stdin_lines().back(), R"({"method":"model/list","id":2,"params":{"cursor":"c-2"}})");
  EXPECT_TRUE(ends_soon(server_pid()));
  // The orphan holding the server's output is killed as well.
  EXPECT_TRUE(ends_soon(pid_in(orphan)));

  // An initialize that is never answered: no listing at all.
  const fs::path silent = codex(R"({"main":{"answers":{"initialize":null}}})");
  // With initialize never answered, the probe gives up at the 5 s limit.
  EXPECT_TRUE(probe_codex_models(silent, waiting()).empty());
  // Only initialize was written, so nothing follows an unanswered initialize.
  EXPECT_EQ(stdin_lines().size(), 1u);
}

TEST(ReplyQueue, WaitsSkipOtherValues) {
  auto [tx, rx] = make_channel<json::Value>();
  (void)tx.send(parsed(R"({"id":"1"})"));
  (void)tx.send(parsed(R"({"id":-1})"));
  (void)tx.send(parsed(R"({"id":1,"error":{}})"));
  (void)tx.send(parsed(R"({"id":1,"result":2})"));
  // The string id "1" and the id -1 are skipped. The first numeric id 1 is returned even though it
  // holds an error, and the result reply behind it is left in the queue.
  auto reply = wait_for_codex_reply(rx, 1, 100ms);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::to_string(*reply), R"({"id":1,"error":{}})");
  // No id 7 arrives, so the wait ends at its 50 ms limit.
  EXPECT_FALSE(wait_for_codex_reply(rx, 7, 50ms));

  (void)tx.send(parsed(R"({"id":"orvo-models","success":"true"})"));
  (void)tx.send(parsed(R"({"id":"orvo-models","success":true})"));
  // The first reply with this id has the string "true", so the wait fails on it and does not look
  // further.
  EXPECT_FALSE(wait_for_pi_reply(rx, "orvo-models", 100ms));  // the first match decides
  // The next wait finds the reply with boolean true.
  EXPECT_TRUE(wait_for_pi_reply(rx, "orvo-models", 100ms));
  tx.close();
  const auto start = std::chrono::steady_clock::now();
  // Closing the sender ends the wait at once, long before 60 s.
  EXPECT_FALSE(wait_for_pi_reply(rx, "x", 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // ended by the close, not the limit
}

// ---- Pi and Oh My Pi ---------------------------------------------------------------------

class PiDiscovery : public Discovery {
 protected:
  // The fake records the variables of Pi's and the daemon's prefixes it was given: only
  // those the probe sets are there.
  PiDiscovery() { env_.unset_prefixed("ORVO_").unset_prefixed("PI_"); }

  fs::path folder() const { return home_.path() / "pi-run"; }
  fs::path pi(std::string_view script, const std::string& name = "pi") {
    fs::remove_all(folder() / "fake-pi");
    write_file(folder() / "fake-pi" / "script.json", script);
    // name sets the program name the fake runs as: "pi", or "omp" for Oh My Pi.
    return rpc_agent(bin(), name, "fake_pi.py", folder());
  }
  std::string recorded(std::string_view name) const { return read_file(folder() / "fake-pi" / name); }
};

// claude-x has no levels map. gpt-5 has a levels map and an Oh My Pi efforts list, and is the
// current model at level "high".
constexpr std::string_view kPiAnswers = R"({"responses":{
    "get_available_models":{"type":"response","success":true,"data":{"models":[
      {"provider":"anthropic","id":"claude-x","reasoning":true},
      {"provider":"openai","id":"gpt-5","name":"GPT-5","reasoning":true,"thinkingLevelMap":{"xhigh":"x","off":null},
       "thinking":{"efforts":["high"]}}]}},
    "get_state":{"type":"response","success":true,"data":{"model":{"provider":"openai","id":"gpt-5"},
      "thinkingLevel":"high"}}}})";

TEST_F(PiDiscovery, PiAsksForModelsThenState) {
  const auto models = probe_pi_models(pi(kPiAnswers), false, quick());
  // Pi's own flags, which turn off sessions, skills, templates and context files.
  EXPECT_EQ(recorded("argv.json"),
            R"(["--mode", "rpc", "--no-session", "--no-skills", "--no-prompt-templates", "--no-context-files"])");
  EXPECT_NE(recorded("env.json").find(R"("PI_SKIP_VERSION_CHECK": "1")"), std::string::npos);
  // Two requests, models then state, each with its own id.
  EXPECT_EQ(
      recorded("stdin.jsonl"),
      "{\"id\":\"orvo-models\",\"type\":\"get_available_models\"}\n{\"id\":\"orvo-state\",\"type\":\"get_state\"}\n");
  EXPECT_EQ(ids_names(models), "anthropic/claude-x=Claude X|openai/gpt-5=GPT-5*");
  // For Pi the levels map decides: "off" is removed and "xhigh" added. thinking.efforts is
  // ignored.
  EXPECT_EQ(to_json(models[1].reasoning_efforts),
            R"([{"id":"minimal","label":"Minimal"},{"id":"low","label":"Low"},{"id":"medium","label":"Medium"},)"
            R"({"id":"high","label":"High"},{"id":"xhigh","label":"Extra High"}])");
  // gpt-5 is the current model, so it takes the current level "high" as its default.
  EXPECT_EQ(models[1].default_reasoning_effort, "high");
  // claude-x is not current and keeps Pi's default of medium.
  EXPECT_EQ(models[0].default_reasoning_effort, "medium");
  EXPECT_TRUE(ends_soon(static_cast<pid_t>(std::stol(recorded("pid.json")))));
}

TEST_F(PiDiscovery, OhMyPiAndAFailedModelsRequest) {
  const auto models = probe_pi_models(pi(kPiAnswers, "omp"), true, quick());
  // Oh My Pi gets its own flags and no PI_SKIP_VERSION_CHECK.
  EXPECT_EQ(recorded("argv.json"),
            R"(["--mode", "rpc", "--no-session", "--no-skills", "--no-rules", "--no-extensions"])");
  EXPECT_EQ(recorded("env.json").find("PI_SKIP_VERSION_CHECK"), std::string::npos);
  // Oh My Pi reads thinking.efforts plus "off" and ignores the levels map.
  EXPECT_EQ(to_json(models[1].reasoning_efforts), R"([{"id":"off","label":"Off"},{"id":"high","label":"High"}])");
  // With no thinking block, claude-x offers no efforts under Oh My Pi.
  EXPECT_TRUE(models[0].reasoning_efforts.empty());

  const fs::path orphan = home_.path() / "orphan.pid";
  const auto failed = probe_pi_models(pi(R"({"start":[{"orphan":")" + orphan.string() + R"("}],"responses":{
      "get_available_models":{"type":"response","success":false,"data":{"models":[{"provider":"a","id":"b"}]}}}})"),
                                      false, quick());
  // success false yields nothing, even though data holds a model.
  EXPECT_TRUE(failed.empty());
  // The state request is never sent after a failed models request.
  EXPECT_EQ(recorded("stdin.jsonl"), "{\"id\":\"orvo-models\",\"type\":\"get_available_models\"}\n");
  EXPECT_TRUE(ends_soon(pid_in(orphan)));
}

TEST_F(PiDiscovery, OverlongReplyLinesAreSkipped) {
  DiscoveryLimits limits = quick();
  // The fake first prints a 400-byte line with the models id. It is over the cap and skipped, so
  // the real reply that follows is read.
  limits.reply_line_cap = 200;
  const std::string big(400, 'x');
  const auto models = probe_pi_models(pi(R"({"start":[{"id":"orvo-models","pad":")" + big + R"("}],"responses":{
      "get_available_models":{"type":"response","success":true,"data":{"models":[{"provider":"a","id":"b"}]}}}})"),
                                      false, limits);
  EXPECT_EQ(ids_names(models), "a/b=B");
}

}  // namespace
}  // namespace orvo::model_catalog

namespace orvo::model_catalog {
namespace {

// A `dsh` of its own: the fake Harness behind a wrapper that names its folder.
fs::path harness(const fs::path& home, std::string_view script) {
  const fs::path dir = home / "fake-dsh";
  fs::create_directories(dir);
  write_file(dir / "script.json", script);
  const fs::path binary = home / "dsh";
  // A wrapper that passes its arguments through to the Python fake, with FAKE_DSH_DIR naming the
  // fake's folder.
  write_file(binary, "#!/bin/sh\nFAKE_DSH_DIR='" + dir.string() + "' exec /usr/bin/python3 '" +
                         (catalog_test::kFakes / "fake_dsh.py").string() + "' \"$@\"\n");
  // Owner read, write and execute, so the wrapper can be run.
  fs::permissions(binary, fs::perms::owner_all);
  return binary;
}

TEST(HarnessDiscovery, AsksAPooledServerForModelsAndPresetsAndStopsItAfter) {
  test_support::TempDir home;
  test_support::ScopedEnv env;
  env.set("HOME", home.path().string());
  const fs::path dsh = harness(home.path(), R"({"routes":{
      "llm.models":[{"result":{"ok":true,"value":{"groups":[{"id":"ds","name":"DeepSeek","models":[
          {"id":"chat","name":"Chat","reasoning":{"efforts":[{"id":"low"}],"defaultEffort":"low"}},{"id":"coder-v2"}]},
          {"id":"nameless","models":[{"id":"x"}]}]}}}],
      "agentPreset.list":[{"result":{"ok":true,"value":{"presets":[{"id":"mine","trust":"user"},
          {"id":"old","broken":false}]}}}]}})");
  // Default limits.
  const ModelCatalog catalog = discover_catalog(ProviderKind::deep_seek, dsh, {});
  // The "nameless" group is dropped, leaving two models.
  ASSERT_EQ(catalog.models.size(), 2u);
  EXPECT_EQ(catalog.models[0].id, "ds/chat");
  EXPECT_EQ(catalog.models[0].default_reasoning_effort, "low");
  EXPECT_EQ(catalog.models[1].id, "ds/coder-v2");
  // Only "mine" stays: "old" carries "broken".
  ASSERT_EQ(catalog.agent_presets.size(), 1u);
  EXPECT_EQ(catalog.agent_presets[0].id, "mine");
  EXPECT_TRUE(catalog.agent_presets[0].is_custom);
  const std::string requests = read_file(home.path() / "fake-dsh" / "requests.jsonl");
  // The quotes in the pattern are escaped, matching the method and payload as they appear escaped
  // inside the recorded line.
  EXPECT_NE(requests.find(R"(\"method\":\"llm.models\",\"payload\":{}})"), std::string::npos) << requests;
  EXPECT_NE(requests.find(R"(\"method\":\"agentPreset.list\",\"payload\":{}})"), std::string::npos);
  // No task held the server: the query's lease was its last.
  auto record = json::parse(read_file(home.path() / "fake-dsh" / "servers.jsonl"));
  ASSERT_TRUE(record);
  EXPECT_TRUE(catalog_test::ends_soon(static_cast<pid_t>(*record->find("pid")->number_i64())));

  // A failed preset list leaves the built-in presets with the discovered models.
  test_support::TempDir other;
  const fs::path failing = harness(other.path(), R"({"routes":{
      "llm.models":[{"result":{"ok":true,"value":{"groups":[{"id":"g","name":"G","models":[{"id":"m"}]}]}}}],
      "agentPreset.list":[{"result":{"ok":false,"error":{"code":"internal","message":"no"}}}]}})");
  const ModelCatalog fallback = discover_catalog(ProviderKind::deep_seek, failing, {});
  ASSERT_EQ(fallback.models.size(), 1u);
  // With the preset list failing, the built-in DeepSeek presets answer alongside the discovered
  // models.
  EXPECT_EQ(to_json(fallback.agent_presets), to_json(fallback_agent_presets(ProviderKind::deep_seek)));
}

}  // namespace
}  // namespace orvo::model_catalog
