// orvo_js_repl through its real binary over stdio: the MCP framing and fixed answers,
// the js and js_reset tools, the host natives and the limits.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "js_repl_process.h"
#include "support/temp_dir.h"

namespace orvo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The fixed answers, byte for byte.
constexpr std::string_view kInitializeResult =
    R"json({"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"orvo_js_repl","version":"0.0.4"},"instructions":"Use `js` to run JavaScript in the persistent QuickJS kernel. When a skill or prompt says to use `orvo_js_repl`, call this server's `js` execution tool. Calls default to a 30000 ms (30 seconds) timeout when `timeout_ms` is omitted. The runtime exposes `nodeRepl.cwd`, `nodeRepl.homeDir`, `nodeRepl.tmpDir`, `nodeRepl.requestMeta`, `nodeRepl.setResponseMeta(...)`, and `await nodeRepl.emitImage(...)`. Top-level bindings persist across `js` calls until `js_reset`; do not redeclare existing `const` or `let` names. Reuse existing bindings, use top-level `var` for reusable state that may be assigned again, or choose a fresh descriptive name."})json";
constexpr std::string_view kToolsListResult =
    R"json({"tools":[{"name":"js","description":"Run JavaScript in a persistent QuickJS kernel with top-level await. This is the JavaScript execution tool for the `orvo_js_repl` MCP server; use it whenever instructions say to use `orvo_js_repl`, the Orvo JavaScript REPL MCP, or run Orvo JavaScript REPL code. If `timeout_ms` is omitted, execution times out after 30000 ms (30 seconds); pass a larger `timeout_ms` for slow Computer Use automation or other long-running operations. Use `nodeRepl.cwd`, `nodeRepl.homeDir`, and `nodeRepl.tmpDir` to inspect host paths. Use `nodeRepl.requestMeta` to inspect the current MCP request `_meta` object during a tool call. Use `nodeRepl.setResponseMeta(meta)` to attach top-level MCP result `_meta`; repeated calls shallow-merge object keys for the current tool call. Use `nodeRepl.write(value)` to add output without a newline. Strings are unchanged; other values use console-style formatting, including BigInt and circular objects. Prefer it over `console.log(...)` for final output; `console.log(...)` remains useful for debugging or multiple values. Use `await nodeRepl.emitImage(imageLike)` to return images; each call adds one image to the outer tool result, so call it multiple times to emit multiple images. Supported image inputs are a base64 data URL, a file URL, or an object with a `url` property. Saved references to `nodeRepl.write(...)` and `nodeRepl.emitImage(...)` stay reusable across calls. Scheduled callbacks only run while a JavaScript execution call is active; overdue timers resume at the start of the next call. Top-level bindings persist across calls until `js_reset`. If a call throws, prior bindings remain available and bindings that finished initializing before the throw often remain reusable. For reusable names that may be assigned again later, prefer top-level `var name = ...`; `var` can be redeclared across calls. If you hit `SyntaxError: Identifier 'x' has already been declared`, reuse the existing binding if possible, reassign it only if it was declared with `let` or `var`, or pick a new name instead of resetting immediately; a previous `const x` cannot be changed into `var x`. Use a short `{ ... }` block only for temporary scratch names, and do not wrap an entire call in block scope if you want those names reusable later. Module imports are not supported. Prefer `nodeRepl.write(...)` for text or formatted values and `nodeRepl.emitImage(...)` for images.","inputSchema":{"type":"object","additionalProperties":false,"properties":{"code":{"type":"string","description":"JavaScript source to execute in the persistent QuickJS kernel. The code runs with top-level await and can use `sky` and the `nodeRepl` helpers."},"timeout_ms":{"type":"integer","minimum":1,"description":"Optional execution timeout in milliseconds. Defaults to 30000 (30 seconds) when omitted."},"title":{"type":"string","minLength":1,"maxLength":80,"description":"Short user-facing description of what this code block is doing."}},"required":["code"]}},{"name":"js_reset","description":"Reset the persistent JavaScript kernel and clear all bindings created by prior `js` calls. The `nodeRepl` helpers and lazy `setupComputerUseRuntime(...)` entrypoint are installed again automatically; `sky` remains unset until setup is called.","inputSchema":{"type":"object","additionalProperties":false,"properties":{}},"annotations":{"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false}}]})json";

