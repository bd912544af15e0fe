/*
 * Supplies the task record's JSON entry points, which all defer to the generic codec defined here
 * once. It also builds unhydrated task-list entries from the task store's rows. sessions_from_rows
 * pulls rows until the source yields none or an error. session_from_row reads ten columns by
 * position and rejects the row when any is unreadable or when an id, the provider or the status
 * does not parse. The status and interaction-mode helpers write enum wire names into a detail
 * record.
 */
#include "protocol/model/session.h"

ORVO_JSON_CODEC_DEFINE(orvo::AgentSession)

namespace orvo {

ReportedCommand ReportedCommandRepr::into_command() && {
  // A bare name becomes a command with an empty description.
  if (auto* name = std::get_if<std::string>(&value)) return ReportedCommand{std::move(*name), {}};
  return std::move(std::get<ReportedCommand>(value));
}

json::ParseResult<AgentSession> AgentSession::deserialize_json(std::string_view text) {
  return json::deserialize_json<AgentSession>(text);
}

json::ParseResult<AgentSession> AgentSession::deserialize(const json::Value& value) {
  return json::deserialize<AgentSession>(value);
}

Result<void> AgentSession::serialize(std::string& out) const { return json::serialize(out, *this); }

Result<json::Value> AgentSession::to_value() const { return json::to_value(*this); }

namespace {

std::optional<AgentSession> session_from_row(const StoredRow& row) {
  auto id = rows::text(row, 0);
  auto project_id = rows::text(row, 1);
  auto title = rows::text(row, 2);
  auto auto_title = rows::nullable_text(row, 3);
  auto provider = rows::text(row, 4);
  auto model = rows::nullable_text(row, 5);
  auto status = rows::text(row, 6);
  // A negative time stamp is unreadable like any value of the wrong type.
  auto created_at = rows::unsigned_integer(row, 7);
  auto updated_at = rows::unsigned_integer(row, 8);
  // A null last_reply_at is an engaged empty value, so it passes the check below; only a wrong
  // type or a negative number rejects the row.
  auto last_reply_at = rows::nullable_unsigned_integer(row, 9);
  if (!id || !project_id || !title || !auto_title || !provider || !model || !status || !created_at || !updated_at ||
      !last_reply_at) {
    return std::nullopt;
  }
  auto uuid = Uuid::parse(*id);
  if (!uuid) return std::nullopt;
  auto project = Uuid::parse(*project_id);
  if (!project) return std::nullopt;
  auto kind = json::enum_from_name<ProviderKind>(*provider);
  if (!kind) return std::nullopt;
  auto parsed_status = json::enum_from_name<SessionStatus>(*status);
  if (!parsed_status) return std::nullopt;

  AgentSession s;
  s.id = *uuid;
  s.project_id = *project;
  s.title = std::move(*title);
  s.auto_title = std::move(*auto_title);
  s.provider = *kind;
  s.model = std::move(*model);
  s.status = *parsed_status;
  s.created_at = *created_at;
  s.updated_at = *updated_at;
  s.last_reply_at = *last_reply_at;
  // The row holds only the list columns; the rest waits for the task's details.
  s.runtime_mode = RuntimeMode::full_access;
  // Workspace, cursors and content lists keep their defaults, so the workspace reads as local.
  s.interaction_mode = InteractionMode::build;
  s.hydrated = false;
  return s;
}

}  // namespace

// ids is only added to, never cleared, and gains the id of each row that parsed; skipped rows add
// nothing.
std::vector<AgentSession> sessions_from_rows(const RowSource& next_row, std::unordered_set<Uuid, UuidHash>& ids) {
  std::vector<AgentSession> out;
  while (true) {
    auto row = next_row();
    // An error from the source ends the list just as running out of rows does; rows read before it
    // are kept.
    if (!row || !*row) break;
    if (auto s = session_from_row(**row)) {
      ids.insert(s->id);
      out.push_back(std::move(*s));
    }
  }
  return out;
}

json::Value session_status_string(SessionStatus status) { return json::Value(json::enum_name(status)); }

void value_insert_status(json::Value& record, SessionStatus status) {
  // The value is the enum's wire name, e.g. waiting becomes "waiting".
  record.set("status", session_status_string(status));
}

void value_insert_interaction_mode(json::Value& record, InteractionMode mode) {
  record.set("interaction_mode", json::Value(json::enum_name(mode)));
}

}  // namespace orvo
