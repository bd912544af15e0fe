#pragma once
// Kimi Code's own wire log, read to explain a turn that ended without any output: Kimi
// Code appends every turn to <home>/sessions/<group>/<session id>/agents/main/wire.jsonl,
// and a failed turn's "turn.ended" record carries the failure message.
//
// The home is KIMI_CODE_HOME when set and not empty, else ~/.kimi-code. Only the part of
// the log written since the prompt was sent is read, and of that at most the last
// 128 KiB. Every function may run on any thread; nothing is kept between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::driver::acp {

inline constexpr std::uint64_t kKimiReadWindow = 128 * 1024;
inline constexpr std::chrono::milliseconds kKimiRetryInterval{25};
inline constexpr std::chrono::milliseconds kKimiFailureDeadline{1000};

std::optional<std::filesystem::path> kimi_home();

// The session's wire log; none for an id that is empty, ".", ".." or holds "/", or when
// no group folder has it.
std::optional<std::filesystem::path> kimi_wire_path(const std::filesystem::path& home, std::string_view session_id);

// The log's length in bytes now; 0 when there is no home or no log.
std::uint64_t kimi_wire_offset(std::string_view session_id);

// One look at what the log gained past `offset`: the trimmed message of the first
// "turn.ended" record when it reports a failure with a message.
std::optional<std::string> kimi_failure_since(const std::filesystem::path& log, std::uint64_t offset);
// The same look at bytes read from the log (lines that are not JSON are passed over).
std::optional<std::string> kimi_failure_in(std::string bytes);

// Looks again every 25 ms until `deadline` has passed: the failure message of the turn
// that ended after `offset`, or none.
std::optional<std::string> kimi_turn_failure(std::string_view session_id, std::uint64_t offset,
                                             std::chrono::milliseconds deadline = kKimiFailureDeadline);

}  // namespace orvo::driver::acp
