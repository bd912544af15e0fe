// ACP mode, model and reasoning-effort selection: the requests each agent gets, in order.

#include <gtest/gtest.h>

#include "core/driver/acp/acp_fixture.h"

namespace orvo::driver::acp_test {
namespace {

// Cursor's options: a model option, "thinking" and "fast" switches and a thought level.
const char* kCursorOptions = R"([
  {"id":"model","name":"Model","category":"model","type":"select","currentValue":"gpt-5",
   "options":[{"value":"gpt-5","name":"GPT-5"},{"group":"more","name":"More","options":[
     {"value":"gpt-5-codex","name":"Codex"},{"value":"claude-sonnet-4-5","name":"Sonnet"},{"value":"default","name":"Auto"}]}]},
  {"id":"Thinking","name":"Thinking","category":"model_config","type":"select","currentValue":"true",
   "options":[{"value":"true","name":"On"},{"value":"false","name":"Off"}]},
  {"id":"effort","name":"Effort","category":"thought_level","type":"select","currentValue":"medium",
   "options":[{"value":"low","name":"Low"},{"value":"medium","name":"Medium"},{"value":"high","name":"High"}]},
  {"id":"fast","name":"Fast","category":"model_config","type":"select","currentValue":"false",
   "options":[{"value":"true","name":"On"},{"value":"false","name":"Off"}]},
  {"id":"turbo","name":"Turbo","category":"model_config","type":"boolean","currentValue":false}])";

// Two model-category options: a Provider select and a model select that offers only fx-1. A model
// reached through the gateway therefore needs the provider switched first.
const char* kFxOptions = R"([
  {"id":"Provider","name":"Provider","category":"model","type":"select","currentValue":"direct",
   "options":[{"value":"direct","name":"Direct"},{"value":"gateway","name":"Gateway"}]},
  {"id":"model","name":"Model","category":"model","type":"select","currentValue":"fx-1",
   "options":[{"value":"fx-1","name":"Fx 1"}]}])";

// Answers every request from `replies` (by method, in turn; a reply with "error" fails)
// and records what was asked.
struct Agent {
  // Replies are taken in the order requests arrive. Only the second element of each pair is read
  // by requester.
  std::vector<std::pair<std::string, std::string>> replies;
  std::vector<std::string> asked;
  // Index of the next reply to use. Once the replies run out, every request is answered "{}".
  std::size_t next = 0;

  // The callback captures this, so the Agent must outlive every call to it. Each request is
  // recorded as its method, a space and the serialized params.
  AcpRequest requester() {
    return [this](std::string_view method, json::Value params) -> std::optional<Result<json::Value>> {
      asked.push_back(std::string(method) + " " + json::to_string(params));
      std::string reply = next < replies.size() ? replies[next++].second : "{}";
      json::Value v = parse_json(reply);
      // A reply object with a text "error" field becomes a failure carrying that text; any other
      // reply is the result.
      if (const std::string* error = v.find_text("error")) return Result<json::Value>(fail(*error));
      return Result<json::Value>(std::move(v));
    };
  }
};

// The recorded line for session/set_config_option on session "s", in the serialized key order.
std::string set_option(std::string_view id, std::string_view value) {
  return R"(session/set_config_option {"sessionId":"s","configId":")" + std::string(id) + R"(","value":")" +
         std::string(value) + R"("})";
}
// The prefix of a recorded set_model line. Cases append the model id and the closing characters.
const std::string kSetModel = R"(session/set_model {"sessionId":"s","modelId":")";

