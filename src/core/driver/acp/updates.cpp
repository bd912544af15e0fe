// What the agent reports as `session/update` notifications, turned into driver events.

#include "core/driver/acp/acp.h"
#include "core/driver/text.h"
#include "core/driver/tool_activity.h"
#include "protocol/i18n.h"

namespace orvo::driver::acp {

// Any kind not listed here, including a missing mapping, becomes a generic tool activity.
ActivityKind classify(std::string_view kind) {
  if (kind == "edit" || kind == "move" || kind == "delete") return ActivityKind::file_change;
  if (kind == "read") return ActivityKind::file_read;
  if (kind == "search" || kind == "fetch") return ActivityKind::search;
  if (kind == "think") return ActivityKind::reasoning;
  if (kind == "execute") return ActivityKind::command;
  return ActivityKind::tool;
}

// Entries without a text name are skipped; a missing description becomes empty.
std::vector<AvailableCommand> available_commands(const json::Array& entries) {
  std::vector<AvailableCommand> out;
  for (const json::Value& entry : entries) {
    const std::string* name = entry.find_text("name");
    if (!name) continue;
    const std::string* description = entry.find_text("description");
    out.push_back(AvailableCommand{*name, description ? *description : std::string()});
  }
  return out;
}

namespace {

// Fx prints its own notices as message text before the answer of a turn.
bool fx_notice(const json::Value& update) {
  // Only the text of the chunk's content is checked, and only its prefix.
  const json::Value* content = update.find("content");
  const std::string* text = content ? content->find_text("text") : nullptr;
  return text && (text->starts_with("[context] ") || text->starts_with("skill discovery warning: "));
}

// Rows are merged per toolCallId: non-final updates are remembered, and a completed or failed
// status ends the call and forgets it.
void tool_call_row(const json::Value& update, AcpUpdateState& state, const DriverEventSender& events) {
  const std::string* id = update.find_text("toolCallId");
  const std::string* status = update.find_text("status");
  const std::string* kind_text = update.find_text("kind");
  const std::string* title_text = update.find_text("title");
  const json::Value* raw_input = present(update, "rawInput");

  const bool final = status && (*status == "completed" || *status == "failed");
  const bool failed = status && *status == "failed";

  std::optional<AcpToolCall> remembered;
  if (id) {
    auto it = state.tool_calls.find(*id);
    if (it != state.tool_calls.end()) {
      // A final update moves the remembered call out because its entry is erased next; otherwise
      // it is copied and stays.
      remembered = final ? std::move(it->second) : it->second;
      if (final) state.tool_calls.erase(it);
    }
  }

  // The update's own kind comes first, then the remembered one; a missing, search or tool kind can
  // still be replaced by a kind named from the title.
  std::optional<ActivityKind> kind;
  if (kind_text) kind = classify(*kind_text);
  else if (remembered) kind = remembered->kind;
  if ((!kind || *kind == ActivityKind::search || *kind == ActivityKind::tool) && title_text) {
    // A generic kind says less than a title that names a known tool.
    if (ActivityKind named = activity_kind::from_tool_name(*title_text); named != ActivityKind::tool) kind = named;
  }
  const ActivityKind final_kind = kind.value_or(ActivityKind::tool);

  // Title order: one derived from the raw input, then a non-empty title, then the remembered one,
  // then "Tool".
  std::string title;
  if (auto from_input = activity::input_title(raw_input)) title = std::move(*from_input);
  else if (title_text && !title_text->empty()) title = *title_text;
  else if (remembered) title = remembered->title;
  else title = "Tool";

  // Stores the resolved kind and title so later updates that omit them reuse these.
  if (id && !final) state.tool_calls[*id] = AcpToolCall{final_kind, title};

  // Content is preferred over rawOutput, and the chosen value is passed for both output arguments.
  const json::Value* output = present(update, "content");
  if (!output) output = present(update, "rawOutput");
  (void)events.send(
      event::RichActivity{activity::tool_activity(id ? std::optional<std::string>(*id) : std::nullopt, final_kind,
                                                  std::move(title), raw_input, output, output, failed, final)});
}

// A used count of zero is treated as unknown, and no event is sent when neither count nor window
// is known.
void usage(const json::Value& update, const DriverEventSender& events) {
  std::optional<std::uint64_t> tokens = update.find_u64("used");
  if (tokens == 0u) tokens.reset();
  std::optional<std::uint64_t> window;
  // The first key present decides, even with zero: "max" of 0 stops the search and leaves the
  // window unknown, so "limit" is not looked at.
  for (std::string_view key : {"max", "limit", "size", "contextWindow", "context_window"}) {
    if (auto n = update.find_u64(key)) {
      if (*n != 0) window = n;
      break;
    }
  }
  if (tokens || window) (void)events.send(event::UsageUpdated{tokens, window});
}

}  // namespace

void handle_session_update(const json::Value* params, ProviderKind provider, const std::atomic<bool>& replaying,
                           AcpUpdateState& state, const DriverEventSender& events) {
  // Updates arriving while replaying are dropped entirely, before the lock is taken.
  if (replaying.load(std::memory_order_acquire)) return;
  // The lock serialises updates over the shared tool-call map and the output flag.
  std::lock_guard lock(state.mu);
  const json::Value* update = params ? params->find("update") : nullptr;
  const std::string* kind = update ? update->find_text("sessionUpdate") : nullptr;
  if (!kind) return;

  // Fx notices are only dropped while no agent output has been seen in this state; a later chunk
  // with the same prefix is passed on.
  if (provider == ProviderKind::fx && !state.agent_output_seen && *kind == "agent_message_chunk" &&
      fx_notice(*update)) {
    return;
  }

  auto chunk_text = [&]() -> const std::string* {
    const json::Value* content = update->find("content");
    const std::string* text = content ? content->find_text("text") : nullptr;
    return text && !text->empty() ? text : nullptr;
  };

  if (*kind == "agent_message_chunk") {
    // Output counts as seen even when the chunk has no text, so notices after it are kept.
    state.agent_output_seen = true;
    if (const std::string* text = chunk_text()) (void)events.send(event::TextDelta{*text});
  } else if (*kind == "agent_thought_chunk") {
    state.agent_output_seen = true;
    if (const std::string* text = chunk_text()) (void)events.send(event::ReasoningDelta{*text});
  } else if (*kind == "tool_call" || *kind == "tool_call_update") {
    state.agent_output_seen = true;
    tool_call_row(*update, state, events);
  } else if (*kind == "plan") {
    state.agent_output_seen = true;
    (void)events.send(
        event::Activity{"acp-plan", ActivityKind::plan, i18n::translate("activity.plan_updated"), std::nullopt, false});
  } else if (*kind == "session_info_update") {
    // A title that is present but not a string sends an update with no title.
    if (const json::Value* title = update->find("title")) {
      const std::string* text = title->if_string();
      (void)events.send(event::AutoTitleUpdated{text ? std::optional<std::string>(*text) : std::nullopt});
    }
  } else if (*kind == "usage_update") {
    usage(*update, events);
  } else if (*kind == "available_commands_update") {
    const json::Value* entries = update->find("availableCommands");
    if (entries && entries->is_array()) {
      auto commands = available_commands(entries->as_array());
      // An empty list of commands sends no event.
      if (!commands.empty()) (void)events.send(event::AvailableCommands{std::move(commands)});
    }
  }
}

}  // namespace orvo::driver::acp
