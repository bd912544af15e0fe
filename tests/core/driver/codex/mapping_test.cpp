// The pure parts of the Codex driver: launch overrides, access policies, request ids,
// items to rows, citations, questions, rate limits, standard-error lines and titles.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/driver/codex/codex_fixture.h"

namespace orvo::driver::codex_test {
namespace {

// Parses JSON text for the cases below.
json::Value j(std::string_view text) { return parse_json(text); }

// The overrides come as nine "-c" flag and value pairs; paths are embedded as JSON string
// literals, so the quote in the helper path is escaped and the backslashes in the REPL path are
// doubled inside the quoted value.
TEST(CodexLaunch, ComputerUseOverridesStayValidLiterals) {
  auto args = computer_use_overrides("/opt/o\"rvo/helper", "C:\\repl\\orvo_js_repl", "/tmp/pd");
  ASSERT_EQ(args.size(), 18u);
  // Every even index is the "-c" flag; the odd indices hold the key=value settings checked next.
  for (std::size_t i = 0; i < args.size(); i += 2) EXPECT_EQ(args[i], "-c");
  EXPECT_EQ(args[1], "user@example.com=false");
  EXPECT_EQ(args[3], "mcp_servers.computer-use.command=\"/usr/bin/true\"");
  EXPECT_EQ(args[7], "skills.config=[{name=\"computer-use:computer-use\",enabled=false}]");
  EXPECT_EQ(args[11], R"(mcp_servers.orvo_js_repl.command="C:\\repl\\orvo_js_repl")");
  EXPECT_EQ(args[13], "mcp_servers.orvo_js_repl.args=[]");
  EXPECT_EQ(args[15], R"(mcp_servers.orvo_js_repl.env.ORVO_COMPUTER_USE_SERVER="/opt/o\"rvo/helper")");
  EXPECT_EQ(args[17], R"(mcp_servers.orvo_js_repl.env.ORVO_COMPUTER_USE_PROCESS_DIRECTORY="/tmp/pd")");
  // The literal reads back as the path: it is valid JSON (and TOML basic string) text.
  EXPECT_EQ(j(json_string_literal("a\"b\\c")).as_string(), "a\"b\\c");
  // A byte that is not valid UTF-8 is replaced by the three-byte UTF-8 replacement character
  // rather than copied into the literal.
  EXPECT_EQ(json_string_literal("bad\xff"), "\"bad\xEF\xBF\xBD\"");
}

// Plan on either side gives never, read-only and user; otherwise the runtime mode picks all three,
// and of these cases only auto_ uses the auto_review reviewer.
TEST(CodexLaunch, AccessPolicyByModes) {
  struct Case {
    InteractionMode interaction;
    RuntimeMode runtime;
    AccessPolicy policy;
  };
  const Case cases[] = {
      {InteractionMode::plan, RuntimeMode::full_access, {"never", "read-only", "user"}},
      {InteractionMode::plan, RuntimeMode::auto_, {"never", "read-only", "user"}},
      {InteractionMode::build, RuntimeMode::plan, {"never", "read-only", "user"}},
      {InteractionMode::build, RuntimeMode::ask, {"untrusted", "read-only", "user"}},
      {InteractionMode::build, RuntimeMode::auto_accept_edits, {"on-request", "workspace-write", "user"}},
      {InteractionMode::build, RuntimeMode::auto_, {"on-request", "workspace-write", "auto_review"}},
      {InteractionMode::build, RuntimeMode::full_access, {"never", "danger-full-access", "user"}},
  };
  for (const Case& c : cases) EXPECT_EQ(access_policy(c.interaction, c.runtime), c.policy);

  // Each turn carries the policy again, the sandbox as its policy object.
  auto turn = [](InteractionMode i, RuntimeMode r) {
    return json::to_string(
        turn_start_params("thr", "x", access_policy(i, r), std::nullopt, std::nullopt, std::nullopt));
  };
  EXPECT_EQ(
      turn(InteractionMode::build, RuntimeMode::full_access),
      R"({"threadId":"thr","input":[{"type":"text","text":"x"}],"approvalPolicy":"never","approvalsReviewer":"user","sandboxPolicy":{"type":"dangerFullAccess"},"summary":"auto"})");
  EXPECT_EQ(
      turn(InteractionMode::build, RuntimeMode::auto_),
      R"({"threadId":"thr","input":[{"type":"text","text":"x"}],"approvalPolicy":"on-request","approvalsReviewer":"auto_review","sandboxPolicy":{"type":"workspaceWrite"},"summary":"auto"})");
  EXPECT_EQ(
      turn(InteractionMode::plan, RuntimeMode::auto_),
      R"({"threadId":"thr","input":[{"type":"text","text":"x"}],"approvalPolicy":"never","approvalsReviewer":"user","sandboxPolicy":{"type":"readOnly"},"summary":"auto"})");
}

TEST(CodexRequests, IdsBetweenJsonAndText) {
  // Numbers and strings alike become plain text, negatives included.
  EXPECT_EQ(request_id_text(json::Value(42)), "42");
  EXPECT_EQ(request_id_text(json::Value("abc")), "abc");
  EXPECT_EQ(request_id_text(json::Value(-3)), "-3");
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  // Text becomes a JSON number only for unsigned decimal digits, a leading "+" dropped, that fit
  // in 64 bits; "-1", a bare sign, empty text, trailing letters and 18446744073709551616, one past
  // the largest u64, all stay strings.
  const Case cases[] = {{"42", "42"},
                        {"+7", "7"},
                        {"0", "0"},
                        {"-1", "\"-1\""},
                        {"+", "\"+\""},
                        {"-", "\"-\""},
                        {"", "\"\""},
                        {"12a", "\"12a\""},
                        {"18446744073709551615", "18446744073709551615"},
                        {"18446744073709551616", "\"18446744073709551616\""}};
  for (const Case& c : cases) EXPECT_EQ(json::to_string(json_request_id(c.text)), c.json) << c.text;
}

TEST(CodexRequests, ApprovalsHaveThreeFixedChoices) {
  // Every approval offers the same three options, two allowing and one denying; the detail is the
  // command for command approvals and the reason for file changes.
  auto p = approval_permission("42", "item/commandExecution/requestApproval", j(R"({"command":"rm -rf build"})"));
  EXPECT_EQ(p.request_id, "42");
  EXPECT_EQ(p.title, "Command approval");
  EXPECT_EQ(p.detail, "rm -rf build");
  EXPECT_EQ(p.options, (std::vector<PermissionOption>{{"accept", "Allow once", true},
                                                      {"acceptForSession", "Allow for session", true},
                                                      {"decline", "Deny", false}}));
  // Params without a command, or not an object at all, fall back to a fixed sentence for each
  // method.
  EXPECT_EQ(approval_permission("1", "item/commandExecution/requestApproval", j("{}")).detail, "Run a command");
  auto file = approval_permission("x", "item/fileChange/requestApproval", j(R"({"reason":"edit a.txt"})"));
  EXPECT_EQ(file.title, "File change approval");
  EXPECT_EQ(file.detail, "edit a.txt");
  EXPECT_EQ(approval_permission("x", "applyPatch/requestApproval", j("[1]")).detail, "Apply the proposed file changes");
}

TEST(CodexRequests, QuestionsSkipUnusableEntriesButCountThem) {
  // The first entry is dropped for blank text; the second becomes "question-1" with the default
  // header, trimmed text and only the option whose label is non-empty; the third has an empty id,
  // so it becomes "question-2" and keeps its header; the string entry is dropped.
  auto qs = user_input_questions(j(R"({"questions":[
      {"question":"  ","id":"a"},
      {"question":" Which one? ","options":[{"label":" A ","description":" first "},{"label":""},{"nolabel":1}]},
      {"question":"Why?","id":"","header":"Reason"},
      "not an object"]})"));
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].id, "question-1");
  EXPECT_EQ(qs[0].header, "Question");
  EXPECT_EQ(qs[0].question, "Which one?");
  EXPECT_EQ(qs[0].options, (std::vector<UserInputOption>{{"A", "first"}}));
  EXPECT_FALSE(qs[0].multi_select);
  EXPECT_EQ(qs[1].id, "question-2");
  EXPECT_EQ(qs[1].header, "Reason");
  EXPECT_TRUE(user_input_questions(j(R"({"questions":[]})")).empty());
  // A questions value that is an object rather than an array gives no questions instead of an
  // error.
  EXPECT_TRUE(user_input_questions(j(R"({"questions":{}})")).empty());
}