// One select_model call per case. Each case checks the exact requests made and the Error events
// sent, per provider.
TEST(AcpSelection, EachAgentsRoad) {
  struct Case {
    ProviderKind provider;
    std::string options;  // the session's configOptions; empty: none
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::vector<std::pair<std::string, std::string>> replies;
    std::vector<std::string> asked;
    std::vector<std::string> errors;
  };
  const std::string cursor_options = kCursorOptions;
  const std::string fx_options = kFxOptions;
  // Fx after the switch: its model option offers the gateway's models.
  const std::string fx_after =
      R"({"configOptions":[{"id":"model","category":"model","type":"select","currentValue":"fx-1","options":[{"value":"zururu/gpt-5"}]}]})";
  const Case cases[] = {
      {ProviderKind::cursor,
       cursor_options,
       "gpt-5-codex-high-fast",
       std::nullopt,
       {{"", R"({"configOptions":)" + cursor_options + "}"}},
       {set_option("model", "gpt-5-codex"), set_option("Thinking", "false"), set_option("effort", "high"),
        set_option("fast", "true")},
       {}},
      {ProviderKind::cursor,
       cursor_options,
       "claude-4.5-sonnet",
       "medium",
       {},
       {set_option("model", "claude-sonnet-4-5"), set_option("Thinking", "false")},
       {}},
      {ProviderKind::cursor,
       cursor_options,
       "auto",
       std::nullopt,
       {},
       {set_option("model", "default"), set_option("Thinking", "false")},
       {}},
      {ProviderKind::cursor, cursor_options, "o3", "high", {}, {kSetModel + R"(o3"})", set_option("mode", "high")}, {}},
      {ProviderKind::cursor,
       cursor_options,
       "gpt-5-codex",
       std::nullopt,
       {{"", R"({"error":"no such model"})"}},
       {set_option("model", "gpt-5-codex")},
       {"Could not select the model: no such model"}},
      {ProviderKind::kimi,
       "",
       "k2",
       "high",
       {{"", "{}"}, {"", R"({"error":"unknown option"})"}},
       {kSetModel + R"(k2"})", set_option("thinking", "high")},
       {}},
      {ProviderKind::grok, "", "grok-4", "low", {}, {kSetModel + R"(grok-4"})", set_option("mode", "low")}, {}},
      {ProviderKind::grok,
       "",
       "grok-4",
       std::nullopt,
       {{"", R"({"error":"bad"})"}},
       {kSetModel + R"(grok-4"})"},
       {"Could not select the model: bad"}},
      {ProviderKind::fx,
       fx_options,
       "zururu/gpt-5",
       std::nullopt,
       {},
       {set_option("Provider", "gateway")},
       {"Could not select the model: Fx did not advertise model zururu/gpt-5"}},
      {ProviderKind::fx,
       fx_options,
       "zururu/gpt-5",
       std::nullopt,
       {{"", fx_after}},
       {set_option("Provider", "gateway"), set_option("model", "zururu/gpt-5")},
       {}},
      {ProviderKind::fx,
       "",
       "fx-1",
       std::nullopt,
       {},
       {},
       {"Could not select the model: Fx did not advertise its model configuration"}},
      {ProviderKind::cursor, cursor_options, std::nullopt, "high", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.value_or("(none)"));
    Agent agent{c.replies, {}, 0};
    auto [tx, rx] = event_channel();
    std::optional<json::Value> options;
    if (!c.options.empty()) options = parse_json(c.options);
    // The options pointer is null for cases without options.
    select_model(agent.requester(), "s", options ? &*options : nullptr, c.model, c.effort, tx, c.provider);
    EXPECT_EQ(agent.asked, c.asked);
    std::vector<std::string> errors;
    // try_recv drains the channel without blocking, and only Error events are collected.
    while (auto e = rx.try_recv())
      if (auto* error = e->get_if<event::Error>()) errors.push_back(error->message);
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(AcpSelection, CursorModelMatching) {
  const json::Value option = parse_json(
      R"({"type":"select","options":[{"value":"gpt-5"},{"value":"gpt-5-codex"},{"value":"claude-opus-4-1-thinking"},{"value":"sonnet"}]})");
  struct Case {
    std::string requested;
    std::optional<CursorModelSelection> selection;
  };
  // The result is the option value plus the leftover suffix. A "cursor-" prefix is dropped, and
  // the reordered "claude-4.1-opus-thinking" still finds "claude-opus-4-1-thinking".
  const Case cases[] = {
      {"gpt-5-codex-high-fast", CursorModelSelection{"gpt-5-codex", "high-fast"}},
      {"gpt-5", CursorModelSelection{"gpt-5", ""}},
      {"cursor-gpt-5-extra-high", CursorModelSelection{"gpt-5", "extra-high"}},
      {"claude-4.1-opus-thinking", CursorModelSelection{"claude-opus-4-1-thinking", ""}},
      {"auto", std::nullopt},
      {"gpt-4", std::nullopt},
      {"gpt-5codex", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cursor_model_selection(option, c.requested), c.selection) << c.requested;

  const json::Value level = parse_json(
      R"({"category":"thought_level","type":"select","options":[{"value":"low"},{"value":"high"},{"value":"xhigh"}]})");
  // The suffix "extra-high" maps to the offered "xhigh".
  EXPECT_EQ(cursor_desired_select_value(level, {"m", "extra-high"}, std::nullopt), "xhigh");
  // An explicit effort that the option offers wins over the suffix's low.
  EXPECT_EQ(cursor_desired_select_value(level, {"m", "fast-low"}, "high"), "high");
  // "medium" is not among the option's values, and the result is low, which the suffix also names.
  EXPECT_EQ(cursor_desired_select_value(level, {"m", "fast-low"}, "medium"), "low");
  // With no suffix and no effort, nothing is chosen.
  EXPECT_EQ(cursor_desired_select_value(level, {"m", ""}, std::nullopt), std::nullopt);
}

TEST(AcpSelection, DesiredMode) {
  const json::Value modes = parse_json(
      R"({"currentModeId":"code","availableModes":[{"id":"ask","name":"Ask"},{"id":"Plan","name":"Plan"},{"id":"code","name":"Code"}]})");
  struct Case {
    ProviderKind provider;
    RuntimeMode runtime;
    InteractionMode interaction;
    std::optional<std::string> mode;
  };
  const Case cases[] = {
      {ProviderKind::cursor, RuntimeMode::full_access, InteractionMode::plan, "Plan"},
      {ProviderKind::kimi, RuntimeMode::plan, InteractionMode::build, "Plan"},
      {ProviderKind::grok, RuntimeMode::ask, InteractionMode::build, std::nullopt},
      {ProviderKind::fx, RuntimeMode::ask, InteractionMode::plan, "ask"},
      {ProviderKind::fx, RuntimeMode::full_access, InteractionMode::build, std::nullopt},  // already current
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desired_mode(c.provider, &modes, c.runtime, c.interaction), c.mode);
  }
  // Without modes there is nothing to select.
  EXPECT_EQ(desired_mode(ProviderKind::cursor, nullptr, RuntimeMode::plan, InteractionMode::plan), std::nullopt);
}

