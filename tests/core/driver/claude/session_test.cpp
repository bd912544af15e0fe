/*
 * Tests the reading and forking of Claude transcripts on disk. The fixture points
 * CLAUDE_CONFIG_DIR at a temporary directory, and the helpers build JSON-lines entries linked by
 * uuid and parentUuid. Session files are written under projects/<project>/<session>.jsonl. The
 * tests cover locating and parsing transcripts, walking the active parent chain, reading titles
 * and resume points, and mapping turn numbers to message ids. Forks are checked for a new session
 * file with fresh ids, rewired parent links and no leftovers on refusal or write failure.
 */
#include "core/driver/claude/claude_session.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "core/driver/fakes.h"
#include "support/driver_run.h"

namespace orvo::driver::claude {
namespace {

namespace fs = std::filesystem;
using driver_test::read_file;
using driver_test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using test_support::parse_json;

const std::string kSession = "2c0e9a64-8f41-4f7e-a3b5-6d2e1f0c9b8a";
// A second valid session id: some tests write a file for it, others expect it to be absent.
const std::string kOther = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";

// Uuids of entries: valid UUIDs so a fork may target them.
std::string id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// Builds one entry with type, uuid and parentUuid (null without a parent); extra is appended as
// raw JSON members.
std::string entry(std::string_view type, int n, std::optional<int> parent, std::string_view extra = "") {
  std::string e = R"({"type":")" + std::string(type) + R"(","uuid":")" + id(n) + R"(","parentUuid":)" +
                  (parent ? "\"" + id(*parent) + "\"" : std::string("null"));
  if (!extra.empty()) e += "," + std::string(extra);
  return e + "}";
}
std::string user(int n, std::optional<int> parent, std::string_view extra = "") {
  std::string content = R"("message":{"role":"user","content":"prompt )" + std::to_string(n) + R"("})";
  return entry("user", n, parent, extra.empty() ? content : content + "," + std::string(extra));
}
std::string assistant(int n, int parent, std::string_view extra = "") {
  std::string content = R"("message":{"role":"assistant","content":[{"type":"text","text":"answer"}]})";
  return entry("assistant", n, parent, extra.empty() ? content : content + "," + std::string(extra));
}
// A user-typed entry whose content is a tool result; in turn counting it does not start a new
// turn.
std::string tool_result(int n, int parent) {
  return entry("user", n, parent, R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]})");
}

class Transcripts : public ::testing::Test {
 protected:
  Transcripts() { env.set("CLAUDE_CONFIG_DIR", (dir / "config").string()); }
  fs::path root() const { return dir / "config" / "projects"; }
  // Each call rewrites the whole file for that session and project, which
  // MetadataTakesTheLastTitleAndResumePoint relies on when it writes twice.
  fs::path write(std::vector<std::string> lines, std::string_view session = kSession, std::string_view project = "p") {
    std::string text;
    for (auto& l : lines) text += l + "\n";
    fs::path p = root() / project / (std::string(session) + ".jsonl");
    write_file(p, text);
    return p;
  }
  std::vector<std::string> uuids(const EntryRefs& refs) {
    std::vector<std::string> out;
    for (const json::Value& e : refs) out.push_back(e.find("uuid")->as_string());
    return out;
  }

  driver_test::TempDir dir;
  driver_test::ScopedEnv env;
};

TEST_F(Transcripts, ProjectsDirFromConfigOrHome) {
  // The projects directory is <config>/projects; an empty CLAUDE_CONFIG_DIR falls back to
  // HOME/.claude/projects.
  EXPECT_EQ(*projects_dir(), root());
  env.set("CLAUDE_CONFIG_DIR", "");
  env.set("HOME", (dir / "home").string());
  EXPECT_EQ(*projects_dir(), dir / "home" / ".claude" / "projects");
}

TEST_F(Transcripts, FindsTheNonEmptyTranscriptInAnyProject) {
  // An empty transcript does not count as the session, even though the file exists.
  write_file(root() / "a" / (kSession + ".jsonl"), "");
  EXPECT_EQ(find_transcript(root(), kSession).error().message(),
            "Claude session " + kSession + " was not found on disk");
  fs::path real = write({user(1, std::nullopt)}, kSession, "b");
  EXPECT_EQ(*find_transcript(root(), kSession), real);

  // An id that is not a UUID is refused before any path is built from it.
  EXPECT_EQ(find_transcript(root(), "../b/x").error().message(), "Claude returned an invalid session ID");
  auto missing = find_transcript(dir / "nowhere", kSession);
  EXPECT_EQ(missing.error().message(), "could not read Claude's session directory at " + (dir / "nowhere").string());
  EXPECT_EQ(read_transcript(dir / "none.jsonl").error().message(),
            "could not open Claude session " + (dir / "none.jsonl").string());
}

