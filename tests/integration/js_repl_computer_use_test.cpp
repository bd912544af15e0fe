// orvo_js_repl's Node-like codecs and its Computer Use bridge, through the real binary
// with tests/fakes/fake_computer_use.py as the helper.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_computer_use.h"
#include "js_repl_process.h"

namespace orvo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Case {
  std::string code;
  std::string text;
};

// Every case runs in one kernel, in order, and is judged only by the first text item of its
// result. A thrown error is therefore checked through its message, the same way as written output.
// For example, btoa("€") expects "Invalid character" because € lies above U+00FF.
TEST(JsReplPrelude, BufferAndTextCodecs) {
  JsRepl repl;
  // Worked values from the expectations: "68c3a9" is 0x68 for "h" followed by the two UTF-8 bytes
  // of é. Buffer.concat with a length of 3 cuts "abcd" to "abc", and a length of 4 pads "ab" with
  // a zero byte. Buffer.alloc(5, "xy") repeats the fill to give "xyxyx". Buffer.alloc(2, 257)
  // keeps 257 & 255 = 1 in each byte. For latin1, € keeps its low byte 0xac, and "ascii" maps 0xff
  // to 127.
  const std::vector<Case> cases = {
      {R"(nodeRepl.write(Buffer.from("aGk", "base64").toString()))", "hi"},
      {R"(nodeRepl.write(Buffer.from("hé").toString("hex")))", "68c3a9"},
      {R"(nodeRepl.write(atob("aGVs bG8=")))", "hello"},
      {R"(btoa("€"))", "Invalid character"},
      {R"(nodeRepl.write(btoa("\u00ff") + btoa("ab")))", "/w==YWI="},
      {R"(new TextDecoder("latin1"))", "Only UTF-8 is supported"},
      {R"(nodeRepl.write(new TextDecoder("utf_8").encoding + new TextDecoder("UTF-8").encoding))", "utf-8utf-8"},
      {R"(nodeRepl.write(escape(new TextDecoder().decode(new Uint8Array([0xe2, 0x82])))))", "%uFFFD"},
      {R"(nodeRepl.write(escape(new TextDecoder().decode(new Uint8Array([0xc0, 0x80])))))", "%uFFFD%uFFFD"},
      // A broken continuation goes on after the lead byte; a surrogate is one U+FFFD.
      {R"(nodeRepl.write(escape(new TextDecoder().decode(new Uint8Array([0xe2, 0x41, 0xed, 0xa0, 0x80])))))",
       "%uFFFDA%uFFFD"},
      {"Buffer.from(5)", "Buffer.from expects a string, ArrayBuffer, view, or iterable"},
      {"Buffer.concat(1)", "list must be an Array of Buffers"},
      {R"(Buffer.from("x", "UTF-7"))", "Unknown encoding: UTF-7"},
      {"console.log(Buffer.from([1, 2]))", "{ 0: 1, 1: 2 }"},
      {"nodeRepl.write(typeof __orvoSkyCall + typeof sky + typeof setupComputerUseRuntime)",
       "undefinedundefinedfunction"},
      {R"(nodeRepl.write(typeof queueMicrotask); await new Promise(r => queueMicrotask(r)); nodeRepl.write(" ran"))",
       "function ran"},
      {R"(nodeRepl.write(Buffer.from("\ud83d\ude00\ud800").toString("hex")))", "f09f9880efbfbd"},
      {R"(nodeRepl.write(Buffer.from("hello").toString("base64url") + Buffer.from("aGVsbG8", "base64") + Buffer.from("6869zz", "hex")))",
       "aGVsbG8hellohi"},
      {R"(nodeRepl.write(Buffer.concat([Buffer.from("ab"), Buffer.from("cd")], 3) + Buffer.alloc(5, "xy")))",
       "abcxyxyx"},
      {R"(nodeRepl.write(Buffer.concat([Buffer.from("ab")], 4).toString("hex") + " " + Buffer.alloc(2, 257).toString("hex")))",
       "61620000 0101"},
      {R"({ const b = Buffer.alloc(4); nodeRepl.write(b.write("hi", 1) + b.toString("hex") + b.subarray(1).toString("utf8", 0, 1)) })",
       "200686900h"},
      {R"(nodeRepl.write(JSON.stringify(Buffer.from("ab")) + Buffer.from("ab").equals(new Uint8Array([97, 98]))))",
       R"({"type":"Buffer","data":[97,98]}true)"},
      {R"({ const ab = new Uint8Array([1, 2, 3]).buffer; Buffer.from(ab, 1, 1)[0] = 9; nodeRepl.write(new Uint8Array(ab).join()) })",
       "1,9,3"},
      {R"({ const d = new Uint8Array(2); nodeRepl.write(JSON.stringify(new TextEncoder().encodeInto("é€", d)) + d.join()) })",
       R"({"read":2,"written":2}195,169)"},
      {R"(nodeRepl.write(Buffer.from("ÿ€", "latin1").toString("hex") + Buffer.from([0xff]).toString("ascii").charCodeAt(0)))",
       "ffac127"},
  };
  // EXPECT rather than ASSERT lets every case run after a failure, and the streamed code names the
  // case that failed.
  for (const auto& c : cases) EXPECT_EQ(result_text(repl.js(c.code)), c.text) << c.code;
}

