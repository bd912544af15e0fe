#pragma once
// A Cursor task forked at a turn. Cursor's agent cannot copy a conversation, so the fork
// keeps no Cursor session: it collects the user and assistant messages of the kept
// turns from the task record into a JSON array, the branch context, carried by the new
// task's resume cursor. The forked task's first prompt wraps that context and the
// prompt in the branch envelope, a text of marker lines with byte lengths; the new
// Cursor session thus receives the earlier conversation with the prompt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/model/session.h"

namespace orvo::driver::acp {

// The kept turns' user and assistant messages that are not blank, in stored order, as a
// compact array of {"role", "content"}; none when no message qualifies.
std::optional<std::string> cursor_branch_context(const AgentSession& task, std::uint64_t turn_count);

// The cursor of the fork: an empty session id (a new Cursor session) and the branch
// context. Fails when the task has fewer than `turn_count` turns.
Result<ProviderResumeCursor> fork_cursor_session_at_turn(const AgentSession& task, std::uint64_t turn_count);

// The text sent as the forked task's first prompt.
std::string cursor_branch_envelope(std::string_view context, std::string_view prompt);

}  // namespace orvo::driver::acp
