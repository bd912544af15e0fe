// The MCP server through the program's MCP bridge and its relaunched copy.

#include "helper_fixture.h"

namespace orvo::computer_use_helper::testing {
namespace {

// Splits captured output into one parsed JSON value per newline-terminated line. A trailing
// fragment with no newline is reported as a failure and dropped. A line that fails to parse fails
// its expectation and is skipped, so callers checking the size count only parsed lines; "{}\n{}\n"
// yields two values.
std::vector<json::Value> lines_of(const std::string& text) {
  std::vector<json::Value> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Without this check the substring would run to npos; breaking also ends the loop, since start
    // would never advance.
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line: " << text.substr(start);
      break;
    }
    auto v = json::parse(std::string_view(text).substr(start, end - start));
    EXPECT_TRUE(v.has_value()) << text;
    if (v) out.push_back(std::move(*v));
    // Steps past the newline, so text ending in a newline, or empty text, stops the loop exactly
    // at size().
    start = end + 1;
  }
  return out;
}

// Joins messages into newline-terminated lines, the framing the server reads: {"a","b"} gives
// "a\nb\n", and an empty list gives "".
std::string lines(std::initializer_list<std::string_view> messages) {
  std::string out;
  // operator+= returns the string, so the newline is appended right after each message.
  for (auto m : messages) (out += m) += '\n';
  return out;
}

TEST_F(HelperTest, McpBridgeAnswersOnlyWhatTheServerAnswers) {
  Ran r = run({"mcp"}, lines({
                           R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"anything":true}})",
                           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                       }));
  EXPECT_EQ(r.code, 0) << r.err;
  auto answers = lines_of(r.out);
  // The notifications/initialized message has no id and gets no answer, so three messages yield
  // two lines.
  ASSERT_EQ(answers.size(), 2u) << r.out;
  EXPECT_EQ(
      json::to_string(answers[0]),
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"Orvo Computer Use","version":"1.0.0"}}})");
  EXPECT_EQ(answers[1].find("id")->as_u64(), 2u);
  const json::Array& tools = json::pointer(answers[1], "/result/tools")->as_array();
  const char* names[] = {
      "list_apps", "get_app_state", "click", "drag", "press_key", "type_text", "perform_secondary_action",
      "set_value", "select_text",   "scroll"};
  // The order is checked as well as the count; the checks below rely on it, with tools[9] as
  // scroll and tools[2] as click.
  ASSERT_EQ(tools.size(), std::size(names));
  for (std::size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(*tools[i].find_text("name"), names[i]);
  EXPECT_EQ(
      json::to_string(tools[0]),
      R"({"name":"list_apps","description":"List the visible apps currently running on this Mac.","inputSchema":{"type":"object","additionalProperties":false,"properties":{}},"annotations":{"readOnlyHint":true,"idempotentHint":true,"openWorldHint":false,"destructiveHint":false}})");
  EXPECT_EQ(
      json::to_string(*json::pointer(tools[9], "/inputSchema")),
      R"({"type":"object","additionalProperties":false,"properties":{"app":{"type":"string","description":"App name, full app path, or unambiguous bundle identifier"},"element_index":{"type":"integer","description":"Element index from get_app_state"},"direction":{"type":"string","enum":["up","down","left","right","u","d","l","r"]},"pages":{"type":"number","exclusiveMinimum":0}},"required":["app","element_index","direction"]})");
  // Unlike list_apps, click is neither read-only nor idempotent.
  EXPECT_EQ(json::to_string(*json::pointer(tools[2], "/annotations")),
            R"({"readOnlyHint":false,"idempotentHint":false,"openWorldHint":false,"destructiveHint":false})");

  // The copy was relaunched in the background with the bridge's pid, and is gone.
  auto launches = events_of("relaunch");
  ASSERT_EQ(launches.size(), 1u);
  const json::Array& args = launches[0].find("arguments")->as_array();
  // The arguments come as pairs after the two modes: --socket with its path at index 3, and
  // --bridge-pid with the bridge's pid at index 5.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], json::Value("mcp"));
  EXPECT_EQ(args[1], json::Value("mcp-child"));
  EXPECT_EQ(args[2], json::Value("--socket"));
  EXPECT_EQ(args[4], json::Value("--bridge-pid"));
  EXPECT_TRUE(std::all_of(args[5].as_string().begin(), args[5].as_string().end(), ::isdigit));
  EXPECT_EQ(launches[0].find_bool("background"), true);
  // The copy has exited and its socket path is gone; symlink_status means even a dangling link
  // would count as present, while the folder itself remains.
  EXPECT_TRUE(process_gone(launches[0].find("pid")->as_u64()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(args[3].as_string())));
  EXPECT_TRUE(fs::is_directory(socket_folder()));
}

