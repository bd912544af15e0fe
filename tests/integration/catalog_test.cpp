// probeProvider through the real orvo-daemon over WebSocket: built-in catalogues, the
// program lookup, version probes, live discovery from fake agents and the model cache.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "app_client.h"
#include "core/catalog/catalog_fixture.h"
#include "daemon_process.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using catalog_test::ends_soon;
using catalog_test::one_shot_agent;
using catalog_test::rpc_agent;
using test_support::read_file;
using test_support::write_file;
using testing::App;
using testing::Daemon;
using testing::real;
using testing::string_at;

class ProbeThroughTheDaemon : public ::testing::Test {
 protected:
  // The member initializer reads daemon_.port(), which works only because daemon_ is declared
  // above app_ and so is constructed first; each test gets its own real daemon, home folder and
  // connected client.
  ProbeThroughTheDaemon() : app_(daemon_.port(), Uuid::new_v4()) {}

  // Builds the probeProvider request by hand and returns the daemon's answer to a call under a
  // fresh id; for example probe("claude", false, false) sends
  // {"type":"probeProvider","provider":"claude","discoverModels":false,"probeVersion":false}.
  json::Value probe(std::string_view provider, bool discover, bool version,
                    std::optional<std::string> binary_override = std::nullopt) {
    std::string command = R"({"type":"probeProvider","provider":")" + std::string(provider) + R"(","discoverModels":)" +
                          (discover ? "true" : "false") + R"(,"probeVersion":)" + (version ? "true" : "false");
    if (binary_override) {
      // The override is optional: without it the key is left out entirely, so the daemon does its
      // own program lookup instead of getting an empty string.
      command += R"(,"binaryOverride":)";
      json::write_string(command, *binary_override);
    }
    return app_.call(Uuid::new_v4(), command + "}");
  }
  static std::string at(const json::Value& v, std::string_view pointer) {
    const json::Value* found = json::pointer(v, pointer);
    return found ? json::to_string(*found) : "<none>";
  }
  // "id=name" of each model, "*" after the default, joined by "|".
  static std::string models(const json::Value& answer) {
    std::string out;
    const json::Value* list = json::pointer(answer, "/probe/models");
    // A missing or non-array list gives a marker string, so a failed comparison prints something
    // readable instead of an empty string.
    if (list == nullptr || !list->is_array()) return "<no models>";
    for (const json::Value& m : list->as_array()) {
      if (!out.empty()) out += "|";
      // Only an explicit is_default of true adds "*"; false and an absent key both add nothing.
      out += *m.find_text("id") + "=" + *m.find_text("name") + (m.find_bool("is_default") == true ? "*" : "");
    }
    return out;
  }

  const fs::path& home() { return daemon_.home(); }
  fs::path local_bin() { return home() / ".local" / "bin"; }
  // One cache file per provider slug under the fake home, for example cache("codex") is
  // <home>/Library/Caches/Orvo/models/codex.json.
  fs::path cache(std::string_view slug) {
    return home() / "Library/Caches/Orvo/models" / (std::string(slug) + ".json");
  }
  // A one-shot fake agent `name` in `bin` playing `runs`, its calls logged to calls.jsonl.
  fs::path agent(const fs::path& bin, const std::string& name, std::string_view runs) {
    const fs::path config = home() / "scripts" / (name + ".json");
    // The config tells the fake agent where to append its call log and which scripted runs to
    // play; runs is raw JSON spliced in as it stands.
    write_file(config, R"({"calls":")" + calls().string() + R"(","runs":)" + std::string(runs) + "}");
    return one_shot_agent(bin, name, config);
  }
  fs::path calls() { return home() / "calls.jsonl"; }
  // Collects the argv of each logged call as compact JSON, in call order; lines that fail to parse
  // are skipped.
  std::vector<std::string> called_argv() {
    std::vector<std::string> out;
    std::istringstream lines(read_file(calls()));
    for (std::string line; std::getline(lines, line);) {
      if (auto v = json::parse(line)) out.push_back(json::to_string(*v->find("argv")));
    }
    return out;
  }

  Daemon daemon_{real()};
  App app_;
};