// An agent message has no activity kind. A commandExecution whose actions are all reads or all
// searches becomes a file read or file search with a fixed title; the mixed list in the ls case
// falls back to a command titled by its text. Web search titles prefer the trimmed query, then the
// action, then a result count, then a fixed phrase. A non-string MCP tool falls back to its
// arguments' title, and read_file counts as a file read. The remaining types are titled by
// humanizing the type or tool name.
TEST(CodexItems, KindsAndTitles) {
  struct Case {
    std::string_view item;
    std::optional<ActivityKind> kind;
    std::string title;
  };
  const Case cases[] = {
      {R"({"type":"agentMessage","text":"hi"})", std::nullopt, ""},
      {R"({"type":"commandExecution","command":"cat a","commandActions":[{"type":"read","path":"a"}]})",
       ActivityKind::file_read, "Read file"},
      {R"({"type":"commandExecution","command":"ls","commandActions":[{"type":"listFiles"},{"type":"read"}]})",
       ActivityKind::command, "ls"},
      {R"({"type":"commandExecution","command":"rg x","commandActions":[{"type":"search"}]})",
       ActivityKind::file_search, "Search files"},
      {R"({"type":"fileChange","changes":[]})", ActivityKind::file_change, "File Change"},
      {R"({"type":"webSearch","query":" cats ","action":{"type":"openPage"}})", ActivityKind::search,
       "Search for cats"},
      {R"({"type":"webSearch","action":{"type":"openPage"}})", ActivityKind::search, "Opened a web page"},
      {R"({"type":"webSearch","action":{"type":"openPage","url":"https://x.test"}})", ActivityKind::search,
       "Open https://x.test"},
      {R"({"type":"webSearch","action":{"type":"search","queries":[1," ","dogs"]}})", ActivityKind::search,
       "Search for dogs"},
      {R"({"type":"webSearch","action":{"type":"findInPage","pattern":"p"}})", ActivityKind::search,
       "Find p on the page"},
      {R"({"type":"webSearch","action":{"type":"findInPage","pattern":"p","url":"u"}})", ActivityKind::search,
       "Find p in u"},
      {R"({"type":"webSearch","action":{"type":"other"},"results":[1,2,3]})", ActivityKind::search, "Browsed 3 pages"},
      {R"({"type":"webSearch","action":{"type":"other"},"results":[1]})", ActivityKind::search, "Browsed 1 page"},
      {R"({"type":"webSearch"})", ActivityKind::search, "Searched the web"},
      {R"({"type":"mcpToolCall","tool":5,"arguments":{"title":" Look "}})", ActivityKind::tool, "Look"},
      {R"({"type":"mcpToolCall","tool":"read_file"})", ActivityKind::file_read, "Read file"},
      {R"({"type":"todoList"})", ActivityKind::plan, "Todo List"},
      {R"({"type":"collabAgentToolCall","tool":"spawn_agent"})", ActivityKind::tool, "Spawn agent"},
  };
  for (const Case& c : cases) {
    json::Value item = j(c.item);
    EXPECT_EQ(item_activity_kind(item), c.kind) << c.item;
    // Titles are checked only for items that have a kind, since the agent message gives no row.
    if (c.kind) {
      EXPECT_EQ(item_title(item), c.title) << c.item;
    }
  }
  // Empty input gives "Activity". Underscores become spaces, and a change from lower to upper case
  // starts a new word; only the first letter is capitalised, so "web_Search" gets a space for the
  // underscore and another for the case change.
  EXPECT_EQ(humanize_identifier(""), "Activity");
  EXPECT_EQ(humanize_identifier("__"), " ");
  EXPECT_EQ(humanize_identifier("web_Search"), "Web  Search");
  EXPECT_EQ(humanize_identifier("commandExecution"), "Command Execution");
  EXPECT_EQ(humanize_identifier("mcpToolCall"), "Mcp Tool Call");
  EXPECT_EQ(humanize_identifier("ßcan_files"), "SScan files");
}

