/*
 * Tests for full-text search over saved session messages and for the snippet shown around a hit.
 * SearchTest saves a PersistedState through a StateStore into the fixture's database file, then
 * queries that file with search_session_messages, which only reads it. The snippet tests fix the
 * window's size and position using letter runs, so each cut point shows in the expected text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "core/store/persistence.h"
#include "support/result.h"
#include "task_store_fixture.h"

namespace orvo::persistence {
namespace {

namespace fs = std::filesystem;
using store_testing::message;
using store_testing::task;
using store_testing::uuid_n;
using ::testing::ElementsAre;

// n characters "a".."z" repeated, so that every cut is visible.
std::string letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// This is a byte-based substring; it is only used here on ASCII text, where bytes and characters
// coincide.
std::string chars(const std::string& s, std::size_t from, std::size_t n) { return s.substr(from, n); }

TEST(MessageSnippet, CutsAroundTheFirstMatch) {
  std::string at500 = letters(1000);
  at500.replace(500, 6, "NEEDLE");
  std::string at10 = letters(1000);
  at10.replace(10, 6, "needle");
  std::string at990 = letters(1000);
  at990.replace(990, 6, "needle");
  const std::string e = "\u2026";
  // Snippets are 236 characters of whitespace-collapsed text, with an ellipsis on each side that
  // was cut. A match at 500 starts the window 72 characters earlier, at 428. Near the start the
  // window is clamped to 0, near the end to 1000 - 236 = 764, and with no match it starts at 0.
  // Text of up to 240 characters is kept whole, while 241 is cut to 236.
  struct Case {
    std::string content;
    std::string query;
    std::string snippet;
  } cases[] = {
      {at500, "needle", e + chars(at500, 428, 236) + e},
      {at10, "needle", chars(at10, 0, 236) + e},
      {at990, "needle", e + chars(at990, 764, 236)},
      {letters(1000), "absent", chars(letters(1000), 0, 236) + e},
      {letters(240), "zz", letters(240)},
      {letters(241), "zz", letters(236) + e},
      {"  hello \n\t world  ", "world", "hello world"},
      {"a\u3000b\u00a0c", "b", "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_snippet(c.content, c.query), c.snippet) << c.content.substr(0, 20);

  // Lengths count characters: 400 two-byte letters with the match in the middle.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\u00e9";
  // Replacing two bytes at byte 400 turns the 201st é into X, leaving 399 characters. The snippet
  // is 236 of them plus two ellipses, 238 in all.
  wide.replace(2 * 200, 2, "X");
  const std::string s = message_snippet(wide, "x");
  EXPECT_EQ(utf8::char_count(s), 238u);
  EXPECT_TRUE(s.starts_with(e) && s.ends_with(e));
}

class SearchTest : public store_testing::TaskStoreTest {
 protected:
  std::optional<StateStore> store_;
  // The store is constructed on first use. The empty-query test never calls this, and there the
  // database must not exist.
  StateStore& store() {
    if (!store_) store_.emplace(db);
    return *store_;
  }
  PersistedState state;

  void add(AgentSession s) { state.push_session(std::move(s)); }
  // A failed search is reported as a failed expectation and turned into an empty list, so callers
  // can keep indexing the result.
  std::vector<SessionMessageMatch> search(std::string_view q, std::uint64_t limit = 10) {
    auto r = search_session_messages(db, q, limit);
    ORVO_EXPECT_OK(r);
    return r ? *r : std::vector<SessionMessageMatch>{};
  }
  void save() { ASSERT_TRUE(store().save(state).has_value()); }
};

TEST_F(SearchTest, EmptyQueryOrZeroLimitOpensNothing) {
  // A zero limit, or a query that is empty after trimming, succeeds with an empty list without
  // touching the file system. A real query against the missing file is an error, and the file is
  // still not created.
  for (auto [q, limit] : {std::pair<std::string_view, std::uint64_t>{"x", 0}, {"   \t", 5}, {"", 5}}) {
    auto r = search_session_messages(db, q, limit);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(db.parent_path()));
  auto missing = search_session_messages(db, "x", 5);
  EXPECT_FALSE(missing.has_value());  // read-only: the database is never created
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(SearchTest, MatchesFoldOnlyAsciiCase) {
  AgentSession a = task(uuid_n(1));
  a.messages = {message("say hello world"), message("caf\u00e9 time")};
  add(a);
  save();
  // The query is trimmed and ASCII case is folded, so WORLD finds world. é and É stay distinct, so
  // only the query with lowercase é finds café.
  const auto found = search("  WORLD ");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].session_id, uuid_n(1));
  EXPECT_EQ(found[0].source, MessageRole::user);
  EXPECT_EQ(found[0].snippet, "say hello world");
  EXPECT_EQ(search("CAF\u00e9").size(), 1u);
  EXPECT_TRUE(search("CAF\u00c9").empty());
}

TEST_F(SearchTest, RanksUserMatchesFirstAndPicksTheNewestPerTask) {
  AgentSession assistant_only = task(uuid_n(1), 0, 900);  // newest task, but only an assistant match
  assistant_only.messages = {message("the key", MessageRole::assistant)};
  AgentSession older = task(uuid_n(2), 0, 100);
  older.messages = {message("key one", MessageRole::user, 5), message("key two", MessageRole::user, 9),
                    message("key reply", MessageRole::assistant, 20)};
  AgentSession newer = task(uuid_n(3), 0, 500);
  newer.messages = {message("key here")};
  AgentSession hidden = task(uuid_n(4), 0, 999);
  Message streaming = message("key streaming");
  streaming.streaming = true;
  hidden.messages = {streaming, message("key system", MessageRole::system)};
  // Task 4's key messages are all streaming or system ones, so it is never listed, leaving three
  // results.
  for (auto* s : {&assistant_only, &older, &newer, &hidden}) add(*s);
  save();

  const auto found = search("key");
  ASSERT_EQ(found.size(), 3u);
  // User matches come before assistant-only ones. Among the user matches, task 3 (500) precedes
  // task 2 (100), and task 1 comes last despite 900. For task 2, the newest user message, at 9, is
  // chosen over the one at 5 and over the assistant reply.
  EXPECT_EQ(found[0].session_id, uuid_n(3));
  EXPECT_EQ(found[1].session_id, uuid_n(2));
  EXPECT_EQ(found[1].snippet, "key two");
  EXPECT_EQ(found[2].session_id, uuid_n(1));
  EXPECT_EQ(found[2].source, MessageRole::assistant);
  // The limit caps the count, and the largest uint64 value is accepted as a limit and returns
  // every match.
  EXPECT_EQ(search("key", 2).size(), 2u);
  EXPECT_EQ(search("key", UINT64_MAX).size(), 3u);
}

TEST_F(SearchTest, SnippetOfALongMessage) {
  std::string content = letters(1000);
  content.replace(500, 4, "MARK");
  AgentSession a = task(uuid_n(1));
  a.messages = {message(content)};
  add(a);
  save();
  const auto found = search("mark");
  ASSERT_EQ(found.size(), 1u);
  // Stored messages get the same window as message_snippet: MARK at 500 gives 236 characters from
  // offset 428, between ellipses.
  EXPECT_EQ(found[0].snippet, "\u2026" + content.substr(428, 236) + "\u2026");
}

TEST_F(SearchTest, RowsOfTasksWithoutAListRowAreIgnored) {
  AgentSession a = task(uuid_n(1));
  a.messages = {message("orphan text")};
  add(a);
  save();
  // The message rows remain after the sessions rows are deleted, yet search returns nothing, so a
  // hit needs its task's list row.
  store_testing::sql_exec(db, "DELETE FROM sessions");
  EXPECT_TRUE(search("orphan").empty());
}

}  // namespace
}  // namespace orvo::persistence
