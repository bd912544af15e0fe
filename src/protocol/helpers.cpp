/*
 * Reads wall-clock milliseconds and CLI versions: parse_cli_version takes the first non-blank
 * line, splits it on Unicode white space, strips leading "v"s and non-version characters from each
 * token's ends, and returns the first token that passes is_version.
 */
#include "protocol/helpers.h"

#include <vector>

#include "base/utf8.h"

namespace orvo {

std::uint64_t unix_time_millis() { return unix_time_millis(std::chrono::system_clock::now()); }

std::uint64_t unix_time_millis(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // A clock set before 1970 gives a negative duration, which would wrap when cast to unsigned, so
  // it is clamped to 0.
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_version_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

std::string_view first_non_blank_line(std::string_view text) {
  while (true) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // The "\r" of a CRLF ending is dropped only when a line feed follows.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!utf8::trim(line).empty()) return line;
    if (lf == std::string_view::npos) return {};
    text.remove_prefix(lf + 1);
  }
}

std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0, start = 0;
  bool in_token = false;
  while (pos < line.size()) {
    const auto d = utf8::decode_next(line.substr(pos));
    // An invalid UTF-8 byte counts as part of a token, never as a separator.
    const bool blank = d.valid && utf8::is_whitespace(d.code_point);
    if (blank && in_token) tokens.push_back(line.substr(start, pos - start));
    if (!blank && !in_token) start = pos;
    in_token = !blank;
    pos += d.length;
  }
  if (in_token) tokens.push_back(line.substr(start));
  return tokens;
}

// Needs leading digits, a dot, then a part starting with a digit: "1.2.3" and "10.0-beta" pass,
// while ".5", "v1.2", "1.x" and "1." fail.
bool is_version(std::string_view candidate) {
  const auto first_dot = candidate.find('.');
  if (first_dot == std::string_view::npos || first_dot == 0) return false;
  for (char c : candidate.substr(0, first_dot)) {
    if (!is_ascii_digit(c)) return false;
  }
  const std::string_view rest = candidate.substr(first_dot + 1);
  const std::string_view second = rest.substr(0, rest.find('.'));
  return !second.empty() && is_ascii_digit(second.front());
}

}  // namespace

std::optional<std::string> parse_cli_version(std::string_view output) {
  for (std::string_view token : split_white_space(first_non_blank_line(output))) {
    while (token.starts_with('v')) token.remove_prefix(1);
    // Every byte of a non-ASCII character fails is_version_char, so this trims whole
    // characters.
    while (!token.empty() && !is_version_char(token.front())) token.remove_prefix(1);
    while (!token.empty() && !is_version_char(token.back())) token.remove_suffix(1);
    // Tokens are tried left to right, so the earliest version-like token on the line wins.
    if (is_version(token)) return std::string(token);
  }
  return std::nullopt;
}

}  // namespace orvo
