/*
 * Checks how composer draft records, attachment uploads and paths are read, pinning the exact
 * error text for each malformed input. The read_error helper parses text, deserializes it into the
 * requested type, and reduces the outcome to a string. Each table row can therefore state success
 * or failure in a single field. The cases show that records are accepted both as objects and as
 * positional arrays. They also show that the target enum takes either a string type tag or an
 * integer variant index.
 */
#include "protocol/composer_draft.h"

#include <gtest/gtest.h>

#include "protocol/attachment.h"
#include "protocol/path_components.h"

namespace orvo {
namespace {

// Returns an empty string only when both parsing and reading succeed, so table rows use "" to mean
// the text is accepted.
template <class T>
std::string read_error(std::string_view text) {
  auto v = json::parse(text);
  // Parse failures get a prefix so they cannot be confused with deserialization errors in the
  // expected strings.
  if (!v) return "parse: " + v.error().to_string();
  auto r = json::deserialize<T>(*v);
  return r ? "" : r.error().to_string();
}

TEST(ComposerDraftRecords, ReadingRules) {
  const Uuid task = *Uuid::parse("7d444840-9dc0-11d1-b245-5ffdce74fad2");
  // The type tag may be an integer variant index: 1 selects Session here. The urn:uuid form of
  // sessionId reads as the same Uuid as the plain form, and a null draft reads as an empty
  // optional.
  auto change = json::deserialize<ComposerDraftChange>(*json::parse(
      R"({"draft":null,"target":{"sessionId":"urn:uuid:7d444840-9dc0-11d1-b245-5ffdce74fad2","type":1}})"));
  ASSERT_TRUE(change) << change.error().to_string();
  EXPECT_EQ(change->target, (ComposerDraftTarget{composer_draft_target::Session{task}}));
  EXPECT_FALSE(change->draft);

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // A positional record must hold every field: the one-element array fails with length 1 against
  // 2. The tag index 2 is refused because only indices 0 and 1 exist.
  const Case changes[] = {
      {R"([["newSession","7d444840-9dc0-11d1-b245-5ffdce74fad2"],{"text":"x"}])", ""},
      {R"([["newSession","7d444840-9dc0-11d1-b245-5ffdce74fad2"]])",
       "invalid length 1, expected struct ComposerDraftChange with 2 elements"},
      {R"({"target":["session"]})",
       "invalid length 0, expected struct variant ComposerDraftTarget::Session with 1 element"},
      {R"({"target":{"type":"nope","sessionId":"x"}})", "unknown variant `nope`, expected `newSession` or `session`"},
      {R"({"target":{"type":2}})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"target":{"type":"session","sessionId":"7d444840-9dc0-11d1-b245-5ffdce74fad2"},"draft":{"text":null}})",
       "invalid type: null, expected a string"},
      {R"({"target":null})", "invalid type: null, expected internally tagged enum ComposerDraftTarget"},
  };
  for (const auto& c : changes) EXPECT_EQ(read_error<ComposerDraftChange>(c.text), c.error) << c.text;

  // A null and a sequence in place of the sessions map are refused. An attachment given as a
  // five-element array fails because the struct needs six.
  const Case drafts[] = {
      {R"([{}])", ""},
      {R"(null)", "invalid type: null, expected struct ComposerDrafts"},
      {R"({"new_sessions":[]})", "invalid type: sequence, expected a map"},
      {R"({"sessions":{"7d444840-9dc0-11d1-b245-5ffdce74fad2":{"attachments":[["/p","m","n",false,true]]}}})",
       "invalid length 5, expected struct ComposerDraftAttachment with 6 elements"},
  };
  for (const auto& c : drafts) EXPECT_EQ(read_error<ComposerDrafts>(c.text), c.error) << c.text;
}

TEST(AttachmentUploadRecord, ReadingRules) {
  // The unknown field x is ignored. The File variant reads its data from the snake_case key
  // data_base64, so the camelCase spelling below is reported as a missing field.
  auto file = json::deserialize<AttachmentUpload>(*json::parse(R"({"data_base64":"eA==","kind":"file","x":1})"));
  ASSERT_TRUE(file);
  EXPECT_EQ(std::get<attachment_upload::File>(file->value).data_base64, "eA==");
  auto dir = json::deserialize<AttachmentUpload>(
      *json::parse(R"([1,[["a/b","eA=="],{"relativePath":"c","dataBase64":""}]])"));
  ASSERT_TRUE(dir) << dir.error().to_string();
  EXPECT_EQ(std::get<attachment_upload::Directory>(dir->value).entries.size(), 2u);
  EXPECT_EQ(read_error<AttachmentUpload>(R"({"kind":"folder"})"),
            "unknown variant `folder`, expected `file` or `directory`");
  EXPECT_EQ(read_error<AttachmentUpload>(R"({"kind":"file","dataBase64":"eA=="})"), "missing field `data_base64`");
}

TEST(PathComponents, ComparesByComponents) {
  // Repeated slashes, single-dot segments and trailing slashes vanish. A leading ./ still keeps a
  // relative path apart from a bare one, and .. is kept rather than resolved, as the strip_prefix
  // result shows.
  EXPECT_TRUE(paths::same_path("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(paths::same_path("./a", "a"));
  EXPECT_FALSE(paths::same_path("/a/../b", "/b"));
  EXPECT_TRUE(paths::starts_with("/a/b/c", "/a/b/"));
  // Prefixes match whole components, so /a/bc does not start with /a/b.
  EXPECT_FALSE(paths::starts_with("/a/bc", "/a/b"));
  EXPECT_EQ(paths::strip_prefix("/a/b/../c", "/a").value(), (std::vector<std::string>{"b", "..", "c"}));
}

}  // namespace
}  // namespace orvo