// With both flags false no program is run: the answer is the built-in catalogue, with installed
// false, path null and a top-level version of null.
TEST_F(ProbeThroughTheDaemon, BuiltInCataloguesWithBothFlagsFalse) {
  const json::Value claude = probe("claude", false, false);
  EXPECT_TRUE(json::to_string(claude).starts_with(
      R"({"type":"providerProbe","probe":{"provider":"claude","installed":false,"path":null,"models":[)"))
      << json::to_string(claude);
  EXPECT_EQ(at(claude, "/version"), "null");
  EXPECT_EQ(models(claude),
            "claude-fable-5=Claude Fable 5|claude-opus-5=Claude Opus 5|claude-opus-4-8=Claude Opus 4.8|"
            "claude-opus-4-7=Claude Opus 4.7|claude-opus-4-6=Claude Opus 4.6|claude-opus-4-5=Claude Opus 4.5|"
            "claude-sonnet-5=Claude Sonnet 5*|claude-sonnet-4-6=Claude Sonnet 4.6|claude-haiku-4-5=Claude Haiku 4.5");
  // Index 5 shows the full shape of one catalogue entry, including the reasoning efforts and the
  // default effort.
  EXPECT_EQ(at(claude, "/probe/models/5"),
            R"({"id":"claude-opus-4-5","name":"Claude Opus 4.5","is_default":false,"reasoning_efforts":[)"
            R"({"id":"low","label":"Low"},{"id":"medium","label":"Medium"},{"id":"high","label":"High"},)"
            R"({"id":"xhigh","label":"Extra High"},{"id":"max","label":"Max"}],"default_reasoning_effort":"high",)"
            R"("service_tiers":[],"context_windows":[]})");
  EXPECT_EQ(at(claude, "/probe/models/8"),
            R"({"id":"claude-haiku-4-5","name":"Claude Haiku 4.5","is_default":false,"reasoning_efforts":[],)"
            R"("service_tiers":[],"context_windows":[]})");
  // Claude has no agent presets, while deepSeek below has presets but no models.
  EXPECT_EQ(at(claude, "/probe/agent_presets"), "[]");

  const json::Value codex = probe("codex", false, false);
  EXPECT_EQ(at(codex, "/probe/models/0"),
            R"({"id":"gpt-5.6-sol","name":"GPT-5.6-Sol","is_default":true,"reasoning_efforts":[)"
            R"({"id":"low","label":"Low"},{"id":"medium","label":"Medium"},{"id":"high","label":"High"},)"
            R"({"id":"xhigh","label":"Extra High"}],"default_reasoning_effort":"medium","service_tiers":[)"
            R"({"id":"fast","label":"Fast","description":"Faster responses at a higher usage rate"}],)"
            R"("default_service_tier":"default","context_windows":[]})");

  const json::Value deep_seek = probe("deepSeek", false, false);
  EXPECT_EQ(at(deep_seek, "/probe/models"), "[]");
  std::string presets;
  // Builds "id* " for the default preset and "id " for the others, so the expected string checks
  // both order and which preset is the default.
  for (const json::Value& p : json::pointer(deep_seek, "/probe/agent_presets")->as_array()) {
    presets += *p.find_text("id") + (p.find_bool("is_default") == true ? "* " : " ");
  }
  EXPECT_EQ(presets, "standard* code minimal creator ");
  EXPECT_EQ(at(deep_seek, "/probe/agent_presets/2"),
            R"({"id":"minimal","name":"Minimal mode","description":"Two-tool coding agent with persistent bash and )"
            R"(str_replace_editor.","is_default":false,"is_custom":false})");
}

