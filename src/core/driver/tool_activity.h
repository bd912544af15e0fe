#pragma once
// Turns a tool call reported in the generic shape (call id, tool name, input, output,
// success) into one activity row, so that every driver shows tools the same way: the
// same argument and output texts, the same 16,000-character cap, the same images.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "protocol/model/activity.h"

namespace orvo::driver::activity {

// The call's own title: the input's "title" when it has that key (which then decides
// alone), else the first of "/arguments/title", "/input/title", "/tool_input/title"
// that exists; only a text that is not blank counts, trimmed.
std::optional<std::string> input_title(const json::Value* input);

// A new row (fresh id) for a tool call, its display target, description, file changes
// and readable output derived from `input` and `output` as for every driver's rows.
// `input`, `output` and `extra` may be null (absent); `extra` is only searched for images.
ActivityItem tool_activity(std::optional<std::string> source_id, ActivityKind kind, std::string title,
                           const json::Value* input, const json::Value* output, const json::Value* extra, bool failed,
                           bool complete);

// Trimmed; nothing when empty; past 16000 characters cut there and followed by the
// truncation marker.
std::optional<std::string> truncate_output(std::string_view text);
bool is_image_block(const json::Value& value);
// Appends the image URLs found in `value`, depth first.
void collect_image_urls(const json::Value& value, std::vector<std::string>& urls);

}  // namespace orvo::driver::activity