// The fake is declared before the REPL so its environment exists when the REPL is constructed.
// Members are built in declaration order and destroyed in reverse, so the REPL goes first.
class JsReplComputerUse : public ::testing::Test {
 protected:
  FakeComputerUse fake;
  JsRepl repl{fake.env()};

  // Runs sky code after setting the runtime up; the result's text.
  std::string sky(std::string_view code, std::string_view extra = "") {
    // The setup call is repeated on every call, and the test below expects it to return the same
    // object each time. `extra` is spliced into "arguments", which is how a timeout_ms reaches the
    // js tool.
    return result_text(repl.js("await setupComputerUseRuntime(); " + std::string(code), extra));
  }
};

// The first sky operation starts the helper once, with the fake's path and "mcp", and runs the
// handshake in order. That order is initialize as id 1, an initialized notification with no id,
// then the tool call as id 2. Later js calls go on with ids 3 and 4 on the same helper.
TEST_F(JsReplComputerUse, HandshakeAndIdsSurviveReset) {
  EXPECT_EQ(sky("nodeRepl.write(JSON.stringify(await sky.list_apps()))"),
            R"([{"bundleId":"com.apple.finder","name":"Finder"}])");
  EXPECT_EQ(
      fake.stdin_lines(),
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"orvo_js_repl","version":"0.0.4"}}})",
          R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})",
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_apps","arguments":{}}})"}));
  // ASSERT guards the index into starts() below.
  ASSERT_EQ(fake.starts().size(), 1u);
  EXPECT_EQ(json::to_string(fake.starts()[0]), R"([")" + kFakeComputerUse.string() + R"(","mcp"])");

  // With its default answer the fake gives click no value, so String() shows "undefined".
  EXPECT_EQ(sky(R"(nodeRepl.write(String(await sky.click({app: "Finder", x: 1}))))"), "undefined");
  EXPECT_EQ(
      fake.stdin_lines().back(),
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"click","arguments":{"app":"Finder","x":1}}})");

  // A reset kernel has no sky until it is set up again, and the helper stays.
  repl.request(R"({"id":3,"method":"tools/call","params":{"name":"js_reset"}})");
  EXPECT_EQ(result_text(repl.js("nodeRepl.write(typeof sky)")), "undefined");
  // The press after setup goes out as helper id 4, so the reset kept both the helper session and
  // its id counter.
  EXPECT_EQ(sky("await sky.press_key({app: 'Finder', key: 'a'})"), "");
  EXPECT_EQ(
      fake.stdin_lines().back(),
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"press_key","arguments":{"app":"Finder","key":"a"}}})");
  // Still one start: the reset did not stop or replace the helper.
  EXPECT_EQ(fake.starts().size(), 1u);
}