// Only requests with an id and a method get answers. The batch array, the id-only message,
// notifications sent with an id, the response carrying a result, and the id-less tools/call are
// all silent. Every error uses code -32603.
TEST_F(HelperTest, McpErrorsAndIgnoredMessages) {
  // With both permissions denied, the expected answers show get_app_state stopping at Screen
  // Recording and click stopping at Accessibility.
  grant(false, false);
  Ran r = run({"mcp"},
              lines({
                  R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
                  R"([{"jsonrpc":"2.0","id":99,"method":"ping"}])",
                  R"({"jsonrpc":"2.0","id":3})",
                  R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})",
                  R"({"jsonrpc":"2.0","id":5,"method":"notifications/cancelled"})",
                  R"({"jsonrpc":"2.0","id":6,"result":{}})",
                  R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"click"}})",
                  R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})",
                  R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"Click"}})",
                  R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"get_app_state"}})",
                  R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"click","arguments":[1]}})",
              }));
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string screen =
      "Orvo Computer Use needs Screen Recording access. Open Orvo Settings > Computer Use to grant it.";
  const std::string access =
      "Orvo Computer Use needs Accessibility access. Open Orvo Settings > Computer Use to grant it.";
  // Null and string ids are echoed back exactly as sent.
  EXPECT_EQ(r.out,
            lines({
                R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Unsupported MCP method: ping"}})",
                R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":"tools/call requires a tool name"}})",
                R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"Unknown MCP tool: Click"}})",
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":")" + screen + "\"}}",
                R"({"jsonrpc":"2.0","id":"s","error":{"code":-32603,"message":")" + access + "\"}}",
            }));
}

// With both permissions granted, argument checks are what fail. A blank app counts as missing,
// like an absent one, and Notes is absent from the simulated desktop.
TEST_F(HelperTest, McpToolsCheckPermissionsThenArguments) {
  grant(true, true);
  Ran r = run(
      {"mcp"},
      lines({
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"click","arguments":{"app":"  "}}})",
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"drag","arguments":{"app":"Notes"}}})",
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_app_state","arguments":{}}})",
      }));
  EXPECT_EQ(r.code, 0) << r.err;
  auto answers = lines_of(r.out);
  ASSERT_EQ(answers.size(), 3u);
  // Listed in request order, ids 1 to 3.
  const char* messages[] = {
      "app is required", "App 'Notes' was not found. Call list_apps() to inspect targetable apps.", "app is required"};
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value* message = json::pointer(answers[i], "/error/message");
    ASSERT_NE(message, nullptr) << json::to_string(answers[i]);
    EXPECT_EQ(message->as_string(), messages[i]);
  }
}

// An empty value is treated as unset, leaving the relaunch with six arguments. A non-empty value,
// spaces included, appends --process-directory and the value as two more.
TEST_F(HelperTest, McpBridgePassesTheProcessDirectoryOnlyWhenSet) {
  for (std::string value : {"", "/some/process dir"}) {
    // Clears the previous iteration's event log, so each run counts exactly one relaunch.
    fs::remove(desktop() / "events.jsonl");
    extra_env_.clear();
    set_env("ORVO_COMPUTER_USE_PROCESS_DIRECTORY", value);
    // Even with no input the copy is relaunched, and nothing is written to standard output.
    Ran r = run({"mcp"}, "");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    auto launches = events_of("relaunch");
    ASSERT_EQ(launches.size(), 1u);
    const json::Array& args = launches[0].find("arguments")->as_array();
    if (value.empty()) {
      EXPECT_EQ(args.size(), 6u);
    } else {
      ASSERT_EQ(args.size(), 8u);
      EXPECT_EQ(args[6], json::Value("--process-directory"));
      EXPECT_EQ(args[7], json::Value(value));
    }
  }
}

TEST_F(HelperTest, McpCopyEndsOnALineThatIsNotJson) {
  // The copy stops serving; the bridge notices when it next waits for an answer.
  Ran r = run({"mcp"}, lines({"42", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"}));
  // The bridge exits 1 with empty standard output. The error differs depending on whether it first
  // sees the closed connection or a failed write to it.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err ==
          "Orvo Computer Use: Computer Use connection failed: the Launch Services helper closed the MCP connection\n" ||
      r.err.starts_with("Orvo Computer Use: Broken pipe"))
      << r.err;
}

}  // namespace
}  // namespace orvo::computer_use_helper::testing
