#pragma once
// The MCP method "tools/call": the `js` tool runs code in the persistent kernel under a
// deadline and turns what it wrote, emitted and threw into one tool result; `js_reset`
// replaces the kernel with a fresh one. Failures of the code are tool results with
// "isError" true; only malformed calls and a failed reset are failures here, which the
// server answers as JSON-RPC error -32602 with the outermost message.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "js_repl/engine/engine.h"
#include "js_repl/host.h"

namespace orvo::js_repl {

inline constexpr std::uint64_t kDefaultTimeoutMs = 30'000;

// What the serving loop owns for the program's life. The kernel is replaced by
// js_reset; the state cells pass to every kernel.
struct ServerState {
  std::shared_ptr<KernelState> state;
  engine::Engine* engine = nullptr;
  std::unique_ptr<engine::JsKernel> kernel;
};

Result<json::Value> handle_tool_call(ServerState& server, const json::Value& params);

// {"content":[text item, image items...],"isError":..., "_meta" when it has members}.
json::Value build_tool_result(std::string text, bool is_error, std::vector<ImageContent> images,
                              json::Value response_meta);

}  // namespace orvo::js_repl
