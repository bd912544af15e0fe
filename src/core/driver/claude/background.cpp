/*
 * Turns Claude's background-task system lines into BackgroundWork events. handle_background_task
 * takes a background_tasks_changed list as one ReconcileLive built by background_task_item. It
 * takes task_started, task_notification, task_updated and task_progress lines as one item update
 * each. ClaudeReaderState carries knowledge across lines: task_kinds fixes a task's kind once it
 * is seen, task_labels keeps the last description so a changed label can be told from a repeat,
 * and pending_tool_calls supplies monitor kinds and commands. output_followers holds a stop flag
 * for each process task whose output a detached thread follows until the task reaches a final
 * status. Keys are read under several spellings, and the first one present wins.
 */
#include <system_error>

#include "base/thread.h"
#include "base/utf8.h"
#include "core/driver/claude/claude.h"
#include "core/driver/claude/internal.h"
#include "core/driver/text.h"
#include "protocol/helpers.h"
#include "protocol/i18n.h"

namespace orvo::driver::claude {

namespace {

// The value of the first key present in the line ("/a/b" keys are pointers), whatever
// its type.
const json::Value* first_of(const json::Value& line, std::initializer_list<const char*> keys) {
  // The first key found wins even when its value has the wrong type. For example,
  // {"task_id":5,"taskId":"x"} stops at task_id, and text_of_first then gives nothing instead of
  // "x".
  for (const char* key : keys) {
    const json::Value* found = key[0] == '/' ? json::pointer(line, key) : line.find(key);
    if (found) return found;
  }
  return nullptr;
}

// The text of the first key present in the line; nothing when that one is no text.
const std::string* text_of_first(const json::Value& line, std::initializer_list<const char*> keys) {
  const json::Value* found = first_of(line, keys);
  return found ? found->if_string() : nullptr;
}

// The trimmed text, or nothing when there is none or it is blank.
std::optional<std::string> trimmed_text(const std::string* s) { return s ? utf8::trimmed_nonblank(*s) : std::nullopt; }

const std::string* task_id_of(const json::Value& record) {
  return text_of_first(record, {"task_id", "taskId", "/task/id"});
}

// Matching ignores case. A missing word or an unknown word counts as running, and "Cancelled" maps
// to stopped.
BackgroundWorkStatus status_of(const std::string* word) {
  if (!word) return BackgroundWorkStatus::running;
  std::string w = utf8::ascii_lower(*word);
  if (w == "pending" || w == "starting") return BackgroundWorkStatus::starting;
  if (w == "success" || w == "complete" || w == "completed" || w == "succeeded") return BackgroundWorkStatus::completed;
  if (w == "error" || w == "errored" || w == "failed") return BackgroundWorkStatus::failed;
  if (w == "killed" || w == "stopped" || w == "canceled" || w == "cancelled" || w == "interrupted")
    return BackgroundWorkStatus::stopped;
  return BackgroundWorkStatus::running;
}

std::string kind_label(BackgroundWorkKind kind) {
  switch (kind) {
    case BackgroundWorkKind::process: return i18n::translate("background.process");
    case BackgroundWorkKind::monitor: return i18n::translate("background.monitor");
    case BackgroundWorkKind::subagent: return i18n::translate("background.subagent");
  }
  // Reached only for a value outside the three listed kinds; it falls back to the process label.
  return i18n::translate("background.process");
}

bool can_stop(BackgroundWorkStatus s) {
  return s == BackgroundWorkStatus::starting || s == BackgroundWorkStatus::running ||
         s == BackgroundWorkStatus::monitoring || s == BackgroundWorkStatus::stopping;
}

bool is_final(BackgroundWorkStatus s) {
  return s == BackgroundWorkStatus::completed || s == BackgroundWorkStatus::failed ||
         s == BackgroundWorkStatus::stopped || s == BackgroundWorkStatus::lost;
}

// Unlike trimmed_text, this treats only empty text as absent and keeps any surrounding white
// space.
std::optional<std::string> nonempty(const std::string* s) {
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

void start_follower(const std::string& task_id, const BackgroundWorkKey& key, ReaderContext& cx,
                    ClaudeReaderState& state) {
  // Without a followers registry, the stop flag belongs to this call alone. Either way the flag is
  // recorded only after the thread is detached, so a failed spawn leaves no entry behind.
  auto stop = cx.followers ? cx.followers->add() : std::make_shared<StopFlag>();
  TaskOutputFollow follow{
      cx.session_id, task_id, key, stop, cx.events, cx.timing.task_output_root, cx.timing.task_output_interval};
  auto thread = spawn_named("orvo-claude-task-output",
                            [f = std::move(follow)]() mutable { follow_task_output(std::move(f)); });
  if (!thread) return;
  thread->detach();
  state.output_followers.emplace(task_id, std::move(stop));
}

}  // namespace

// The kind is decided in this order: a kind already recorded for the task id, then the type text,
// then a pending tool call named monitor in any case, and finally process. For example, taskType
// "Remote" lowercases to "remote" and gives subagent.
BackgroundWorkKind background_task_kind(const json::Value& record, const ClaudeReaderState& state) {
  if (record.is_object()) {
    if (const std::string* id = task_id_of(record)) {
      if (auto it = state.task_kinds.find(*id); it != state.task_kinds.end()) return it->second;
    }
  }
  if (const std::string* type = text_of_first(record,
                                              {"task_type", "taskType", "subagent_type", "subagentType", "agentType"});
      type && !type->empty()) {
    std::string t = utf8::ascii_lower(*type);
    if (t == "monitor") return BackgroundWorkKind::monitor;
    if (t.find("agent") != std::string::npos || t.find("teammate") != std::string::npos ||
        t.find("workflow") != std::string::npos || t == "remote")
      return BackgroundWorkKind::subagent;
  }
  if (const std::string* call = text_of_first(record, {"tool_use_id", "toolUseId"})) {
    if (auto it = state.pending_tool_calls.find(*call);
        it != state.pending_tool_calls.end() && utf8::ascii_lower(it->second.tool_name) == "monitor")
      return BackgroundWorkKind::monitor;
  }
  return BackgroundWorkKind::process;
}

// An element may be a bare id string or an object. A bare id whose kind was never recorded is
// dropped, because there is nothing to learn its kind from. Every listed item is marked background
// and stoppable, with status monitoring for monitors and running otherwise.
std::optional<BackgroundWorkItem> background_task_item(const json::Value& element, const ClaudeReaderState& state) {
  std::string id;
  if (const std::string* s = element.if_string()) id = *s;
  else if (const std::string* s = element.is_object() ? task_id_of(element) : nullptr) id = *s;
  else return std::nullopt;

  BackgroundWorkKind kind;
  if (auto it = state.task_kinds.find(id); it != state.task_kinds.end()) kind = it->second;
  else if (element.is_object()) kind = background_task_kind(element, state);
  else return std::nullopt;

  BackgroundWorkItem item;
  item.key = BackgroundWorkKey{kind, id};
  item.title = kind_label(kind);
  item.status = kind == BackgroundWorkKind::monitor ? BackgroundWorkStatus::monitoring : BackgroundWorkStatus::running;
  item.background = true;
  item.can_stop = true;
  item.control_id = id;
  item.started_at_ms = item.updated_at_ms = unix_time_millis();
  return item;
}

void handle_background_task(const json::Value& line, ReaderContext& cx, ClaudeReaderState& state) {
  const std::string* subtype = line.find_text("subtype");
  if (!subtype) return;
  const std::string& sub = *subtype;

  // A missing or non-array list still sends a ReconcileLive, with no items.
  if (sub == "background_tasks_changed") {
    std::vector<BackgroundWorkItem> items;
    if (const json::Value* list = first_of(line, {"background_tasks", "backgroundTasks", "tasks"});
        list && list->is_array()) {
      for (const json::Value& element : list->as_array())
        if (auto item = background_task_item(element, state)) items.push_back(std::move(*item));
    }
    (void)cx.events.send(event::BackgroundWork{BackgroundWorkEvent{background::ReconcileLive{std::move(items)}}});
    return;
  }
  bool started = sub == "task_started";
  bool notification = sub == "task_notification";
  // Any other subtype is ignored, as is a line with no task id.
  if (!started && !notification && sub != "task_updated" && sub != "task_progress") return;

  const std::string* id_text = task_id_of(line);
  if (!id_text) return;
  const std::string task_id = *id_text;
  BackgroundWorkKind kind = background_task_kind(line, state);

  auto label = nonempty(
      text_of_first(line, {"description", "subject", "workflow_name", "workflowName", "/task/description"}));
  std::string title;
  // The title is set only on start, from the label or else the kind label, or from a patch
  // description; otherwise it stays empty.
  if (started) title = label ? *label : kind_label(kind);
  else if (const std::string* patched = text_of_first(line, {"/patch/description"})) title = *patched;

  BackgroundWorkStatus status = status_of(text_of_first(line, {"status", "/task/status", "/patch/status"}));
  if (status == BackgroundWorkStatus::running && kind == BackgroundWorkKind::monitor)
    status = BackgroundWorkStatus::monitoring;

  BackgroundWorkItem item;
  item.key = BackgroundWorkKey{kind, task_id};
  item.title = std::move(title);
  item.status = status;
  item.control_id = task_id;
  item.started_at_ms = item.updated_at_ms = unix_time_millis();
  if (const json::Value* bg = first_of(line, {"is_backgrounded", "isBackgrounded"}); bg && bg->is_bool())
    item.background = bg->as_bool();
  item.can_stop = can_stop(status);
  if (const std::string* origin = text_of_first(line, {"tool_use_id", "toolUseId"})) item.origin_activity_id = *origin;
  if (const std::string* role = text_of_first(line,
                                              {"subagent_type", "subagentType", "agentType", "task_type", "taskType"}))
    item.role = *role;
  if (const std::string* model = line.find_text("model")) item.model = *model;

  // The command comes from the line when it has one, and otherwise from the tool call that started
  // the task.
  item.command = trimmed_text(text_of_first(line, {"prompt", "command", "/task/command"}));
  if (!item.command && item.origin_activity_id) {
    if (auto it = state.pending_tool_calls.find(*item.origin_activity_id); it != state.pending_tool_calls.end())
      item.command = it->second.command;
  }

  const std::string* summary = line.find_text("summary");
  // A subagent's summary becomes its output only when its output was not streamed, so the same
  // text is not shown twice.
  if (notification && kind == BackgroundWorkKind::subagent && !state.streamed_tasks.contains(task_id))
    item.output = trimmed_text(summary);

  auto progress_detail = [&]() -> std::optional<std::string> {
    const std::string* p = text_of_first(
        line, {"last_tool_name", "lastToolName", "error", "/patch/error", "output_file", "outputFile"});
    return p ? first_line_preview(*p) : std::nullopt;
  };
  // The detail is chosen in this order: a non-empty summary on any line except a notification,
  // then progress text on start, then a label that differs from the stored one. For example, with
  // "build" stored, the label "build" falls to progress text, while "test" shows "test".
  if (!notification && summary && !summary->empty()) {
    item.detail = first_line_preview(*summary);
  } else if (started) {
    item.detail = progress_detail();
  } else {
    auto stored = state.task_labels.find(task_id);
    if (label && (stored == state.task_labels.end() || stored->second != *label))
      item.detail = first_line_preview(*label);
    else item.detail = progress_detail();
  }

  // A duration is taken only when it is an unsigned integer.
  if (const json::Value* d = first_of(line, {"/usage/duration_ms", "duration_ms"}); d && d->kind() == json::Kind::u64)
    item.duration_ms = d->as_u64();

  state.task_kinds[task_id] = kind;
  if (started && item.origin_activity_id) state.subagent_parents[*item.origin_activity_id] = task_id;
  // Only the start's description or a patch description is stored, not labels read from the other
  // keys, so a later subject line compares against the last description.
  const json::Value* to_store = started ? line.find("description") : json::pointer(line, "/patch/description");
  if (to_store && to_store->is_string() && !to_store->as_string().empty())
    state.task_labels[task_id] = to_store->as_string();

  BackgroundWorkKey key = item.key;
  (void)cx.events.send(event::BackgroundWork{BackgroundWorkEvent{std::move(item)}});

  // A follower starts only for a process task, on its start line, and only when it is not already
  // followed. A final status on any later line sets the follower's stop flag and forgets it.
  if (started && kind == BackgroundWorkKind::process && !state.output_followers.contains(task_id)) {
    start_follower(task_id, key, cx, state);
  } else if (is_final(status)) {
    if (auto it = state.output_followers.find(task_id); it != state.output_followers.end()) {
      it->second->set();
      state.output_followers.erase(it);
    }
  }
}

}  // namespace orvo::driver::claude