TEST_F(ProbeThroughTheDaemon, ProgramLookupAndVersion) {
  // Both cursor and cursor-agent exist in ~/.local/bin, and the expected path is cursor-agent's,
  // so the lookup picks that name over the plain one.
  agent(local_bin(), "cursor", "[]");
  const fs::path cursor_agent = agent(local_bin(), "cursor-agent", R"([{"args":["--version"],"out":"2025.1.2\n"}])");
  const json::Value cursor = probe("cursor", false, true);
  EXPECT_EQ(at(cursor, "/probe/installed"), "true");
  EXPECT_EQ(string_at(cursor, "/probe/path"), cursor_agent.string());
  // The version is taken from stdout with the trailing newline removed.
  EXPECT_EQ(string_at(cursor, "/version"), "2025.1.2");

  // Removing the log first lets the exists check below prove that the blank override ran no
  // program at all.
  fs::remove(calls());
  // An override of only spaces counts as not installed rather than falling back to the
  // cursor-agent found in ~/.local/bin: path and version are null, nothing runs, and the built-in
  // list starting with "auto" is answered even though discovery was asked for.
  const json::Value blank = probe("cursor", true, true, "   ");
  EXPECT_TRUE(json::to_string(blank).starts_with(
      R"({"type":"providerProbe","probe":{"provider":"cursor","installed":false,"path":null,"models":[{"id":"auto")"))
      << json::to_string(blank);
  EXPECT_EQ(at(blank, "/version"), "null");
  EXPECT_FALSE(fs::exists(calls()));

  const fs::path pi = agent(home() / "bin", "pi", "[]");
  // A leading "~" in the override is expanded to the home folder.
  EXPECT_EQ(string_at(probe("pi", false, false, "~/bin/pi"), "/probe/path"), pi.string());

  // The version only on standard error; a version probe answers the built-in models even
  // when a cache exists.
  const fs::path tool = agent(home() / "tools", "tool", R"([{"args":["--version"],"err":"tool v1.2.3-beta\n"}])");
  write_file(cache("codex"), R"([{"id":"cached","name":"Cached"}])");
  const json::Value version = probe("codex", false, true, tool.string());
  // "tool v1.2.3-beta" on stderr yields "1.2.3-beta": the word and the "v" are dropped.
  EXPECT_EQ(string_at(version, "/version"), "1.2.3-beta");
  EXPECT_EQ(string_at(version, "/probe/models/0/id"), "gpt-5.6-sol");
  // The same program without a version probe answers the cache file instead of the built-in list.
  EXPECT_EQ(models(probe("codex", false, false, tool.string())), "cached=Cached");
}

TEST_F(ProbeThroughTheDaemon, CursorDiscoveryIsCachedAndAnsweredLater) {
  // Parsing rules the expected result checks: the header and Usage lines are dropped, bullets and
  // ANSI colour codes are stripped, " - " or a tab separates id from name, a bare id gets a
  // derived name, "(default)" marks the default while "(current)" does not, an id containing a
  // space is dropped, and stderr is ignored.
  agent(local_bin(), "cursor-agent", R"([{"args":["models"],
      "out":"Available models:\n* gpt-5 - GPT-5 (current)\n\u001b[1;36m\u2022 o3\u001b[0m\tReason o3\nclaude-4-sonnet (default)\nmy model - My Model\nUsage: cursor-agent models\n",
      "err":"error: not logged in\n"}])");
  const json::Value found = probe("cursor", true, false);
  EXPECT_EQ(models(found), "gpt-5=GPT-5|o3=Reason o3|claude-4-sonnet=Claude 4 Sonnet*");
  // The cache file holds exactly the models array of the answer, byte for byte.
  EXPECT_EQ(read_file(cache("cursor")), at(found, "/probe/models"));
  EXPECT_EQ(at(probe("cursor", false, false), "/probe/models"), at(found, "/probe/models"));

  // A discovery that finds nothing leaves the file and answers it.
  agent(local_bin(), "cursor-agent", R"([{"args":["models"],"out":"Usage: cursor-agent models\n"}])");
  const std::string before = read_file(cache("cursor"));
  EXPECT_EQ(at(probe("cursor", true, false), "/probe/models"), at(found, "/probe/models"));
  EXPECT_EQ(read_file(cache("cursor")), before);
}

