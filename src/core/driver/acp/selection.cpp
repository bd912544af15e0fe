// The task's mode, model and reasoning effort in each ACP agent's own terms: its session
// modes and its session configuration options.

#include <fmt/format.h>

#include <algorithm>

#include "core/driver/acp/acp.h"
#include "protocol/i18n.h"

namespace orvo::driver::acp {

namespace {

// Only ASCII A-Z are folded to lower case; every other byte must match exactly, and texts of
// different lengths are unequal without scanning.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A missing or non-text category is false, and the comparison is case-sensitive, unlike the id
// checks elsewhere.
bool has_category(const json::Value& option, std::string_view category) {
  const std::string* c = option.find_text("category");
  return c && *c == category;
}

// Uses the flattened value list, so values nested in groups count too; an option that is not a
// select offers nothing.
bool offers(const json::Value& option, std::string_view value) {
  for (const std::string& v : session_config_select_values(option))
    if (v == value) return true;
  return false;
}

// An explicit "type" decides on its own, so a typed non-select with an options array is still not
// a select; only untyped options fall back to checking for an "options" array.
bool is_select(const json::Value& option) {
  const std::string* type = option.find_text("type");
  if (type) return *type == "select";
  const json::Value* choices = option.find("options");
  return choices && choices->is_array();
}

// The option is a select whose current value is `value`.
bool currently(const json::Value& option, std::string_view value) {
  const std::string* current = is_select(option) ? option.find_text("currentValue") : nullptr;
  return current && *current == value;
}

// Splits on every dash and keeps empty pieces: "a--b" gives "a", "", "b", and an empty text gives
// one empty piece, so callers never get an empty vector.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t dash = text.find('-', start);
    out.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) return out;
    start = dash + 1;
  }
}

// The send result is discarded; the error is only filled into the translated "errors.select_model"
// text.
void report(const DriverEventSender& events, std::string_view error) {
  (void)events.send(event::Error{i18n::translate_filled("errors.select_model", {"error"}, {error})});
}

// A reply without a "configOptions" array keeps the caller's list, so the working list only
// changes when the agent sends a new one.
json::Array options_in(const json::Value& reply, json::Array current) {
  const json::Value* updated = reply.find("configOptions");
  if (updated && updated->is_array()) return updated->as_array();
  return current;
}

// Builds the params object for session/set_config_option, shared by every path of select_model.
json::Value set_option(const std::string& session_id, std::string_view config_id, std::string_view value) {
  json::Value params = json::Value::object();
  params.push("sessionId", json::Value(session_id));
  params.push("configId", json::Value(config_id));
  params.push("value", json::Value(value));
  return params;
}

}  // namespace

// For fx the wanted mode always follows the runtime mode, "ask" for ask and "code" otherwise;
// other providers only want "plan", when either mode is plan. Nothing is returned when no modes
// are listed, nothing is wanted, no mode matches, or the match is already current.
std::optional<std::string> desired_mode(ProviderKind provider, const json::Value* modes, RuntimeMode runtime_mode,
                                        InteractionMode interaction_mode) {
  const json::Value* available = modes ? modes->find("availableModes") : nullptr;
  if (!available || !available->is_array()) return std::nullopt;
  std::string_view wanted;
  if (provider == ProviderKind::fx) {
    wanted = runtime_mode == RuntimeMode::ask ? "ask" : "code";
  } else if (runtime_mode == RuntimeMode::plan || interaction_mode == InteractionMode::plan) {
    wanted = "plan";
  } else {
    return std::nullopt;
  }
  // The first id matching case-insensitively wins, and the agent's own spelling of it is returned,
  // since that is what the agent expects back.
  for (const json::Value& mode : available->as_array()) {
    const std::string* id = mode.find_text("id");
    if (!id || !equals_ignoring_case(*id, wanted)) continue;
    const std::string* current = modes->find_text("currentModeId");
    if (current && *current == *id) return std::nullopt;
    return *id;
  }
  return std::nullopt;
}

// Values come from top-level choices that carry a text "value"; a choice without one contributes
// the values of its own "options" array, only one level deep, keeping order.
std::vector<std::string> session_config_select_values(const json::Value& option) {
  std::vector<std::string> out;
  if (!is_select(option)) return out;
  const json::Value* choices = option.find("options");
  if (!choices || !choices->is_array()) return out;
  for (const json::Value& choice : choices->as_array()) {
    if (const std::string* value = choice.find_text("value")) {
      out.push_back(*value);
    } else if (const json::Value* group = choice.find("options"); group && group->is_array()) {
      for (const json::Value& inner : group->as_array())
        if (const std::string* value = inner.find_text("value")) out.push_back(*value);
    }
  }
  return out;
}