// Each operation shapes the helper's result in its own way. list_apps parses the first text item
// as JSON, so "[1, 2]" comes back as [1,2]. Text that is not JSON fails with a fixed message.
TEST_F(JsReplComputerUse, ValuesByOperation) {
  fake.script(R"({"list_apps":{"answer":{"result":{"content":[{"type":"text","text":"[1, 2]"}]}}}})");
  EXPECT_EQ(sky("nodeRepl.write(JSON.stringify(await sky.list_apps()))"), "[1,2]");
  fake.script(R"({"list_apps":{"answer":{"result":{"content":[{"type":"text","text":"nope"}]}}}})");
  EXPECT_EQ(sky("await sky.list_apps()"), "Computer Use returned an invalid app list");
  // That failure keeps the helper.
  EXPECT_EQ(fake.starts().size(), 1u);

  // get_app_state joins the text items with a blank line and skips the text item that has no text.
  // The app field echoes the argument, or is null when none is given.
  fake.script(
      R"({"get_app_state":{"answer":{"result":{"content":[{"type":"text","text":"one"},{"type":"image","data":"QQ=="},)"
      R"({"type":"text","text":"two"},{"type":"text"}],"isError":false}}}})");
  EXPECT_EQ(sky("nodeRepl.write(JSON.stringify(await sky.get_app_state({app: 'Notes'})))"),
            R"({"app":"Notes","text":"one\n\ntwo","screenshot":null})");
  EXPECT_EQ(sky("nodeRepl.write(JSON.stringify(await sky.get_app_state()))"),
            R"({"app":null,"text":"one\n\ntwo","screenshot":null})");

  // An empty script falls back to the fake's defaults: state text "App=Notes\n0 window" and a
  // screenshot whose url starts as a PNG data URL. emitImage adds a second content item while the
  // written text stays first.
  fake.script("{}");
  auto r = repl.js(
      "await setupComputerUseRuntime(); const state = await sky.get_app_state({app: 'Notes'}); "
      "nodeRepl.write(state.app + '|' + state.text + '|' + state.screenshot.url.slice(0, 22)); "
      "await nodeRepl.emitImage(state.screenshot); nodeRepl.write('|' + String(await sky.click({app: 'Notes'})))");
  EXPECT_EQ(result_text(r), "Notes|App=Notes\n0 window|data:image/png;base64,|undefined");
  // ASSERT guards the at(1) access below.
  ASSERT_EQ(r.find("content")->as_array().size(), 2u);
  EXPECT_EQ(*r.find("content")->at(1)->find_text("mimeType"), "image/png");
}

// Each case scripts one failing click and checks the message. It then checks that no new helper
// started during the failure, that the failed helper is stopped, and that the next click starts a
// fresh helper whose ids begin again at 1.
TEST_F(JsReplComputerUse, FailuresRestartTheHelper) {
  // Here `code` holds a fake script step for click, not JavaScript.
  const std::vector<Case> cases = {
      {R"({"isError":true,"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "a\n\nb"},
      {R"({"answer":{"error":{"code":-1,"message":"nope"}}})", "nope"},
      {R"({"answer":{"error":{"code":-1}}})", "Computer Use request failed"},
      {R"({"answer":"none"})", "Computer Use response has no result"},
      {R"({"answer":"blank"})", "Computer Use helper returned invalid JSON"},
      {R"({"lines":["{\"id\":$ID"]})", "Computer Use helper returned invalid JSON"},
      {R"({"answer":{"exit":3}})", "Computer Use helper closed its session"},
  };
  // A helper is running before each case.
  ASSERT_EQ(sky("await sky.click({app: 'Finder'})"), "");
  for (const auto& c : cases) {
    const std::size_t starts = fake.starts().size();
    // An isError result is a result like any other, wrapped here.
    const std::string step = c.code.starts_with(R"({"isError")") ? R"({"answer":{"result":)" + c.code + "}}" : c.code;
    fake.script(R"({"click":)" + step + "}");
    const std::string text = sky("await sky.click({app: 'Finder'})");
    // An exit is reported with or without " (exit status: 3)", depending on when the bridge learns
    // the status.
    if (c.text.ends_with("session")) {
      EXPECT_TRUE(text == c.text || text == c.text + " (exit status: 3)") << text;
    } else {
      EXPECT_EQ(text, c.text) << c.code;
    }
    // The failed helper is gone, and the next operation starts a new one with a new
    // handshake.
    ASSERT_EQ(fake.pids().size(), starts);
    EXPECT_FALSE(FakeComputerUse::running(fake.pids().back())) << c.code;
    fake.script("{}");
    EXPECT_EQ(sky("await sky.click({app: 'Finder'})"), "") << c.code;
    ASSERT_EQ(fake.starts().size(), starts + 1) << c.code;
    const auto lines = fake.stdin_lines();
    // The last three lines written to the fresh helper are initialize, the initialized
    // notification and the click.
    EXPECT_TRUE(lines[lines.size() - 3].starts_with(R"({"jsonrpc":"2.0","id":1,"method":"initialize")"));
    EXPECT_TRUE(lines.back().starts_with(R"({"jsonrpc":"2.0","id":2,"method":"tools/call")"));
  }

  // Notifications and answers to other ids before the answer are passed over.
  fake.script(
      R"({"click":{"lines":["{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}","{\"id\":99,\"result\":{}}",)"
      R"("[1]","{\"id\":-1}","{\"id\":$ID.0}","{\"id\":\"$ID\",\"error\":{\"message\":\"x\"}}"]}})");
  // Because no new helper starts and the click resolves to undefined, none of the scripted lines
  // is taken as the answer or as a failure. That includes a non-object line, a negative id, and
  // the request id written as a float or as a string.
  const std::size_t before = fake.starts().size();
  EXPECT_EQ(sky("nodeRepl.write(String(await sky.click({app: 'Finder'})))"), "undefined");
  EXPECT_EQ(fake.starts().size(), before);

  // A helper that dies between operations fails the next one (its pipe is closed), and
  // the one after that starts a new helper.
  fake.script(R"({"click":{"exit_after":0}})");
  EXPECT_EQ(sky("await sky.click({app: 'Finder'})"), "");
  fake.script("{}");
  // Whether the write or the read notices the dead helper first decides which of the two messages
  // appears.
  const std::string text = sky("await sky.click({app: 'Finder'})");
  EXPECT_TRUE(text == "Broken pipe" || text.starts_with("Computer Use helper closed its session")) << text;
  EXPECT_EQ(sky("await sky.click({app: 'Finder'})"), "");
  // Exactly one restart across the dead-helper sequence.
  EXPECT_EQ(fake.starts().size(), before + 1);
}

