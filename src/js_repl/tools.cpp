/*
 * Implements tools/call: handle_tool_call checks the request shape and dispatches to run_js or
 * reset_kernel, and both report through build_tool_result. run_js publishes a deadline and an
 * empty ActiveCall in the shared KernelState, runs the code, then withdraws both and turns what
 * the natives collected into the result. Code failures and timeouts come back as results with
 * isError true. Only bad arguments and a failed reset are failures of the call itself.
 */
#include "js_repl/tools.h"

#include "base/utf8.h"

namespace orvo::js_repl {
namespace {

// Every argument is validated first, so a bad argument fails the call before any shared state
// changes.
Result<json::Value> run_js(ServerState& server, const json::Value& params, const json::Value& arguments) {
  const std::string* code = arguments.find_text("code");
  if (!code) return fail("js requires string `code`");
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  if (const json::Value* t = arguments.find("timeout_ms")) {
    // Only a value the JSON layer holds as an unsigned 64-bit integer of 1 or more is accepted.
    if (t->kind() != json::Kind::u64 || t->as_u64() < 1) return fail("timeout_ms must be a positive integer");
    timeout_ms = t->as_u64();
  }
  // The deadline type holds now plus any 64-bit number of milliseconds.
  static_assert(sizeof(Instant::ns) >= 16);
  if (const json::Value* title = arguments.find("title")) {
    // A title that is not a string counts as zero characters and fails. The count is of UTF-8
    // characters, so 80 multi-byte characters pass even though they exceed 80 bytes.
    const std::size_t chars = title->is_string() ? utf8::char_count(title->as_string()) : 0;
    if (chars < 1 || chars > 80) return fail("title must contain between 1 and 80 characters");
  }
  json::Value request_meta = json::Value::object();
  // The request's _meta is handed to the code as it is, or as an empty object when absent.
  if (const json::Value* meta = params.find("_meta")) request_meta = *meta;

  KernelState& state = *server.state;
  // For example, timeout_ms 30000 gives now plus 30,000,000,000 ns; even the largest 64-bit value
  // fits, because Instant holds 128 bits.
  const Instant deadline = Instant::now().plus_ms(timeout_ms);
  // Cleared before the deadline is set, so a flag left from an earlier call cannot mark this call
  // as timed out.
  state.timed_out = false;
  {
    std::lock_guard lock(state.deadline_mu);
    state.deadline = deadline;
  }
  {
    std::lock_guard lock(state.call_mu);
    state.active_call = ActiveCall{};
    state.active_call->request_meta = std::move(request_meta);
  }

  // Blocks until the code finishes, fails or reaches the deadline; neither lock is held across it.
  auto outcome = server.kernel->run_code(*code);

  {
    // Withdrawn first, so no deadline outlives the call.
    std::lock_guard lock(state.deadline_mu);
    state.deadline.reset();
  }
  ActiveCall call;
  {
    std::lock_guard lock(state.call_mu);
    // The collected output is moved out rather than copied, and no active call is left behind, so
    // later writes from the kernel get false from host_write.
    if (state.active_call) call = std::move(*state.active_call);
    state.active_call.reset();
  }
  while (!call.output.empty() && call.output.back() == '\n') call.output.pop_back();
  if (outcome) return build_tool_result(std::move(call.output), false, std::move(call.images), call.response_meta);

  // On a timeout the engine's error text is replaced by a fixed message naming the limit, such as
  // "JavaScript execution timed out after 30000 ms".
  std::string error = state.timed_out ? "JavaScript execution timed out after " + std::to_string(timeout_ms) + " ms"
                                      : std::move(outcome.error().text);
  // The output may be hundreds of MiB when it is what ran out of memory: it is extended
  // in place, never copied.
  if (call.output.empty()) {
    call.output = std::move(error);
  } else {
    // Earlier output and the error are joined by a single newline.
    call.output.append("\n").append(error);
  }
  return build_tool_result(std::move(call.output), true, std::move(call.images), call.response_meta);
}

// An absent or empty arguments object is accepted; any member makes the reset fail with the kernel
// unchanged.
Result<json::Value> reset_kernel(ServerState& server, const json::Value* arguments) {
  if (arguments && !arguments->as_object().empty()) return fail("js_reset does not accept arguments");
  auto fresh = server.engine->create_kernel(server.state);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  server.kernel = std::move(*fresh);  // the old kernel goes only once the new one exists
  return build_tool_result("js kernel reset", false, {}, json::Value::object());
}

}  // namespace

// Checks run in order: params is an object, name is text, then arguments is an object when
// present. A missing arguments value becomes an empty object for js and a null pointer for
// js_reset.
Result<json::Value> handle_tool_call(ServerState& server, const json::Value& params) {
  if (!params.is_object()) return fail("tools/call params must be an object");
  const std::string* name = params.find_text("name");
  if (!name) return fail("tools/call requires a tool name");
  const json::Value* arguments = params.find("arguments");
  if (arguments && !arguments->is_object()) return fail("tool arguments must be an object");
  if (*name == "js") return run_js(server, params, arguments ? *arguments : json::Value::object());
  if (*name == "js_reset") return reset_kernel(server, arguments);
  return fail("unknown tool: " + *name);
}

// The text item always comes first, followed by one image item for each image, in order. _meta is
// added only when response_meta is an object with members, so an empty object or a non-object
// value is left out.
json::Value build_tool_result(std::string text, bool is_error, std::vector<ImageContent> images,
                              json::Value response_meta) {
  json::Value content = json::Value::array();
  json::Value text_item = json::Value::object();
  text_item.push("type", "text");
  text_item.push("text", std::move(text));
  content.push(std::move(text_item));
  for (ImageContent& image : images) {
    json::Value item = json::Value::object();
    item.push("type", "image");
    item.push("data", std::move(image.data));
    item.push("mimeType", std::move(image.mime_type));
    content.push(std::move(item));
  }
  json::Value result = json::Value::object();
  result.push("content", std::move(content));
  result.push("isError", is_error);
  if (const json::Object* meta = response_meta.if_object(); meta && !meta->empty()) {
    result.push("_meta", std::move(response_meta));
  }
  return result;
}

}  // namespace orvo::js_repl
