/*
 * Checks how per-file change summaries are built from tool-argument JSON, from patch texts in
 * unified-diff and "*** Update File" form, and by merging entries that share a path. Inputs are
 * written with ' for " and go through q and json::parse. Results are written through both writers
 * by `write` and compared as JSON text. The limit tests show that additions and deletions always
 * count every line, while the stored diff text stops after 1000 body lines.
 */
#include "protocol/model/file_changes.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace orvo::test {
namespace {

// Parses a sample written with ' for ". A parse failure fails the current test and yields a
// default Value, so the remaining cases still run.
json::Value j(std::string_view text) {
  auto v = json::parse(q(text));
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The changes found in a value, as their JSON list with ' for ".
std::string collected(const json::Value& value) {
  std::vector<ActivityFileChange> list;
  // Starts at depth 0. The table shows an object nested four levels under "input" is still
  // searched, but a fifth level yields nothing.
  collect_file_changes(value, list, 0);
  // `write` also checks that the direct writer and the value-tree writer produce the same bytes.
  std::string text = write(list);
  // Turns " back into ' so the output can be compared with the table, which uses the same quoting
  // as its inputs.
  for (char& c : text)
    if (c == '"') c = '\'';
  return text;
}

// Builds one line per number, each ending in a newline; for example, n = 3 gives "1\n2\n3\n",
// which reads as three lines.
std::string numbered_lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += std::to_string(i) + "\n";
  return text;
}

// Shows what each argument shape produces. An old/new string pair gives a bare "@@" hunk, content
// alone gives a ranged "@@ -0,0 +1,3 @@" header, and a delete kind turns that content into
// deletions. Paths are trimmed, and a blank path yields no entry. A text differing only by CRLF
// keeps the path but has no counts. A JSON string holding an object is parsed and read as well.
TEST(FileChanges, FromArgumentShapes) {
  const struct {
    std::string_view value;
    std::string_view changes;
  } cases[] = {
      {"{'file_path':' src/a.rs ','old_string':'a\\nb\\nc','new_string':'a\\nc'}",
       "[{'path':'src/a.rs','additions':0,'deletions':1,'diff':'@@\\n a\\n-b\\n c\\n'}]"},
      {"{'path':'a.txt','content':'1\\n2\\n3\\n'}",
       "[{'path':'a.txt','additions':3,'deletions':0,'diff':'@@ -0,0 +1,3 @@\\n+1\\n+2\\n+3\\n'}]"},
      {"{'path':'a.txt','content':'1\\n2\\n3\\n','kind':'delete'}",
       "[{'path':'a.txt','additions':0,'deletions':3,'status':'deleted','diff':'@@ -1,3 +0,0 @@\\n-1\\n-2\\n-3\\n'}]"},
      {"{'path':'f','kind':{'type':'add'},'diff':'x\\ny'}",
       "[{'path':'f','additions':2,'deletions':0,'status':'added','diff':'@@ -0,0 +1,2 @@\\n+x\\n+y\\n'}]"},
      {"{'path':'f','kind':'rename','type':'add'}", "[{'path':'f'}]"},
      {"{'path':'f','kind':3,'type':'update'}", "[{'path':'f','status':'modified'}]"},
      {"{'path':'   '}", "[]"},
      {"{'kind':'add'}", "[]"},
      {"[{'path':'  '},{'input':{'path':'inner'}}]", "[{'path':'inner'}]"},
      {"{'changes':{'a.txt':{'type':'delete','content':'x'}}}",
       "[{'path':'a.txt','additions':0,'deletions':1,'status':'deleted','diff':'@@ -1,1 +0,0 @@\\n-x\\n'}]"},
      {"{'changes':{'a.txt':{'input':{'path':'not searched'}},'b':3}}", "[{'path':'a.txt'}]"},
      {"{'path':'f','old_string':'a\\r\\n','new_string':'a'}", "[{'path':'f'}]"},
      {"{'path':'f','diff':'--- a/f\\n+++ b/f\\n@@ -1 +1 @@\\n-a\\n+b'}",
       "[{'path':'f','additions':1,'deletions':1,'diff':'@@ -1 +1 @@\\n-a\\n+b\\n'}]"},
      {"{'path':'f','diff':'-a\\n+b'}", "[{'path':'f','additions':1,'deletions':1,'diff':'@@\\n-a\\n+b\\n'}]"},
      {"{'path':'f','diff':'','kind':'modify'}",
       "[{'path':'f','additions':0,'deletions':0,'status':'modified','diff':'@@\\n'}]"},
      {"{'path':'f','diff':'','kind':'add'}", "[{'path':'f','status':'added'}]"},
      {"{'path':'f','type':'add','content':'','diff':'-a'}",
       "[{'path':'f','status':'added'}]"},  // an empty body is final
      {"'{\\'path\\':\\'x\\',\\'content\\':\\'y\\'}'",
       "[{'path':'x','additions':1,'deletions':0,'diff':'@@ -0,0 +1,1 @@\\n+y\\n'}]"},
      {"{'input':{'input':{'input':{'input':{'path':'four'}}}}}", "[{'path':'four'}]"},
      {"{'input':{'input':{'input':{'input':{'input':{'path':'five'}}}}}}", "[]"},
      {"{'path':'e','edits':[{'old_text':'a','new_text':'b'},{'oldContent':'x','newString':'y'},"
       "{'oldStr':'1\\n2','new_str':'1\\n3'}]}",
       "[{'path':'e','additions':2,'deletions':2,'diff':'@@\\n-a\\n+b\\n@@\\n 1\\n-2\\n+3\\n'}]"},
      {"{'filePath':'h','structuredPatch':7,'structured_patch':[{'lines':['+a']}],'content':'z'}",
       "[{'path':'h','additions':1,'deletions':0,'diff':'@@ -0,0 +1,1 @@\\n+z\\n'}]"},
      {"{'filePath':'h','structured_patch':[{'lines':['+a']}]}",
       "[{'path':'h','additions':1,'deletions':0,'diff':'@@ -1,1 +1,1 @@\\n+a\\n'}]"},
      {"{'filePath':'h','structuredPatch':[],'content':'z'}",
       "[{'path':'h','additions':1,'deletions':0,'diff':'@@ -0,0 +1,1 @@\\n+z\\n'}]"},
      {"{'filePath':'h','structuredPatch':[3,{'lines':'x'},{'oldStart':-1,'old_start':2,'new_lines':9,"
       "'lines':['-a',5,'','+b']}]}",
       "[{'path':'h','additions':1,'deletions':1,'diff':'@@ -2,4 +1,9 @@\\n-a\\n\\n+b\\n'}]"},
      {"{'patch':'*** Begin Patch\\n*** Update File: a\\n*** Move to: b\\n@@\\n-x\\n+y\\n*** End Patch',"
       "'path':'b','content':'q','type':'write'}",
       "[{'path':'b','additions':2,'deletions':1,'status':'modified','diff':'@@\\n-x\\n+y\\n@@ -0,0 +1,1 "
       "@@\\n+q\\n'}]"},
      {"{'diff':'+++ b/p\\n@@\\n+x'}", "[{'path':'p','additions':1,'deletions':0,'diff':'@@\\n+x\\n'}]"},
      {"'not json and not a patch'", "[]"},
      {"null", "[]"},
  };
  // The failure message names the input, so a failing case is easy to find among the many.
  for (const auto& c : cases) EXPECT_EQ(collected(j(c.value)), c.changes) << c.value;
}

// The diff text is capped at 1000 lines after its header, while the additions and deletions still
// count every line.
TEST(FileChanges, LongBodiesKeepTheirCounts) {
  json::Value body = json::Value::object();
  body.push("path", json::Value("big"));
  body.push("content", json::Value(numbered_lines(1500)));
  auto change = file_change_from_object(body, std::nullopt);
  ASSERT_TRUE(change && change->diff);
  EXPECT_EQ(change->additions, 1500u);
  EXPECT_EQ(change->deletions, 0u);
  auto lines = split_lines(*change->diff);
  // 1500 added lines give 1001 diff lines: the ranged header plus the first 1000 "+" lines, so the
  // last kept line is "+1000".
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines[0], "@@ -0,0 +1,1500 @@");
  EXPECT_EQ(lines[1000], "+1000");

