// The task-state commands: listing, the merge of the app's copy into the stored tasks,
// removal and hydration.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/in_order_lookup.h"
#include "core/backend/backend.h"
#include "core/store/projectless.h"

namespace orvo::backend {

namespace {

struct SessionId {
  const Uuid& operator()(const AgentSession& s) const { return s.id; }
};

bool take_by_time(const AgentSession& stored, const AgentSession& incoming) {
  return incoming.updated_at >= stored.updated_at;
}

// A copy that carries only what a task list shows: the app echoing a list entry back.
// Taken as it is, it would replace the stored conversation with nothing.
bool is_detail_less(const AgentSession& s) {
  return s.messages.empty() && s.turns.empty() && s.transcript_blocks.empty() && !s.provider_cursor &&
         !s.runtime_event_cursor;
}

bool has_detail(const AgentSession& s) {
  return !s.messages.empty() || !s.turns.empty() || !s.transcript_blocks.empty() || s.provider_cursor;
}

// Assigns when the values differ; tells whether it did.
template <class T>
bool assign_changed(T& target, const T& value) {
  if (target == value) return false;
  target = value;
  return true;
}

// What a list entry holds, copied onto the full stored task. True when the stored
// task changed.
bool take_listed_fields(AgentSession& stored, const AgentSession& incoming) {
  bool changed = assign_changed(stored.title, incoming.title);
  changed |= assign_changed(stored.auto_title, incoming.auto_title);
  changed |= assign_changed(stored.project_id, incoming.project_id);
  changed |= assign_changed(stored.provider, incoming.provider);
  changed |= assign_changed(stored.model, incoming.model);
  changed |= assign_changed(stored.status, incoming.status);
  changed |= assign_changed(stored.updated_at, incoming.updated_at);
  if (incoming.last_reply_at) changed |= assign_changed(stored.last_reply_at, incoming.last_reply_at);
  return changed;
}

// Whether taking a list entry would leave the stored task as it is: the entry is older,
// or it repeats every field a list entry carries.
bool listed_fields_unchanged(const AgentSession& stored, const AgentSession& incoming) {
  if (!take_by_time(stored, incoming)) return true;
  return stored.title == incoming.title && stored.auto_title == incoming.auto_title &&
         stored.project_id == incoming.project_id && stored.provider == incoming.provider &&
         stored.model == incoming.model && stored.status == incoming.status &&
         stored.updated_at == incoming.updated_at &&
         (!incoming.last_reply_at || stored.last_reply_at == incoming.last_reply_at);
}

// The incoming copy replaces the stored one, keeping the checkpoints the daemon
// recorded. True when the stored task changed.
bool apply_take(AgentSession& stored, AgentSession& incoming) {
  if (!stored.turns.empty()) {
    std::unordered_map<std::uint64_t, const AgentTurn*> by_count;
    by_count.reserve(stored.turns.size());
    for (const AgentTurn& t : stored.turns) by_count.try_emplace(t.turn_count, &t);
    for (AgentTurn& turn : incoming.turns) {
      auto it = by_count.find(turn.turn_count);
      if (it != by_count.end() && it->second->checkpoint && it->second->checkpoint->status != CheckpointStatus::error) {
        turn.checkpoint = it->second->checkpoint;
      }
    }
  }
  if (stored == incoming) return false;
  stored = std::move(incoming);
  return true;
}

// The stored copy stays, taking the app's names and options when the app's copy is not
// older, and the queued messages it lacks. True when the stored task changed.
bool apply_keep(AgentSession& stored, AgentSession& incoming) {
  bool changed = false;
  if (incoming.updated_at >= stored.updated_at) {
    changed |= assign_changed(stored.title, incoming.title);
    changed |= assign_changed(stored.workspace, incoming.workspace);
    changed |= assign_changed(stored.project_id, incoming.project_id);
    changed |= assign_changed(stored.model, incoming.model);
    changed |= assign_changed(stored.provider, incoming.provider);
    changed |= assign_changed(stored.reasoning_effort, incoming.reasoning_effort);
    changed |= assign_changed(stored.runtime_mode, incoming.runtime_mode);
    changed |= assign_changed(stored.interaction_mode, incoming.interaction_mode);
    changed |= assign_changed(stored.service_tier, incoming.service_tier);
    changed |= assign_changed(stored.context_window, incoming.context_window);
    changed |= assign_changed(stored.agent_preset, incoming.agent_preset);
    changed |= assign_changed(stored.updated_at, incoming.updated_at);
    if (incoming.last_reply_at) changed |= assign_changed(stored.last_reply_at, incoming.last_reply_at);
  }
  if (!incoming.queued_messages.empty()) {
    std::unordered_set<Uuid, UuidHash> known;
    known.reserve(stored.queued_messages.size());
    for (const QueuedMessage& q : stored.queued_messages) known.insert(q.id);
    for (QueuedMessage& queued : incoming.queued_messages) {
      if (!known.insert(queued.id).second) continue;
      stored.queued_messages.push_back(std::move(queued));
      changed = true;
    }
  }
  return changed;
}

}  // namespace

bool session_is_busy(SessionStatus status) {
  return status == SessionStatus::connecting || status == SessionStatus::working || status == SessionStatus::waiting;
}

AgentSession* find_session(persistence::PersistedState& state, const Uuid& id) {
  for (AgentSession& s : state.sessions) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

bool incoming_task_wins(const AgentSession& stored, const AgentSession& incoming,
                        const std::optional<Uuid>& live_owner) {
  if (live_owner) {
    auto names_owner = [&](const AgentSession& s) {
      return s.runtime_event_cursor && s.runtime_event_cursor->runtime_id == *live_owner;
    };
    const bool stored_names = names_owner(stored);
    const bool incoming_names = names_owner(incoming);
    if (stored_names != incoming_names) return incoming_names;
  }
  if (!stored.runtime_event_cursor) return take_by_time(stored, incoming);
  if (!incoming.runtime_event_cursor) {
    if (session_is_busy(stored.status)) return false;
    return take_by_time(stored, incoming);
  }
  const RuntimeEventCursor& s = *stored.runtime_event_cursor;
  const RuntimeEventCursor& i = *incoming.runtime_event_cursor;
  if (s.runtime_id == i.runtime_id && s.epoch == i.epoch) return i.sequence >= s.sequence;
  return take_by_time(stored, incoming);
}

Result<ResponsePayload> OrvoBackend::load_task_state() {
  payload::TaskState reply;
  {
    std::lock_guard lock(state_mutex_);
    reply.projects = state_.projects;
    reply.sessions.reserve(state_.sessions.size());
    for (const AgentSession& s : state_.sessions) reply.sessions.push_back(s.list_projection());
  }
  reply.default_cwd = current_folder_;
  reply.projectless_root = projectless::workspace_root();
  return ResponsePayload{std::move(reply)};
}

Result<ResponsePayload> OrvoBackend::save_task_state(Command::SaveTaskState save) {
  std::unordered_map<Uuid, Uuid, UuidHash> live_owners;
  {
    std::lock_guard lock(live_mutex_);
    for (const auto& [id, entry] : live_) live_owners.emplace(id, entry.owner_runtime_id);
  }

  std::lock_guard state_lock(state_mutex_);
  persistence::PersistedState& state = state_;
  {
    std::unordered_map<Uuid, std::size_t, UuidHash> project_at;
    project_at.reserve(state.projects.size() + save.projects.size());
    for (std::size_t i = 0; i < state.projects.size(); ++i) project_at.try_emplace(state.projects[i].id, i);
    for (Project& incoming : save.projects) {
      auto [it, added] = project_at.try_emplace(incoming.id, state.projects.size());
      if (added) {
        state.projects.push_back(std::move(incoming));
      } else {
        Project& stored = state.projects[it->second];
        stored.name = std::move(incoming.name);
        stored.path = std::move(incoming.path);
        stored.created_at = incoming.created_at;
      }
    }
  }
  {
    std::lock_guard removed_lock(removed_mutex_);
    if (!removed_session_ids_.empty()) {
      std::erase_if(save.sessions, [&](const AgentSession& s) { return removed_session_ids_.contains(s.id); });
    }
  }
  // Where each incoming task is stored; the app sends its list back in the order it was
  // given. Stored ids are unique: the store's key, and a task a save adds is looked up first.
  std::vector<std::size_t> positions;
  positions.reserve(save.sessions.size());
  InOrderLookup<AgentSession, SessionId> stored_at;

  // Only a task the merge changed is written again: one that is left as it was would
  // be written with the very rows it already has.
  for (AgentSession& incoming : save.sessions) {
    const std::optional<std::size_t> at = stored_at.find(state.sessions, incoming.id);
    if (!at) {
      positions.push_back(state.sessions.size());
      stored_at.added(incoming.id, state.sessions.size());
      state.dirty_session_ids.insert(incoming.id);
      state.sessions.push_back(std::move(incoming));
      continue;
    }
    positions.push_back(*at);
    AgentSession& stored = state.sessions[*at];
    const bool detail_less = is_detail_less(incoming);
    // A summary read at start-up holds every field a list entry carries; a stored task
    // always has a conversation (an empty one is never written). A list entry sent back
    // unchanged therefore changes nothing, and the conversation need not be read.
    if (detail_less && !stored.hydrated && listed_fields_unchanged(stored, incoming)) continue;

    std::optional<Uuid> owner;
    if (auto o = live_owners.find(incoming.id); o != live_owners.end()) owner = o->second;
    const bool take = incoming_task_wins(stored, incoming, owner);
    // The stored copy's turns (their checkpoints) and, for a list entry sent back, its
    // whole conversation must be known before the incoming copy can replace it.
    if ((take || detail_less) && !stored.hydrated) {
      if (auto r = store_->hydrate(stored); !r) return std::unexpected(std::move(r.error()));
    }
    bool changed = false;
    if (detail_less && has_detail(stored)) {
      changed = take_by_time(stored, incoming) && take_listed_fields(stored, incoming);
    } else if (take) {
      changed = apply_take(stored, incoming);
    } else {
      changed = apply_keep(stored, incoming);
    }
    if (changed) state.dirty_session_ids.insert(stored.id);
  }

  if (std::any_of(state.projects.begin(), state.projects.end(),
                  [](const Project& p) { return projectless::is_projectless_path(p.path); })) {
    std::unordered_set<Uuid, UuidHash> used_projects;
    for (const AgentSession& s : state.sessions) used_projects.insert(s.project_id);
    std::erase_if(state.projects, [&](const Project& p) {
      return projectless::is_projectless_path(p.path) && !used_projects.contains(p.id);
    });
  }

  if (auto r = store_->save(state); !r) return std::unexpected(std::move(r.error()));

  // The answer holds the stored copy of every task sent, in the order sent. It is written
  // over the app's copies, which are no longer needed: a task assigned over one of about
  // its size reuses that memory, where a fresh list of copies would take (and fault in)
  // as much again.
  payload::TaskStateSaved reply;
  for (std::size_t i = 0; i < positions.size(); ++i) save.sessions[i] = state.sessions[positions[i]];
  reply.sessions = std::move(save.sessions);
  return ResponsePayload{std::move(reply)};
}

Result<ResponsePayload> OrvoBackend::remove_session(const Uuid& session_id) {
  {
    std::lock_guard state_lock(state_mutex_);
    {
      std::lock_guard removed_lock(removed_mutex_);
      removed_session_ids_.insert(session_id);
    }
    std::optional<Uuid> project_id;
    if (const AgentSession* s = find_session(state_, session_id)) project_id = s->project_id;
    std::erase_if(state_.sessions, [&](const AgentSession& s) { return s.id == session_id; });
    if (project_id) {
      const bool used = std::any_of(state_.sessions.begin(), state_.sessions.end(),
                                    [&](const AgentSession& s) { return s.project_id == *project_id; });
      if (!used) {
        std::erase_if(state_.projects, [&](const Project& p) {
          return p.id == *project_id && projectless::is_projectless_path(p.path);
        });
      }
    }
    if (auto r = store_->save(state_); !r) return std::unexpected(std::move(r.error()));
  }
  take_live_runtime(session_id).reset();
  return ResponsePayload{payload::Ack{}};
}

Result<ResponsePayload> OrvoBackend::hydrate_session(const Uuid& session_id) {
  std::lock_guard lock(state_mutex_);
  AgentSession* stored = find_session(state_, session_id);
  if (!stored) return ResponsePayload{payload::Session{std::nullopt}};
  if (auto r = store_->hydrate(*stored); !r) return std::unexpected(std::move(r.error()));
  return ResponsePayload{payload::Session{*stored}};
}

}  // namespace orvo::backend