TEST_F(ProbeThroughTheDaemon, OneShotDiscoveryOfOpenCodeGrokFxAndKimi) {
  const fs::path bin = home() / "agents";
  // Only the id with a non-empty provider and model part is kept; "/x", "x/" and "local" are
  // dropped, stderr is ignored, the name comes from the model part with hyphens turned into
  // spaces, and sub_provider is the capitalised prefix.
  const json::Value open_code = probe(
      "openCode", true, false,
      agent(bin, "opencode", R"([{"args":["models"],"out":"anthropic/claude-sonnet-4-5\n/x\nx/\nlocal\n",
                                  "err":"warn/ing\n"}])")
          .string());
  EXPECT_EQ(at(open_code, "/probe/models"),
            R"([{"id":"anthropic/claude-sonnet-4-5","name":"Claude Sonnet 4 5","sub_provider":"Anthropic",)"
            R"("is_default":false,"reasoning_efforts":[],"service_tiers":[],"context_windows":[]}])");

  const json::Value grok = probe("grok", true, false,
                                 agent(bin, "grok", R"([{"args":["models"],"out":"Models:\n- grok-4\n"}])").string());
  // The grok output is not used: the built-in grok-build entry is answered, and no cache file is
  // written for it.
  EXPECT_EQ(models(grok), "grok-build=Grok Build*");
  EXPECT_FALSE(fs::exists(cache("grok")));

  fs::remove(calls());
  // The number 7 and the blank id are dropped, names come from the part after the slash ("a/m-1"
  // gives "M 1"), and the status model " m-2 " is trimmed before it is matched to mark the
  // default.
  const json::Value fx = probe(
      "fx", true, false,
      agent(bin, "fx", R"([{"args":["models","--json"],"out":"{\"ids\":[\"a/m-1\",7,\" \",\"m-2\"]}"},
                                                    {"args":["status","--json"],"out":"{\"model\":\" m-2 \"}"}])")
          .string());
  EXPECT_EQ(models(fx), "a/m-1=M 1|m-2=M 2*");
  // Discovery runs exactly two calls, list first, then status.
  EXPECT_EQ(called_argv(), (std::vector<std::string>{R"(["models","--json"])", R"(["status","--json"])"}));

  fs::remove(calls());
  const json::Value kimi = probe(
      "kimi", true, false,
      agent(
          bin, "kimi",
          R"([{"args":["provider","list","--json"],"out":"{\"models\":{\"moonshot/k2\":{\"supportEfforts\":[\"low\",\"high\"],\"defaultEffort\":\"max\"},\"k3\":{\"displayName\":\"K Three\"}}}"},
                            {"args":["provider","list"],"out":"Default model: k3\n"}])")
          .string());
  // The default comes from the plain "Default model:" line of the second call; k2 has no
  // displayName, so its name is derived from the id, and key order in the models object is kept.
  EXPECT_EQ(models(kimi), "moonshot/k2=K2|k3=K Three*");
  EXPECT_EQ(at(kimi, "/probe/models/0/sub_provider"), R"("Moonshot")");
  // The expected result has no default effort although defaultEffort is "max", which is not among
  // k2's supportEfforts.
  EXPECT_EQ(at(kimi, "/probe/models/0/default_reasoning_effort"), "<none>");
  EXPECT_EQ(called_argv(), (std::vector<std::string>{R"(["provider","list","--json"])", R"(["provider","list"])"}));
}