TEST_F(Transcripts, ReadsJsonLinesSkippingTheRest) {
  fs::path p = dir / "t.jsonl";
  // CRLF endings are accepted; blank lines, non-JSON and the truncated last line are skipped,
  // while non-object JSON such as [2] is kept.
  write_file(p, "{\"a\":1}\r\n\nnot json\n[2]\n{\"partial\":");
  auto entries = read_transcript(p);
  ASSERT_TRUE(entries.has_value());
  EXPECT_THAT(*entries, ElementsAre(parse_json(R"({"a":1})"), parse_json("[2]")));
}

TEST_F(Transcripts, ActiveChainFollowsTheLastBranch) {
  std::vector<json::Value> entries;
  for (auto& l : {user(1, std::nullopt), assistant(2, 1), user(3, 2), assistant(4, 3),
                  // a rewind: a new branch from entry 2
                  user(5, 2), entry("progress", 6, 5), assistant(7, 6),
                  entry("assistant", 8, 7, R"("isSidechain":true)"), entry("summary", 9, 7)})
    entries.push_back(parse_json(l));
  // The walk starts from the last entry on the newest branch, skipping the sidechain and summary
  // entries. The rewind at entry 5 drops entries 3 and 4, and the chain is returned root first,
  // progress entry included.
  EXPECT_THAT(uuids(active_chain(entries)), ElementsAre(id(1), id(2), id(5), id(6), id(7)));
  EXPECT_EQ(active_entries(entries).size(), 7u);
  EXPECT_TRUE(active_chain({}).empty());

  // Parent links in a loop end the walk instead of hanging it.
  std::vector<json::Value> looped{parse_json(entry("user", 1, 3)), parse_json(entry("assistant", 2, 1)),
                                  parse_json(entry("assistant", 3, 2))};
  EXPECT_THAT(uuids(active_chain(looped)), ElementsAre(id(1), id(2), id(3)));
}

TEST_F(Transcripts, MetadataTakesTheLastTitleAndResumePoint) {
  // The last non-blank title wins across custom-title and ai-title lines, and the blank ai-title
  // is ignored. The resume point is the last message, so the system entry 3 does not count.
  write({user(1, std::nullopt), assistant(2, 1), R"({"type":"custom-title","customTitle":"  Mine  "})",
         entry("system", 3, 2), R"({"type":"ai-title","aiTitle":"From AI"})",
         R"({"type":"ai-title","aiTitle":"   "})"});
  auto meta = session_metadata(kSession);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->title, "From AI");
  EXPECT_EQ(meta->resume_point, id(2));

  write({entry("system", 1, std::nullopt)});
  meta = session_metadata(kSession);
  EXPECT_EQ(meta->title, std::nullopt);
  EXPECT_EQ(meta->resume_point, std::nullopt);
}

TEST_F(Transcripts, TurnsEndAtTheirLastMessage) {
  // Tool results and the isMeta user entry do not start a turn, so turn 1 runs to entry 5; system
  // and attachment entries are not messages, so turn 2 ends at entry 8.
  write({user(1, std::nullopt), assistant(2, 1), tool_result(3, 2), assistant(4, 3), user(5, 4, R"("isMeta":true)"),
         entry("system", 6, 5), user(7, 6), assistant(8, 7), entry("attachment", 9, 8)});
  EXPECT_EQ(*message_id_for_turn(kSession, 1), id(5));
  EXPECT_EQ(*message_id_for_turn(kSession, 2), id(8));
  EXPECT_EQ(message_id_for_turn(kSession, 3).error().message(),
            "Claude's message checkpoint for that turn was not found");
  EXPECT_EQ(message_id_for_turn(kSession, 0).error().message(), "Claude has no native turn at that checkpoint");
  EXPECT_EQ(message_id_for_turn(kOther, 1).error().message(), "Claude session " + kOther + " was not found on disk");
}

// ---------------------------------------------------------------------------------
// Forks.

std::vector<json::Value> lines_of(const fs::path& p) {
  std::vector<json::Value> out;
  std::string all = read_file(p);
  // Every written transcript must end with a newline.
  EXPECT_TRUE(all.ends_with('\n'));
  for (const std::string& line : test_support::lines_of(all)) out.push_back(parse_json(line));
  return out;
}