TEST(CodexItems, CommandRowsAndEntries) {
  // An exit code of 2 with blank output gives "Exit code: 2" as both the row's output and its
  // detail, and a non-zero exit marks the row failed.
  json::Value item = j(R"({"type":"commandExecution","id":"c1","command":"make","cwd":"/w","exitCode":2,
                           "aggregatedOutput":"  ","durationMs":12,"processId":77})");
  auto row = item_activity(item, true);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->output, "Exit code: 2");
  EXPECT_EQ(row->detail, "Exit code: 2");
  EXPECT_TRUE(row->failed);
  EXPECT_TRUE(row->complete);
  EXPECT_EQ(row->source_id, "c1");
  EXPECT_EQ(row->kind, ActivityKind::command);

  // As background work, the item is a process keyed by its id, processId 77 becomes the text
  // control id, and the output is kept raw, blank or not, unlike the row.
  auto entry = command_background_item(item, true);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->key, (BackgroundWorkKey{BackgroundWorkKind::process, "c1"}));
  EXPECT_EQ(entry->status, BackgroundWorkStatus::failed);
  EXPECT_EQ(entry->exit_code, 2);
  EXPECT_EQ(entry->duration_ms, 12u);
  EXPECT_EQ(entry->control_id, "77");
  EXPECT_EQ(entry->origin_activity_id, "c1");
  EXPECT_EQ(entry->cwd, "/w");
  EXPECT_EQ(entry->output, "  ") << "kept as given";
  // When the item is not complete the status is running, whatever its exit code.
  EXPECT_EQ(command_background_item(item, false)->status, BackgroundWorkStatus::running);

  json::Value ok = j(R"({"type":"commandExecution","id":"c2","command":"ls","exitCode":0,"aggregatedOutput":"a\nb\n",
                         "durationMs":"x","duration_ms":5})");
  // Non-blank output is followed by a blank line and then the exit-code line.
  EXPECT_EQ(item_activity(ok, true)->output, "a\nb\n\nExit code: 0");
  EXPECT_EQ(command_background_item(ok, true)->status, BackgroundWorkStatus::completed);
  // The durationMs key is present as a string, so it decides and duration_ms is not read: no
  // duration is set.
  EXPECT_FALSE(command_background_item(ok, true)->duration_ms) << "a present durationMs of another type decides";

  // With 4294967296 (2^32) as the exit code, no exit_code is kept, yet the row and the entry still
  // count as failed.
  json::Value big = j(R"({"type":"commandExecution","id":"c3","exitCode":4294967296})");
  EXPECT_TRUE(item_activity(big, true)->failed);
  EXPECT_EQ(command_background_item(big, true)->status, BackgroundWorkStatus::failed);
  EXPECT_FALSE(command_background_item(big, true)->exit_code);
}

