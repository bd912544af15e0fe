/*
 * Tests the composer draft store. It keeps drafts for existing sessions and for new sessions,
 * keyed by project, in composer-drafts.json beside app.db. save writes a whole ComposerDrafts
 * tagged with a generation; a generation below the last one written is skipped but still reported
 * as success. apply_changes reads the current file, applies set or remove changes, and writes and
 * raises the generation only when something changed. Writes go to a .tmp file that is renamed over
 * the target. load reads only a regular file and parses the JSON strictly, reporting line and
 * column on failure.
 */
#include "core/store/composer_drafts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store_fixture.h"
#include "support/result.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using persistence::ComposerDraftStore;
using store_testing::put;
using store_testing::slurp;

// Fixed ids, so the expected file text can spell them out.
const Uuid kTask = *Uuid::parse("7d444840-9dc0-11d1-b245-5ffdce74fad2");
const Uuid kProject = *Uuid::parse("00000000-0000-4000-8000-00000000000a");

// A Session target is keyed by a task id and fills sessions; a NewSession target is keyed by a
// project id and fills new_sessions.
ComposerDraftTarget session_target() { return {composer_draft_target::Session{kTask}}; }
ComposerDraftTarget project_target() { return {composer_draft_target::NewSession{kProject}}; }

ComposerDraft draft(std::string text) { return ComposerDraft{std::move(text), {}}; }

class ComposerDraftStoreTest : public store_testing::TempDirTest {
 protected:
  ComposerDraftStore store() { return ComposerDraftStore::for_state_path(dir / "app.db"); }
  fs::path file() const { return dir / "composer-drafts.json"; }
};

// With no file, load returns an empty record that serialises as "{}", and reading does not create
// the file.
TEST_F(ComposerDraftStoreTest, MissingFileLoadsAsEmptyRecordWrittenAsEmptyObject) {
  auto s = store();
  auto drafts = s.load();
  ASSERT_TRUE(drafts);
  EXPECT_EQ(*drafts, ComposerDrafts{});
  EXPECT_EQ(drafts->to_file_text().value(), "{}");
  EXPECT_FALSE(fs::exists(file()));
}

// apply_changes moves the generation from 5 to 6. A save tagged 5 is then ignored, while a save
// tagged 6 (equal to the last) is written.
TEST_F(ComposerDraftStoreTest, GenerationGuardIgnoresStaleSavesAfterAChangeList) {
  auto s = store();
  ComposerDrafts five;
  five.sessions[kTask] = draft("five");
  ASSERT_TRUE(s.save(five, 5));
  ASSERT_TRUE(s.apply_changes({ComposerDraftChange{project_target(), draft("typed")}}));
  EXPECT_EQ(s.last_generation(), 6u);

  ComposerDrafts stale;
  stale.sessions[kTask] = draft("stale");
  ASSERT_TRUE(s.save(stale, 5));  // answered as success, not written
  auto now = s.load();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->sessions.at(kTask).text, "five");
  EXPECT_EQ(now->new_sessions.at(kProject).text, "typed");

  ASSERT_TRUE(s.save(stale, 6));
  EXPECT_EQ(s.load().value(), stale);
}

// A new store starts at generation 0, and a save tagged 0 is accepted.
TEST_F(ComposerDraftStoreTest, FreshStoreWritesGenerationZero) {
  auto s = store();
  ComposerDrafts d;
  d.sessions[kTask] = draft("x");
  ASSERT_TRUE(s.save(d, 0));
  EXPECT_EQ(s.load().value(), d);
}

