#pragma once
// Small shared helpers of the model: wall-clock time stamps and reading an agent
// program's version from what it prints for "--version".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// Milliseconds since the Unix epoch by the wall clock; 0 when the clock reads earlier.
std::uint64_t unix_time_millis();
std::uint64_t unix_time_millis(std::chrono::system_clock::time_point now);

// The version number on the first non-blank line of a program's version output
// (standard output, a line feed, standard error), e.g. "tool v1.2.3 (build 7)" gives
// "1.2.3". Only that line is examined; nullopt when it holds no version.
std::optional<std::string> parse_cli_version(std::string_view output);

}  // namespace orvo