TEST(JsReplProtocol, FixedAnswersAndErrors) {
  JsRepl repl;
  // An old protocol version is answered with ours; ids come back as they were sent.
  ASSERT_TRUE(repl.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"));
  EXPECT_EQ(repl.read_line(), R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(kInitializeResult) + "}");
  ASSERT_TRUE(repl.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_EQ(repl.read_line(), R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(kToolsListResult) + "}");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":-1.5,"method":"ping"})", R"({"jsonrpc":"2.0","id":-1.5,"result":{}})"},
      {R"({"id":"s","method":"ping"})", R"({"jsonrpc":"2.0","id":"s","result":{}})"},
      {R"({"id":5})", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"JSON-RPC method is required"}})"},
      {R"({"id":5,"method":1})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"JSON-RPC method is required"}})"},
      {R"({"id":6,"method":"exit"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"unsupported MCP method: exit"}})"},
      {R"({"id":7,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"unsupported MCP method: resources/list"}})"},
      {R"({"id":8,"method":"tools/call","params":[]})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"tools/call params must be an object"}})"},
      {R"({"id":9,"method":"tools/call","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"tools/call requires a tool name"}})"},
      {R"({"id":10,"method":"tools/call","params":{"name":"x","arguments":null}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"tool arguments must be an object"}})"},
      {R"({"id":11,"method":"tools/call","params":{"name":"x"}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"unknown tool: x"}})"},
      {R"({"id":12,"method":"tools/call","params":{"name":"js","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"js requires string `code`"}})"},
      {R"({"id":13,"method":"tools/call","params":{"name":"js_reset","arguments":{"a":1}}})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32602,"message":"js_reset does not accept arguments"}})"},
  };
  for (const auto& [line, answer] : cases) {
    ASSERT_TRUE(repl.send(line));
    EXPECT_EQ(repl.read_line(), answer) << line;
  }

  // Lines that get no answer: arrays (batches included), other values, notifications,
  // objects without "id" and "method". The ping after them shows nothing was written.
  for (std::string_view line :
       {R"([{"id":1,"method":"ping"}])", "42", R"({"method":"notifications/initialized"})", R"({"result":1})"}) {
    ASSERT_TRUE(repl.send(line));
  }
  // A blank line is not JSON.
  ASSERT_TRUE(repl.send("  \r"));
  const std::string blank = repl.read_line();
  EXPECT_TRUE(blank.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON: )"))
      << blank;
  ASSERT_TRUE(repl.send(R"({"id":99,"method":"ping"})"));
  EXPECT_EQ(repl.read_line(), R"({"jsonrpc":"2.0","id":99,"result":{}})");

  // The notification "exit" ends the program quietly.
  ASSERT_TRUE(repl.send(R"({"method":"exit"})"));
  auto ended = repl.finish(false);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.rest, "");
}

TEST(JsReplProtocol, LineLimitAndStops) {
  JsRepl repl;
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  // 16,777,217 bytes with the "\n": refused, and the next line is served.
  std::string over(kLimit, ' ');
  over.back() = '1';
  ASSERT_TRUE(repl.send(over));
  EXPECT_EQ(repl.read_line(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"MCP request is too large"}})");
  ASSERT_TRUE(repl.send(R"({"id":1,"method":"ping"})"));
  EXPECT_EQ(repl.read_line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Exactly 16,777,216 bytes with the "\n" is read and parsed.
  std::string exact = R"({"id":2,"method":"ping"})";
  exact.append(kLimit - 1 - exact.size(), ' ');
  ASSERT_TRUE(repl.send(exact));
  EXPECT_EQ(repl.read_line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");

  // shutdown: null, status 0, and the line after it is never served.
  ASSERT_TRUE(repl.send_raw("{\"id\":3,\"method\":\"shutdown\"}\n{\"id\":4,\"method\":\"ping\"}\n"));
  EXPECT_EQ(repl.read_line(), R"({"jsonrpc":"2.0","id":3,"result":null})");
  auto ended = repl.finish(false);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.rest, "");
}

