#pragma once
// The task record: one conversation with one agent on one project, with its options,
// status, cursors and contents. One JSON form serves the task store and the app.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/uuid.h"
#include "protocol/model/activity.h"
#include "protocol/model/message.h"
#include "protocol/model/provider.h"
#include "protocol/model/rows.h"
#include "protocol/model/stream.h"
#include "protocol/model/turn.h"

namespace orvo {

// "plan" is how older versions recorded a planning task; it is kept as read.
enum class RuntimeMode : std::uint8_t { plan, ask, auto_accept_edits, auto_, full_access };
enum class InteractionMode : std::uint8_t { build, plan };
enum class SessionStatus : std::uint8_t { idle, connecting, working, waiting, failed };

// A command the agent reported as available.
struct ReportedCommand {
  std::string name;
  std::string description;
  friend bool operator==(const ReportedCommand&, const ReportedCommand&) = default;
};

// How an available command may be given: its name alone, or the full entry.
struct ReportedCommandRepr {
  std::variant<std::string, ReportedCommand> value;
  ReportedCommand into_command() &&;
};

struct AgentSession {
  Uuid id;
  std::string title;
  std::optional<std::string> auto_title;
  Uuid project_id;
  SessionWorkspace workspace;
  ProviderKind provider = ProviderKind::claude;
  std::optional<std::string> model;
  RuntimeMode runtime_mode = RuntimeMode::full_access;
  InteractionMode interaction_mode = InteractionMode::build;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<std::string> context_window;
  std::optional<std::string> agent_preset;
  SessionStatus status = SessionStatus::idle;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> last_reply_at;
  std::optional<ProviderResumeCursor> provider_cursor;
  std::vector<ReportedCommand> available_commands;
  std::optional<ContextUsage> context_usage;
  std::optional<RuntimeEventCursor> runtime_event_cursor;
  // Read from older stores, never written; the legacy upgrade turns it into a cursor.
  std::optional<std::string> provider_session_id;
  std::vector<Message> messages;
  std::vector<TranscriptBlock> transcript_blocks;
  std::vector<AgentTurn> turns;
  std::vector<QueuedMessage> queued_messages;
  // Not part of the JSON form: whether the record holds the task's full details. A
  // task read from JSON is hydrated; list rows and projections are not.
  bool hydrated = true;

  // The JSON families of the record (text, buffered value, compact text, value tree).
  static json::ParseResult<AgentSession> deserialize_json(std::string_view text);
  static json::ParseResult<AgentSession> deserialize(const json::Value& value);
  // Appends the compact JSON text; fails only on a path that is not UTF-8.
  Result<void> serialize(std::string& out) const;
  Result<json::Value> to_value() const;

  // The title to show: the title unless it is blank or "New task", else the automatic
  // title when not blank, else "New task".
  std::string display_title() const;
  // The reduced copy a task list shows: identity, names, provider, status and times.
  AgentSession list_projection() const;
  // A new idle task holding the first `turn_count` turns, with fresh task, turn and
  // message ids; none when `turn_count` is 0 or past the last turn. `provider_cursor` is
  // the agent's forked conversation, made by the caller.
  std::optional<AgentSession> fork_through_turn(std::uint64_t turn_count,
                                                std::optional<ProviderResumeCursor> provider_cursor,
                                                std::string auto_title) const;
  // Cuts the task after its first `turn_count` turns, with their messages and blocks.
  void truncate_after_turn(std::uint64_t turn_count);
  // How many turns after the first `turn_count` reached the agent (all turns for 0).
  std::uint64_t provider_turns_after(std::uint64_t turn_count) const;
  // Upgrades a task stored by an older version, in place.
  void migrate_legacy_state();

  friend bool operator==(const AgentSession&, const AgentSession&) = default;
};

// Builds the task store's task list from its task-list rows, none of the tasks
// hydrated, and adds each task's id to `ids`. Each row holds, in order: id, project_id,
// title (texts), auto_title (text or null), provider (text), model (text or null),
// status (text), created_at, updated_at (integers), last_reply_at (integer or null).
// Unusable rows are skipped and a failed fetch ends the list; never fails.
std::vector<AgentSession> sessions_from_rows(const RowSource& next_row, std::unordered_set<Uuid, UuidHash>& ids);

// The task status as a JSON string value, as the task's detail record stores it.
json::Value session_status_string(SessionStatus status);
// Set the member "status" / "interaction_mode" of a detail record being built (an
// object value), appending it after the members inserted before.
void value_insert_status(json::Value& record, SessionStatus status);
void value_insert_interaction_mode(json::Value& record, InteractionMode mode);

}  // namespace orvo