// `extra` sets a 1000 ms timeout. Either the bridge's own timeout or the kernel's execution limit
// may report first, so both messages are accepted.
TEST_F(JsReplComputerUse, DeadlineTerminatesAStalledHelper) {
  // Started first, so that the deadline falls on the stalled request alone.
  ASSERT_EQ(sky("await sky.click({app: 'Finder'})"), "");
  fake.script(R"({"click":{"answer":"stall"}})");
  const auto start = Clock::now();
  const std::string text = sky("await sky.click({app: 'Finder'})", R"(,"timeout_ms":1000)");
  const auto took = Clock::now() - start;
  EXPECT_TRUE(text == "Computer Use request timed out" || text == "JavaScript execution timed out after 1000 ms")
      << text;
  EXPECT_GE(took, 1s);
  // Only a guard against a call that outlives its deadline: several times the 1 s
  // deadline and the 2 s kill grace that follows it, for a loaded machine.
  EXPECT_LT(took, 15s);
  // The stalled helper is terminated once, and the next click is the second start overall, the
  // first start being the warm-up above.
  EXPECT_EQ(fake.terms(), 1u);
  fake.script("{}");
  EXPECT_EQ(sky("await sky.click({app: 'Finder'})"), "");
  EXPECT_EQ(fake.starts().size(), 2u);
}

// Stderr chunks are split at LF, with CR LF becoming LF, and each line is echoed with the "Orvo
// Computer Use: " prefix. An error result for a matching app name carries the _meta flag.
// Surrounding blanks are trimmed before matching.
TEST_F(JsReplComputerUse, StderrIsEchoedAndChromeIsMarked) {
  fake.script(R"({"click":{"stderr":["warn\r\n","two\nthree"],"answer":{"error":{"message":"no"}}}})");
  auto r = repl.js("await setupComputerUseRuntime(); await sky.click({app: ' Google Chrome '})");
  EXPECT_EQ(json::to_string(r),
            R"({"content":[{"type":"text","text":"no"}],"isError":true,"_meta":{"codex/computerUseChrome":true}})");
  fake.script("{}");
  for (std::string_view app :
       {"/Applications/Google Chrome.app", "com.google.CHROME", "C:\\Apps\\google chrome.app\\x"}) {
    // to_string gives a quoted JavaScript literal, so the backslashes in the third name survive.
    // No setup call is needed because the runtime persists from the previous js call.
    r = repl.js("await sky.type_text({app: " + json::to_string(json::Value(std::string(app))) + ", text: 'x'})");
    EXPECT_NE(r.find("_meta"), nullptr) << app;
  }
  // No flag is set for list_apps, for a different name variant, for a ".apps" suffix, or for an
  // app given only through a getter.
  for (std::string_view code :
       {"await sky.list_apps({app: 'chrome'})", "await sky.click({app: 'Chrome Canary'})",
        "await sky.click({app: '/x/Google Chrome.apps'})", "await sky.click({get app() { return 'chrome' }})"}) {
    EXPECT_EQ(repl.js(code).find("_meta"), nullptr) << code;
  }

  // Expected: the same frozen object from both setups, equal to the global sky, with target "mac".
  // It is stored under the global symbol, and none of that property's descriptor attributes are
  // true.
  EXPECT_EQ(result_text(repl.js("const a = await setupComputerUseRuntime(); const b = await setupComputerUseRuntime(); "
                                "nodeRepl.write([a === b, Object.isFrozen(a), sky === a, sky.target, "
                                "globalThis[Symbol.for('zururu.computer-use.runtime')] === a, "
                                "Object.entries(Object.getOwnPropertyDescriptor(globalThis, "
                                "Symbol.for('zururu.computer-use.runtime'))).filter(([k, v]) => v === true).length])")),
            "[ true, true, true, mac, true, 0 ]");

  // The pid is taken before finish, and closing stdin must end both the REPL (status 0) and the
  // helper.
  const pid_t helper = fake.pids().back();
  auto ended = repl.finish();
  EXPECT_EQ(ended.status, 0);
  EXPECT_NE(ended.err.find("Orvo Computer Use: warn\nOrvo Computer Use: two\nOrvo Computer Use: three\n"),
            std::string::npos)
      << ended.err;
  EXPECT_FALSE(FakeComputerUse::running(helper));
}

