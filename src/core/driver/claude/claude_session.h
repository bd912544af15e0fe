#pragma once
// Claude Code's transcripts: one file of JSON lines per conversation, named after its
// session id, in a folder per project under <config>/projects. They are read for the
// title and resume point of a running task and for the message that ends a turn, and
// copied up to a message into a new conversation for forks and rewinds. The source
// transcript is never changed.
//
// Every function reads the files again; nothing is cached and nothing is shared, so
// they may run on any thread while Claude Code appends to the same file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvo::driver::claude {

// $CLAUDE_CONFIG_DIR (when set and not empty) or ~/.claude, then "projects".
Result<std::filesystem::path> projects_dir();

// The non-empty <session id>.jsonl in one of the root's folders.
Result<std::filesystem::path> find_transcript(const std::filesystem::path& root, std::string_view session_id);

// Every line that parses as JSON; a read error ends the list early.
Result<std::vector<json::Value>> read_transcript(const std::filesystem::path& path);

using EntryRefs = std::vector<std::reference_wrapper<const json::Value>>;

// Main-conversation entries with a uuid, in file order.
EntryRefs active_entries(const std::vector<json::Value>& entries);
// The branch ending at the last active entry, root first. A parent link that leads back
// to an entry already on the branch ends the walk there.
EntryRefs active_chain(const std::vector<json::Value>& entries);

struct SessionMetadata {
  std::optional<std::string> resume_point;  // the uuid of the last user or assistant entry
  std::optional<std::string> title;         // the last custom or AI title of the file
};

Result<SessionMetadata> session_metadata(std::string_view session_id);

// The uuid of the entry that ends the given turn (counted from 1).
Result<std::string> message_id_for_turn(std::string_view session_id, std::uint64_t turn);

struct ClaudeForkResult {
  std::string session_id;
  std::map<std::string, std::string> message_ids;  // old uuid → new uuid
};

// Copies the conversation up to and including `message_id` into a new transcript beside
// the source, under a new session id. A failure leaves no new file behind.
Result<ClaudeForkResult> fork_session_at_turn(const std::filesystem::path& root, std::string_view session_id,
                                              std::string_view message_id, std::string_view title);

}  // namespace orvo::driver::claude
