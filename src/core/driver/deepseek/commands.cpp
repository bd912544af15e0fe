// Prompts, slash commands and session options sent to a Harness session.

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/driver/deepseek/deepseek.h"
#include "core/driver/deepseek/deepseek_session.h"

namespace orvo::driver::deepseek {

namespace {

// Builds the JSON payloads for prompts and slash commands, sends them with client_request, and
// brings a session's model, permission and Plan mode in line with its options. execute_command
// first sends the line with an empty "images" array. It resends without that array only when the
// error names both the descriptor mismatch and "images". run_setting_command turns a command
// outcome into a plain failure, and apply_session_options uses it for the permission and Plan
// commands. apply_session_options works in a fixed order: model selection, then permission, then
// Plan mode, and returns at the first failure.
json::Value command_payload(std::string_view session_id, std::string_view line, bool with_images) {
  json::Value args = json::Value::object();
  args.push("agentId", json::Value(session_id));
  args.push("line", json::Value(line));
  if (with_images) args.push("images", json::Value::array());
  json::Value payload = json::Value::object();
  payload.push("args", std::move(args));
  return payload;
}

// A command whose outcome is not ok fails with `what` and its text.
Result<void> run_setting_command(const driver::ServerAddress& server, std::string_view session_id,
                                 std::string_view line, std::string_view what) {
  auto outcome = execute_command(server, session_id, line);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // A request error passes through unchanged; an outcome that is not ok fails with `what` and the
  // outcome's text, or "unknown error" when there is none.
  if (!outcome->ok) return fail(fmt::format("{} command failed: {}", what, outcome->text.value_or("unknown error")));
  return {};
}

}  // namespace

Result<json::Value> send_prompt(const driver::ServerAddress& server, std::string_view session_id, std::string_view text,
                                std::string_view mode) {
  json::Value part = json::Value::object();
  part.push("type", json::Value("text"));
  part.push("text", json::Value(text));
  json::Value content = json::Value::array();
  content.push(std::move(part));
  json::Value payload = json::Value::object();
  payload.push("sessionId", json::Value(session_id));
  payload.push("mode", json::Value(mode));
  payload.push("content", std::move(content));
  // The mode string is passed through unchecked, and the server's response value is returned as it
  // came.
  return deepseek::client_request(server, "session.prompt", payload);
}

Result<CommandOutcome> execute_command(const driver::ServerAddress& server, std::string_view session_id,
                                       std::string_view line) {
  auto result = deepseek::client_request(server, "commands/execute", command_payload(session_id, line, true));
  if (!result) {
    const std::string message = result.error().message();
    // Both substrings must appear in the message; any other error, even one that mentions only
    // "images", is returned, and the retry happens at most once.
    if (message.find("args fields do not match the descriptor") == std::string::npos ||
        message.find("images") == std::string::npos)
      return std::unexpected(std::move(result.error()));
    result = deepseek::client_request(server, "commands/execute", command_payload(session_id, line, false));
    if (!result) return std::unexpected(std::move(result.error()));
  }
  // A null result value is taken to mean the Harness did not recognise the line.
  if (result->is_null()) return fail(fmt::format("unknown or malformed command: {}", line));
  if (!result->is_object()) return fail("DeepSeek Harness returned no command result");
  const json::Value* inner = result->find("result");
  const std::string* kind = inner ? inner->find_text("kind") : nullptr;
  if (!kind) return fail("DeepSeek Harness returned an invalid command result");

  std::optional<std::string> text;
  // Text that is empty after trimming counts as no text, so an "error" outcome then carries the
  // default message instead.
  if (const std::string* t = inner->find_text("text"); t && !utf8::trim(*t).empty()) text = *t;
  if (*kind == "success") return CommandOutcome{true, std::move(text)};
  if (*kind == "error")
    return CommandOutcome{false,
                          text ? std::move(text) : std::optional<std::string>("DeepSeek Harness command failed")};
  // Any kind other than "success" or "error" fails rather than guessing an outcome.
  return fail(fmt::format("DeepSeek Harness returned unknown command result {}", *kind));
}

Result<void> apply_session_options(const driver::ServerAddress& server, std::string_view session_id,
                                   const SessionOptions& options, const std::optional<json::Value>& projections,
                                   const std::set<std::string>& command_names) {
  if (options.model) {
    const std::string& model = *options.model;
    std::string provider;
    std::string model_id;
    // The model is split at the first slash, so "p/m/x" selects provider "p" and model "m/x";
    // without a slash, the provider is the session's current one, read from session.models.
    if (std::size_t slash = model.find('/'); slash != std::string::npos) {
      provider = model.substr(0, slash);
      model_id = model.substr(slash + 1);
    } else {
      json::Value ask = json::Value::object();
      ask.push("sessionId", json::Value(session_id));
      auto models = deepseek::client_request(server, "session.models", ask);
      if (!models) return std::unexpected(std::move(models.error()));
      const json::Value* current = json::pointer(*models, "/current/provider");
      if (!current || !current->is_string()) return fail("DeepSeek Harness returned no current model provider");
      provider = current->as_string();
      model_id = model;
    }
    json::Value select = json::Value::object();
    select.push("sessionId", json::Value(session_id));
    select.push("provider", json::Value(provider));
    select.push("model", json::Value(model_id));
    // The reasoning effort is only sent along with a model, so an effort given without a model is
    // not applied here.
    if (options.reasoning_effort) select.push("reasoningEffort", json::Value(*options.reasoning_effort));
    auto selected = deepseek::client_request(server, "session.selectModel", select);
    if (!selected) return std::unexpected(std::move(selected.error()));
  }

  // Every runtime mode other than full_access, plan included, maps to "workspace-write".
  const std::string_view wanted = options.runtime_mode == RuntimeMode::full_access ? "danger-full-access"
                                                                                   : "workspace-write";
  const json::Value* current = projections ? json::pointer(*projections, "/permissions/currentValue") : nullptr;
  // The permission command is sent when projections are unknown, lack a text current value, or
  // differ; a matching value saves the request.
  if (!current || !current->is_string() || current->as_string() != wanted) {
    auto done = run_setting_command(server, session_id, fmt::format("/permission {}", wanted), "permission");
    if (!done) return done;
  }

  const bool plan_wanted = options.interaction_mode == InteractionMode::plan ||
                           options.runtime_mode == RuntimeMode::plan;
  std::optional<bool> active;
  bool pending = false;
  if (projections) {
    if (const json::Value* a = json::pointer(*projections, "/plan/active"); a && a->is_bool()) active = a->as_bool();
    if (const json::Value* p = json::pointer(*projections, "/plan/pending"); p && p->is_bool()) pending = p->as_bool();
  }
  // Plan support is taken from either a "plan" command or a boolean /plan/active projection. With
  // neither, only a wanted Plan mode fails.
  if (!command_names.contains("plan") && !active) {
    if (plan_wanted) return fail("the selected Harness agent preset does not support Plan mode");
    return {};
  }
  // A pending plan forces the command even when the active flag already matches. For example,
  // active true with plan_wanted false sends "/plan off".
  if (pending || !active || *active != plan_wanted)
    return run_setting_command(server, session_id, plan_wanted ? "/plan" : "/plan off", "plan");
  return {};
}

}  // namespace orvo::driver::deepseek
