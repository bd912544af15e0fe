/*
 * Tests the reference scan and sweep::run. A sweep deletes old blob files and attachment folders
 * whose references appear in none of three places: messages.attachments, session_details.data, and
 * the composer drafts file. References are found by prefix and run up to the next double quote.
 * Entries younger than the age limit are kept, and so are names outside the expected layout. When
 * the database is missing or lacks session_details, the sweep deletes nothing and leaves the
 * database alone.
 */
#include "core/store/sweep.h"

#include "core/store/attachments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store_fixture.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store_testing::names_in;
using store_testing::put;
using store_testing::set_age;

// A reference runs from the prefix to the next double quote or to the end of the text. Spaces are
// therefore included, a bare prefix still counts, and text with a different prefix yields nothing.
TEST(CollectPrefixedReferences, TakesEachReferenceUpToTheNextQuote) {
  struct Case {
    std::string text;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {R"({"a":"orvo-blob:1.png","b":["orvo-blob:2.png"]})", {"orvo-blob:1.png", "orvo-blob:2.png"}},
      {R"({"a":"see orvo-blob:1.png here"})", {"orvo-blob:1.png here"}},
      {"orvo-blob:tail", {"orvo-blob:tail"}},
      {R"("orvo-blob:")", {"orvo-blob:"}},
      {R"({"orvo-attachment:x":1})", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    ReferenceSet set;
    collect_prefixed_references(c.text, "orvo-blob:", set);
    EXPECT_THAT(set, ::testing::UnorderedElementsAreArray(c.found)) << c.text;
  }
}

class SweepTest : public store_testing::TempDirTest {
 protected:
  // ctx holds the database path and the blob root, attachments root and drafts path derived from
  // it.
  void SetUp() override {
    TempDirTest::SetUp();
    ctx = BlobSweepContext::for_database(dir / "app.db");
  }

  // Passing false leaves out session_details; the later test shows the sweep then deletes nothing.
  void make_database(bool with_details = true) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(ctx.database_path.c_str(), &db), SQLITE_OK);
    std::string sql = "CREATE TABLE messages(id INTEGER PRIMARY KEY, attachments TEXT NOT NULL DEFAULT '[]');";
    if (with_details) sql += "CREATE TABLE session_details(session_id TEXT PRIMARY KEY, data TEXT);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(ctx.database_path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  // A blob file aged `age`; returns its path.
  fs::path blob(const std::string& name, std::chrono::seconds age = 2h) {
    // A blob sits in a subfolder named by the first two characters of its name; age defaults to
    // two hours, which counts as old.
    fs::path p = ctx.blob_root / name.substr(0, 2) / name;
    put(p, "bytes");
    set_age(p, age);
    return p;
  }
  // An attachment is a folder with nested content, and its age is set on the folder itself.
  fs::path attachment(const std::string& name, std::chrono::seconds age = 2h) {
    fs::path p = ctx.attachments_root / name;
    put(p / "inner" / "f.txt", "x");
    set_age(p, age);
    return p;
  }

  BlobSweepContext ctx;
};

constexpr const char* kAttA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kAttB = "22222222-2222-4222-8222-222222222222";
constexpr const char* kAttC = "33333333-3333-4333-8333-333333333333";

// Only old entries that nothing references go. The blob named inside longer text is deleted
// because its reference reads ".png extra". The blob with invalid UTF-8, the loose file at the
// root, the staging folder and the non-UUID folder are kept.
TEST_F(SweepTest, DeletesOnlyOldUnreferencedEntries) {
  make_database();
  exec(
      R"(INSERT INTO session_details VALUES('s1', '{"image":"orvo-blob:aa00000000000001.png","x":"orvo-blob:aa00000000000009.png extra"}');)"
      R"(INSERT INTO session_details VALUES('s2', NULL);)"
      R"(INSERT INTO messages(attachments) VALUES('[{"path":"/p","blob_reference":"orvo-blob:bb00000000000002.jpg"}]');)"
      R"(INSERT INTO messages(attachments) VALUES('[{"blob_reference":"orvo-attachment:11111111-1111-4111-8111-111111111111"}]');)"
      R"(INSERT INTO messages(attachments) VALUES('[]');)");
  put(ctx.composer_drafts_path,
      R"({"sessions":{"x":{"attachments":[{"blob_reference":"orvo-blob:cc00000000000003.png"},)"
      R"({"blob_reference":"orvo-attachment:22222222-2222-4222-8222-222222222222"}]}}})");

  const auto in_database = blob("aa00000000000001.png");
  const auto in_message = blob("bb00000000000002.jpg");
  const auto in_draft = blob("cc00000000000003.png");
  const auto old_unreferenced = blob("dd00000000000004.png");
  // Ten minutes is under the age limit, so this blob is kept even though nothing references it.
  const auto young_unreferenced = blob("dd00000000000005.png", 10min);
  const auto named_inside_text = blob("aa00000000000009.png");
  const auto bad_utf8 = blob("ee\xff\xfe.png");
  const auto at_root = ctx.blob_root / "loose.png";
  put(at_root, "x");
  set_age(at_root, 2h);

  const auto att_message = attachment(kAttA);
  const auto att_draft = attachment(kAttB);
  const auto att_old = attachment(kAttC);
  const auto att_young = attachment("44444444-4444-4444-8444-444444444444", 5min);
  const auto staging = attachment(std::string(".") + kAttC + ".tmp");
  const auto not_uuid = attachment("notes");

  sweep::run(ctx);

  for (const auto& kept : {in_database, in_message, in_draft, young_unreferenced, bad_utf8, at_root, att_message,
                           att_draft, att_young, staging, not_uuid}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  for (const auto& gone : {old_unreferenced, named_inside_text, att_old}) EXPECT_FALSE(fs::exists(gone)) << gone;
}

// The drafts file is never created, yet references from the database still decide what is deleted.
TEST_F(SweepTest, MissingDraftsFileStillSweepsOnTheDatabase) {
  make_database();
  exec(R"(INSERT INTO session_details VALUES('s', '"orvo-blob:aa00000000000001.png"');)");
  const auto kept = blob("aa00000000000001.png");
  const auto gone = blob("aa00000000000002.png");
  sweep::run(ctx);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(gone));
}

// Without a database file, the sweep deletes nothing and does not create one.
TEST_F(SweepTest, DeletesNothingWithoutTrustworthyReferences) {
  const auto b = blob("aa00000000000001.png");
  const auto a = attachment(kAttA);

  sweep::run(ctx);  // no database at all
  EXPECT_FALSE(fs::exists(ctx.database_path));

  // A database without session_details gives no reference set: nothing is deleted and the file
  // size stays the same.
  make_database(/*with_details=*/false);
  const auto size_before = fs::file_size(ctx.database_path);
  sweep::run(ctx);
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(fs::file_size(ctx.database_path), size_before);
  EXPECT_FALSE(sweep::live_store_references(ctx.database_path, "orvo-blob:"));
}

// Store roots that do not exist count as success for either sweep, and run creates neither root,
// leaving only app.db.
TEST_F(SweepTest, MissingStoreFoldersAreNoError) {
  make_database();
  EXPECT_TRUE(blob_store::sweep_unreferenced(ctx.blob_root, {}, std::chrono::system_clock::now()));
  EXPECT_TRUE(attachments::sweep_unreferenced(ctx.attachments_root, {}, std::chrono::system_clock::now()));
  sweep::run(ctx);
  EXPECT_THAT(names_in(dir), ::testing::ElementsAre("app.db"));
}

}  // namespace
}  // namespace orvo