TEST(CodexItems, ToolOutputsImagesAndLimits) {
  // The error message is stripped of its leading blank line and spaces to form the output, and the
  // detail is only its first line.
  json::Value failed = j(R"({"type":"mcpToolCall","id":"m","tool":"x","error":{"message":"\n  bad thing\nmore"}})");
  auto row = item_activity(failed, true);
  EXPECT_EQ(row->output, "bad thing\nmore");
  EXPECT_EQ(row->detail, "bad thing");
  EXPECT_TRUE(row->failed);

  // Text parts give their text and unknown object parts are pretty-printed with two-space indents,
  // joined by blank lines; image parts stay out of the output. Base64 data becomes a data URL with
  // its mime type, defaulting to image/png, imageUrl is used as is, and a non-string url gives way
  // to data.
  json::Value images = j(R"({"type":"mcpToolCall","tool":"x","result":{"content":[
      {"type":"text","text":"hello"},{"type":"image","data":"AAA","mime_type":"image/gif"},
      {"type":"inputImage","imageUrl":"https://i.test/a.png"},{"type":"image","url":5,"data":"BBB"},{"k":1}]}})");
  EXPECT_EQ(item_output(images), "hello\n\n{\n  \"k\": 1\n}");
  EXPECT_EQ(item_image_urls(images), (std::vector<std::string>{"data:image/gif;base64,AAA", "https://i.test/a.png",
                                                               "data:image/png;base64,BBB"}));
  // structuredContent is shown, pretty-printed, in place of the empty content list.
  json::Value structured = j(R"({"type":"mcpToolCall","result":{"structuredContent":{"a":1},"content":[]}})");
  EXPECT_EQ(item_output(structured), "{\n  \"a\": 1\n}");

  // Exactly 16000 characters pass untouched; one more is cut back to 16000 and followed by a
  // truncation notice; whitespace-only output counts as none.
  const std::string exact(16000, 'x');
  json::Value whole = json::Value::object();
  whole.push("type", "commandExecution");
  whole.push("aggregatedOutput", exact);
  EXPECT_EQ(item_output(whole), exact);
  whole.set("aggregatedOutput", exact + "y");
  EXPECT_EQ(item_output(whole), exact + "\n\n\u2026 output truncated");
  whole.set("aggregatedOutput", " \n\t ");
  EXPECT_FALSE(item_output(whole));

  // A command's arguments are its command and cwd as pretty-printed JSON; with neither, there are
  // none.
  EXPECT_EQ(item_arguments(j(R"({"type":"commandExecution","command":["ls","-l"],"cwd":"/w"})")),
            "{\n  \"command\": [\n    \"ls\",\n    \"-l\"\n  ],\n  \"cwd\": \"/w\"\n}");
  EXPECT_FALSE(item_arguments(j(R"({"type":"commandExecution"})")));
  // A file change has no detail even with a cwd, while an unknown type falls back to its path.
  EXPECT_FALSE(item_detail(j(R"({"type":"fileChange","cwd":"/w"})"), std::nullopt));
  EXPECT_EQ(item_detail(j(R"({"type":"x","path":"/p","status":"done"})"), std::nullopt), "/p");
}

