#pragma once
// Small text helpers that several drivers share: cutting texts for display, the error
// detail found in an agent's standard error, lookups in agents' JSON, and the token
// count of a usage object.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvo::driver {

// The first `limit` characters followed by "…" when the text is longer; else the text.
std::string truncate_chars(std::string_view text, std::size_t limit);

// An error text an agent answered with, as the app shows it: its first 400 characters
// followed by "…" when longer. Agents answer some errors with a list of every method or
// option they know.
std::string agent_error_text(std::string_view text);

// The error detail in an agent's standard-error lines: the first line that mentions
// "error" (any case); alone (cut to 400 characters) when it starts with "error:",
// otherwise with up to five following non-blank lines (cut to 800 characters).
std::optional<std::string> stderr_error_detail(const std::vector<std::string>& lines);

// The same detail gathered line by line as a standard error is read, holding only what
// it can use: the first line that mentions "error" and the five after it, each trimmed
// and cut just past the longest text the detail shows. What comes before and after them
// is dropped as it arrives, however much an agent writes.
class StderrErrorDetail {
 public:
  void add(std::string_view line);
  std::optional<std::string> text() const;
  // The bytes of the lines held.
  std::size_t held_bytes() const;

 private:
  std::vector<std::string> lines_;  // the error line first, then those after it
  bool done_ = false;               // nothing more can change the detail
};

// The first line (split at "\n", a "\r" before it removed) that is not blank, trimmed.
std::optional<std::string> first_nonblank_line(std::string_view text);

// The text at a JSON pointer; null when it does not resolve or is of another kind.
const std::string* pointer_text(const json::Value& root, std::string_view pointer);

// The text of `key` when it is a string that is not blank, trimmed.
std::optional<std::string> trimmed_text(const json::Value& object, std::string_view key);

// The member `key` when it is there and not null; else null.
const json::Value* present(const json::Value& object, std::string_view key);

// Whether the value's "type" is a text equal to one of `types`.
bool type_is(const json::Value& value, std::initializer_list<std::string_view> types);

// "<provider> transport write failed: <error>", in the user's language.
std::string transport_write_failed(std::string_view provider, std::string_view error);

namespace claude {

// The first non-blank line, trimmed and cut to 160 characters with "…".
std::optional<std::string> first_line_preview(std::string_view text);

// The context tokens of a stream-json usage object (the last of its "iterations" when
// it has some): input, cache read, cache creation and output tokens added up; nothing
// when the sum is 0 or the value is not an object.
std::optional<std::uint64_t> usage_from_message(const json::Value& usage);

}  // namespace claude
}  // namespace orvo::driver
