// Forking an OpenCode session at a turn: the turns are its user messages with real
// text, and OpenCode copies a session up to (not including) a given message.

#include <fmt/format.h>

#include "core/driver/opencode/opencode_pool.h"
#include "core/driver/opencode/opencode_session.h"

namespace orvo::driver::opencode {

namespace {
// Seconds, for both the message listing and the fork request; server_request turns it into
// std::chrono::seconds.
constexpr std::uint64_t kForkTimeout = 120;
}

// A message is a turn only if info.role is "user" and some part has type "text" without synthetic
// set to true; the turn's id comes from info.id. A user message whose text parts are all
// synthetic, or that has no id string, gives nullopt and is not counted.
std::optional<std::string> turn_message_id(const json::Value& message) {
  if (!message.is_object()) return std::nullopt;
  const json::Value* role = json::pointer(message, "/info/role");
  if (!role || !role->is_string() || role->as_string() != "user") return std::nullopt;
  const json::Value* parts = message.find("parts");
  if (!parts || !parts->is_array()) return std::nullopt;
  bool typed = false;
  for (const json::Value& part : parts->as_array()) {
    const std::string* type = part.is_object() ? part.find_text("type") : nullptr;
    if (!type || *type != "text") continue;
    const json::Value* synthetic = part.find("synthetic");
    // Only a boolean true skips the part; a missing or non-boolean synthetic counts as real text.
    if (synthetic && synthetic->is_bool() && synthetic->as_bool()) continue;
    typed = true;
    break;
  }
  if (!typed) return std::nullopt;
  const json::Value* id = json::pointer(message, "/info/id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->as_string();
}

Result<std::vector<std::string>> list_turn_message_ids(OpenCodeServer& server, std::string_view session_id) {
  auto list = server_request(server, "GET", "/session/" + encode_path_segment(session_id) + "/message", std::nullopt,
                             kForkTimeout);
  if (!list) return std::unexpected(std::move(list.error()));
  // Entries that are not turns are dropped, so the ids keep the listing's order and index i holds
  // the (i+1)th turn.
  if (!list->is_array()) return fail("OpenCode returned an invalid message list");
  std::vector<std::string> ids;
  for (const json::Value& message : list->as_array())
    if (auto id = turn_message_id(message)) ids.push_back(std::move(*id));
  return ids;
}

Result<ProviderResumeCursor> fork_session(OpenCodeServer& server, std::string_view session_id,
                                          const std::vector<std::string>& turn_ids, std::uint64_t keep) {
  // keep is how many turns survive. With ids [a, b, c], keep 2 sends messageID c, so the copy
  // holds a and b; keep 3 sends no messageID and the whole session is copied; keep 4 fails here.
  if (keep > turn_ids.size())
    return fail(fmt::format("OpenCode has only {} native turns, but Orvo needs {}", turn_ids.size(), keep));
  json::Value body = json::Value::object();
  if (keep < turn_ids.size()) body.push("messageID", turn_ids[keep]);
  auto answer = server_request(server, "POST", "/session/" + encode_path_segment(session_id) + "/fork", body,
                               kForkTimeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The new id is read from a top-level "id", else from "/data/id"; an empty string counts as
  // none.
  const std::string* id = answer->is_object() ? answer->find_text("id") : nullptr;
  if (!id)
    id = [&]() -> const std::string* {
      const json::Value* v = json::pointer(*answer, "/data/id");
      return v && v->is_string() ? &v->as_string() : nullptr;
    }();
  if (!id || id->empty()) return fail("OpenCode returned no forked session ID");
  return ProviderResumeCursor{cursor::OpenCode{*id}};
}

Result<ProviderResumeCursor> fork_session_at_turn(const std::filesystem::path& executable,
                                                  const std::filesystem::path& cwd, std::string_view session_id,
                                                  std::uint64_t turn_count) {
  // The lease holds the pooled server for both the listing and the fork, and is released on
  // return.
  auto lease = opencode::acquire(executable, cwd);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto turns = list_turn_message_ids((*lease)->server(), session_id);
  if (!turns) return std::unexpected(std::move(turns.error()));
  return fork_session((*lease)->server(), session_id, *turns, turn_count);
}

}  // namespace orvo::driver::opencode
