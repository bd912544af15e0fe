/*
 * Serves MCP over JSON-RPC 2.0 on standard input and output. run_stdio_server reads raw bytes,
 * cuts them into frames with a LineSplitter and passes each valid UTF-8 line to serve_line.
 * serve_line decodes the line, dispatches by method and writes one reply line for each request,
 * sending tool calls on to handle_tool_call with the shared ServerState. After every reply the
 * engine is asked to reclaim memory. repl_main builds the engine, the shared KernelState and the
 * first kernel before serving, and destroys the kernel before release_computer_use runs on the
 * state.
 */
#include "js_repl/server.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>

#include "base/process.h"
#include "base/utf8.h"
#include "js_repl/computer_use_client.h"

namespace orvo::js_repl {
namespace {

// Sent as the "instructions" of the initialize reply; the 30000 ms it quotes must stay equal to
// kDefaultTimeoutMs in tools.h.
constexpr std::string_view kInstructions =
    "Use `js` to run JavaScript in the persistent QuickJS kernel. When a skill or prompt says to use `orvo_js_repl`, "
    "call this server's `js` execution tool. Calls default to a 30000 ms (30 seconds) timeout when `timeout_ms` is "
    "omitted. The runtime exposes `nodeRepl.cwd`, `nodeRepl.homeDir`, `nodeRepl.tmpDir`, `nodeRepl.requestMeta`, "
    "`nodeRepl.setResponseMeta(...)`, and `await nodeRepl.emitImage(...)`. Top-level bindings persist across `js` "
    "calls until `js_reset`; do not redeclare existing `const` or `let` names. Reuse existing bindings, use top-level "
    "`var` for reusable state that may be assigned again, or choose a fresh descriptive name.";

// The `js` tool's description in tools/list. It states behaviour implemented elsewhere (the
// default timeout, shallow-merged response meta, one image per emitImage call), so a change to
// that behaviour needs this text changed too.
constexpr std::string_view kJsDescription =
    "Run JavaScript in a persistent QuickJS kernel with top-level await. This is the JavaScript execution tool for the "
    "`orvo_js_repl` MCP server; use it whenever instructions say to use `orvo_js_repl`, the Orvo JavaScript REPL MCP, "
    "or run Orvo JavaScript REPL code. If `timeout_ms` is omitted, execution times out after 30000 ms (30 seconds); "
    "pass a larger `timeout_ms` for slow Computer Use automation or other long-running operations. Use `nodeRepl.cwd`, "
    "`nodeRepl.homeDir`, and `nodeRepl.tmpDir` to inspect host paths. Use `nodeRepl.requestMeta` to inspect the "
    "current MCP request `_meta` object during a tool call. Use `nodeRepl.setResponseMeta(meta)` to attach top-level "
    "MCP result `_meta`; repeated calls shallow-merge object keys for the current tool call. Use "
    "`nodeRepl.write(value)` to add output without a newline. Strings are unchanged; other values use console-style "
    "formatting, including BigInt and circular objects. Prefer it over `console.log(...)` for final output; "
    "`console.log(...)` remains useful for debugging or multiple values. Use `await nodeRepl.emitImage(imageLike)` to "
    "return images; each call adds one image to the outer tool result, so call it multiple times to emit multiple "
    "images. Supported image inputs are a base64 data URL, a file URL, or an object with a `url` property. Saved "
    "references to `nodeRepl.write(...)` and `nodeRepl.emitImage(...)` stay reusable across calls. Scheduled "
    "callbacks only run while a JavaScript execution call is active; overdue timers resume at the start of the next "
    "call. Top-level bindings persist across calls until `js_reset`. If a call throws, prior bindings remain "
    "available and bindings that finished initializing before the throw often remain reusable. For reusable names "
    "that may be assigned again later, prefer top-level `var name = ...`; `var` can be redeclared across calls. If "
    "you hit `SyntaxError: Identifier 'x' has already been declared`, reuse the existing binding if possible, "
    "reassign it only if it was declared with `let` or `var`, or pick a new name instead of resetting immediately; a "
    "previous `const x` cannot be changed into `var x`. Use a short `{ ... }` block only for temporary scratch names, "
    "and do not wrap an entire call in block scope if you want those names reusable later. Module imports are not "
    "supported. Prefer `nodeRepl.write(...)` for text or formatted values and `nodeRepl.emitImage(...)` for images.";

constexpr std::string_view kCodeDescription =
    "JavaScript source to execute in the persistent QuickJS kernel. The code runs with top-level await and can use "
    "`sky` and the `nodeRepl` helpers.";
// Its 30000 must match kDefaultTimeoutMs, which run_js uses when the argument is absent.
constexpr std::string_view kTimeoutDescription =
    "Optional execution timeout in milliseconds. Defaults to 30000 (30 seconds) when omitted.";
// The schema caps `title` at 80 characters, and run_js checks that limit by UTF-8 character count
// rather than by bytes.
constexpr std::string_view kTitleDescription = "Short user-facing description of what this code block is doing.";
// reset_kernel builds the replacement kernel through the engine, and the prelude is evaluated in
// every new kernel, which is why the helpers this text mentions come back after a reset.
constexpr std::string_view kResetDescription =
    "Reset the persistent JavaScript kernel and clear all bindings created by prior `js` calls. The `nodeRepl` "
    "helpers and lazy `setupComputerUseRuntime(...)` entrypoint are installed again automatically; `sky` remains "
    "unset until setup is called.";

using json::object_of;

// Writes one JSON-RPC 2.0 error line with no data member. A failure here is the sink's write
// failure, which callers pass up and which ends serving.
Result<void> write_error(rpc::LineSink& out, const json::Value& id, std::int64_t code, std::string message) {
  return out.write_line(rpc::encode_error(rpc::Dialect::jsonrpc2, id, rpc::ErrorObject{code, std::move(message), {}}));
}

// Tells the serving loop whether to read another line or to return.
enum class After { next, stop };

// Handles one line and returns a failure only when writing the reply fails; every other problem
// with the line is answered on the wire.
Result<After> serve_line(std::string_view line, rpc::LineSink& out, ServerState& server) {
  auto decoded = rpc::decode(utf8::trim(line));
  // An undecodable line still gets a reply, with a null id because no id could be read.
  if (!decoded) {
    if (auto w = write_error(out, json::Value(), -32700, "invalid JSON: " + decoded.error().to_string()); !w) {
      return std::unexpected(std::move(w.error()));
    }
    return After::next;
  }
  // When decoding succeeds but yields no message, nothing is written.
  if (!*decoded) return After::next;
  rpc::Message& message = **decoded;
  // Notifications never get a reply; "exit" alone ends the loop.
  if (auto* n = std::get_if<rpc::Notification>(&message)) return n->method == "exit" ? After::stop : After::next;
  auto* request = std::get_if<rpc::Request>(&message);
  // Past this test the message is read as a Response or else as a Malformed value; std::get throws
  // if it is neither.
  if (!request) {
    // An object with an "id" but no text "method" (a reply or a malformed request).
    const json::Value& id = std::holds_alternative<rpc::Response>(message) ? std::get<rpc::Response>(message).id
                                                                           : std::get<rpc::Malformed>(message).id;
    if (auto w = write_error(out, id, -32600, "JSON-RPC method is required"); !w) {
      return std::unexpected(std::move(w.error()));
    }
    return After::next;
  }

  const std::string& method = request->method;
  // Each branch of the chain below sets exactly one of these two, which the encoding after the
  // chain relies on.
  std::optional<json::Value> result;
  std::optional<rpc::ErrorObject> error;
  if (method == "initialize") {
    result = initialize_result();
  } else if (method == "ping") {
    result = json::Value::object();
  } else if (method == "shutdown") {
    // shutdown answers a null result and ends the loop only after that reply is written.
    result = json::Value();
  } else if (method == "tools/list") {
    result = tools_list_result();
  } else if (method == "tools/call") {
    // A request without params is served as if it sent an empty object; a failure of
    // handle_tool_call becomes -32602 carrying that failure's message.
    auto called = handle_tool_call(server, request->params ? *request->params : json::Value::object());
    if (called) {
      result = std::move(*called);
    } else {
      error = rpc::ErrorObject{-32602, called.error().message(), {}};
    }
  } else {
    // -32601 is JSON-RPC's method-not-found code.
    error = rpc::ErrorObject{-32601, "unsupported MCP method: " + method, {}};
  }
  // The reply carries the request's own id so the client can match it to its request.
  const std::string text = result ? rpc::encode_result(rpc::Dialect::jsonrpc2, request->id, std::move(*result))
                                  : rpc::encode_error(rpc::Dialect::jsonrpc2, request->id, std::move(*error));
  if (auto w = out.write_line(text); !w) return std::unexpected(std::move(w.error()));
  // This runs after the write, so the client already has its answer while memory is reclaimed.
  if (server.engine) server.engine->reclaim_memory();
  return method == "shutdown" ? After::stop : After::next;
}

}  // namespace

// Advertises only the tools capability, with listChanged false because tools_list_result always
// returns the same two tools, plus the server's name, version and usage instructions.
json::Value initialize_result() {
  return object_of({{"protocolVersion", "2025-06-18"},
                    {"capabilities", object_of({{"tools", object_of({{"listChanged", false}})}})},
                    {"serverInfo", object_of({{"name", "orvo_js_repl"}, {"version", "0.0.4"}})},
                    {"instructions", kInstructions}});
}

// Lists the two tools handle_tool_call accepts. The `js` schema mirrors run_js's checks: code is
// required, timeout_ms is an integer of at least 1, and title is 1 to 80 characters.
json::Value tools_list_result() {
  json::Value required = json::Value::array();
  required.push("code");
  json::Value js = object_of(
      {{"name", "js"},
       {"description", kJsDescription},
       {"inputSchema",
        object_of({{"type", "object"},
                   {"additionalProperties", false},
                   {"properties",
                    object_of({{"code", object_of({{"type", "string"}, {"description", kCodeDescription}})},
                               {"timeout_ms",
                                object_of({{"type", "integer"}, {"minimum", 1}, {"description", kTimeoutDescription}})},
                               {"title", object_of({{"type", "string"},
                                                    {"minLength", 1},
                                                    {"maxLength", 80},
                                                    {"description", kTitleDescription}})}})},
                   {"required", required}})}});
  // No properties and additionalProperties false, matching reset_kernel, which fails on any
  // non-empty arguments object.
  json::Value reset = object_of(
      {{"name", "js_reset"},
       {"description", kResetDescription},
       {"inputSchema",
        object_of({{"type", "object"}, {"additionalProperties", false}, {"properties", json::Value::object()}})},
       {"annotations", object_of({{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", false}})}});
  json::Value tools = json::Value::array();
  tools.push(std::move(js));
  tools.push(std::move(reset));
  return object_of({{"tools", std::move(tools)}});
}

// Reads standard input in 8 KiB chunks only when no complete frame is queued. Lines are therefore
// served one at a time and in order, and no read happens while a line is being answered.
Result<void> run_stdio_server(int in_fd, rpc::LineSink& out, ServerState& server) {
  // The limit counts the line's "\n"; the splitter counts the bytes before it.
  rpc::LineSplitter splitter(kMaxLine - 1);
  // One read can yield several frames; they wait here and are served one per turn of the loop.
  std::deque<rpc::Frame> ready;
  // Scratch output of a single feed or finish call, cleared before each call.
  std::vector<rpc::Frame> frames;
  char buf[8192];
  bool input_ended = false;
  for (;;) {
    // After end of input there are no further reads, and the queue only drains.
    while (ready.empty() && !input_ended) {
      const ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0) {
        // A read interrupted by a signal is retried rather than treated as a failure.
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno).context("could not read standard input"));
      }
      frames.clear();
      // Zero bytes means end of input; finish lets the splitter emit any frames it still holds.
      if (n == 0) {
        splitter.finish(frames);
        input_ended = true;
      } else {
        splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), frames);
      }
      for (rpc::Frame& f : frames) ready.push_back(std::move(f));
    }
    // An empty queue here means input has ended and every frame was served, which is a normal
    // return.
    if (ready.empty()) return {};
    rpc::Frame frame = std::move(ready.front());
    ready.pop_front();
    // A too-long line is answered with a null id, since its content was never kept, and serving
    // goes on.
    if (frame.kind == rpc::Frame::Kind::too_long) {
      if (auto w = write_error(out, json::Value(), -32600, "MCP request is too large"); !w) {
        return std::unexpected(std::move(w.error()));
      }
      continue;
    }
    // Invalid UTF-8 ends the whole server instead of failing one reply.
    if (!utf8::is_valid(frame.text)) return fail("stream did not contain valid UTF-8", ErrorKind::invalid_data);
    auto after = serve_line(frame.text, out, server);
    if (!after) return std::unexpected(std::move(after.error()));
    if (*after == After::stop) return {};
  }
}

// The engine is made before the shared state and the first kernel. At the end, the kernel is
// destroyed before release_computer_use, whether or not serving failed, and only then is any
// failure reported.
int repl_main() {
  // With SIGPIPE ignored, writing to a closed output pipe comes back as a write error instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Prints the failure chain as one standard error line and yields exit status 1.
  auto report = [](const Error& e) {
    const std::string line = "Orvo JavaScript REPL: " + e.chain_text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  };
  auto engine = engine::Engine::start();
  if (!engine) return report(engine.error());
  ServerState server;
  server.state = std::make_shared<KernelState>();
  // ServerState only borrows the engine; the owning handle stays in `engine` for the rest of this
  // function.
  server.engine = engine->get();
  auto kernel = (*engine)->create_kernel(server.state);
  if (!kernel) return report(kernel.error());
  server.kernel = std::move(*kernel);

  // Replies go to a duplicate of standard output, which the sink owns and closes.
  rpc::FdSink out(process::UniqueFd(::dup(STDOUT_FILENO)));
  auto served = run_stdio_server(STDIN_FILENO, out, server);
  server.kernel.reset();
  release_computer_use(*server.state);
  if (!served) return report(served.error());
  return 0;
}

}  // namespace orvo::js_repl