TEST_F(JsReplComputerUse, AnOverlongStderrLineIsEchoedAsItsPrefix) {
  // 80,001 bytes without a line feed, then two short lines. The first 64 KiB end inside the
  // 32,768th "é": the echo ends at the whole character before it.
  std::string line = "a";
  for (int i = 0; i < 40'000; ++i) line += "é";
  fake.script(R"({"click":{"stderr":[)" + json::to_string(json::Value(line)) +
              R"(,"\nafter\n","last"],"answer":{"error":{"message":"no"}}}})");
  EXPECT_EQ(sky("await sky.click({app: 'Notes'})"), "no");
  // 65,535 bytes: "a" plus 32,767 whole é of two bytes each.
  const std::string prefix = line.substr(0, 65'535);
  // The failed call shut the helper down; its last line is echoed once its pipe ends.
  EXPECT_TRUE(repl.wait_for_error_output("Orvo Computer Use: last\n"));
  auto ended = repl.finish();
  EXPECT_EQ(ended.status, 0);
  EXPECT_NE(ended.err.find("Orvo Computer Use: " + prefix + "\nOrvo Computer Use: after\nOrvo Computer Use: last\n"),
            std::string::npos)
      << ended.err.substr(0, 200);
  // The split character is not echoed, and "after" follows the prefix directly, so the rest of the
  // overlong line is dropped.
  EXPECT_EQ(ended.err.find(prefix + "é"), std::string::npos);
}

// The fake's first environment entry is dropped, and ORVO_COMPUTER_USE_SERVER is removed from the
// inherited environment. The first sky operation must then fail with a message, and the fake's
// empty log shows nothing was started.
TEST(JsReplComputerUseSetup, UnsetServerStartsNothing) {
  FakeComputerUse fake;
  auto env = fake.env();
  env.erase(env.begin());
  JsRepl repl(env, {"ORVO_COMPUTER_USE_SERVER"});
  EXPECT_EQ(result_text(repl.js("await setupComputerUseRuntime(); await sky.list_apps()")),
            "ORVO_COMPUTER_USE_SERVER is required before the first sky operation");
  EXPECT_TRUE(fake.log().empty());
}

// A path that cannot be started is named in the failure message.
TEST(JsReplComputerUseSetup, MissingProgramFailsToStart) {
  JsRepl repl(std::vector<std::pair<std::string, std::string>>{{"ORVO_COMPUTER_USE_SERVER", "/nonexistent/helper"}});
  EXPECT_EQ(result_text(repl.js("await setupComputerUseRuntime(); await sky.list_apps()")),
            "failed to start /nonexistent/helper");
}

// A 2,000,000-byte screenshot encodes to (2,000,000 + 2) / 3 × 4 = 2,666,668 base64 characters.
// read_line's incremental scan keeps that long response line cheap.
TEST_F(JsReplComputerUse, WholeProgramWithAScreenshot) {
  fake.script(R"({"get_app_state":{"screenshot_bytes":2000000}})");
  auto r = repl.js(
      "await setupComputerUseRuntime(); const apps = await sky.list_apps(); "
      "const state = await sky.get_app_state({app: apps[0].name}); "
      "await nodeRepl.emitImage(state.screenshot); nodeRepl.write(state.text)");
  EXPECT_FALSE(result_is_error(r));
  EXPECT_EQ(result_text(r), "App=Finder\n0 window");
  const auto& content = r.find("content")->as_array();
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[1].find_text("data")->size(), (2000000 + 2) / 3 * 4);

  const pid_t helper = fake.pids().back();
  EXPECT_TRUE(FakeComputerUse::running(helper));
  // After shutdown the REPL answers with a null result and exits on its own. That is why finish
  // leaves stdin open, and the helper must be gone afterwards.
  EXPECT_EQ(repl.request(R"({"jsonrpc":"2.0","id":4,"method":"shutdown"})"),
            *json::parse(R"({"jsonrpc":"2.0","id":4,"result":null})"));
  EXPECT_EQ(repl.finish(false).status, 0);
  EXPECT_FALSE(FakeComputerUse::running(helper));
}

}  // namespace
}  // namespace orvo::testing
