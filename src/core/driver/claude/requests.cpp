/*
 * Handles the agent's can_use_tool control requests on the reader side. AskUserQuestion calls
 * become UserInputRequested events, and the original input is kept in pending_questions so the
 * writer can answer them later. Any other tool becomes a Permission event with allow and deny
 * options, or is answered allow at once when auto_allow is set.
 */
#include <span>

#include "core/driver/claude/claude.h"
#include "core/driver/claude/internal.h"
#include "core/driver/question.h"
#include "core/driver/tool_activity.h"
#include "protocol/i18n.h"

namespace orvo::driver::claude {

// Returns true for every AskUserQuestion request, even one dropped for lacking an id or usable
// questions, so handle_line never also treats it as a permission request.
bool handle_question_request(const json::Value& line, ReaderContext& cx) {
  const json::Value* request = line.find("request");
  const std::string* tool = request ? request->find_text("tool_name") : nullptr;
  if (!tool || *tool != "AskUserQuestion") return false;

  const std::string* request_id = line.find_text("request_id");
  if (!request_id) return true;
  const json::Value* given = request->find("input");
  json::Value input = given ? *given : json::Value();

  std::vector<UserInputQuestion> questions;
  if (const json::Value* list = input.find("questions"); list && list->is_array()) {
    std::span<const json::Value> rest(list->as_array());
    std::size_t position = 0;
    // The loop ends only once parse_claude_questions has taken every entry from rest. Entries that
    // yield no question are skipped.
    while (!rest.empty()) {
      if (auto q = parse_claude_questions(rest, position)) questions.push_back(std::move(*q));
    }
  }
  if (questions.empty()) return true;

  {
    std::lock_guard lock(cx.pending_questions->mu);
    // The input is stored before the event goes out, so an answer that arrives at once can still
    // find it. A repeated request id replaces the earlier entry.
    cx.pending_questions->value.insert_or_assign(*request_id, std::move(input));
  }
  (void)cx.events.send(event::UserInputRequested{*request_id, std::move(questions)});
  return true;
}

void handle_permission_request(const json::Value& line, ReaderContext& cx) {
  const std::string* request_id = line.find_text("request_id");
  if (!request_id) return;
  if (cx.auto_allow) {
    (void)cx.commands.send(ClaudeCommand{command::Respond{*request_id, "allow"}});
    return;
  }

  // The static null value lets the lookups below run when the line has no request.
  static const json::Value null_value;
  const json::Value* found = line.find("request");
  const json::Value& request = found ? *found : null_value;

  std::string tool_label;
  // display_name is preferred over tool_name.
  const json::Value* label = request.find_first({"display_name", "tool_name"});
  if (label && label->is_string()) tool_label = label->as_string();
  else tool_label = i18n::translate("permission.a_tool");

  std::string description;
  // The description comes from the agent's own text first, then from a blocked path, and otherwise
  // is a generic sentence naming the tool.
  if (const std::string* d = request.find_text("description")) {
    description = *d;
  } else if (const std::string* path = request.find_text("blocked_path")) {
    description = i18n::translate_filled("permission.blocked_path", {"path"}, {*path});
  } else {
    description = i18n::translate_filled("permission.agent_wants_to_run", {"tool"}, {tool_label});
  }

  std::string title = activity::input_title(request.find("input"))
                          .value_or(i18n::translate_filled("permission.run_tool", {"tool"}, {tool_label}));

  std::vector<PermissionOption> options{
      PermissionOption{"allow", i18n::translate("permission.allow_once"), true},
      PermissionOption{"deny", i18n::translate("common.deny"), false},
  };
  (void)cx.events.send(event::Permission{*request_id, std::move(title), std::move(description), std::move(options)});
}

}  // namespace orvo::driver::claude