std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const json::Member& m : v.as_object()) out.push_back(m.key);
  return out;
}

// Matches the shape of an ISO-8601 time with milliseconds and a Z, 24 characters long, such as
// 2024-01-01T00:00:00.000Z.
bool is_fork_time(const json::Value* v) {
  if (!v || !v->is_string()) return false;
  const std::string& s = v->as_string();
  return s.size() == 24 && s[10] == 'T' && s[19] == '.' && s.back() == 'Z';
}

TEST_F(Transcripts, ForkAtTheFirstMessageWritesOneEntryAndTheDefaultTitle) {
  fs::path source = write(
      {user(1, std::nullopt, R"("timestamp":"2024-01-01T00:00:00.000Z","slug":"s","cwd":"/w")"), assistant(2, 1)});
  std::string before = read_file(source);
  // A blank title is replaced by the default title checked below.
  auto fork = fork_session_at_turn(root(), kSession, id(1), "   ");
  ASSERT_TRUE(fork.has_value()) << fork.error().message();
  // The new session id must round-trip through Uuid parsing unchanged, so it is in canonical form.
  EXPECT_EQ(Uuid::parse(fork->session_id)->to_string(), fork->session_id);
  ASSERT_EQ(fork->message_ids.size(), 1u);
  const std::string new_id = fork->message_ids.at(id(1));

  // The fork is written beside its source in the same project directory, readable by its owner
  // only, and the source is left untouched.
  fs::path copy = source.parent_path() / (fork->session_id + ".jsonl");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(source), before);

  auto lines = lines_of(copy);
  ASSERT_EQ(lines.size(), 2u);
  const json::Value& e = lines[0];
  // "slug" was removed: the last key took its place.
  EXPECT_THAT(keys(e), ElementsAre("type", "uuid", "parentUuid", "message", "timestamp", "forkedFrom", "cwd",
                                   "logicalParentUuid", "sessionId", "isSidechain"));
  EXPECT_EQ(e.find("uuid")->as_string(), new_id);
  EXPECT_TRUE(e.find("parentUuid")->is_null());
  EXPECT_TRUE(e.find("logicalParentUuid")->is_null());
  EXPECT_EQ(e.find("sessionId")->as_string(), fork->session_id);
  EXPECT_TRUE(is_fork_time(e.find("timestamp")));
  EXPECT_NE(e.find("timestamp")->as_string(), "2024-01-01T00:00:00.000Z");  // the last copy gets the fork time
  EXPECT_EQ(*e.find("isSidechain"), json::Value(false));
  EXPECT_EQ(json::to_string(*e.find("forkedFrom")),
            R"({"sessionId":")" + kSession + R"(","messageUuid":")" + id(1) + R"("})");

  const json::Value& title = lines[1];
  EXPECT_THAT(keys(title), ElementsAre("type", "sessionId", "customTitle", "uuid", "timestamp"));
  EXPECT_EQ(title.find("type")->as_string(), "custom-title");
  EXPECT_EQ(title.find("customTitle")->as_string(), "Orvo rewind");
  // The title line shares the fork time of the last copied entry.
  EXPECT_EQ(title.find("timestamp")->as_string(), e.find("timestamp")->as_string());

  // The copy is a conversation of its own.
  EXPECT_EQ(*message_id_for_turn(fork->session_id, 1), new_id);
  EXPECT_EQ(session_metadata(fork->session_id)->title, "Orvo rewind");
}