TEST(JsReplProtocol, InvalidUtf8IsFatal) {
  JsRepl repl;
  ASSERT_TRUE(repl.send("{\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}"));
  auto ended = repl.finish(false);
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.rest, "");
  EXPECT_EQ(ended.err, "Orvo JavaScript REPL: stream did not contain valid UTF-8\n");
}

TEST(JsReplProtocol, LastLineWithoutNewlineIsServed) {
  JsRepl repl;
  ASSERT_TRUE(repl.send_raw(R"({"id":1,"method":"ping"})"));
  auto ended = repl.finish();
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.rest, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

TEST(JsReplTools, OutputErrorsAndTimers) {
  JsRepl repl;
  auto r = repl.js(R"(console.log("a", 1, {b: [1, "x"]}))");
  EXPECT_EQ(result_text(r), "a 1 { b: [ 1, x ] }");
  EXPECT_FALSE(result_is_error(r));
  EXPECT_EQ(json::to_string(repl.js("1 + 1")), R"({"content":[{"type":"text","text":""}],"isError":false})");

  struct Case {
    std::string code;
    std::string text;
  };
  const std::vector<Case> failures = {
      {R"(nodeRepl.write("partial"); throw new Error("broken"))", "partial\nbroken"},
      {"throw 42", "Exception generated by QuickJS"},
      {"throw {a: 1}", "Exception generated by QuickJS"},
      {R"(throw "boom")", "boom"},
      {R"(class E extends TypeError {}; throw new E("sub"))", "sub"},
      {R"(const e = new Error("m"); e.message = 5; e.stack = "st"; throw e)", "st"},
      {std::string("1\0", 2) + "2",
       "String contained internal null bytes: nul byte found in provided data at position: 1"},
      {"await Promise.reject(new Error(\"late\"))", "late"},
      {"await null; throw new Error(\"\")", ""},
  };
  for (const auto& c : failures) {
    r = repl.js(c.code);
    EXPECT_TRUE(result_is_error(r)) << c.code;
    EXPECT_EQ(result_text(r), c.text) << c.code;
  }

  // A promise nothing can settle fails at once with its own error, not the call's time-out.
  r = repl.js("await new Promise(() => {})");
  EXPECT_EQ(result_text(r), "Error blocking on a promise resulted in a dead lock");

  // A timer awaited: the thread sleeps until it is due.
  auto start = Clock::now();
  r = repl.js("await new Promise(r => setTimeout(r, 50)); console.log('done')");
  const auto took = Clock::now() - start;
  EXPECT_EQ(result_text(r), "done");
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 10s);  // woken by the timer, well before the call's 30 s time-out

  // A timer left by one call fires before the next call's code.
  r = repl.js("setTimeout(() => console.log('fired'), 10); console.log('set')");
  EXPECT_EQ(result_text(r), "set");
  ASSERT_TRUE(repl.js("await new Promise(r => setTimeout(r, 40))").is_object());
  r = repl.js("setTimeout(() => console.log('second'), 10)");
  std::this_thread::sleep_for(20ms);  // the timer must be overdue when the next call starts (at least)
  r = repl.js("console.log('code')");
  EXPECT_EQ(result_text(r), "second\ncode");

  // An endless loop stops at the deadline; what was bound before stays.
  ASSERT_FALSE(result_is_error(repl.js("var kept = 7")));
  start = Clock::now();
  r = repl.js("console.log('before'); for (;;) {}", R"(,"timeout_ms":1000)");
  const auto looped = Clock::now() - start;
  EXPECT_TRUE(result_is_error(r));
  EXPECT_EQ(result_text(r), "before\nJavaScript execution timed out after 1000 ms");
  EXPECT_GE(looped, 1s);
  // Stopped at the deadline, not left to run: several times the 1 s, for a loaded machine.
  EXPECT_LT(looped, 10s);
  EXPECT_EQ(result_text(repl.js("console.log(kept)")), "7");
  // A timeout while waiting on timers.
  r = repl.js("await new Promise(r => setTimeout(r, 5000))", R"(,"timeout_ms":50)");
  EXPECT_EQ(result_text(r), "JavaScript execution timed out after 50 ms");
}

