#pragma once
// The helper's Model Context Protocol server: JSON-RPC 2.0, one message per line, one
// message at a time. It answers initialize and tools/list itself and hands tools/call to
// call_mcp_tool; every failure is an error answer with code -32603. Only a message that
// has an "id" and a text "method" other than notifications/initialized and
// notifications/cancelled is answered; anything else that parses gets no line, so the
// bridge (which asks mcp_expects_answer) waits for exactly the lines the server writes.
// A line that is not JSON, or whose value is neither an object nor an array, ends the
// server with an error.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orvo::computer_use_helper {

// Whether serve_mcp writes an answer line for this input line.
bool mcp_expects_answer(std::string_view line);

// The result of tools/list: the ten tools, in their order. tools/list and tools/call
// read one table of tools, so every listed tool runs its own handler.
const json::Value& mcp_tool_list();

// One tool call: the result object, or the failure the client sees.
Result<json::Value> call_mcp_tool(std::string_view name, const json::Value& arguments);

// A tool's result: {"content":[{"type":"text","text"}, the image when the data URL's
// Base64 decodes],"isError":false,"structuredContent"?}.
json::Value mcp_result(std::string text, const std::optional<std::string>& image_url,
                       std::optional<json::Value> structured);

// The JSON text with every "/" written "\/", as the platform's writer gives it.
std::string escape_solidus(std::string_view json_text);

// Serves until the input ends (normal return) or a line is not JSON or a write fails.
Result<void> serve_mcp(int input, int output);

}  // namespace orvo::computer_use_helper
