// The task-state commands: listing, the merge of the app's copy into the stored tasks,
// removal and hydration.

#include <algorithm>

#include "core/backend/backend.h"
#include "core/store/projectless.h"

namespace orvo::daemon {

namespace {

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

// What a list entry holds, copied onto the full stored task.
void take_listed_fields(AgentSession& stored, const AgentSession& incoming) {
  stored.title = incoming.title;
  stored.auto_title = incoming.auto_title;
  stored.project_id = incoming.project_id;
  stored.provider = incoming.provider;
  stored.model = incoming.model;
  stored.status = incoming.status;
  stored.updated_at = incoming.updated_at;
  if (incoming.last_reply_at) stored.last_reply_at = incoming.last_reply_at;
}

void apply_take(AgentSession& stored, AgentSession incoming) {
  for (AgentTurn& turn : incoming.turns) {
    auto it = std::find_if(stored.turns.begin(), stored.turns.end(),
                           [&](const AgentTurn& t) { return t.turn_count == turn.turn_count; });
    if (it != stored.turns.end() && it->checkpoint && it->checkpoint->status != CheckpointStatus::error) {
      turn.checkpoint = it->checkpoint;
    }
  }
  stored = std::move(incoming);
}

void apply_keep(AgentSession& stored, AgentSession& incoming) {
  if (incoming.updated_at >= stored.updated_at) {
    stored.title = incoming.title;
    stored.workspace = incoming.workspace;
    stored.project_id = incoming.project_id;
    stored.model = incoming.model;
    stored.provider = incoming.provider;
    stored.reasoning_effort = incoming.reasoning_effort;
    stored.runtime_mode = incoming.runtime_mode;
    stored.interaction_mode = incoming.interaction_mode;
    stored.service_tier = incoming.service_tier;
    stored.context_window = incoming.context_window;
    stored.agent_preset = incoming.agent_preset;
    stored.updated_at = incoming.updated_at;
    if (incoming.last_reply_at) stored.last_reply_at = incoming.last_reply_at;
  }
  for (QueuedMessage& queued : incoming.queued_messages) {
    const bool known = std::any_of(stored.queued_messages.begin(), stored.queued_messages.end(),
                                   [&](const QueuedMessage& q) { return q.id == queued.id; });
    if (!known) stored.queued_messages.push_back(std::move(queued));
  }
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
  for (Project& incoming : save.projects) {
    auto it = std::find_if(state.projects.begin(), state.projects.end(),
                           [&](const Project& p) { return p.id == incoming.id; });
    if (it == state.projects.end()) {
      state.projects.push_back(std::move(incoming));
    } else {
      it->name = std::move(incoming.name);
      it->path = std::move(incoming.path);
      it->created_at = incoming.created_at;
    }
  }
  {
    std::lock_guard removed_lock(removed_mutex_);
    std::erase_if(save.sessions, [&](const AgentSession& s) { return removed_session_ids_.contains(s.id); });
  }
  std::vector<Uuid> ids;
  ids.reserve(save.sessions.size());
  for (const AgentSession& s : save.sessions) ids.push_back(s.id);

  for (AgentSession& incoming : save.sessions) {
    AgentSession* found = find_session(state, incoming.id);
    if (!found) {
      state.sessions.push_back(std::move(incoming));
      continue;
    }
    AgentSession& stored = *found;
    std::optional<Uuid> owner;
    if (auto o = live_owners.find(incoming.id); o != live_owners.end()) owner = o->second;
    const bool take = incoming_task_wins(stored, incoming, owner);
    // The stored copy's turns (their checkpoints) and, for a list entry sent back, its
    // whole conversation must be known before the incoming copy can replace it.
    if ((take || is_detail_less(incoming)) && !stored.hydrated) {
      if (auto r = store_->hydrate(stored); !r) return std::unexpected(std::move(r.error()));
    }
    if (is_detail_less(incoming) && has_detail(stored)) {
      if (take_by_time(stored, incoming)) take_listed_fields(stored, incoming);
      continue;
    }
    if (take) {
      apply_take(stored, std::move(incoming));
    } else {
      apply_keep(stored, incoming);
    }
  }

  std::unordered_set<Uuid, UuidHash> used_projects;
  for (const AgentSession& s : state.sessions) used_projects.insert(s.project_id);
  std::erase_if(state.projects, [&](const Project& p) {
    return projectless::is_projectless_path(p.path) && !used_projects.contains(p.id);
  });
  for (const Uuid& id : ids) state.dirty_session_ids.insert(id);

  if (auto r = store_->save(state); !r) return std::unexpected(std::move(r.error()));

  payload::TaskStateSaved reply;
  for (const Uuid& id : ids) {
    if (const AgentSession* s = find_session(state, id)) reply.sessions.push_back(*s);
  }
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

}  // namespace orvo::daemon