TEST(JsReplTools, BindingsPersistUntilReset) {
  JsRepl repl;
  ASSERT_FALSE(result_is_error(repl.js("let a = await Promise.resolve(3)")));
  EXPECT_EQ(result_text(repl.js("console.log(a)")), "3");
  // Declarations of code with top-level await become globals of every kind.
  ASSERT_FALSE(result_is_error(
      repl.js("await null; function f() { return 'f' } class C {} const {p, q: [r]} = {p: 1, q: [2]}; var v = 5, w")));
  EXPECT_EQ(result_text(repl.js("console.log(f(), typeof C, p, r, v, w)")), "f function 1 2 5 undefined");
  EXPECT_EQ(result_text(repl.js("let a = 1")), "redeclaration of let a");
  // A var anywhere outside a nested function is a global, as in a script: in a block, a
  // branch, a loop body or a for head; redeclared without a value it keeps its value.
  ASSERT_FALSE(result_is_error(
      repl.js("await null; { var b1 = 1 } for (var b2 = 0; b2 < 3; b2++) {} for (var b3 in {x: 1}) {} "
              "for (var [b4, b5] of [[4, 5]]) {} if (b1) var b6 = 6; switch (b1) { case 1: var b7 = 7 } "
              "try { var b8 = 8 } finally {} function g() { var local = 1 } var v")));
  EXPECT_EQ(result_text(repl.js("console.log(b1, b2, b3, b4, b5, b6, b7, b8, typeof local, v)")),
            "1 3 x 4 5 6 7 8 undefined 5");
  // A const stays read-only, in its call and in later ones.
  EXPECT_EQ(result_text(repl.js("await null; const k = 1; k = 2")), "invalid assignment to const 'k'");
  for (std::string_view code : {"k = 3", "await null; k = 3", "var k = 3"}) {
    EXPECT_EQ(result_text(repl.js(code)), "\"k\" is read-only") << code;
  }
  EXPECT_TRUE(result_is_error(repl.js("let k = 4")));
  EXPECT_EQ(result_text(repl.js("console.log(k, p)")), "1 1");
  EXPECT_EQ(result_text(repl.js("p = 0")), "\"p\" is read-only");
  // Positions past characters outside the BMP, CRLF line ends, for await and comments.
  ASSERT_FALSE(result_is_error(repl.js("const s1 = \"ü😀\"; await null; const s2 = s1 + '!'")));
  ASSERT_FALSE(
      result_is_error(repl.js("async function* gen() { yield 1; yield 2 }\r\nlet total = 0\r\n"
                              "for await (const v of gen()) total += v // the end")));
  EXPECT_EQ(result_text(repl.js("console.log(s2, total, typeof gen)")), "ü😀! 3 function");
  EXPECT_EQ(result_text(repl.js("import x from 'y'; await 1")),
            "import declarations may only appear at top level of a module");

  auto reset = repl.request(R"({"id":3,"method":"tools/call","params":{"name":"js_reset"}})");
  EXPECT_EQ(
      json::to_string(reset),
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"js kernel reset"}],"isError":false}})");
  reset = repl.request(R"({"id":4,"method":"tools/call","params":{"name":"js_reset","arguments":{}}})");
  EXPECT_EQ(result_text(*reset.find("result")), "js kernel reset");
  EXPECT_EQ(result_text(repl.js("console.log(typeof a, typeof f, typeof __orvoWrite, typeof __orvoRunTimer)")),
            "undefined undefined undefined undefined");
}