// Checks the exact layout: new_sessions before sessions, an empty draft written as {}, and
// blob_reference omitted when absent. Indentation is two spaces, there is no final newline, and no
// .tmp file remains afterwards.
TEST_F(ComposerDraftStoreTest, FileIsIndentedWithSnakeCaseKeysAndNoFinalLineFeed) {
  auto s = store();
  ComposerDrafts d;
  ComposerDraft full{"hi",
                     {ComposerDraftAttachment{"/a b", "@a", "a", false, true, "orvo-blob:0011223344556677.png"},
                      ComposerDraftAttachment{"/d", "@d", "d", true, false, std::nullopt}}};
  d.sessions[kTask] = full;
  d.new_sessions[kProject] = ComposerDraft{};
  ASSERT_TRUE(s.save(d, 1));
  EXPECT_EQ(slurp(file()),
            "{\n"
            "  \"new_sessions\": {\n"
            "    \"00000000-0000-4000-8000-00000000000a\": {}\n"
            "  },\n"
            "  \"sessions\": {\n"
            "    \"7d444840-9dc0-11d1-b245-5ffdce74fad2\": {\n"
            "      \"text\": \"hi\",\n"
            "      \"attachments\": [\n"
            "        {\n"
            "          \"path\": \"/a b\",\n"
            "          \"mention\": \"@a\",\n"
            "          \"name\": \"a\",\n"
            "          \"is_dir\": false,\n"
            "          \"is_image\": true,\n"
            "          \"blob_reference\": \"orvo-blob:0011223344556677.png\"\n"
            "        },\n"
            "        {\n"
            "          \"path\": \"/d\",\n"
            "          \"mention\": \"@d\",\n"
            "          \"name\": \"d\",\n"
            "          \"is_dir\": true,\n"
            "          \"is_image\": false\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_FALSE(fs::exists(dir / "composer-drafts.json.tmp"));
}

struct LoadCase {
  const char* text;
  const char* error;  // nullptr: loads
};

TEST_F(ComposerDraftStoreTest, LoadAcceptsOrRefusesTheWholeFile) {
  // Unknown keys and surrounding whitespace are accepted, and upper-case or braced UUIDs parse to
  // the same id. A bad UUID, a missing field, a null string, a duplicate key, empty input or
  // trailing text each fail with a line and column.
  const LoadCase cases[] = {
      {R"({"sessions":{},"other":[1]})", nullptr},
      {" {} \n", nullptr},
      {R"({"sessions":{"7D444840-9DC0-11D1-B245-5FFDCE74FAD2":{"text":"a"},"{7d444840-9dc0-11d1-b245-5ffdce74fad2}":{"text":"b"}}})",
       nullptr},
      {"{\n  \"sessions\": {\n    \"not-a-uuid\": {}\n  }\n}",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 10 at line 3 column 16"},
      {R"({"sessions":{"7d444840-9dc0-11d1-b245-5ffdce74fad2":{"attachments":[{"path":"/p","name":"n","is_dir":false,"is_image":false}]}}})",
       "missing field `mention`"},
      {R"({"sessions":{"7d444840-9dc0-11d1-b245-5ffdce74fad2":{"text":null}}})", "expected a string"},
      {R"({"sessions":{},"sessions":{}})", "duplicate field `sessions`"},
      {"", "EOF"},
      {"{} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(file(), c.text);
    auto loaded = store().load();
    if (!c.error) {
      ORVO_ASSERT_OK(loaded);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_THAT(loaded.error().message(), ::testing::HasSubstr(c.error));
      EXPECT_THAT(loaded.error().message(), ::testing::MatchesRegex(".* at line [0-9]+ column [0-9]+"));
    }
  }
  // Case 2 spells kTask twice; both resolve to one id, so one entry remains.
  put(file(), cases[2].text);
  EXPECT_EQ(store().load().value().sessions.at(kTask).text, "b");  // the later spelling wins
}

TEST_F(ComposerDraftStoreTest, AttachmentWithoutBlobReferenceRoundTripsWithoutTheKey) {
  // An explicit null blob_reference and the unknown key "x" are both accepted. Writing back drops
  // them.
  put(file(),
      R"({"sessions":{"7d444840-9dc0-11d1-b245-5ffdce74fad2":{"attachments":[)"
      R"({"path":"/p","mention":"m","name":"n","is_dir":false,"is_image":false,"blob_reference":null,"x":1}]}}})");
  auto loaded = store().load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->sessions.at(kTask).attachments.at(0).blob_reference);
  EXPECT_THAT(loaded->to_file_text().value(), ::testing::Not(::testing::HasSubstr("blob_reference")));
}

TEST_F(ComposerDraftStoreTest, ChangeListsThatChangeNothingWriteNothing) {
  auto s = store();
  // An empty change list, removing a draft that is absent, and setting an empty draft all change
  // nothing: no file and generation 0.
  ASSERT_TRUE(s.apply_changes({}));
  ASSERT_TRUE(s.apply_changes(
      {ComposerDraftChange{session_target(), std::nullopt}, ComposerDraftChange{project_target(), ComposerDraft{}}}));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(s.last_generation(), 0u);

  ComposerDraft with_path{"t", {ComposerDraftAttachment{"/x/y", "m", "n", false, false, std::nullopt}}};
  ASSERT_TRUE(s.apply_changes({ComposerDraftChange{session_target(), with_path}}));
  EXPECT_EQ(s.last_generation(), 1u);
  // The same draft with the path spelled differently is no change.
  with_path.attachments[0].path = "/x//y/";
  ASSERT_TRUE(s.apply_changes({ComposerDraftChange{session_target(), with_path}}));
  EXPECT_EQ(s.last_generation(), 1u);

  // Removing the last draft leaves an empty object.
  ASSERT_TRUE(s.apply_changes({ComposerDraftChange{session_target(), std::nullopt}}));
  // The file is still written, as "{}", and the generation moves to 2.
  EXPECT_EQ(slurp(file()), "{}");
  EXPECT_EQ(s.last_generation(), 2u);
}

TEST_F(ComposerDraftStoreTest, OnlyARegularFileIsRead) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);  // no writer: reading would wait forever
  auto s = store();
  auto loaded = s.load();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().message(), ::testing::EndsWith("composer-drafts.json is not a regular file"));
  // apply_changes reads the file first, so it fails on the fifo too.
  EXPECT_FALSE(s.apply_changes({ComposerDraftChange{session_target(), draft("x")}}));
  fs::remove(file());
  // The link leads to a character device rather than a regular file, so load refuses it as well.
  fs::create_symlink("/dev/zero", file());
  EXPECT_FALSE(s.load());
}