TEST(CodexItems, SubagentsAndTerminals) {
  // Each key of agentsStates becomes one subagent entry. The title is the prompt's first non-blank
  // line, trimmed; interrupted maps to stopped, pendingInit to starting, and a missing status to
  // running; an empty message gives no detail; agentType is humanized, and senderThreadId becomes
  // the parent.
  json::Value call = j(R"({"type":"collabAgentToolCall","id":"call-1","prompt":"\n  Review the parser\nthen more",
      "model":"m","senderThreadId":"thr-1","agentType":"code_reviewer",
      "agentsStates":{"sub-a":{"status":"interrupted","message":""},"sub-b":{"status":"pendingInit","message":"boot"},
                      "sub-c":{}}})");
  auto entries = subagent_background_items(call);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key, (BackgroundWorkKey{BackgroundWorkKind::subagent, "sub-a"}));
  EXPECT_EQ(entries[0].title, "Review the parser");
  EXPECT_EQ(entries[0].status, BackgroundWorkStatus::stopped);
  EXPECT_FALSE(entries[0].detail);
  EXPECT_EQ(entries[0].role, "Code reviewer");
  EXPECT_EQ(entries[0].parent_id, "thr-1");
  EXPECT_EQ(entries[0].origin_activity_id, "call-1");
  EXPECT_TRUE(entries[0].background);
  EXPECT_EQ(entries[1].status, BackgroundWorkStatus::starting);
  EXPECT_EQ(entries[1].detail, "boot");
  EXPECT_EQ(entries[2].status, BackgroundWorkStatus::running);
  // A 100-character prompt is cut to 96 characters plus an ellipsis.
  json::Value long_prompt = json::Value::object();
  long_prompt.push("type", "collabAgentToolCall");
  long_prompt.push("prompt", std::string(100, 'p'));
  long_prompt.push("agentsStates", j(R"({"s":{}})"));
  EXPECT_EQ(subagent_background_items(long_prompt)[0].title, std::string(96, 'p') + "\u2026");

  // The key comes from itemId and the control id from processId; the detail joins PID, CPU percent
  // and memory, where 12288 KB / 1024 gives 12.0 MB with one decimal.
  auto terminal = terminal_background_item(j(
      R"({"itemId":"i1","processId":"p9","command":"npm run dev","osPid":4242,"cpuPercent":3.5,"rssKb":12288,"cwd":"/w"})"));
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->key.provider_id, "i1");
  EXPECT_EQ(terminal->control_id, "p9");
  EXPECT_EQ(terminal->detail, "PID 4242  \u00b7  CPU 3.5%  \u00b7  12.0 MB");
  EXPECT_TRUE(terminal->can_stop);
  EXPECT_TRUE(terminal->background);
  // With no PID or CPU only the memory part shows, and 10 KB shows as 0.1 MB; a numeric processId
  // is accepted.
  EXPECT_EQ(terminal_background_item(j(R"({"id":"x","processId":1,"rssKb":10})"))->detail, "0.1 MB");
  EXPECT_EQ(terminal_background_item(j(R"({"id":"x","processId":1})"))->title, "Process");
  // An explicit null itemId is not replaced by id, so there is no entry; without a processId there
  // is none either.
  EXPECT_FALSE(terminal_background_item(j(R"({"itemId":null,"id":"x","processId":1})")));
  EXPECT_FALSE(terminal_background_item(j(R"({"id":"x"})")));
}