TEST(JsReplTools, ArgumentChecks) {
  JsRepl repl;
  auto error_of = [&](std::string_view arguments) {
    auto response = repl.request(R"({"id":1,"method":"tools/call","params":{"name":"js","arguments":)" +
                                 std::string(arguments) + "}}");
    const json::Value* error = response.find("error");
    return error ? *error->find_text("message") : std::string("accepted");
  };
  for (std::string_view bad : {"0", "-5", "1.5", "1000.0", R"("1000")", "1e3", "18446744073709551616"}) {
    EXPECT_EQ(error_of(R"({"code":"1","timeout_ms":)" + std::string(bad) + "}"),
              "timeout_ms must be a positive integer")
        << bad;
  }
  EXPECT_EQ(error_of(R"({"code":"1","timeout_ms":18446744073709551615})"), "accepted");

  std::string title80;
  for (int i = 0; i < 80; ++i) title80 += "é";
  EXPECT_EQ(error_of(R"({"code":"1","title":")" + title80 + R"("})"), "accepted");
  for (const std::string& bad : {"\"" + title80 + "x\"", std::string(R"("")"), std::string("1")}) {
    EXPECT_EQ(error_of(R"({"code":"1","title":)" + bad + "}"), "title must contain between 1 and 80 characters") << bad;
  }
}

TEST(JsReplTools, ImagesAndMetadata) {
  test_support::TempDir dir("orvo-js-repl");
  std::ofstream(dir / "anim.GIF") << "GIF89a";
  std::ofstream(dir / "text.png") << "not a picture";
  std::ofstream(dir / "notes.txt") << "not a picture either";
  const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  std::ofstream(dir / "shot.gif", std::ios::binary) << png;

  JsRepl repl;
  auto r = repl.js(R"(await nodeRepl.emitImage("data:image/png;base64,QQ=="); )"
                   R"(await nodeRepl.emitImage({url: "file://)" +
                   (dir / "anim.GIF").string() +
                   R"("}); )"
                   R"(await nodeRepl.emitImage("file://)" +
                   (dir / "shot.gif").string() + R"("))");
  EXPECT_EQ(json::to_string(r),
            R"({"content":[{"type":"text","text":""},{"type":"image","data":"QQ==","mimeType":"image/png"},)"
            R"({"type":"image","data":"R0lGODlh","mimeType":"image/gif"},)"
            R"({"type":"image","data":"iVBORw0KGgoAAA==","mimeType":"image/png"}],"isError":false})");

  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string url;
    std::string text;
  };
  const std::vector<Case> failures = {
      {"data:text/plain;base64,QQ==", "emitImage only accepts image data"},
      {"data:image/png,QQ==", "image data URL must use base64"},
      {"data:image/png;base64", "image data URL has no payload"},
      {"data:image/png;base64,QQ=", "image data URL contains invalid base64"},
      {"DATA:image/png;base64,QQ==", "emitImage expects a base64 data URL or file URL"},
      {"file:///tmp/%FF", "file URL is not UTF-8"},
      {"file:///tmp/%4", "file URL contains invalid percent encoding"},
      {"file://" + (dir / "text.png").string(), "could not determine the image MIME type"},
      {"file://" + (dir / "missing%20file.png").string(),
       "could not read image " + (dir / "missing file.png").string()},
      // Neither a FIFO nor a device is read: either would block or fill memory.
      {"file://" + fifo, "could not read image " + fifo},
      // A NUL would cut the path the system opens: notes.txt, typed by the ".gif" after it.
      {"file://" + (dir / "notes.txt%00.gif").string(),
       "could not read image " + (dir / "notes.txt").string() + std::string("\0.gif", 5)},
      {"file:///dev/zero", "could not read image /dev/zero"},
  };
  for (const auto& c : failures) {
    r = repl.js("await nodeRepl.emitImage(" + json::to_string(json::Value(c.url)) + ")");
    EXPECT_EQ(result_text(r), c.text) << c.url;
    EXPECT_TRUE(result_is_error(r));
  }
  EXPECT_EQ(result_text(repl.js("await nodeRepl.emitImage(5)")),
            "emitImage expects a data URL, file URL, or { url } object");

  // Response metadata merges shallowly, and survives a failing call.
  r = repl.js(R"(nodeRepl.setResponseMeta({a: 1}); nodeRepl.setResponseMeta({b: 2, a: 3}); throw new Error("x"))");
  EXPECT_EQ(json::to_string(r), R"({"content":[{"type":"text","text":"x"}],"isError":true,"_meta":{"a":3,"b":2}})");
  EXPECT_EQ(result_text(repl.js("nodeRepl.setResponseMeta([1])")), "response metadata must be an object");
  // The request's metadata is visible for that call only.
  EXPECT_EQ(result_text(repl.js("console.log(nodeRepl.requestMeta.x)", "", R"({"x":1})")), "1");
  EXPECT_EQ(result_text(repl.js("console.log(Object.keys(nodeRepl.requestMeta).length)")), "0");
}

