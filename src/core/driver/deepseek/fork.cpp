// Forking a Harness session: the Harness copies the conversation up to a turn end, or
// a new empty session stands in when no turn is kept.

#include <fmt/format.h>

#include "base/uuid.h"
#include "core/driver/deepseek/deepseek.h"
#include "core/driver/deepseek/deepseek_session.h"

namespace orvo::driver::deepseek {

Result<ProviderResumeCursor> fork_session(const driver::ServerAddress& server, std::string_view session_id,
                                          std::string_view cwd, const std::optional<std::string>& agent_preset,
                                          TurnEnds& turn_ends, std::uint64_t turns_to_remove) {
  std::lock_guard lock(turn_ends.mu);
  const std::uint64_t count = turn_ends.seqs.size();
  if (turns_to_remove > count)
    return fail(fmt::format("cannot remove {} turns from a {}-turn DeepSeek Harness session", turns_to_remove, count));

  Result<json::Value> result;
  if (turns_to_remove == count) {
    result = deepseek::client_request(server, "session.create",
                                      session_payload(cwd, Uuid::new_v4().to_string(), agent_preset));
  } else {
    json::Value payload = json::Value::object();
    payload.push("sessionId", json::Value(session_id));
    payload.push("atSeq", json::Value(turn_ends.seqs[count - turns_to_remove - 1]));
    result = deepseek::client_request(server, "session.fork", payload);
  }
  if (!result) return std::unexpected(std::move(result.error()));
  // An empty id could never be resumed: the fork did not give us a session.
  const std::string* id = result->find_text("sessionId");
  if (!id || id->empty()) return fail("DeepSeek Harness returned no fork session ID");
  return ProviderResumeCursor{cursor::DeepSeek{*id}};
}

}  // namespace orvo::driver::deepseek
