#pragma once
// The files an edit touched, read from the many shapes agents describe edits in: objects
// with a path and old/new text, lists and maps of them, apply_patch texts, unified diffs,
// structured hunks, whole file bodies and edit lists, nested in argument containers or
// sent as JSON text. Pure functions; nothing here fails.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "protocol/model/activity.h"
#include "protocol/model/line_diff.h"

namespace orvo {

// Adds every file change found in `value` to `list` (merged by path), reading down to
// depth 4. Callers start with depth 0.
void collect_file_changes(const json::Value& value, std::vector<ActivityFileChange>& list, std::size_t depth);

// The files of an apply_patch text or a unified diff text, merged by path.
std::vector<ActivityFileChange> parse_patch_text(std::string_view text);

// One object read as one file change; `fallback_path` names it when the object does not.
std::optional<ActivityFileChange> file_change_from_object(const json::Value& value,
                                                          std::optional<std::string_view> fallback_path);

// Appends `change`, or merges it into the entry of the same path: counts summed, the
// first known status kept, diff texts concatenated.
void push_file_change(std::vector<ActivityFileChange>& list, ActivityFileChange change);
void extend_file_changes(std::vector<ActivityFileChange>& list, std::vector<ActivityFileChange> changes);

// A whole file added (or deleted when !added): a range header and every line prefixed.
DiffSummary whole_file_diff(std::string_view text, bool added);
// The diffs of a list of {old, new} edits, appended while under the line limit.
DiffSummary edits_diff(std::span<const json::Value> items);

// The path named on a diff header line: trimmed, unquoted, without "a/" or "b/".
std::string diff_header_path(std::string_view text);

}  // namespace orvo