TEST(JsReplTools, MemoryLimitsLeaveTheKernelUsable) {
  JsRepl repl;
  // Each call may run for two minutes, and is waited for a little longer: the limits only
  // guard against a hang. A call stopped by its deadline would answer a timeout, so the
  // "out of memory" text shows memory stopped it; bench/js_repl_bench.cpp measures how soon.
  constexpr std::string_view kDeadline = R"(,"timeout_ms":120000)";
  constexpr auto kWait = 150s;

  // Typed arrays live outside the engine's heap, and their pages are mapped fresh and
  // untouched: they count when allocated. Each array writes a dot, so the text tells how
  // many were made before the stop: the limit's worth (16) and what a few ticks of the
  // interrupt handler let through, never the tens of thousands the address space holds.
  // Twice in a row: what the first call left is given back after its answer.
  for (int round = 0; round < 2; ++round) {
    auto r = repl.js("{ const l = []; for (;;) { l.push(new Uint8Array(16 << 20)); nodeRepl.write('.') } }", kDeadline,
                     "", kWait);
    EXPECT_TRUE(result_is_error(r));
    const std::string text = result_text(r);
    ASSERT_TRUE(text.ends_with("\nout of memory")) << text.substr(0, 200);
    const std::size_t arrays = text.size() - std::string_view("\nout of memory").size();
    EXPECT_GE(arrays, 16u);
    EXPECT_LT(arrays, 4096u);
    EXPECT_EQ(text.find_first_not_of('.'), arrays);
    EXPECT_EQ(result_text(repl.js("console.log(6 * 7)")), "42");
  }
  // Plain objects fill the engine's own heap.
  auto r = repl.js("{ const a = []; for (;;) a.push({n: a.length}); }", kDeadline, "", kWait);
  EXPECT_TRUE(result_is_error(r));
  EXPECT_EQ(result_text(r), "out of memory");
  EXPECT_EQ(result_text(repl.js("console.log(6 * 7)")), "42");
  // Endless output counts too: the call fails instead of the process growing until it
  // is killed.
  r = repl.js("for (;;) nodeRepl.write('xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx')", kDeadline,
              "", kWait);
  EXPECT_TRUE(result_is_error(r));
  EXPECT_TRUE(result_text(r).ends_with("xx\nout of memory"));
  EXPECT_EQ(result_text(repl.js("console.log(6 * 7)")), "42");
}