  // A 1,500-line replacement keeps 1,000 diff lines but counts everything.
  DiffSummary d = line_diff("", numbered_lines(1500));
  EXPECT_EQ(d.additions, 1500u);
  EXPECT_EQ(split_lines(*d.diff).size(), 1001u);  // "@@" and 1000 body lines

  // Normalised diff texts: 1000 written lines after the added "@@".
  std::string diff;
  // 1200 "+l" lines with no header. The stored diff gains a leading "@@" and keeps 1000 of them,
  // but the additions still read 1200.
  for (int i = 0; i < 1200; ++i) diff += "+l\n";
  json::Value with_diff = j("{'path':'d'}");
  with_diff.push("diff", json::Value(diff));
  auto normalised = file_change_from_object(with_diff, std::nullopt);
  ASSERT_TRUE(normalised && normalised->diff);
  EXPECT_EQ(normalised->additions, 1200u);
  EXPECT_EQ(split_lines(*normalised->diff).size(), 1001u);

  // Edit lists append whole diffs while under the limit.
  json::Value edits = json::Value::array();
  for (int i = 0; i < 3; ++i) {
    json::Value e = json::Value::object();
    e.push("old_string", json::Value(std::string()));
    e.push("new_string", json::Value(numbered_lines(600)));
    edits.push(std::move(e));
  }
  // Each edit yields "@@" plus 600 lines. After the first edit 600 lines are appended, which is
  // under the limit, so the second is appended whole (1202 lines). The third is dropped from the
  // text, but its 600 additions still count, giving 1800.
  DiffSummary all = edits_diff(edits.as_array());
  EXPECT_EQ(all.additions, 1800u);
  EXPECT_EQ(split_lines(*all.diff).size(), 2u * 601u) << "the third diff starts past 1000 appended lines";

