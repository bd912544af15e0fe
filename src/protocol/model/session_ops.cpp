// Operations on whole tasks: the shown title, the task-list form, forking at a turn,
// cutting back to a turn and counting the later turns that reached the agent.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "protocol/helpers.h"
#include "protocol/model/session.h"

namespace orvo {
namespace {

// The stored title of a task nobody has named yet.
constexpr std::string_view kNewTaskTitle = "New task";

// Whole seconds by integer division, so the fraction is dropped: 1999 ms gives 1 s.
std::uint64_t unix_time_seconds() { return unix_time_millis() / 1000; }

bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

}  // namespace

// Uses the stored title unless it is blank or still the default, else a non-blank auto_title, else
// the default. A title of "New task" with auto_title "Fix build" shows "Fix build". The chosen
// text is returned untrimmed.
std::string AgentSession::display_title() const {
  if (title != kNewTaskTitle && !is_blank(title)) return title;
  if (auto_title && !is_blank(*auto_title)) return *auto_title;
  return std::string(kNewTaskTitle);
}

// Only the identity, naming, provider, status and time fields are copied. Everything else keeps a
// default AgentSession's values, the workspace is emptied, both modes are set to fixed values
// whatever the source holds, and hydrated is false.
AgentSession AgentSession::list_projection() const {
  AgentSession p;
  p.id = id;
  p.title = title;
  p.auto_title = auto_title;
  p.project_id = project_id;
  p.provider = provider;
  p.model = model;
  p.status = status;
  p.created_at = created_at;
  p.updated_at = updated_at;
  p.last_reply_at = last_reply_at;
  p.workspace = SessionWorkspace{};
  p.runtime_mode = RuntimeMode::full_access;
  p.interaction_mode = InteractionMode::build;
  p.hydrated = false;
  return p;
}

void AgentSession::truncate_after_turn(std::uint64_t turn_count) {
  // A count past the end keeps every turn; 0 keeps none.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(turn_count, turns.size()));
  turns.resize(keep);
  std::unordered_set<Uuid, UuidHash> kept;
  for (const AgentTurn& t : turns) kept.insert(t.id);
  // Entries with no turn id are always kept; one is cut when its id names no remaining turn.
  auto cut = [&](const std::optional<Uuid>& turn_id) { return turn_id && !kept.contains(*turn_id); };
  std::erase_if(messages, [&](const Message& m) { return cut(m.turn_id); });
  std::erase_if(transcript_blocks, [&](const TranscriptBlock& b) { return cut(b.turn_id); });
  // Erasing messages can leave a block's position past the end, so it is capped at the new message
  // count, not renumbered.
  for (TranscriptBlock& b : transcript_blocks)
    b.after_message = std::min<std::uint64_t>(b.after_message, messages.size());
  updated_at = unix_time_seconds();
}

std::optional<AgentSession> AgentSession::fork_through_turn(std::uint64_t turn_count,
                                                            std::optional<ProviderResumeCursor> cursor,
                                                            std::string fork_auto_title) const {
  // Only a count naming a held turn forks: with 3 turns, 1 to 3 succeed and 0 or 4 give none.
  if (turn_count == 0 || turn_count > turns.size()) return std::nullopt;
  AgentSession fork = *this;
  fork.truncate_after_turn(turn_count);
  fork.id = Uuid::new_v4();

  std::unordered_map<Uuid, Uuid, UuidHash> new_turn_ids;
  for (AgentTurn& t : fork.turns) {
    // try_emplace gives source turns that share an id one shared new id in the fork.
    auto [it, added] = new_turn_ids.try_emplace(t.id);
    if (added) it->second = Uuid::new_v4();
    t.id = it->second;
  }
  auto remap = [&](std::optional<Uuid>& turn_id) {
    if (!turn_id) return;
    if (auto it = new_turn_ids.find(*turn_id); it != new_turn_ids.end()) turn_id = it->second;
  };
  for (Message& m : fork.messages) {
    m.id = Uuid::new_v4();
    remap(m.turn_id);
    m.streaming = false;
  }
  for (TranscriptBlock& b : fork.transcript_blocks) remap(b.turn_id);

  fork.created_at = fork.updated_at = unix_time_seconds();
  // With the default title, display_title falls through to fork_auto_title when that is not blank.
  fork.title = std::string(kNewTaskTitle);
  fork.auto_title = std::move(fork_auto_title);
  fork.status = SessionStatus::idle;
  fork.provider_cursor = std::move(cursor);
  fork.provider_session_id.reset();
  fork.queued_messages.clear();
  // The source's event-stream position means nothing for the fork's own stream: kept,
  // it would let a client resuming from it skip the fork's first events.
  fork.runtime_event_cursor.reset();
  return fork;
}

// Counts the turns after the first turn_count positions whose agent turn started. With flags true,
// false, true, true and turn_count 1, positions 2 to 4 give 2. A count at or past the end gives 0,
// and 0 counts every turn.
std::uint64_t AgentSession::provider_turns_after(std::uint64_t turn_count) const {
  if (turn_count >= turns.size() && turn_count != 0) return 0;
  return static_cast<std::uint64_t>(std::count_if(turns.begin() + static_cast<std::ptrdiff_t>(turn_count), turns.end(),
                                                  [](const AgentTurn& t) { return t.provider_turn_started; }));
}

}  // namespace orvo