TEST_F(Transcripts, ForkRewiresProgressBranchesAndReplacements) {
  write({user(1, std::nullopt, R"("timestamp":"T1")"),
         R"({"type":"content-replacement","sessionId":")" + kSession + R"(","replacements":[{"r":1}]})",
         R"({"type":"content-replacement","sessionId":")" + kOther + R"(","replacements":[{"r":"other"}]})",
         assistant(2, 1, R"("timestamp":"T2")"),
         // an abandoned branch before the target
         user(3, 2, R"("timestamp":"T3")"), assistant(4, 3, R"("timestamp":"T4","logicalParentUuid":")" + id(3) + "\""),
         // the branch the fork follows
         user(5, 2, R"("timestamp":"T5","logicalParentUuid":")" + id(99) + "\""), entry("progress", 6, 5),
         entry("progress", 7, 6), assistant(8, 7, R"("timestamp":"T8")"),
         entry("assistant", 10, 8, R"("isSidechain":true)"),
         R"({"type":"content-replacement","sessionId":")" + kSession + R"(","replacements":[{"r":2}]})",
         assistant(9, 8, R"("teamName":"t","agentName":"a","sourceToolAssistantUUID":"x")")});
  auto fork = fork_session_at_turn(root(), kSession, id(8), "  My fork  ");
  ASSERT_TRUE(fork.has_value()) << fork.error().message();
  // All eight entries on the path to the target get new ids, progress entries included, although
  // only six are written out.
  EXPECT_EQ(fork->message_ids.size(), 8u);  // progress entries included
  auto mapped = [&](int n) { return json::Value(fork->message_ids.at(id(n))); };

  auto lines = lines_of(root() / "p" / (fork->session_id + ".jsonl"));
  ASSERT_EQ(lines.size(), 8u);  // 6 copies, replacements, title
  struct Want {
    int old;
    json::Value parent;
    json::Value logical;
    std::string timestamp;  // empty: the fork time
  };
  // Progress entries are not written, so entry 8's parent is rewired to 5. A logicalParentUuid
  // inside the copy is mapped, and the unknown id(99) becomes null. Entries after the target and
  // sidechains are dropped, and timestamps are kept except on the last copy.
  const Want want[] = {{1, nullptr, nullptr, "T1"},     {2, mapped(1), nullptr, "T2"}, {3, mapped(2), nullptr, "T3"},
                       {4, mapped(3), mapped(3), "T4"}, {5, mapped(2), nullptr, "T5"}, {8, mapped(5), nullptr, ""}};
  for (std::size_t i = 0; i < 6; ++i) {
    const json::Value& e = lines[i];
    EXPECT_EQ(*e.find("uuid"), mapped(want[i].old)) << i;
    EXPECT_EQ(*e.find("parentUuid"), want[i].parent) << i;
    EXPECT_EQ(*e.find("logicalParentUuid"), want[i].logical) << i;
    if (want[i].timestamp.empty()) EXPECT_TRUE(is_fork_time(e.find("timestamp")));
    else EXPECT_EQ(e.find("timestamp")->as_string(), want[i].timestamp);
  }
  // Only this session's replacement lines are merged, in order, into one line placed after the
  // copies.
  EXPECT_EQ(json::to_string(*lines[6].find("replacements")), R"([{"r":1},{"r":2}])");
  EXPECT_THAT(keys(lines[6]), ElementsAre("type", "sessionId", "replacements", "uuid", "timestamp"));
  EXPECT_EQ(lines[7].find("customTitle")->as_string(), "My fork");
}

TEST_F(Transcripts, ForkRefusals) {
  write({user(1, std::nullopt), entry("assistant", 2, 1, R"("isSidechain":true)"), entry("progress", 3, std::nullopt)});
  struct Case {
    std::string session, message, error;
  };
  const Case cases[] = {
      {"nope", id(1), "Claude returned an invalid session ID"},
      {kSession, "nope", "Claude returned an invalid message checkpoint"},
      {kOther, id(1), "Claude session " + kOther + " was not found on disk"},
      {kSession, id(2), "Claude message checkpoint " + id(2) + " is missing from the session"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fork_session_at_turn(root(), c.session, c.message, "").error().message(), c.error);

  write({entry("progress", 3, std::nullopt), user(1, 3)}, kOther);
  // Targeting a progress entry leaves no message before or at it to copy.
  EXPECT_EQ(fork_session_at_turn(root(), kOther, id(3), "").error().message(),
            "Claude session " + kOther + " has no messages to rewind");
  // Nothing was left behind by the refusals.
  std::size_t files = 0;
  for (auto& f : fs::directory_iterator(root() / "p")) files += f.is_regular_file();
  // Only the two session files remain, so no refusal left a fork file behind.
  EXPECT_EQ(files, 2u);
}

TEST_F(Transcripts, AForkThatFailsPartWayLeavesNoFile) {
  // The 4000-byte pad makes the copy larger than the 1 KiB limit set below.
  std::vector<std::string> lines = {user(1, std::nullopt, R"("pad":")" + std::string(4000, 'x') + "\"")};
  write(lines);
  // Writes past 1 KiB fail (EFBIG) for the length of this test.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so an oversized write fails with EFBIG instead of ending the test process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limits are restored before any assertion, so a failing ASSERT cannot leave them in place.
  auto fork = fork_session_at_turn(root(), kSession, id(1), "");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(fork.has_value());
  EXPECT_THAT(fork.error().message(), HasSubstr("could not write Claude session fork"));
  std::size_t files = 0;
  for (auto& f : fs::directory_iterator(root() / "p")) files += f.is_regular_file();
  // The partly written fork was removed; only the source transcript is left.
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace orvo::driver::claude
