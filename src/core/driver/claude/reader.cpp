/*
 * Turns the agent's newline-delimited JSON output into driver events. read_stream trims each line,
 * skips blank and non-object lines, and hands the rest to handle_line, which dispatches on the
 * "type" field. One ClaudeReaderState lives for the whole stream and carries what later lines need
 * from earlier ones: whether text or thinking already arrived as deltas, the model name, tool
 * calls still waiting for results, and the subagent parents of tasks. The pending stop requests
 * and the active-turn flag are shared with the writer thread, and each is read or changed only
 * under its own mutex in ReaderContext.
 */
#include "base/utf8.h"
#include "core/driver/claude/claude.h"
#include "core/driver/claude/claude_session.h"
#include "core/driver/claude/internal.h"
#include "core/driver/text.h"
#include "core/driver/tool_activity.h"
#include "protocol/helpers.h"
#include "protocol/i18n.h"

namespace orvo::driver::claude {

namespace detail {

ActivityKind kind_of_tool(std::string_view tool_name) { return activity_kind::from_tool_name(tool_name); }

ActivityItem with_source(ActivityItem item, const json::Value* source) {
  return std::move(item).with_activity_source(source);
}

}  // namespace detail

// A title from the tool input wins. Without one, only tools named task or agent (in any ASCII
// case) fall back to the trimmed /input/description, so a Task call with description "  Scan repo
// " gets the title "Scan repo". Any other tool, or a blank description, yields nothing, and the
// caller then uses the tool name.
std::optional<std::string> tool_title(std::optional<std::string> input_title, std::string_view tool_name,
                                      const json::Value& tool_use) {
  if (input_title) return input_title;
  std::string lowered = utf8::ascii_lower(tool_name);
  if (lowered != "task" && lowered != "agent") return std::nullopt;
  const std::string* description = pointer_text(tool_use, "/input/description");
  if (!description) return std::nullopt;
  auto trimmed = utf8::trim(*description);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

// The result of the send is discarded, so no reader handler reacts to an event the channel did not
// take.
void send(ReaderContext& cx, DriverEvent e) { (void)cx.events.send(std::move(e)); }

// Only a line whose parent_tool_use_id is a text field counts as subagent output; all other lines
// belong to the main conversation.
bool from_subagent(const json::Value& line) { return line.find_text("parent_tool_use_id") != nullptr; }

// The answer to a stop_task request the writer sent.
void on_control_response(const json::Value& line, ReaderContext& cx) {
  // The request id may be nested under response or sit at the top level of the line. The nested
  // one is checked first, and only a string id is matched.
  const json::Value* id_value = json::pointer(line, "/response/request_id");
  if (!id_value) id_value = line.find("request_id");
  if (!id_value || !id_value->is_string()) return;

  // The pending entry is taken and erased under the lock, so a second response with the same id,
  // or a response to an interrupt or set_model request that was never stored, finds nothing and is
  // ignored.
  std::optional<BackgroundWorkKey> key;
  {
    std::lock_guard lock(cx.pending_stops->mu);
    auto it = cx.pending_stops->value.find(id_value->as_string());
    if (it != cx.pending_stops->value.end()) {
      key = std::move(it->second);
      cx.pending_stops->value.erase(it);
    }
  }
  if (!key) return;

  const std::string* subtype = pointer_text(line, "/response/subtype");
  // The status is looked for in three places, from most nested to least. Only a string status can
  // mark a failure.
  const json::Value* status = json::pointer(line, "/response/response/status");
  if (!status) status = json::pointer(line, "/response/status");
  if (!status) status = json::pointer(line, "/response/response");
  const std::string* status_text = status ? status->if_string() : nullptr;
  // For example, subtype "success" with status "not_found" still counts as failed and reports
  // StopFailed rather than a stopped item.
  bool failed = (subtype && *subtype == "error") ||
                (status_text && (*status_text == "not_running" || *status_text == "not_found"));
  if (failed) {
    // The agent's own words when it gave any.
    const json::Value* given = json::pointer(line, "/response/error");
    if (!given) given = json::pointer(line, "/response/response/message");
    std::string message = given && given->is_string() ? given->as_string()
                                                      : i18n::translate("background.stop_not_running");
    send(cx, event::BackgroundWork{BackgroundWorkEvent{background::StopFailed{std::move(*key), std::move(message)}}});
    return;
  }
  BackgroundWorkItem item;
  item.key = std::move(*key);
  item.status = BackgroundWorkStatus::stopped;
  item.background = true;
  item.can_stop = false;
  // Both timestamps take the current time, and can_stop is false because the work has already
  // stopped.
  item.started_at_ms = item.updated_at_ms = unix_time_millis();
  send(cx, event::BackgroundWork{BackgroundWorkEvent{std::move(item)}});
}

// Partial text and thinking are forwarded as they arrive, and the flags record that they were.
// on_main_assistant checks these flags so it does not send the same text again when the full
// message lands. message_start clears both flags so each new message decides afresh. Stream events
// from a subagent are dropped here.
void on_stream_event(const json::Value& line, ReaderContext& cx, ClaudeReaderState& state) {
  if (from_subagent(line)) return;
  const json::Value* ev = line.find("event");
  if (!ev) return;
  if (const std::string* type = ev->find_text("type"); type && *type == "message_start") {
    state.text_streamed = false;
    state.thinking_streamed = false;
  }
  const json::Value* delta = ev->find("delta");
  if (!delta) return;
  const std::string* type = delta->find_text("type");
  if (!type) return;
  if (*type == "text_delta") {
    const std::string* text = delta->find_text("text");
    // Empty deltas leave the flag unset, so a message whose deltas were all empty still gets its
    // full text from the assistant line.
    if (!text || text->empty()) return;
    state.text_streamed = true;
    send(cx, event::TextDelta{*text});
  } else if (*type == "thinking_delta") {
    const std::string* text = delta->find_text("thinking");
    if (!text || text->empty()) return;
    state.thinking_streamed = true;
    send(cx, event::ReasoningDelta{*text});
  }
}

void on_main_assistant(const json::Value& line, ReaderContext& cx, ClaudeReaderState& state) {
  if (const json::Value* usage = json::pointer(line, "/message/usage")) {
    // The model is remembered only when usage is present. on_result uses it to pick the matching
    // modelUsage entry.
    if (const std::string* model = pointer_text(line, "/message/model")) state.model = *model;
    if (auto tokens = usage_from_message(*usage)) send(cx, event::UsageUpdated{*tokens, std::nullopt});
  }
  const json::Value* content = json::pointer(line, "/message/content");
  if (!content || !content->is_array()) return;
  for (const json::Value& block : content->as_array()) {
    const std::string* type = block.find_text("type");
    if (!type) continue;
    if (*type == "text") {
      const std::string* text = block.find_text("text");
      // Text already sent as deltas is skipped here to avoid showing it twice.
      if (!state.text_streamed && text && !text->empty()) send(cx, event::TextDelta{*text});
    } else if (*type == "thinking") {
      const std::string* text = block.find_text("thinking");
      if (!state.thinking_streamed && text && !text->empty()) send(cx, event::ReasoningDelta{*text});
    } else if (*type == "tool_use") {
      std::optional<std::string> id;
      if (const std::string* s = block.find_text("id")) id = *s;
      std::string name = block.find_text("name") ? *block.find_text("name") : i18n::translate("activity.tool");
      ActivityKind kind = detail::kind_of_tool(name);
      const json::Value* input = block.find("input");
      // The title falls back in order: the title from the input, then tool_title, then the bare
      // tool name.
      std::string title = tool_title(activity::input_title(input), name, block).value_or(name);
      // Only calls with an id are remembered, so on_user can label the result. A repeated id
      // replaces the earlier entry.
      if (id) {
        std::optional<std::string> command;
        if (const std::string* c = pointer_text(block, "/input/command"); c && !c->empty())
          command = std::string(utf8::trim(*c));
        state.pending_tool_calls.insert_or_assign(*id, PendingToolCall{title, name, kind, std::move(command)});
      }
      // The call is reported with its input and no output. on_user reports the result for the same
      // id with the error flag and true in the last two arguments.
      send(cx, event::RichActivity{activity::tool_activity(std::move(id), kind, std::move(title), input, nullptr,
                                                           nullptr, false, false)});
    }
  }
}

// A subagent's message, shown as output of its background item.
void on_subagent_assistant(const json::Value& line, ReaderContext& cx, ClaudeReaderState& state) {
  // Output is shown only for a parent tool call already mapped to a task id. The find on
  // parent_tool_use_id cannot be null, because handle_line sends only lines that pass
  // from_subagent to this function.
  if (state.subagent_parents.empty()) return;
  auto parent = state.subagent_parents.find(line.find("parent_tool_use_id")->as_string());
  if (parent == state.subagent_parents.end()) return;
  const std::string& task_id = parent->second;

  // Each non-blank text block is trimmed and followed by a blank line. Each tool call becomes a
  // line "› name", with " · title" added when a title is known, so a text block "  hi " gives
  // "hi\n\n".
  std::string text;
  if (const json::Value* content = json::pointer(line, "/message/content"); content && content->is_array()) {
    for (const json::Value& block : content->as_array()) {
      const std::string* type = block.find_text("type");
      if (!type) continue;
      if (*type == "text") {
        const std::string* t = block.find_text("text");
        if (!t) continue;
        auto trimmed = utf8::trim(*t);
        if (trimmed.empty()) continue;
        text += trimmed;
        text += "\n\n";
      } else if (*type == "tool_use") {
        std::string name = block.find_text("name") ? *block.find_text("name") : "tool";
        const json::Value* input = block.find("input");
        std::optional<std::string> title = activity::input_title(input);
        if (!title && input) {
          // The keys are tried in this order, and the first one present as text gives the preview.
          for (const char* key : {"command", "file_path", "path", "pattern", "query", "url", "description"}) {
            if (const std::string* s = input->find_text(key)) {
              title = first_line_preview(*s);
              break;
            }
          }
        }
        text += "\u203a " + name;
        if (title) text += " \u00b7 " + *title;
        text += "\n";
      }
    }
  }
  if (text.empty()) return;
  auto kind_it = state.task_kinds.find(task_id);
  // A task whose kind was never recorded is treated as a subagent.
  BackgroundWorkKind kind = kind_it != state.task_kinds.end() ? kind_it->second : BackgroundWorkKind::subagent;
  state.streamed_tasks.insert(task_id);
  send(cx, event::BackgroundWork{
               BackgroundWorkEvent{background::OutputDelta{BackgroundWorkKey{kind, task_id}, std::move(text)}}});
}

void on_user(const json::Value& line, ReaderContext& cx, ClaudeReaderState& state) {
  // Replayed lines and subagent lines are skipped, so each tool result in the main conversation is
  // reported once.
  if (from_subagent(line) || line.find_bool("isReplay").value_or(false)) return;
  const json::Value* content = json::pointer(line, "/message/content");
  if (!content || !content->is_array()) return;
  for (const json::Value& block : content->as_array()) {
    const std::string* type = block.find_text("type");
    if (!type || *type != "tool_result") continue;
    std::optional<std::string> id;
    std::string title = "Tool";
    ActivityKind kind = ActivityKind::tool;
    if (const std::string* s = block.find_text("tool_use_id")) {
      id = *s;
      // A pending call is consumed by its result. A second result with the same id falls back to
      // the generic "Tool" title and kind.
      if (auto it = state.pending_tool_calls.find(*s); it != state.pending_tool_calls.end()) {
        title = std::move(it->second.title);
        kind = it->second.kind;
        state.pending_tool_calls.erase(it);
      }
    }
    bool failed = block.find_bool("is_error").value_or(false);
    const json::Value* source = nullptr;
    // Only file changes carry the tool_use_result source, and a JSON null there is treated as
    // absent.
    if (kind == ActivityKind::file_change) {
      source = line.find("tool_use_result");
      if (source && source->is_null()) source = nullptr;
    }
    const json::Value* output = block.find("content");
    ActivityItem item = activity::tool_activity(std::move(id), kind, std::move(title), nullptr, output, output, failed,
                                                true);
    send(cx, event::RichActivity{detail::with_source(std::move(item), source)});
  }
}

void on_system(const json::Value& line, ReaderContext& cx, ClaudeReaderState& state) {
  const std::string* subtype = line.find_text("subtype");
  // Only the init subtype lists slash commands. Entries that are not strings are skipped, and an
  // empty list sends nothing.
  if (subtype && *subtype == "init") {
    if (const json::Value* list = line.find("slash_commands"); list && list->is_array()) {
      std::vector<AvailableCommand> commands;
      for (const json::Value& name : list->as_array())
        if (name.is_string()) commands.push_back(AvailableCommand{name.as_string(), ""});
      if (!commands.empty()) send(cx, event::AvailableCommands{std::move(commands)});
    }
  }
  // Every system line, init or not, is also passed to the background-task handling.
  handle_background_task(line, cx, state);
}

void on_result(const json::Value& line, ReaderContext& cx, ClaudeReaderState& state) {
  // A result with no is_error field counts as success.
  bool success = !line.find_bool("is_error").value_or(false);
  if (!success) {
    if (const std::string* text = line.find_text("result")) send(cx, event::Error{*text});
  }

  if (const json::Value* usage = line.find("modelUsage"); usage && usage->is_object()) {
    const json::Object& models = usage->as_object();
    const json::Value* matched = nullptr;
    // The context window comes from the entry whose key or canonicalModel equals the model seen in
    // assistant usage. If no entry matches, the largest window is used: with {a: 200000, b:
    // 1000000} and no match, 1000000 is sent. If the matched entry has no contextWindow, nothing
    // is sent.
    if (state.model && !models.empty()) {
      for (const json::Member& m : models) {
        const std::string* canonical = m.value.find_text("canonicalModel");
        if (m.key == *state.model || (canonical && *canonical == *state.model)) {
          matched = &m.value;
          break;
        }
      }
    }
    auto window_of = [](const json::Value& entry) { return entry.find_u64("contextWindow"); };
    if (matched) {
      if (auto window = window_of(*matched)) send(cx, event::UsageUpdated{std::nullopt, *window});
    } else {
      std::optional<std::uint64_t> largest;
      for (const json::Member& m : models)
        if (auto window = window_of(m.value); window && (!largest || *window > *largest)) largest = window;
      if (largest) send(cx, event::UsageUpdated{std::nullopt, *largest});
    }
  }

  bool was_active;
  {
    std::lock_guard lock(cx.active_turn->mu);
    // The flag is read and cleared in one step under the lock. So only one of this result and the
    // writer's fail_writes sends TurnFinished for a turn, and a result that arrives with no active
    // turn ends here.
    was_active = std::exchange(cx.active_turn->value, false);
  }
  if (!was_active) return;

  if (auto meta = claude::session_metadata(cx.session_id)) {
    // The title is sent only when it differs from the last one reported by this reader.
    if (meta->title && meta->title != state.last_title) {
      state.last_title = meta->title;
      send(cx, event::AutoTitleUpdated{*meta->title});
    }
    if (meta->resume_point) {
      send(cx, event::Connected{ProviderResumeCursor{cursor::Claude{cx.session_id, meta->resume_point}}});
    }
  }
  send(cx, event::TurnFinished{success, std::nullopt});
}

}  // namespace

// Lines without a string type, and types not listed here, are ignored.
void handle_line(const json::Value& line, ReaderContext& cx, ClaudeReaderState& state) {
  const std::string* type = line.find_text("type");
  if (!type) return;
  if (*type == "control_request") {
    const std::string* subtype = pointer_text(line, "/request/subtype");
    // Only can_use_tool requests are handled. A question request is tried first, and only when it
    // declines is the line treated as a permission request.
    if (subtype && *subtype == "can_use_tool" && !handle_question_request(line, cx))
      handle_permission_request(line, cx);
  } else if (*type == "control_response") {
    on_control_response(line, cx);
  } else if (*type == "stream_event") {
    on_stream_event(line, cx, state);
  } else if (*type == "assistant") {
    if (from_subagent(line)) on_subagent_assistant(line, cx, state);
    else on_main_assistant(line, cx, state);
  } else if (*type == "user") {
    on_user(line, cx, state);
  } else if (*type == "system") {
    on_system(line, cx, state);
  } else if (*type == "result") {
    on_result(line, cx, state);
  }
}

void read_stream(process::UniqueFd out, ReaderContext cx) {
  ClaudeReaderState state;
  read_agent_lines(std::move(out), cx.timing.max_line_bytes, detail::kProgram, cx.events, [&](std::string line) {
    auto trimmed = utf8::trim(line);
    if (trimmed.empty()) return;
    auto value = json::parse(trimmed);
    if (!value || !value->is_object()) return;
    handle_line(*value, cx, state);
  });
  // The followers of this task's background processes end with it.
  if (cx.followers) cx.followers->stop_all();
  // Each output follower flag is set when the stream ends.
  for (auto& [id, flag] : state.output_followers) flag->set();
}

}  // namespace orvo::driver::claude