  json::Value hunk_lines = json::Value::array();
  // The same hunk of 1100 "-x" lines is pushed twice. The first hunk fills the text to 1000 body
  // lines, so the second adds neither lines nor its header, while the deletions total 2200.
  for (int i = 0; i < 1100; ++i) hunk_lines.push(json::Value("-x"));
  json::Value hunks = json::Value::array();
  json::Value h = json::Value::object();
  h.push("lines", hunk_lines);
  hunks.push(h);
  hunks.push(h);
  json::Value structured = j("{'path':'s'}");
  structured.push("structuredPatch", hunks);
  auto from_hunks = file_change_from_object(structured, std::nullopt);
  ASSERT_TRUE(from_hunks && from_hunks->diff);
  EXPECT_EQ(from_hunks->deletions, 2200u);
  EXPECT_EQ(split_lines(*from_hunks->diff).size(), 1001u) << "the second hunk has no header";
}

// Same as `collected`, but the input is raw patch text rather than a JSON value.
std::string patched(std::string_view text) {
  std::string out = write(parse_patch_text(text));
  for (char& c : out)
    if (c == '"') c = '\'';
  return out;
}

TEST(FileChanges, PatchTexts) {
  const struct {
    std::string_view text;
    std::string_view changes;
  } cases[] = {
      {"*** Update File: a\n*** Move to: b\n@@\n-x\n+y",
       "[{'path':'b','additions':1,'deletions':1,'status':'modified','diff':'@@\\n-x\\n+y\\n'}]"},
      {"*** Delete File: old.txt", "[{'path':'old.txt','additions':0,'deletions':0,'status':'deleted'}]"},
      {"*** Begin Patch\n*** Add File: n.txt\n+one\n+two\n*** Update File: m.rs\n@@ fn x\n ctx\n-a\n+b\n\\ No newline\n"
       "garbage\n*** End Patch",
       "[{'path':'n.txt','additions':2,'deletions':0,'status':'added','diff':'+one\\n+two\\n'},"
       "{'path':'m.rs','additions':1,'deletions':1,'status':'modified','diff':'@@ fn x\\n ctx\\n-a\\n+b\\n\\\\ No "
       "newline\\n'}]"},
      {"diff --git a/f b/f\nnew file mode 100644\nindex 0000000..e69de29\n--- /dev/null\n+++ b/f\n@@ -0,0 +1 @@\n+x\n",
       "[{'path':'f','additions':1,'deletions':0,'status':'added','diff':'@@ -0,0 +1 @@\\n+x\\n'}]"},
      {"diff --git a/g b/g\ndeleted file mode 100644\n--- a/g\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n",
       "[{'path':'g','additions':0,'deletions':1,'status':'deleted','diff':'@@ -1 +0,0 @@\\n-x\\n'}]"},
      {"diff --git a/h b/h\n--- a/h\n+++ b/h\n@@ -1 +1 @@\n-x\n+y\n",
       "[{'path':'h','additions':1,'deletions':1,'diff':'@@ -1 +1 @@\\n-x\\n+y\\n'}]"},
      {"diff --git a/old.txt b/new.txt\n", "[{'path':'new.txt','additions':0,'deletions':0}]"},
      {"+++ \"b/x y\"\n@@\n+z", "[{'path':'x y','additions':1,'deletions':0,'diff':'@@\\n+z\\n'}]"},
      {"*** Update File: s\n@@\n+a\n*** Update File: s\n@@\n-b\n*** Add File: s\n",
       "[{'path':'s','additions':1,'deletions':1,'status':'modified','diff':'@@\\n+a\\n@@\\n-b\\n'}]"},
      {"--- a/one\n+++ b/one\n@@ -1 +1 @@\n-a\n+b\n--- a/two\n+++ b/two\n@@ -1 +1 @@\n-c\n+d\n",
       "[{'path':'one','additions':3,'deletions':3,'diff':'@@ -1 +1 @@\\n-a\\n+b\\n--- a/two\\n+++ b/two\\n@@ -1 +1 "
       "@@\\n-c\\n+d\\n'}]"},
      {"*** Update File: a\n*** Move to:   \n@@\n+x", "[]"},
      {"@@\n+x\n--- a/f\n+++ /dev/null", "[]"},
      {"diff --git \n@@\n+x", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(patched(c.text), c.changes) << c.text;

  // Surrounding spaces and quotes are stripped, and only one a/ or b/ prefix is removed, so
  // "a/a/b" gives "a/b"; "/dev/null" comes back unchanged.
  EXPECT_EQ(diff_header_path("  \"\"b/x y\"  "), "x y");
  EXPECT_EQ(diff_header_path("a/a/b"), "a/b");
  EXPECT_EQ(diff_header_path("/dev/null"), "/dev/null");
}

// Entries for one path merge in place at the first one's index. Known counts add up (deletions 2+4
// = 6, additions 3 because the first entry had none), the diffs concatenate ("x"+"y"), and the
// status stays deleted even though a later push says added.
TEST(FileChanges, MergeByPath) {
  std::vector<ActivityFileChange> list;
  push_file_change(list, {"a", std::nullopt, 2, std::nullopt, std::nullopt});
  push_file_change(list, {"b", 1, 1, FileChangeStatus::added, "B"});
  push_file_change(list, {"a", 3, 4, FileChangeStatus::deleted, "x"});
  push_file_change(list, {"a", std::nullopt, std::nullopt, FileChangeStatus::added, "y"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (ActivityFileChange{"a", 3, 6, FileChangeStatus::deleted, "xy"}));
  EXPECT_EQ(list[1].path, "b");
}

}  // namespace
}  // namespace orvo::test