TEST(JsReplPrelude, FormattingTimersAndNodeRepl) {
  JsRepl repl;
  struct Case {
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"console.log(); console.log('x')", "\nx"},
      {"const o = {a: 1}; o.self = o; console.log(o)", "{ a: 1, self: [Circular] }"},
      {"{ const s = {k: 1}; console.log([s, s], [], {}) }", "[ { k: 1 }, { k: 1 } ] [  ] {  }"},
      {"function named() {} console.log(named, () => 1, Symbol('s'), null, 1.5, true)",
       "[Function: named] [Function] Symbol(s) null 1.5 true"},
      {"console.log(new Uint8Array([1, 2]), new Map([[1, 2]]), 10n)", "{ 0: 1, 1: 2 } {  } 10n"},
      {"{ const e = new Error('m'); e.stack = ''; console.log(e) }", "Error: m"},
      {"nodeRepl.write('a'); nodeRepl.write({b: 'c'}); const w = nodeRepl.write; w(1)", "a{ b: c }1"},
      {"queueMicrotask(() => console.log('micro')); console.log('script')", "script\nmicro"},
      {"setTimeout(5)", "The \"callback\" argument must be of type function"},
      {"{ const fired = [];"
       "  const t = ['a', 'b', 'c', 'd', 'e'].map(n => setTimeout(() => fired.push(n), 1));"
       "  clearTimeout(t[0]); clearTimeout(+t[1]); clearTimeout(String(t[2])); t[3].close();"
       "  clearTimeout(0); clearTimeout(-1); clearTimeout(1.5);"
       "  t[4].unref();"
       "  await new Promise(r => setTimeout(r, 20));"
       "  console.log(fired.join(), t[4].hasRef(), typeof +t[4]) }",
       "e false number"},
      {"{ let n = 0; await new Promise(r => { const h = setInterval(() => { if (++n === 3) { clearInterval(h); r(); } "
       "}, 1); }); console.log(n) }",
       "3"},
      {"await new Promise(r => setTimeout((x, y) => { console.log(x + y); r(); }, '5', 2, 3))", "5"},
      {"setTimeout(() => { throw new Error('from a timer') }, 1); await new Promise(r => setTimeout(r, 30))",
       "from a timer"},
      {"console.log(Object.isFrozen(nodeRepl), Object.isFrozen(nodeRepl.env), Object.keys(nodeRepl.env).length,"
       " nodeRepl.cwd === " +
           json::to_string(json::Value(std::filesystem::current_path().string())) +
           ", global === globalThis, typeof tmpDir, nodeRepl.homeDir === " +
           json::to_string(json::Value(std::string(std::getenv("HOME") ? std::getenv("HOME") : ""))) + ")",
       "true true 0 true true string true"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(repl.js(c.code)), c.text) << c.code;
}

TEST(JsReplProgram, WholeSession) {
  JsRepl repl;
  ASSERT_TRUE(repl.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})").find("result"));
  ASSERT_TRUE(repl.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})").find("result"));
  EXPECT_EQ(result_text(repl.js("var n = 1")), "");
  EXPECT_EQ(result_text(repl.js("n += 1; nodeRepl.write(n)")), "2");
  EXPECT_EQ(result_text(repl.js("nodeRepl.write([n, {x: null}, 2n, undefined])")), "[ 2, { x: null }, 2n, undefined ]");
  EXPECT_EQ(result_text(*repl.request(R"({"id":3,"method":"tools/call","params":{"name":"js_reset"}})").find("result")),
            "js kernel reset");
  EXPECT_EQ(repl.request(R"({"jsonrpc":"2.0","id":4,"method":"shutdown"})"),
            *json::parse(R"({"jsonrpc":"2.0","id":4,"result":null})"));
  auto ended = repl.finish(false);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.err, "");
}

}  // namespace
}  // namespace orvo::testing