TEST_F(ComposerDraftStoreTest, ChangeListOnAnUnparsableFileFailsAndLeavesIt) {
  // apply_changes must parse the current file, so an unparsable file makes it fail and stay as it
  // was.
  put(file(), "{oops");
  auto s = store();
  EXPECT_FALSE(s.apply_changes({ComposerDraftChange{session_target(), draft("x")}}));
  EXPECT_EQ(slurp(file()), "{oops");
  ASSERT_TRUE(s.save(ComposerDrafts{}, 0));  // a whole save does not read the old file
  EXPECT_EQ(slurp(file()), "{}");
}

TEST_F(ComposerDraftStoreTest, FailedRenameLeavesTheTemporaryFileAndKeepsTheGeneration) {
  auto s = store();
  ComposerDrafts d;
  d.sessions[kTask] = draft("old");
  ASSERT_TRUE(s.save(d, 3));
  // A non-empty folder in the file's place makes the rename fail after the temporary
  // file was written.
  fs::path moved = dir / "kept.json";
  // The file is moved away and a non-empty directory takes its place. The generation stays at 3
  // and the .tmp file is left behind.
  fs::rename(file(), moved);
  put(file() / "inside", "");
  d.sessions[kTask] = draft("new");
  EXPECT_FALSE(s.save(d, 4));
  EXPECT_EQ(s.last_generation(), 3u);
  EXPECT_TRUE(fs::exists(dir / "composer-drafts.json.tmp"));
}

// set and remove return whether the record changed. Setting an empty draft where none exists
// changes nothing, and setting it over an existing draft removes that draft, so the later remove
// finds nothing.
TEST(ComposerDrafts, SetAndRemoveReportChanges) {
  ComposerDrafts d;
  EXPECT_FALSE(d.set(session_target(), ComposerDraft{}));
  EXPECT_TRUE(d.set(session_target(), draft("a")));
  EXPECT_FALSE(d.set(session_target(), draft("a")));
  EXPECT_TRUE(d.set(session_target(), draft("b")));
  EXPECT_TRUE(d.new_sessions.empty());
  EXPECT_TRUE(d.set(session_target(), ComposerDraft{}));
  EXPECT_FALSE(d.remove(session_target()));
  EXPECT_TRUE(d.set(project_target(), draft("p")));
  EXPECT_TRUE(d.remove(project_target()));
}

}  // namespace
}  // namespace orvo
