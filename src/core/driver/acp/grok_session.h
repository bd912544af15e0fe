#pragma once
// Grok Build's own session folders, <home>/sessions/<group>/<session id>, seen from
// outside a running session: the title Grok Build generated for a session (its
// summary.json), and the fork of a session at a turn.
//
// A fork starts a short-lived Grok Build agent (`agent --always-approve --no-leader
// stdio`), asks it to copy the session with `_x.ai/session/fork`, stops it, and then
// cuts the copy's chat_history.jsonl and updates.jsonl back to the kept turns and brings
// its summary.json up to date. Files are replaced through a 0600 temporary file that is
// flushed to stable storage and renamed over them. A history is cut as it streams into
// its temporary file, a line at a time, so a fork holds about one line of it, however
// long the session. A fork that fails once the copy is
// known removes the copy; the source session is never written.
//
// The home is GROK_HOME when set and not empty, else ~/.grok. Every function may run on
// any thread; the fork uses one reader thread of its own for the agent's output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/model/provider.h"

namespace orvo::driver::acp {

// How long the fork waits for each of its two replies.
inline constexpr std::chrono::milliseconds kGrokForkRequestLimit = std::chrono::seconds(30);

// The bounds of the histories: each session file is read only when it is a regular file
// (links followed) and within its bound (summary.json: that of the agents' small files),
// generous for real sessions, so that a device, a pipe or a sparse giant in a session
// folder fails the one operation instead of hanging it or exhausting the daemon. A
// history line is one message of Grok Build's, bounded as the driver bounds an agent's.
struct GrokHistoryLimits {
  std::uint64_t max_file_bytes = std::uint64_t{512} << 20;
  std::size_t max_line_bytes = std::size_t{64} << 20;
};

Result<std::filesystem::path> grok_home_path();

// The folder of the session: the first <home>/sessions/<group>/<id> holding summary.json.
Result<std::filesystem::path> grok_session_dir(const std::filesystem::path& home, std::string_view session_id);

// The trimmed, non-blank generated_title of the session's summary, or none.
Result<std::optional<std::string>> grok_generated_title_in(const std::filesystem::path& home,
                                                           std::string_view session_id);

// Copies the session through the agent and keeps its first `turn_count` turns; the grok
// cursor of the copy.
Result<ProviderResumeCursor> fork_grok_session_at_turn(const std::filesystem::path& program,
                                                       const std::filesystem::path& cwd, std::string_view session_id,
                                                       std::uint64_t turn_count,
                                                       std::chrono::milliseconds limit = kGrokForkRequestLimit);

// ---------------------------------------------------------------------------------
// The pieces, for tests and benchmarks.

// One history line as a JSON value ("Grok's history contains invalid JSON").
Result<json::Value> parse_grok_history_line(std::string_view line);
// Every line of the history file as a value, read as it streams in: a file past the
// bound or a line past its bound fails the read. With the two below, the whole-value
// form of the fork's cut, which the streamed cut is held to.
Result<std::vector<json::Value>> read_grok_history(const std::filesystem::path& path, GrokHistoryLimits limits = {});

// A chat record the user typed: type "user" with a non-negative integer prompt_index.
bool is_grok_user_chat_record(const json::Value& record);
// An update record of a user prompt: "/params/update/sessionUpdate" is "user_message_chunk".
bool is_grok_user_update_record(const json::Value& record);

// Cuts the records before the user prompt that has `turn_count` user prompts before it;
// fails "Grok has only {} native turns, but Orvo needs {}" when there are fewer.
Result<void> cut_grok_history(std::vector<json::Value>& records, std::uint64_t turn_count,
                              bool (*is_user_prompt)(const json::Value&));

// The fork's cut of the folder's chat_history.jsonl and updates.jsonl, streamed: each
// replaced by its records before the cut, byte for byte as reading both whole, cutting
// them and writing them would leave them (and failing with the same errors, in the same
// order), with the number of records each kept.
struct GrokKeptRecords {
  std::uint64_t chats = 0;
  std::uint64_t updates = 0;
};
Result<GrokKeptRecords> cut_grok_histories(const std::filesystem::path& dir, std::uint64_t turn_count,
                                           GrokHistoryLimits limits = {});

// Replace the file through a new 0600 temporary file beside it.
Result<void> write_grok_history(const std::filesystem::path& path, const std::vector<json::Value>& records);
Result<void> write_grok_summary(const std::filesystem::path& path, const json::Value& summary);

// The summary after a cut: the counts and updated_at set, every other member kept.
Result<json::Value> updated_grok_summary(std::string_view text, std::uint64_t updates, std::uint64_t chats,
                                         std::chrono::system_clock::time_point now);

}  // namespace orvo::driver::acp
