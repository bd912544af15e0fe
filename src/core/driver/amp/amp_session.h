#pragma once
// Amp's threads seen from outside a running session: the title Amp gave a thread, and
// the fork of a thread at a turn. Both run one-shot `amp threads ...` commands (in the
// task's folder, with the login-shell environment) and never change the source thread.
//
// Amp cannot copy a thread up to a turn, so a fork exports the thread, keeps its
// messages up to the turn, creates an empty thread, and hands the kept messages on as a
// branch context: the branch's first prompt carries them in a branch envelope, a text
// of marker lines with byte lengths that is read back when the branch is forked again.
//
// Every function may run on any thread; nothing is kept between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "protocol/model/provider.h"

namespace orvo::driver {
class LookupLife;
}  // namespace orvo::driver

namespace orvo::driver::amp {

// How long one thread command may run before its process group is killed.
inline constexpr std::chrono::milliseconds kCommandLimit = std::chrono::seconds(60);

// The title of the thread in `threads list --json --include-archived --limit 100`,
// trimmed; nothing when the thread is not listed or its title is blank. With `life`, the
// command runs as one of its lookups (LookupLife::output): not at all once they have
// ended, and ended with them.
Result<std::optional<std::string>> thread_title(const std::filesystem::path& binary, const std::filesystem::path& cwd,
                                                std::string_view thread_id,
                                                std::chrono::milliseconds limit = kCommandLimit,
                                                LookupLife* life = nullptr);

// Checks the thread id (check_thread_id), exports the thread, keeps its history up to
// (not including) user turn `turn_count` + 1, creates a new thread and returns the amp
// cursor naming it, with the kept messages as its forkContext (none when nothing was
// kept). `pending_context` is the source task's
// own forkContext, used as the history when the export is empty (a branch whose first
// prompt was never sent). Nothing is created when the export or the cut fails.
Result<ProviderResumeCursor> fork_session_at_turn(const std::filesystem::path& binary, const std::filesystem::path& cwd,
                                                  std::string_view thread_id,
                                                  const std::optional<std::string>& pending_context,
                                                  std::uint64_t turn_count,
                                                  std::chrono::milliseconds limit = kCommandLimit);

// ---------------------------------------------------------------------------------
// The pieces, for the writer and for tests.

// The first prompt of a branch: the context (a JSON array text) and the prompt, each
// preceded by its marker line and its length in bytes.
std::string branch_envelope(std::string_view context, std::string_view prompt);

// Whether an exported message is a prompt the user typed: role "user" with a typed
// content block other than a tool result.
bool is_user_prompt(const json::Value& message);

// The messages with every enveloped user prompt replaced by the context it carries
// (itself expanded, so a branch of a branch unwraps fully) and then the prompt alone.
Result<json::Array> expand_branch_messages(const json::Array& messages);

// The messages before user prompt number `turn_count` + 1 (counted from 1); fails when
// there are fewer than `turn_count` user prompts.
Result<json::Array> cut_at_turn(json::Array history, std::uint64_t turn_count);

// Whether the text has the form of an Amp thread id: "T-" and no white space. Only such
// ids go on Amp's command line: anything else could be read as an option ("-x").
bool is_thread_id(std::string_view id);
// Fails with "invalid Amp thread ID `<id>`" unless is_thread_id.
Result<void> check_thread_id(std::string_view id);

// The thread id in the output of `threads new`: the first line that, trimmed, is an Amp
// thread id.
std::optional<std::string> new_thread_id(std::string_view output);

// The trimmed, non-blank title of the thread in the output of `threads list --json`;
// the error when the output is not JSON.
Result<std::optional<std::string>> title_in_list(std::string_view output, std::string_view thread_id);

}  // namespace orvo::driver::amp
