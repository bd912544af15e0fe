/*
 * Checks how tool_activity turns a tool call's title, input, output and extra value into one
 * activity row, along with the helpers it leans on: input_title, truncate_output, is_image_block
 * and collect_image_urls. Payloads are written as JSON text and parsed through j. The cases pin
 * lookup order (which key wins when several are present, and that a present but wrong-typed key
 * stops the search), the 16000-character output cap with its marker, how output blocks are joined
 * or pretty-printed, and how image URLs are gathered without repeats.
 */
#include "core/driver/tool_activity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvo::driver::activity {
namespace {

using ::testing::ElementsAre;

// A parse failure is recorded but returns an empty Value, so the rest of the test still runs.
json::Value j(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Appended after the kept 16000 characters when output is cut.
const std::string kMarker = "\n\n… output truncated";

TEST(ActivityHelpers, InputTitle) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  // Lookup goes top-level title, then tool_input, with arguments before input; the first key
  // present decides, so a numeric title or arguments.title gives no title instead of falling
  // through to input. Blank titles and non-object inputs give none too.
  const Case cases[] = {
      {R"({"title":" Build "})", "Build"},
      {R"({"title":3,"input":{"title":"ignored"}})", std::nullopt},
      {R"({"tool_input":{"title":"  spaced  "}})", "spaced"},
      {R"({"arguments":{"title":"first"},"input":{"title":"second"}})", "first"},
      {R"({"arguments":{"title":7},"input":{"title":"second"}})", std::nullopt},
      {R"({"title":"   "})", std::nullopt},
      {R"("title")", std::nullopt},
  };
  for (const auto& c : cases) {
    json::Value v = j(c.input);
    EXPECT_EQ(input_title(&v), c.expected) << c.input;
  }
  EXPECT_EQ(input_title(nullptr), std::nullopt);
}

TEST(ActivityHelpers, OutputCapCountsCharactersAfterTrimming) {
  // exact is 16001 bytes but 16000 characters, so once the two spaces and newline are trimmed it
  // fits the cap whole; one character more is cut back to exact plus kMarker.
  std::string exact(16000, 'x');
  exact.replace(0, 1, "é");  // one character, two bytes
  EXPECT_EQ(truncate_output("  " + exact + "\n"), exact);
  std::string over = exact + "y";
  EXPECT_EQ(truncate_output(over), exact + kMarker);
  EXPECT_EQ(truncate_output(" \n\t "), std::nullopt);

  // A bare string output passed through tool_activity gets the same cap.
  json::Value long_output(std::string(16001, 'z'));
  auto item = tool_activity("call-1", ActivityKind::command, "Run", nullptr, &long_output, nullptr, false, true);
  EXPECT_EQ(item.output, std::string(16000, 'z') + kMarker);
}

TEST(ActivityHelpers, ToolActivityFromBlocks) {
  json::Value input = j(R"({"command":"ls"})");
  // Expected: text blocks and the bare string joined by a blank line, the unknown object
  // pretty-printed with a two-space indent, and the image block sent to image_urls as a data URL
  // rather than into the text.
  json::Value output = j(
      R"([{"type":"text","text":"A"},{"type":"image","data":"QQ==","mimeType":"image/jpeg"},"B",{"x":1}])");
  auto item = tool_activity("call-1", ActivityKind::command, "Run ls", &input, &output, nullptr, false, true);
  EXPECT_EQ(item.source_id, "call-1");
  EXPECT_EQ(item.kind, ActivityKind::command);
  EXPECT_EQ(item.title, "Run ls");
  EXPECT_EQ(item.arguments, "ls") << "a command row keeps the command text of its input";
  EXPECT_EQ(item.display_target, "ls");
  EXPECT_EQ(item.output, "A\n\nB\n\n{\n  \"x\": 1\n}");
  EXPECT_THAT(item.image_urls, ElementsAre("data:image/jpeg;base64,QQ=="));
  EXPECT_EQ(item.detail, std::nullopt) << "a call that did not fail has no detail";
  EXPECT_FALSE(item.failed);
  EXPECT_TRUE(item.complete);

  auto other = tool_activity(std::nullopt, ActivityKind::tool, "T", nullptr, nullptr, nullptr, false, false);
  // Ids differ between calls even when no source id is given.
  EXPECT_NE(other.id, item.id);
  EXPECT_EQ(other.arguments, std::nullopt);
  EXPECT_EQ(other.output, std::nullopt);
}

TEST(ActivityHelpers, ToolActivityDerivesDisplayFields) {
  // An edit: the file change comes from the whole input, even past the argument cap.
  json::Value edit = j(R"({"file_path":"src/a.rs","old_string":"a\nb\nc","new_string":"a\nc"})");
  edit.set("padding", json::Value(std::string(20000, 'p')));
  auto changed = tool_activity("e", ActivityKind::file_change, "Edit", &edit, nullptr, nullptr, false, true);
  ASSERT_EQ(changed.file_changes.size(), 1u);
  EXPECT_EQ(changed.file_changes[0].path, "src/a.rs");
  EXPECT_EQ(changed.file_changes[0].diff, "@@\n a\n-b\n c\n");
  EXPECT_EQ(changed.file_changes[0].deletions, 1u);

  // filePath is found under the nested input object.
  json::Value read = j(R"({"input":{"filePath":"/p/main.rs"}})");
  auto file = tool_activity(std::nullopt, ActivityKind::file_read, "Read", &read, nullptr, nullptr, false, true);
  EXPECT_EQ(file.display_target, "/p/main.rs");

  // Arguments only lose their outer spaces, the target also collapses inner runs, and the
  // description's newline becomes a space; the result envelope yields stdout then stderr, "ok\n" +
  // "warn".
  json::Value run = j(R"({"command":"  npm   test ","description":"Run\nthe tests"})");
  json::Value result = j(R"({"stdout":"ok\n","stderr":"warn","exitCode":1})");
  auto command = tool_activity("c", ActivityKind::command, "Bash", &run, &result, nullptr, true, true);
  EXPECT_EQ(command.arguments, "npm   test");
  EXPECT_EQ(command.display_target, "npm test");
  EXPECT_EQ(command.display_description, "Run the tests");
  EXPECT_EQ(command.output, "ok\nwarn") << "a command's output envelope is read";
  EXPECT_TRUE(command.failed);

  // A title that names a path is the target when the input gives none.
  auto listed = tool_activity(std::nullopt, ActivityKind::file_list, "src/", nullptr, nullptr, nullptr, false, false);
  EXPECT_EQ(listed.display_target, "src/");
}

TEST(ActivityHelpers, OutputShapes) {
  struct Case {
    const char* output;
    std::optional<std::string> expected;
  };
  // structuredContent wins over content unless it is null; a null content falls back to the whole
  // object; a number prints as text; a blank string gives no output; inside an array the spaces
  // after "a" are kept in the join.
  const Case cases[] = {
      {R"({"structuredContent":{"a":1},"content":"ignored"})", "{\n  \"a\": 1\n}"},
      {R"({"structuredContent":null,"content":[{"type":"text","text":"inner"}]})", "inner"},
      {R"({"content":null,"other":2})", "{\n  \"content\": null,\n  \"other\": 2\n}"},
      {R"(42)", "42"},
      {R"("   ")", std::nullopt},
      {R"(["a  ",{"type":"text","text":"x"}])", "a  \n\nx"},
  };
  for (const auto& c : cases) {
    json::Value v = j(c.output);
    EXPECT_EQ(tool_activity(std::nullopt, ActivityKind::tool, "T", nullptr, &v, nullptr, false, true).output, c.expected)
        << c.output;
  }
}

TEST(ActivityHelpers, FailedCallDetailIsTheFirstNonBlankLine) {
  // The detail skips blank and CRLF-only lines and is trimmed; a blank output gives neither output
  // nor detail.
  json::Value output("\n \r\n  third line  \r\nfourth");
  auto item = tool_activity(std::nullopt, ActivityKind::command, "Run", nullptr, &output, nullptr, true, true);
  EXPECT_EQ(item.detail, "third line");
  EXPECT_TRUE(item.failed);

  json::Value blank("  \n ");
  auto quiet = tool_activity(std::nullopt, ActivityKind::command, "Run", nullptr, &blank, nullptr, true, true);
  EXPECT_EQ(quiet.output, std::nullopt);
  EXPECT_EQ(quiet.detail, std::nullopt);
}

TEST(ActivityHelpers, ImageBlocksAndUrls) {
  struct Case {
    const char* value;
    bool image;
    std::vector<std::string> urls;
  };
  // File blocks need an image/ mime type ("image/" alone counts); image data with no type defaults
  // to png; a non-string mime keeps source.media_type from being used, a missing one lets it
  // through; imageUrl wins over data; a non-string url falls back to data; a non-image block still
  // has the images under content and result.files collected in order.
  const Case cases[] = {
      {R"({"type":"file","mime_type":"image/gif","url":"https://x/a.gif"})", true, {"https://x/a.gif"}},
      {R"({"type":"file","mime_type":"text/plain","url":"https://x/a.txt"})", false, {}},
      {R"({"type":"file","url":"https://x/a"})", false, {}},
      {R"({"type":"file","mime":"image/","url":"u"})", true, {"u"}},
      {R"({"type":"image","data":"AA=="})", true, {"data:image/png;base64,AA=="}},
      {R"({"type":"image","data":"AA==","mime":5,"source":{"media_type":"image/webp"}})",
       true,
       {"data:image/png;base64,AA=="}},
      {R"({"type":"image","data":"AA==","source":{"media_type":"image/webp"}})", true, {"data:image/webp;base64,AA=="}},
      {R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"BB=="}})",
       true,
       {"data:image/jpeg;base64,BB=="}},
      {R"({"type":"inputImage","imageUrl":"https://x/i.png","data":"ignored"})", true, {"https://x/i.png"}},
      {R"({"type":"image","url":7,"data":"CC=="})", true, {"data:image/png;base64,CC=="}},
      {R"({"type":"text","content":[{"type":"image","url":"a"}],"result":{"files":[{"type":"image","url":"b"}]}})",
       false,
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    json::Value v = j(c.value);
    EXPECT_EQ(is_image_block(v), c.image) << c.value;
    std::vector<std::string> urls;
    collect_image_urls(v, urls);
    EXPECT_EQ(urls, c.urls) << c.value;
  }

  // The same URL in the output and in the extra value is listed once.
  json::Value output = j(R"([{"type":"image","url":"same"}])");
  // "same" appears in both output and extra, yet the row lists it once, before "new".
  json::Value extra = j(R"({"attachments":[{"type":"image","url":"same"},{"type":"image","url":"new"}]})");
  auto item = tool_activity(std::nullopt, ActivityKind::tool, "T", nullptr, &output, &extra, false, true);
  EXPECT_THAT(item.image_urls, ElementsAre("same", "new"));
}

}  // namespace
}  // namespace orvo::driver::activity