TEST(AcpSelection, ThroughTheAgentModeFirstThenModelAndOnlyNewModels) {
  AcpRun run;
  // The script fails set_mode, accepts set_model and the thinking option, and then fails a second
  // set_model.
  run.script(
      R"({"expect":"initialize"},{"reply":{"agentCapabilities":{}}},{"expect":"session/new"},
      {"reply":{"sessionId":"s-1","modes":{"currentModeId":"ask","availableModes":[{"id":"ask","name":"Ask"},{"id":"Plan","name":"Plan"}]}}},
      {"expect":"session/set_mode"},{"reply_error":{"code":-32603,"message":"no"}},
      {"expect":"session/set_model"},{"reply":{}},{"expect":"session/set_config_option"},{"reply":{}},
      {"expect":"session/set_model"},{"reply_error":{"code":-32603,"message":"unknown model"}})");
  auto o = run.options();
  o.interaction_mode = InteractionMode::plan;
  o.model = "k2";
  o.reasoning_effort = "high";
  run.start(ProviderKind::kimi, o);
  run.next_of<event::Connected>();
  SessionOptions same{
      .model = "k2", .reasoning_effort = "low", .runtime_mode = o.runtime_mode, .interaction_mode = o.interaction_mode};
  // The model matches the one already selected, so the effort change alone sends no request.
  EXPECT_TRUE(run.driver->apply_options(same));  // only the effort changed: nothing sent
  SessionOptions other = same;
  other.model = "k3";
  EXPECT_TRUE(run.driver->apply_options(other));
  // Only the failed set_model for "k3" is reported with this message.
  EXPECT_EQ(run.next_of<event::Error>().message, "Could not select the model: unknown model");
  auto lines = run.stdin_lines(6);
  ASSERT_EQ(lines.size(), 6u);
  // The lines are compared without their request ids. The order is mode, model, effort, then the
  // later model, and the mode comes first even though it failed.
  EXPECT_EQ(without_id(lines[2]),
            R"({"jsonrpc":"2.0","method":"session/set_mode","params":{"sessionId":"s-1","modeId":"Plan"}})");
  EXPECT_EQ(without_id(lines[3]),
            R"({"jsonrpc":"2.0","method":"session/set_model","params":{"sessionId":"s-1","modelId":"k2"}})");
  EXPECT_EQ(
      without_id(lines[4]),
      R"({"jsonrpc":"2.0","method":"session/set_config_option","params":{"sessionId":"s-1","configId":"thinking","value":"high"}})");
  EXPECT_EQ(without_id(lines[5]),
            R"({"jsonrpc":"2.0","method":"session/set_model","params":{"sessionId":"s-1","modelId":"k3"}})");
}

}  // namespace
}  // namespace orvo::driver::acp_test