namespace orvo::json {

template <>
struct Enum<RuntimeMode> {
  static constexpr std::string_view name = "RuntimeMode";
  static constexpr std::array<std::string_view, 5> names = {"plan", "ask", "autoAcceptEdits", "auto", "fullAccess"};
};

template <>
struct Enum<InteractionMode> {
  static constexpr std::string_view name = "InteractionMode";
  static constexpr std::array<std::string_view, 2> names = {"build", "plan"};
};

template <>
struct Enum<SessionStatus> {
  static constexpr std::string_view name = "SessionStatus";
  static constexpr std::array<std::string_view, 5> names = {"idle", "connecting", "working", "waiting", "failed"};
};

template <>
struct Record<ReportedCommand> {
  static constexpr std::string_view name = "ReportedCommand";
  static constexpr auto fields = std::tuple{required("name", &ReportedCommand::name),
                                            with_default("description", &ReportedCommand::description).skip_empty()};
};

template <>
struct Union<ReportedCommandRepr> {
  static constexpr std::string_view name = "ReportedCommandRepr";
  static constexpr UnionStyle style = UnionStyle::untagged;
  static auto& get(ReportedCommandRepr& r) { return r.value; }
  static const auto& get(const ReportedCommandRepr& r) { return r.value; }
};

// `available_commands`: each entry may be a plain name on reading; always written as
// the full entry.
struct ReportedCommandListCodec {
  static Status read(const Value& v, std::vector<ReportedCommand>& out, Ctx& cx) {
    std::vector<ReportedCommandRepr> given;
    if (auto st = Codec<std::vector<ReportedCommandRepr>>::read(v, given, cx); !st) return st;
    out.clear();
    out.reserve(given.size());
    for (auto& g : given) out.push_back(std::move(g).into_command());
    return {};
  }
  static void write(std::string& out, const std::vector<ReportedCommand>& commands) {
    Codec<std::vector<ReportedCommand>>::write(out, commands);
  }
  static Value to_value(const std::vector<ReportedCommand>& commands) {
    return Codec<std::vector<ReportedCommand>>::to_value(commands);
  }
};

inline bool workspace_is_local(const SessionWorkspace& w) { return w.is_local(); }

template <>
struct Record<AgentSession> {
  static constexpr std::string_view name = "AgentSession";
  static constexpr std::string_view expecting = "struct AgentSession with 26 elements";
  static constexpr auto fields = std::tuple{
      required("id", &AgentSession::id),
      required("title", &AgentSession::title),
      optional("auto_title", &AgentSession::auto_title).skip_none(),
      required("project_id", &AgentSession::project_id),
      with_default("workspace", &AgentSession::workspace).skip_if(&workspace_is_local),
      required("provider", &AgentSession::provider),
      optional("model", &AgentSession::model).skip_none(),
      required("runtime_mode", &AgentSession::runtime_mode),
      with_default("interaction_mode", &AgentSession::interaction_mode),
      optional("reasoning_effort", &AgentSession::reasoning_effort).skip_none(),
      optional("service_tier", &AgentSession::service_tier).skip_none(),
      optional("context_window", &AgentSession::context_window).skip_none(),
      optional("agent_preset", &AgentSession::agent_preset).skip_none(),
      required("status", &AgentSession::status),
      required("created_at", &AgentSession::created_at),
      required("updated_at", &AgentSession::updated_at),
      optional("last_reply_at", &AgentSession::last_reply_at).skip_none(),
      optional("provider_cursor", &AgentSession::provider_cursor),
      with_default("available_commands", &AgentSession::available_commands).skip_empty().via<ReportedCommandListCodec>(),
      optional("context_usage", &AgentSession::context_usage).skip_none(),
      optional("runtime_event_cursor", &AgentSession::runtime_event_cursor).skip_none(),
      optional("provider_session_id", &AgentSession::provider_session_id).never_written(),
      with_default("messages", &AgentSession::messages),
      with_default("transcript_blocks", &AgentSession::transcript_blocks),
      with_default("turns", &AgentSession::turns),
      with_default("queued_messages", &AgentSession::queued_messages).skip_empty()};
};

}  // namespace orvo::json

// The task record's readers and writers are compiled once, in session.cpp.
ORVO_JSON_CODEC_EXTERN(orvo::AgentSession);