// Tries the requested name and rewritten forms of it, first as exact values, then "auto" as
// "default", then as a value followed by dash-separated parameters that are kept for the follow-up
// options.
std::optional<CursorModelSelection> cursor_model_selection(const json::Value& option, std::string_view requested) {
  const std::vector<std::string> values = session_config_select_values(option);
  // The requested name is always the first candidate; add skips duplicates, so the order is
  // requested, then cursor-stripped, then rewritten.
  std::vector<std::string> candidates{std::string(requested)};
  auto add = [&](std::string c) {
    if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(std::move(c));
  };
  // Strips the "cursor-" prefix: "cursor-gpt-5" also tries "gpt-5".
  if (requested.size() > 6 && requested.starts_with("cursor-")) add(std::string(requested.substr(7)));
  // Moves the family ahead of the version and turns dots into dashes: "claude-4.5-sonnet-thinking"
  // gives a "4.5", b "sonnet", t "thinking", and adds "claude-sonnet-4-5-thinking". Only opus,
  // sonnet and haiku are rewritten.
  if (requested.size() > 6 && requested.starts_with("claude-")) {
    std::string_view rest = requested.substr(7);
    const std::size_t first = rest.find('-');
    if (first != std::string_view::npos) {
      std::string_view a = rest.substr(0, first);
      std::string_view after = rest.substr(first + 1);
      const std::size_t second = after.find('-');
      std::string_view b = after.substr(0, second);
      std::string_view t = second == std::string_view::npos ? std::string_view() : after.substr(second + 1);
      if (b == "opus" || b == "sonnet" || b == "haiku") {
        std::string rewritten = "claude-" + std::string(b) + "-";
        for (char c : a) rewritten.push_back(c == '.' ? '-' : c);
        if (!t.empty()) rewritten += "-" + std::string(t);
        add(std::move(rewritten));
      }
    }
  }
  // Exact matches are checked per candidate in order, so the requested name beats its rewritten
  // forms when both are offered.
  for (const std::string& c : candidates)
    for (const std::string& v : values)
      if (c == v) return CursorModelSelection{v, ""};
  if (requested == "auto" && std::find(values.begin(), values.end(), "default") != values.end()) {
    return CursorModelSelection{"default", ""};
  }
  // A value counts when a candidate starts with it followed by a dash, and the rest becomes the
  // parameters: candidate "gpt-5-high-fast" and value "gpt-5" give parameters "high-fast". Longer
  // values win, and with >= an equally long later match replaces an earlier one.
  std::optional<CursorModelSelection> best;
  for (const std::string& c : candidates) {
    for (const std::string& v : values) {
      if (c.size() <= v.size() || !c.starts_with(v) || c[v.size()] != '-') continue;
      if (!best || v.size() >= best->value.size()) best = CursorModelSelection{v, c.substr(v.size() + 1)};
    }
  }
  return best;
}

// Picks the value for one follow-up option from the parameters left over by cursor_model_selection
// and the requested effort, or nothing when the option should be left alone.
std::optional<std::string> cursor_desired_select_value(const json::Value& option, const CursorModelSelection& selection,
                                                       const std::optional<std::string>& effort) {
  const std::vector<std::string_view> parts = pieces(selection.parameters);
  auto has_part = [&](std::string_view p) { return std::find(parts.begin(), parts.end(), p) != parts.end(); };
  // Only model_config options with id "thinking" or "fast" are handled: "true" when that exact
  // lowercase name is a dash piece of the parameters, else "false", and nothing when the option
  // does not offer that value.
  if (has_category(option, "model_config")) {
    const std::string* id = option.find_text("id");
    if (!id) return std::nullopt;
    for (std::string_view name : {std::string_view("thinking"), std::string_view("fast")}) {
      if (!equals_ignoring_case(*id, name)) continue;
      std::string wanted = has_part(name) ? "true" : "false";
      if (offers(option, wanted)) return wanted;
      return std::nullopt;
    }
    return std::nullopt;
  }
  // The explicit effort wins when offered. Otherwise "extra-high" maps to "xhigh" when offered;
  // failing that, the first offered value equal to a whole piece is used, so "extra-high" without
  // xhigh can still pick "high".
  if (has_category(option, "thought_level")) {
    if (effort && offers(option, *effort)) return *effort;
    if (selection.parameters.find("extra-high") != std::string::npos && offers(option, "xhigh")) return "xhigh";
    for (const std::string& v : session_config_select_values(option))
      if (has_part(v)) return v;
  }
  return std::nullopt;
}

// Needs both category "model" and an id equal to "model" in any case; the first such option is
// returned.
const json::Value* fx_model_option(const json::Array& options) {
  for (const json::Value& o : options) {
    const std::string* id = o.find_text("id");
    if (has_category(o, "model") && id && equals_ignoring_case(*id, "model")) return &o;
  }
  return nullptr;
}

