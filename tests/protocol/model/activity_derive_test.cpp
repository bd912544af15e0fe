/*
 * Checks, as tables of cases, how activity rows are derived from raw tool data. It covers how a
 * tool name maps to an ActivityKind, which titles count as generic, and how display text is
 * compacted. It also checks how display targets and descriptions are picked from argument JSON,
 * how patch and edit arguments become file changes, and how readable text is pulled out of tool
 * result envelopes. Most tests build a row with the local row helper, pass it through
 * with_arguments, with_output or with_activity_source, and compare the resulting fields. Several
 * also rerun the refresh methods to confirm a second pass is stable. Nesting depth is probed on
 * both sides of its limit.
 */
#include "protocol/model/activity_derive.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "fixtures.h"

namespace orvo::test {
namespace {

// Parses the text after passing it through q. If parsing fails, it records a test failure naming
// the text and returns a default json::Value, so the calling case still runs and fails on its own
// comparison.
json::Value j(std::string_view text) {
  auto v = json::parse(q(text));
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Builds a complete row with no source id or detail, so tests vary only kind and title. new_
// already derives a display target from the title, as the README.md check in FallbackTarget shows.
ActivityItem row(ActivityKind kind, std::string title = "T") {
  return ActivityItem::new_(std::nullopt, kind, std::move(title), std::nullopt, true);
}

using K = ActivityKind;

// The cases show names trimmed and case-folded, and prefixes such as "mcp__server__",
// "default_api:", "functions." or "x/y." ignored. Single spaces, hyphens and underscores between
// words match each other. A doubled separator inside the name, an empty remainder or an unlisted
// word yields tool.
TEST(ActivityClassification, FromToolName) {
  const struct {
    std::string_view name;
    ActivityKind kind;
  } cases[] = {
      {"Bash", K::command},
      {"BASH", K::command},
      {"  bash \t", K::command},
      {"bash2", K::tool},
      {"mcp__github__read_file", K::file_read},
      {"default_api:read_file", K::file_read},
      {"functions.shell", K::command},
      {"functions.exec", K::tool},
      {"functions.execute", K::command},
      {"List Directory", K::file_list},
      {"mcp__filesystem__list_directory", K::file_list},
      {"mcp__filesystem__list__directory", K::tool},
      {"web-search", K::search},
      {"WebFetch", K::search},
      {"TodoWrite", K::plan},
      {"todo_write", K::plan},
      {"update_plan", K::plan},
      {" Grep ", K::file_search},
      {"x/y.Glob", K::file_search},
      {"apply_patch", K::file_change},
      {"str_replace", K::file_change},
      {"str_replace_editor", K::tool},
      {"str_replace_based_edit_tool", K::tool},
      {"exec_command", K::tool},
      {"run terminal command", K::command},
      {"Run-Terminal-Command", K::command},
      {"run_terminal_cmd", K::tool},
      {"read__file", K::tool},
      {"a--b", K::tool},
      {"mcp__server__", K::tool},
      {"", K::tool},
      {"   ", K::tool},
      {"__", K::tool},
      {"\xC3\x89"
       "DIT",
       K::tool},  // É is not lowercased
      {"Reasoning", K::tool},
  };
  // The message quotes the name so that whitespace-only cases are visible in a failure.
  for (const auto& c : cases) EXPECT_EQ(activity_kind::from_tool_name(c.name), c.kind) << "'" << c.name << "'";
}

// Each kind has its own set of generic titles, matched without regard to case but without
// trimming, so " Tool" is not generic. For command, "Bash" also counts as generic, and the
// reasoning case here has none.
TEST(ActivityClassification, GenericTitles) {
  const struct {
    ActivityKind kind;
    std::string_view title;
    bool generic;
  } cases[] = {
      {K::tool, "tool", true},
      {K::tool, "TOOL", true},
      {K::tool, "Tool", true},
      {K::tool, " Tool", false},
      {K::tool, "Bash", false},
      {K::file_read, "Read file", true},
      {K::file_read, "read file", true},
      {K::file_read, "Read", true},
      {K::file_read, "Read src/main.rs", false},
      {K::file_change, "Write file", true},
      {K::file_change, "Edit file", true},
      {K::command, "Run command", true},
      {K::command, "Bash", true},
      {K::command, "npm test", false},
      {K::file_search, "Find files", true},
      {K::file_list, "List files", true},
      {K::plan, "Plan updated", true},
      {K::search, "search", true},
      {K::search, "Search the web", false},
      {K::reasoning, "Reasoning", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_generic_activity_title(c.kind, c.title), c.generic)
        << json::enum_name(c.kind) << " '" << c.title << "'";
}

TEST(ActivityClassification, ImageUrlsReplacedAsGiven) {
  // The list is stored as given, keeping the duplicate and the empty string.
  ActivityItem item = row(K::tool).with_image_urls({"a", "a", ""});
  EXPECT_EQ(item.image_urls, (std::vector<std::string>{"a", "a", ""}));
  item = std::move(item).with_image_urls({});
  EXPECT_TRUE(item.image_urls.empty());
  // An emptied list is left out of the JSON entirely rather than written as an empty array.
  EXPECT_EQ(json::to_string(item.to_value()).find("image_urls"), std::string::npos);
}

TEST(ActivityDisplay, CompactText) {
  // Any run of whitespace, including the Unicode em space, becomes one space, and the ends are
  // trimmed.
  EXPECT_EQ(compact_display_text("  npm \t  test\n\u2003x  "), "npm test x");
  EXPECT_EQ(compact_display_text(" \n "), "");
  std::string s240;
  for (int i = 0; i < 240; ++i) s240 += "\xC3\xA9";  // é, two bytes
  // The cap is counted in characters, not bytes: 240 two-byte characters (480 bytes) pass
  // unchanged.
  EXPECT_EQ(compact_display_text(s240), s240);
  // With 241 characters, the text is cut to 239 characters plus an ellipsis, which is again 240
  // characters in all.
  std::string cut = compact_display_text(s240 + "x");
  EXPECT_EQ(cut, s240.substr(0, 239 * 2) + "\u2026");
  EXPECT_EQ(utf8::char_count(cut), 240u);
}

// The cases show the title trimmed and used as a target only when it looks like a path: it has a
// slash or backslash, or a dot in a name that does not start with one ("name." counts, ".env" and
// ".." do not). Generic titles, bare names like Makefile, blank text and the command kind yield no
// target.
TEST(ActivityDisplay, FallbackTarget) {
  const struct {
    ActivityKind kind;
    std::string_view title;
    std::optional<std::string> target;
  } cases[] = {
      {K::file_list, "  src/  ", "src/"},         {K::file_read, "Read", std::nullopt},
      {K::file_read, "Read file", std::nullopt},  {K::command, "a/b", std::nullopt},
      {K::file_read, "src/lib.rs", "src/lib.rs"}, {K::file_read, "C:\\x\\y.txt", "C:\\x\\y.txt"},
      {K::file_read, "README.md", "README.md"},   {K::file_read, "name.", "name."},
      {K::file_read, "Makefile", std::nullopt},   {K::file_read, ".env", std::nullopt},
      {K::file_list, "..", std::nullopt},         {K::file_read, "   ", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fallback_activity_display_target(c.kind, c.title), c.target) << "'" << c.title << "'";
  // new_ applies the same fallback, so a row created with a path-like title already has its
  // display target.
  EXPECT_EQ(row(K::file_read, "README.md").display_target, "README.md");
}

// Keys are tried in the given order, and empty values and non-strings are skipped. An array
// answers with its first non-blank element, as stored. The search descends into input values,
// arrays and JSON text held in a string, but not into other keys. A plain string answers trimmed.
// The last argument is the starting depth: from 0, four nested input levels are found and a fifth
// is not.
TEST(ActivityDisplay, ArgumentLookup) {
  const std::array<std::string_view, 1> path = {"path"};
  const std::array<std::string_view, 2> pq = {"pattern", "query"};
  const struct {
    std::string_view value;
    std::span<const std::string_view> keys;
    std::optional<std::string> found;
  } cases[] = {
      {"{'pattern':'','query':'Q'}", pq, "Q"},
      {"{'pattern':['  ', ' x '],'query':'Q'}", pq, " x "},  // as stored, untrimmed
      {"{'pattern':3,'input':{'query':'deep'}}", pq, "deep"},
      {"{'input':'{\\'path\\':\\'P\\'}'}", path, "P"},  // a container, then JSON text
      {"'  plain  '", path, "plain"},
      {"{'input':'text'}", path, "text"},  // a plain string answers for itself
      {"[1,{'path':'in array'}]", path, "in array"},
      {"{'input':{'input':{'input':{'input':{'path':'p4'}}}}}", path, "p4"},
      {"{'input':{'input':{'input':{'input':{'input':{'path':'p5'}}}}}}", path, std::nullopt},
      {"{'other':{'path':'x'}}", path, std::nullopt},
      {"null", path, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_argument_text(j(c.value), c.keys, 0), c.found) << c.value;
}

// On a command row, a string under command, cmd or script is trimmed, and an array under command
// yields only its first element. A top-level array of strings is joined with spaces. Text that is
// not JSON, a mixed array or a number is kept as written. When nothing usable is found, arguments
// are cleared and the earlier display target is left as it was.
TEST(ActivityDisplay, CommandRows) {
  const struct {
    std::string_view arguments;
    std::optional<std::string> args_after, target, description;
  } cases[] = {
      {"{'command':['bash','-lc','ls -la']}", "bash", "bash", std::nullopt},
      // A bare string answers any key lookup, the description's too.
      {"['bash','-lc','ls -la']", "bash -lc ls -la", "bash -lc ls -la", "bash"},
      {"{'cmd':'  npm   test  ','description':'two\\nwords'}", "npm   test", "npm test", "two words"},
      {"{'script':'make all'}", "make all", "make all", std::nullopt},
      {"'  echo  '", "echo", "echo", "echo"},
      {"[]", std::nullopt, "prev", std::nullopt},
      {"['a',1]", "['a',1]", "['a',1]", "a"},
      {"42", "42", "42", std::nullopt},
      {"{'x':1}", std::nullopt, "prev", std::nullopt},
      {"ls   -la", "ls   -la", "ls -la", std::nullopt},
      {" \n ", std::nullopt, "prev", std::nullopt},
  };
  for (const auto& c : cases) {
    ActivityItem item = row(K::command, "Run command");
    // Seeded so that a case can tell a kept target apart from a newly derived one.
    item.display_target = "prev";
    item = std::move(item).with_arguments(q(c.arguments));
    // Expected texts go through q just like the input, so each case compares two equally processed
    // strings.
    EXPECT_EQ(item.arguments, c.args_after ? std::optional(q(*c.args_after)) : std::nullopt) << c.arguments;
    EXPECT_EQ(item.display_target, c.target ? std::optional(q(*c.target)) : std::nullopt) << c.arguments;
    EXPECT_EQ(item.display_description, c.description) << c.arguments;
    EXPECT_EQ(item.kind, K::command);
    // Refreshing again changes nothing.
    ActivityItem again = item;
    again.refresh_activity_metadata();
    EXPECT_EQ(again, item) << c.arguments;
  }
}

// A heredoc body that starts with "*** Begin Patch" turns the command row into file_change. The
// trimmed command is kept as arguments, target and description are cleared, and the patch yields
// one added file with its counts and diff.
TEST(ActivityDisplay, ApplyPatchCommandBecomesFileChange) {
  const std::string command = "apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: a.txt\n+hi\n*** End Patch\nEOF\n";
  ActivityItem item = row(K::command, "Run command").with_arguments(command);
  EXPECT_EQ(item.kind, K::file_change);
  EXPECT_EQ(item.arguments, std::string(utf8::trim(command)));
  EXPECT_EQ(item.display_target, std::nullopt);
  EXPECT_EQ(item.display_description, std::nullopt);
  ASSERT_EQ(item.file_changes.size(), 1u);
  EXPECT_EQ(write(item.file_changes[0]),
            q("{'path':'a.txt','additions':1,'deletions':0,'status':'added','diff':'+hi\\n'}"));

  // Without the Begin Patch line, the same text stays a command, with its compacted text as the
  // target and no file changes.
  const std::string no_begin = "apply_patch <<'EOF'\n*** Add File: a.txt\n+hi\n*** End Patch\nEOF";
  ActivityItem plain = row(K::command, "Run command").with_arguments(no_begin);
  EXPECT_EQ(plain.kind, K::command);
  EXPECT_EQ(plain.display_target, compact_display_text(no_begin));
  EXPECT_TRUE(plain.file_changes.empty());
}

TEST(ActivityDisplay, OtherKinds) {
  const struct {
    ActivityKind kind;
    std::string_view arguments;
    std::optional<std::string> target;
  } cases[] = {
      {K::file_read, "{'input':'{\\'file_path\\':\\'/p/a.rs\\'}'}", "/p/a.rs"},
      {K::file_search, "{'pattern':'','query':'Q'}", "Q"},
      {K::tool, "{'query':'Q'}", std::nullopt},
      {K::tool, "{'title':' My   tool '}", "My tool"},
      {K::file_list, "{'input':{'input':{'input':{'input':{'input':{'path':'p'}}}}}}", std::nullopt},
      {K::file_list, "{'input':{'input':{'input':{'input':{'path':'p'}}}}}", "p"},
      {K::search, "{'queries':['', 'cats']}", "cats"},
      {K::plan, "{'title':'x'}", std::nullopt},
      {K::file_read, "not json", std::nullopt},
  };
  for (const auto& c : cases) {
    ActivityItem item = row(c.kind).with_arguments(q(c.arguments));
    EXPECT_EQ(item.display_target, c.target) << c.arguments;
    EXPECT_EQ(item.arguments, q(c.arguments)) << "only command rows rewrite their arguments";
  }
}

TEST(ActivityDisplay, FileChangeRowsAndSource) {
  // Edit arguments with old_string and new_string give a diff of the changed region with context
  // lines and no line numbers: "a\nb\nc" to "a\nc" is one removal between two context lines.
  ActivityItem item = row(K::file_change, "Edit")
                          .with_arguments(q("{'file_path':'src/a.rs','old_string':'a\\nb\\nc','new_string':'a\\nc'}"));
  ASSERT_EQ(item.file_changes.size(), 1u);
  EXPECT_EQ(item.file_changes[0].diff, "@@\n a\n-b\n c\n");
  // Rows of kind file_change get no display target from their arguments.
  EXPECT_EQ(item.display_target, std::nullopt);

  // A patch text that is not JSON; text that is neither keeps the changes it had.
  item = std::move(item).with_arguments("*** Begin Patch\n*** Delete File: old.txt\n*** End Patch");
  ASSERT_EQ(item.file_changes.size(), 1u);
  EXPECT_EQ(item.file_changes[0].path, "old.txt");
  item = std::move(item).with_arguments("nothing here");
  EXPECT_EQ(item.file_changes[0].path, "old.txt");

  // The agent's own description of the edit, passed after the arguments.
  json::Value source = j("{'filePath':'b.txt','structuredPatch':[{'oldStart':3,'lines':[' x','-y','+z']}]}");
  // The source replaces the changes derived from the arguments, taking the path from filePath and
  // the hunk from structuredPatch.
  item = std::move(item).with_activity_source(&source);
  ASSERT_EQ(item.file_changes.size(), 1u);
  EXPECT_EQ(item.file_changes[0].path, "b.txt");
  EXPECT_EQ(item.file_changes[0].diff, "@@ -3,3 +1,3 @@\n x\n-y\n+z\n");

  // Without a source nothing changes, the display target included.
  ActivityItem read = row(K::file_read, "README.md");
  ActivityItem same = ActivityItem(read).with_activity_source(nullptr);
  EXPECT_EQ(same, read);

  // A row of another kind drops file changes on refresh.
  ActivityItem other = row(K::tool);
  // Added by hand, since only file_change rows derive changes of their own.
  other.file_changes.push_back({"x", {}, {}, {}, {}});
  other.refresh_activity_metadata();
  EXPECT_TRUE(other.file_changes.empty());
}

TEST(ActivityDisplay, NewRow) {
  // Identical inputs still get different ids. The last argument sets complete, and failed starts
  // false.
  ActivityItem a = ActivityItem::new_("call-1", K::file_read, "src/x.rs", "d", false);
  ActivityItem b = ActivityItem::new_(std::nullopt, K::file_read, "src/x.rs", std::nullopt, true);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.source_id, "call-1");
  EXPECT_EQ(a.detail, "d");
  EXPECT_FALSE(a.complete || a.failed);
  EXPECT_EQ(a.display_target, "src/x.rs");
  EXPECT_FALSE(a.arguments || a.output || a.display_description || a.reasoning);
}

// The cases show aggregatedOutput preferred over stdout and structuredContent over content.
// Non-blank stdout and stderr are joined by one newline, and text parts are joined by a blank line
// with non-text parts dropped. Other JSON is pretty-printed with a two-space indent, and a result
// string holding JSON is parsed and unpacked. A text part whose text is not a string yields
// nothing, and other keys are not tried.
TEST(ToolOutput, Extraction) {
  const struct {
    std::string_view value;
    std::optional<std::string> text;
  } cases[] = {
      {"{'stdout':'out\\n','stderr':'warn'}", "out\nwarn"},
      {"{'stdout':'  ','stderr':'only err'}", "only err"},
      {"{'content':[{'type':'text','text':'A'},{'type':'image','data':'x'},{'type':'text','text':'B'}],'isError':"
       "false}",
       "A\n\nB"},
      {"{'structuredContent':{'a':1},'content':[{'type':'text','text':'t'}]}", "{\n  \"a\": 1\n}"},
      {"{'aggregatedOutput':'agg','stdout':'other'}", "agg"},
      {"{'result':'{\\'content\\':[{\\'type\\':\\'text\\',\\'text\\':\\'inner\\'}]}'}", "inner"},
      {"{'output':{'exitCode':0}}", "{\n  \"exitCode\": 0\n}"},
      {"{'content':[{'type':'text','text':'1'},{'type':'text','text':'2'},{'type':'text','text':'3'}],'is_error':true}",
       "1\n\n2\n\n3"},
      {"[{'type':'image'},{'type':'inputImage'}]", std::nullopt},
      {"[]", std::nullopt},
      {"{'type':'Text','text':' found last '}", "found last"},
      {"{'type':'text','text':'  '}", std::nullopt},
      {"{'type':'text','text':3,'content':'not tried'}", std::nullopt},
      {"[null, true, 1.5]", "null\n\ntrue\n\n1.5"},
      {"42", "42"},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_output_text(j(c.value), 0), c.text) << c.value;
}

// is_tool_output accepts a known key such as stdout, tool_call_id or is_error, even when null. It
// also accepts a tool-result or command-output type in any case or punctuation, or a content list
// whose parts all have a type. A result key alone or an empty content list is not enough. For
// files, a present mime key, even null, takes the place of mimeType, and the image/ prefix must be
// lowercase.
TEST(ToolOutput, EnvelopesAndParts) {
  const struct {
    std::string_view value;
    bool tool_output;
    bool image;
  } cases[] = {
      {"{'stdout':null}", true, false},
      {"{'tool_call_id':1}", true, false},
      {"{'result':1,'is_error':null}", true, false},
      {"{'result':1}", false, false},
      {"{'type':'tool_result'}", true, false},
      {"{'type':'Command-Output'}", true, false},
      {"{'content':[{'type':'x'}]}", true, false},
      {"{'content':[{'type':'x'},{}]}", false, false},
      {"{'content':[]}", false, false},
      {"{'type':'image'}", false, true},
      {"{'type':'file','mimeType':'image/png'}", false, true},
      {"{'type':'file','mime':null,'mimeType':'image/png'}", false, false},
      {"{'type':'file','mime_type':'image/'}", false, true},
      {"{'type':'file','mime_type':'Image/png'}", false, false},
      {"'text'", false, false},
  };
  for (const auto& c : cases) {
    json::Value v = j(c.value);
    EXPECT_EQ(is_tool_output(v), c.tool_output) << c.value;
    EXPECT_EQ(is_image_content(v), c.image) << c.value;
  }
  // Underscores, spaces and non-ASCII bytes are dropped and letters lowercased, so the two
  // accented letters leave an empty tag.
  EXPECT_EQ(normalize_type_tag("command_output"), "commandoutput");
  EXPECT_EQ(normalize_type_tag("Tool Output"), "tooloutput");
  EXPECT_EQ(normalize_type_tag("\xC3\xA9\xC3\xA8"), "");
}

// E0..E2 each carry "toolCallId" and the JSON text of the next one under "result".
std::string nested_envelopes(std::string_view innermost) {
  std::string text(innermost);
  // Each round wraps the text so far as a JSON string, so unpacking takes one parse per level.
  for (int i = 0; i < 3; ++i) {
    std::string quoted;
    json::write_string(quoted, text);
    text = "{\"toolCallId\":\"c\",\"result\":" + quoted + "}";
  }
  return text;
}

// Three result envelopes around an innermost envelope with stdout unpack to "ok". When the
// innermost also hides its answer under result, that extra level passes the limit and nothing is
// returned.
TEST(ToolOutput, NestingLimit) {
  EXPECT_EQ(extract_output_text(j(nested_envelopes(q("{'toolCallId':'c','stdout':'ok'}"))), 0), "ok");
  EXPECT_EQ(extract_output_text(j(nested_envelopes(q("{'toolCallId':'c','result':'ok'}"))), 0), std::nullopt);
  // An inner object without envelope marks is not unpacked.
  EXPECT_EQ(extract_output_text(j("{'stdout':null,'result':'{\\'a\\':1}'}"), 0), "{\"a\":1}");
}

// Only command and file_change rows rewrite their output. There it is trimmed, unpacked when it
// parses as an envelope, and cleared when blank or when the envelope yields no text. A tool row
// keeps its text untouched, whitespace included.
TEST(ToolOutput, RowRefresh) {
  const struct {
    ActivityKind kind;
    std::optional<std::string> output, after;
  } cases[] = {
      {K::tool, "  {\"stdout\":\"x\"} \n", "  {\"stdout\":\"x\"} \n"},
      {K::command, " \n\t", std::nullopt},
      {K::command, " 42 ", "42"},
      {K::command, "{\"stdout\":\"\"}", std::nullopt},
      {K::command, "{\"type\":\"tool_result\",\"content\":\"done\"}", "done"},
      {K::file_change, "  plain text \n", "plain text"},
      {K::command, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ActivityItem item = row(c.kind).with_output(c.output);
    EXPECT_EQ(item.output, c.after) << c.output.value_or("<none>");
  }
  // A refresh unpacks again only when the stored text is itself an envelope.
  ActivityItem item = row(K::command).with_output(q("{'structuredContent':{'stdout':'inner'}}"));
  // structuredContent is unpacked one level and pretty-printed. The stored text is then an
  // envelope with stdout, so the first refresh yields "inner" and the second finds plain text and
  // leaves it.
  EXPECT_EQ(item.output, "{\n  \"stdout\": \"inner\"\n}");
  item.refresh_output_fields();
  EXPECT_EQ(item.output, "inner");
  item.refresh_output_fields();
  EXPECT_EQ(item.output, "inner");
}

}  // namespace
}  // namespace orvo::test
