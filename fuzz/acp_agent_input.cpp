// Any bytes as what an ACP agent sends and writes: the params of a permission request
// or a question (and the replies built from them with answers taken from the same
// input), session modes and configuration options, a Grok Build history line and
// summary, and a Kimi Code wire log. Nothing crashes, and every reply is an object.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/driver/acp/acp.h"
#include "core/driver/acp/grok_session.h"
#include "core/driver/acp/kimi_session.h"

namespace {

using namespace orvo;
using namespace orvo::driver;

std::vector<UserInputAnswer> answers_from(const json::Value& v) {
  std::vector<UserInputAnswer> out;
  const json::Value* questions = v.find("questions");
  if (!questions || !questions->is_array()) return out;
  for (const json::Value& q : questions->as_array()) {
    UserInputAnswer a;
    for (const char* key : {"id", "question", "prompt"})
      if (const std::string* s = q.find_text(key)) a.question_id = *s;
    if (const json::Value* options = q.find("options"); options && options->is_array()) {
      for (const json::Value& o : options->as_array())
        if (const std::string* label = o.find_text("label")) a.answers.push_back(*label);
    }
    a.answers.push_back("free text");
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)driver::acp::kimi_failure_in(std::string(text));
  (void)driver::acp::parse_grok_history_line(text);
  (void)driver::acp::updated_grok_summary(text, 1, 2, std::chrono::system_clock::time_point{});

  auto parsed = json::parse(text);
  if (!parsed) return 0;
  const json::Value& v = *parsed;
  (void)acp::permission_event("1", &v);
  (void)acp::auto_permission_outcome(&v);
  (void)driver::acp::is_grok_user_chat_record(v);
  (void)driver::acp::is_grok_user_update_record(v);
  for (bool xai : {false, true}) {
    json::Value payload = acp::question_payload(&v, xai);
    (void)(xai ? acp::xai_user_input_questions(payload) : acp::cursor_user_input_questions(payload));
    const auto answers = answers_from(payload);
    json::Value reply = xai ? acp::xai_user_input_response(payload, answers)
                            : acp::cursor_user_input_response(payload, answers);
    if (!reply.is_object()) __builtin_trap();
  }
  (void)acp::desired_mode(ProviderKind::fx, &v, RuntimeMode::ask, InteractionMode::plan);
  (void)acp::desired_mode(ProviderKind::cursor, &v, RuntimeMode::plan, InteractionMode::plan);
  if (const json::Array* options = v.if_array()) {
    (void)acp::fx_model_option(*options);
    (void)acp::fx_model_provider_switch(*options, "zururu/gpt-5");
    for (const json::Value& option : *options) {
      (void)acp::session_config_select_values(option);
      if (auto selection = acp::cursor_model_selection(option, "claude-4.5-sonnet-thinking-fast")) {
        (void)acp::cursor_desired_select_value(option, *selection, std::string("high"));
      }
    }
    // The whole selection against an agent that accepts everything.
    auto [events, received] = event_channel();
    acp::AcpRequest accept = [&](std::string_view, json::Value) -> std::optional<Result<json::Value>> {
      json::Value reply = json::Value::object();
      reply.push("configOptions", v);
      return Result<json::Value>(std::move(reply));
    };
    for (ProviderKind provider : {ProviderKind::cursor, ProviderKind::fx, ProviderKind::kimi}) {
      acp::select_model(accept, "s", &v, std::string("gpt-5-codex-high"), std::string("high"), events, provider);
    }
  }
  return 0;
}