// The open, separator and close markers that the stream state recognises around a citation.
const std::string kOpen = "\xEE\x88\x80", kClose = "\xEE\x88\x81", kSplit = "\xEE\x88\x82";

// Builds open marker, kind word ("cite" by default), each ref preceded by the separator, then the
// close marker.
std::string cite(std::initializer_list<std::string_view> refs, std::string_view first = "cite") {
  std::string out = kOpen + std::string(first);
  for (auto r : refs) out += kSplit + std::string(r);
  return out + kClose;
}

TEST(CodexCitations, NumberedLinksPerTurn) {
  // References are recorded per turn, so the turn is reset before any are added.
  CodexStreamState s;
  s.reset_turn();
  EXPECT_EQ(s.rewrite_citations("plain"), "plain");
  // An entry is used if it has a URL and its ref id comes from ref_id or refId; R3's ref_id is a
  // number, so R3 stays unknown, and R4 has no URL.
  s.record_web_references(j(R"x({"type":"webSearch","results":[{"ref_id":"R1","url":"https://x.test/a_(b)"},
      {"refId":"R2","url":"https://y.test"},{"ref_id":5,"refId":"R3","url":"https://z.test"},{"ref_id":"R4"}]})x"));
  // A citation becomes numbered markdown links, R1 as 1 and R2 as 2, with parentheses in the URL
  // escaped.
  EXPECT_EQ(s.rewrite_citations("See" + cite({"R1"})), "See [1](https://x.test/a_\\(b\\))");
  EXPECT_EQ(s.rewrite_citations("Again " + cite({"R2", "R1"})),
            "Again [2](https://y.test) [1](https://x.test/a_\\(b\\))");
  // When no ref resolves the whole marker vanishes and no space is added, and a kind other than
  // "cite" is dropped the same way.
  EXPECT_EQ(s.rewrite_citations("Gone" + cite({"R3", "R9"}) + "."), "Gone.");
  EXPECT_EQ(s.rewrite_citations("Not" + cite({"R1"}, "quote")), "Not");
  // Split across deltas.
  std::string whole = "Split" + cite({"R2"});
  // A marker cut before its close is held back: the first delta yields only the text before it,
  // and the link appears once the close arrives.
  std::string first = whole.substr(0, whole.size() - kClose.size());
  EXPECT_EQ(s.rewrite_citations(first), "Split");
  EXPECT_EQ(s.rewrite_citations(kClose + " end"), "[2](https://y.test) end");
  // A new turn forgets.
  s.reset_turn();
  EXPECT_EQ(s.rewrite_citations("x" + cite({"R1"})), "x");
}

