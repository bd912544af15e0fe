#pragma once
// How an activity row's shown fields are derived from what the agent reported: the
// generic-title test, the display target and description, and the readable output text.
// Pure functions; nothing here fails.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "protocol/model/activity.h"

namespace orvo {

// Whether `title` only names the row's kind ("Tool", "Read file", "bash") and so must not
// be shown as its target. Compared untrimmed.
bool is_generic_activity_title(ActivityKind kind, std::string_view title);

// The first non-blank text stored under one of `keys` anywhere in `value`, looking into
// argument containers ("input", "arguments", ...) and JSON documents sent as strings, at
// most five levels deep. Callers pass depth 0.
std::optional<std::string> find_argument_text(const json::Value& value, std::span<const std::string_view> keys,
                                              std::size_t depth);

// White space runs collapsed to one space, ends trimmed, at most 240 characters (a
// longer text keeps 239 and gets "…").
std::string compact_display_text(std::string_view text);

// The title as display target, for rows that read or list a path named by the title.
std::optional<std::string> fallback_activity_display_target(ActivityKind kind, std::string_view title);

// Tool output envelopes (process results, MCP tool results, typed content arrays).
bool is_tool_output(const json::Value& value);
// The readable text of an output value; callers pass depth 0. Never blank.
std::optional<std::string> extract_output_text(const json::Value& value, std::size_t depth);
// The text of one part inside an envelope or array.
std::optional<std::string> render_output_part(const json::Value& value, std::size_t depth);
bool is_image_content(const json::Value& value);
// ASCII letters and digits only, letters lowercased ("tool_result" -> "toolresult").
std::string normalize_type_tag(std::string_view tag);
// Every item is an object whose "type" is a string.
bool is_typed_content_array(std::span<const json::Value> items);

}  // namespace orvo