TEST_F(ProbeThroughTheDaemon, CodexAppServerDiscovery) {
  const fs::path folder = home() / "codex-run";
  write_file(folder / "fake-codex" / "config.json", R"({"main":{"answers":{
      "initialize":{"error":{"code":-32600,"message":"not now"}},
      "model/list":{"result":{"data":[{"model":"gpt-5-mini","displayName":"Gpt 5 mini"},{"model":"gpt-5-mini"},
                                      {"model":"o4","additionalSpeedTiers":["fast","priority_flex"]}],
                              "nextCursor":""}}}}})");
  const fs::path codex = rpc_agent(home() / "agents", "codex", "fake_codex.py", folder);
  const json::Value found = probe("codex", true, false, codex.string());
  // Discovery goes on despite the initialize error; the duplicate gpt-5-mini entry is dropped, the
  // display name "Gpt 5 mini" is answered as "GPT 5 mini", and o4 with no display name becomes
  // "O4".
  EXPECT_EQ(models(found), "gpt-5-mini=GPT 5 mini|o4=O4");
  EXPECT_EQ(at(found, "/probe/models/1/service_tiers"),
            R"([{"id":"fast","label":"Fast"},{"id":"priority_flex","label":"Priority Flex"}])");
  EXPECT_EQ(at(found, "/probe/models/1/default_service_tier"), R"("default")");

  std::vector<std::string> lines;
  std::istringstream in(read_file(folder / "fake-codex" / "main" / "stdin.jsonl"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // 34 lines are initialize, initialized and 32 model/list requests (ids 1 to 32): an empty
  // nextCursor does not end paging, so the listing stops only after 32 requests.
  ASSERT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines[0],
            R"({"method":"initialize","id":0,"params":{"clientInfo":{"name":"orvo","title":"Orvo","version":"0.0.4"},)"
            R"("capabilities":{"experimentalApi":true}}})");
  EXPECT_EQ(lines[1], R"({"method":"initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"method":"model/list","id":1,"params":{}})");
  // Later pages send the cursor they were given, while the first request has empty params.
  EXPECT_EQ(lines[33], R"({"method":"model/list","id":32,"params":{"cursor":""}})");
  auto record = json::parse(read_file(folder / "fake-codex" / "main" / "record.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(json::to_string(*record->find("argv")), R"(["app-server","--stdio"])");
  // The app-server child must exit shortly after the probe; a missing pid in the record reads as
  // 0.
  EXPECT_TRUE(ends_soon(static_cast<pid_t>(record->find_u64("pid").value_or(0))));
}

TEST_F(ProbeThroughTheDaemon, PiRpcDiscovery) {
  const fs::path folder = home() / "pi-run";
  write_file(folder / "fake-pi" / "script.json", R"({"responses":{
      "get_available_models":{"type":"response","success":true,"data":{"models":[
        {"provider":"openai","id":"gpt-5","reasoning":true,"thinkingLevelMap":{"xhigh":"x"}},
        {"provider":"local","id":"tiny","name":"Tiny","reasoning":false}]}},
      "get_state":{"type":"response","success":true,"data":{"model":{"provider":"openai","id":"gpt-5"},
        "thinkingLevel":"xhigh"}}}})");
  const fs::path pi = rpc_agent(home() / "agents", "pi", "fake_pi.py", folder);
  const json::Value found = probe("pi", true, false, pi.string());
  // Ids are "provider/id", the model named by get_state becomes the default, and its thinkingLevel
  // becomes the default reasoning effort.
  EXPECT_EQ(models(found), "openai/gpt-5=GPT-5*|local/tiny=Tiny");
  EXPECT_EQ(at(found, "/probe/models/0/default_reasoning_effort"), R"("xhigh")");
  EXPECT_EQ(at(found, "/probe/models/0/sub_provider"), R"("Openai")");
  EXPECT_EQ(read_file(folder / "fake-pi" / "argv.json"),
            R"(["--mode", "rpc", "--no-session", "--no-skills", "--no-prompt-templates", "--no-context-files"])");
  // The child's environment must include PI_SKIP_VERSION_CHECK=1.
  EXPECT_NE(read_file(folder / "fake-pi" / "env.json").find(R"("PI_SKIP_VERSION_CHECK": "1")"), std::string::npos);
  // The two requests are sent one per line in this order: the models first, then the state.
  EXPECT_EQ(
      read_file(folder / "fake-pi" / "stdin.jsonl"),
      "{\"id\":\"orvo-models\",\"type\":\"get_available_models\"}\n{\"id\":\"orvo-state\",\"type\":\"get_state\"}\n");
  EXPECT_EQ(read_file(cache("pi")), at(found, "/probe/models"));

  // Oh My Pi answering "success": false: no models (the cache of its own, none), no get_state.
  fs::remove_all(folder / "fake-pi");
  write_file(folder / "fake-pi" / "script.json", R"({"responses":{"get_available_models":
      {"type":"response","success":false,"data":{"models":[{"provider":"a","id":"b"}]}}}})");
  const fs::path omp = rpc_agent(home() / "agents", "omp", "fake_pi.py", folder);
  // ohMyPi runs with its own set of flags, and a failed models response sends no get_state.
  EXPECT_EQ(at(probe("ohMyPi", true, false, omp.string()), "/probe/models"), "[]");
  EXPECT_EQ(read_file(folder / "fake-pi" / "argv.json"),
            R"(["--mode", "rpc", "--no-session", "--no-skills", "--no-rules", "--no-extensions"])");
  EXPECT_EQ(read_file(folder / "fake-pi" / "stdin.jsonl"),
            "{\"id\":\"orvo-models\",\"type\":\"get_available_models\"}\n");
}

TEST_F(ProbeThroughTheDaemon, CacheFilesThatDoNotCount) {
  // Each pair is a cache text and the first model id expected: an empty list, a model without a
  // name and a service tier without a label all fall back to the built-in list, while an unknown
  // extra field is accepted.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[]", "gpt-5.6-sol"},
      {R"([{"id":"a","name":"A"},{"id":"b"}])", "gpt-5.6-sol"},
      {R"([{"id":"a","name":"A","service_tiers":[{"id":"t"}]}])", "gpt-5.6-sol"},
      {R"([{"id":"a","name":"A","later":{"x":[1]}}])", "a"},
  };
  for (auto [text, first] : cases) {
    write_file(cache("codex"), text);
    EXPECT_EQ(string_at(probe("codex", false, false), "/probe/models/0/id"), first) << text;
  }
  write_file(cache("claude"), R"([{"id":"a","name":"A"}])");
  // Claude ignores a cache file, even when discovery is asked for, and always answers its built-in
  // catalogue.
  EXPECT_EQ(string_at(probe("claude", false, false), "/probe/models/0/id"), "claude-fable-5");
  EXPECT_EQ(string_at(probe("claude", true, false), "/probe/models/0/id"), "claude-fable-5");
}

}  // namespace
}  // namespace orvo
