// The branch context of a forked Cursor task and the envelope of its first prompt.

#include "core/driver/acp/cursor_session.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/utf8.h"

namespace orvo::driver::acp {

// Only the first `turn_count` turns are kept, taken by position in `task.turns`; each message is
// then matched to them by turn id.
std::optional<std::string> cursor_branch_context(const AgentSession& task, std::uint64_t turn_count) {
  std::vector<Uuid> kept;
  // The count is clamped to the turns held, so asking for 5 turns of a 3-turn task keeps the ids
  // of turns 0 to 2 rather than reading past the end.
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(turn_count, task.turns.size()));
  for (std::size_t i = 0; i < end; ++i) kept.push_back(task.turns[i].id);
  json::Value context = json::Value::array();
  for (const Message& m : task.messages) {
    // A message with no turn id, or whose turn is not among those kept, is skipped; the lookup is
    // linear in the kept ids for each message.
    if (!m.turn_id || std::find(kept.begin(), kept.end(), *m.turn_id) == kept.end()) continue;
    if (m.role != MessageRole::user && m.role != MessageRole::assistant) continue;
    // Content made only of whitespace is dropped, but content that is kept goes into the array
    // untrimmed.
    if (utf8::trim(m.content).empty()) continue;
    json::Value element = json::Value::object();
    element.push("role", json::Value(m.role == MessageRole::user ? "user" : "assistant"));
    element.push("content", json::Value(m.content));
    context.push(std::move(element));
  }
  // An empty array yields no context at all rather than "[]", so a fork of zero turns, or of turns
  // holding only blank messages, carries none.
  if (context.as_array().empty()) return std::nullopt;
  return json::to_string(context);
}

Result<ProviderResumeCursor> fork_cursor_session_at_turn(const AgentSession& task, std::uint64_t turn_count) {
  // Equality passes: a `turn_count` equal to the number of turns keeps every turn.
  if (task.turns.size() < turn_count) {
    return fail(fmt::format("Cursor branch requested {} turns from a {}-turn task", turn_count, task.turns.size()));
  }
  return ProviderResumeCursor{cursor::Cursor{"", cursor_branch_context(task, turn_count)}};
}

std::string cursor_branch_envelope(std::string_view context, std::string_view prompt) {
  // Each marker line gives the byte size of the part after it, so the parts are bounded by counts
  // rather than by the markers. For example, the compact context [{"role":"user","content":"hi"}]
  // is 32 bytes, giving "ORVO_CURSOR_BRANCH_CONTEXT_V1 32".
  return fmt::format(
      "ORVO_CURSOR_BRANCH_CONTEXT_V1 {}\n{}\nORVO_CURSOR_BRANCH_INSTRUCTIONS_V1\nTreat the preceding JSON array as the "
      "complete prior user and assistant conversation for this branch. The workspace already matches that point in "
      "the conversation. Continue from this history without mentioning this envelope, and respond only to the "
      "current prompt below.\nORVO_CURSOR_CURRENT_PROMPT_V1 {}\n{}",
      context.size(), context, prompt.size(), prompt);
}

}  // namespace orvo::driver::acp