TEST(CodexStatus, RateLimits) {
  // usedPercent is clamped into 0–100, so 250 becomes 100 and -3.5 becomes 0; 300 minutes is
  // labelled the 5-hour limit and 10080 the weekly one; the resetsAt of 1.5 is not whole and is
  // dropped; plan type pro gets its label.
  const json::Value both = j(R"({"primary":{"usedPercent":250,"windowDurationMins":300,"resetsAt":1700},
      "secondary":{"usedPercent":-3.5,"windowDurationMins":10080,"resetsAt":1.5},"planType":"pro"})");
  auto usage = rate_limit_usage(&both);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->plan_label, "Pro (20x)");
  ASSERT_EQ(usage->windows.size(), 2u);
  EXPECT_EQ(usage->windows[0], (PlanWindow{"5-hour limit", 100.0, 1700}));
  EXPECT_EQ(usage->windows[1], (PlanWindow{"Weekly limit", 0.0, std::nullopt}));
  // A string usedPercent drops the primary window, an unlisted duration gets the generic "Usage
  // limit", and an unknown plan type gives no label.
  const json::Value one = j(R"({"primary":{"usedPercent":"9"},"secondary":{"usedPercent":9,
      "windowDurationMins":2.5},"planType":"mystery"})");
  auto secondary = rate_limit_usage(&one);
  ASSERT_TRUE(secondary);
  EXPECT_EQ(secondary->windows, (std::vector<PlanWindow>{{"Usage limit", 9.0, std::nullopt}}));
  EXPECT_FALSE(secondary->plan_label);
  // With no usable window there is no usage at all, even with a known plan, and a null pointer
  // gives none as well.
  const json::Value none = j(R"({"planType":"pro","primary":{}})");
  EXPECT_FALSE(rate_limit_usage(&none));
  EXPECT_FALSE(rate_limit_usage(nullptr));
}

// ANSI colour codes are removed before matching. For the traced error, warning and fatal lines the
// message is the text after the colon, or the whole line when it has none; INFO lines, a bare
// "error", and the transport-closed and missing Authorization lines give nothing.
TEST(CodexStatus, StandardErrorLines) {
  struct Case {
    std::string_view line;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"2026-01-01 INFO codex: started", std::nullopt},
      {"t ERROR core: boom", "boom"},
      {"\x1b[2m2026\x1b[0m \x1b[31mERROR\x1b[0m codex_core: exploded", "exploded"},
      {"Error: no config", "no config"},
      {"error", std::nullopt},
      {"ERROR transport channel closed", std::nullopt},
      {"x ERROR y: missing Authorization header", std::nullopt},
      {"this is a warning line", "this is a warning line"},
      {"\xE2\x9A\xA0 heads: up", "up"},
      {"fatal: ", ""},
      {"open x: No such file or directory", "No such file or directory"},
      {"MCP startup incomplete", "MCP startup incomplete"},
  };
  for (const Case& c : cases) EXPECT_EQ(stderr_line_message(c.line), c.message) << c.line;
}

// A JSON title field is taken out; a "Title:" label, markdown emphasis, quotes and a final period
// are removed, and runs of whitespace collapse to one space; a fenced block gives back its object
// line without parsing it, and text that is empty after cleaning gives no title.
TEST(CodexTitle, CleanTitle) {
  struct Case {
    std::string_view text;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {R"({"title":"Fix login redirect loop"})", "Fix login redirect loop"},
      {"Title: **Fix login redirect loop.**", "Fix login redirect loop"},
      {"\"Quoted\"", "Quoted"},
      {"```\njson\n{\"title\": \"x\"}\n```", "{\"title\": \"x\"}"},
      {"  Many   spaced\twords .", "Many spaced words"},
      {"   ", std::nullopt},
      {"***", std::nullopt},
      {"title:", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_title(c.text), c.title) << c.text;
  // The 120-character line is longer than a title may be, so it is cut at the word break, keeping
  // the 79 a's.
  std::string long_line = std::string(79, 'a') + " " + std::string(40, 'b');
  EXPECT_EQ(clean_title(long_line), std::string(79, 'a'));
}

}  // namespace
}  // namespace orvo::driver::codex_test