// A provider switch is only proposed when the model is not offered directly and contains a slash.
// Only the first model-category option with id "provider" is checked, and it yields "gateway" only
// if that is offered and not already current.
std::optional<std::pair<const json::Value*, std::string>> fx_model_provider_switch(const json::Array& options,
                                                                                   std::string_view model) {
  if (const json::Value* m = fx_model_option(options); m && offers(*m, model)) return std::nullopt;
  if (model.find('/') == std::string_view::npos) return std::nullopt;
  for (const json::Value& o : options) {
    const std::string* id = o.find_text("id");
    if (!has_category(o, "model") || !id || !equals_ignoring_case(*id, "provider")) continue;
    if (currently(o, "gateway") || !offers(o, "gateway")) return std::nullopt;
    return std::pair{&o, std::string("gateway")};
  }
  return std::nullopt;
}

// Without a model nothing is sent, even if an effort was given.
void select_model(const AcpRequest& request, const std::string& session_id, const json::Value* config_options,
                  const std::optional<std::string>& model, const std::optional<std::string>& effort,
                  const DriverEventSender& events, ProviderKind provider) {
  if (!model) return;
  const json::Array no_options;
  // The empty local array gives listed something to refer to when the agent sent no option list.
  const json::Array& listed = config_options && config_options->is_array() ? config_options->as_array() : no_options;

  // Sends a configuration change; the new list of options, or nothing after a failure
  // (reported) or the end of the run.
  auto set = [&](std::string_view config_id, std::string_view value,
                 const json::Array& working) -> std::optional<json::Array> {
    // The outer optional being empty means no reply at all, which ends quietly; a reply holding an
    // error is reported before giving up.
    auto reply = request("session/set_config_option", set_option(session_id, config_id, value));
    if (!reply) return std::nullopt;
    if (!*reply) {
      report(events, reply->error().message());
      return std::nullopt;
    }
    return options_in(**reply, working);
  };

  // Uses the first option in the model category. When it is missing or no selection matches,
  // control falls through to the generic session/set_model request below.
  if (provider == ProviderKind::cursor) {
    const json::Value* model_option = nullptr;
    for (const json::Value& o : listed) {
      if (has_category(o, "model")) {
        model_option = &o;
        break;
      }
    }
    std::optional<CursorModelSelection> selection;
    if (model_option) selection = cursor_model_selection(*model_option, *model);
    if (selection) {
      const std::string* model_id = model_option->find_text("id");
      // A model option without an id sends an empty configId rather than skipping the change.
      auto working = set(model_id ? *model_id : std::string(), selection->value, listed);
      if (!working) return;
      // The follow-up options are looked up in the list returned by the latest change, in this
      // fixed order, since each change can replace the option list.
      for (std::string_view name : {"thinking", "thought_level", "fast"}) {
        const json::Value* option = nullptr;
        for (const json::Value& o : *working) {
          const std::string* id = o.find_text("id");
          const bool match = name == "thought_level"
                                 ? has_category(o, "thought_level")
                                 : has_category(o, "model_config") && id && equals_ignoring_case(*id, name);
          if (match) {
            option = &o;
            break;
          }
        }
        if (!option) continue;
        auto value = cursor_desired_select_value(*option, *selection, effort);
        // Skipping values that are already current avoids needless requests.
        if (!value || currently(*option, *value)) continue;
        const std::string* id = option->find_text("id");
        auto next = set(id ? *id : std::string(), *value, *working);
        // A failed or ended change stops the remaining follow-ups.
        if (!next) return;
        working = std::move(next);
      }
      return;
    }
  }

  // The provider switch comes first, and the model option is then looked up in the list it
  // returned, since switching can change which models are offered.
  if (provider == ProviderKind::fx) {
    json::Array working = listed;
    if (auto change = fx_model_provider_switch(working, *model)) {
      const std::string* id = change->first->find_text("id");
      auto next = set(id ? *id : std::string(), change->second, working);
      if (!next) return;
      working = std::move(*next);
    }
    const json::Value* option = fx_model_option(working);
    if (!option) return report(events, "Fx did not advertise its model configuration");
    if (!offers(*option, *model)) return report(events, "Fx did not advertise model " + *model);
    const std::string* id = option->find_text("id");
    (void)set(id ? *id : std::string(), *model, working);
    return;
  }

  // Other agents get session/set_model, and an effort is only sent after it succeeds: as
  // "thinking" for kimi and as "mode" for the rest, with that reply ignored.
  json::Value params = json::Value::object();
  params.push("sessionId", json::Value(session_id));
  params.push("modelId", json::Value(*model));
  auto reply = request("session/set_model", std::move(params));
  if (!reply) return;
  if (!*reply) return report(events, reply->error().message());
  if (effort) {
    (void)request("session/set_config_option",
                  set_option(session_id, provider == ProviderKind::kimi ? "thinking" : "mode", *effort));
  }
}

}  // namespace orvo::driver::acp
