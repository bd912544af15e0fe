// The agents' own session files: Grok Build's titles and forks, Kimi Code's wire log,
// and the branch context and envelope of a forked Cursor task.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/driver/acp/acp_fixture.h"
#include "core/driver/acp/cursor_session.h"
#include "core/driver/acp/grok_session.h"
#include "core/driver/acp/kimi_session.h"
#include "core/driver/text.h"

namespace orvo::driver::acp_test {
namespace {

// The source session's folder name under sessions/group-a.
const std::string kSource = "0b9d6c1e-3f6a-4d2b-9c8e-1a2b3c4d5e6f";

// A Grok home with one session: chat records and update records, with the given user
// prompts (chat: type "user" with prompt_index; updates: user_message_chunk).
class GrokHome {
 public:
  // ScopedEnv holds GROK_HOME for the object's lifetime. tmp_ is declared before env_, so the
  // variable is restored before the folder is removed.
  GrokHome() {
    env_.set("GROK_HOME", home().string());
    fs::create_directories(dir());
  }
  fs::path home() const { return tmp_.path() / "grok"; }
  fs::path dir() const { return home() / "sessions" / "group-a" / kSource; }

  // Writes one system chat line and one commands update, then a user and assistant pair and two
  // update chunks for each turn. n turns thus give 1 + 2n lines in each file. The default summary
  // carries an unknown "keep" field.
  void write_session(int turns, std::string_view summary = R"({"generated_title":"x","num_messages":0,"keep":[1]})") {
    std::string chats = R"({"type":"system"})"
                        "\n";
    std::string updates = R"({"params":{"update":{"sessionUpdate":"available_commands_update"}}})"
                          "\n";
    for (int i = 0; i < turns; ++i) {
      chats += R"({"type":"user","prompt_index":)" + std::to_string(i) + "}\n" + R"({"type":"assistant","n":)" +
               std::to_string(i) + "}\n";
      updates += R"({"params":{"update":{"sessionUpdate":"user_message_chunk"}}})"
                 "\n"
                 R"({"params":{"update":{"sessionUpdate":"agent_message_chunk"}}})"
                 "\n";
    }
    // The chat file holds the records that count user prompts through prompt_index; the update
    // file holds the user_message_chunk lines.
    driver_test::write_file(dir() / "chat_history.jsonl", chats);
    driver_test::write_file(dir() / "updates.jsonl", updates);
    driver_test::write_file(dir() / "summary.json", std::string(summary));
  }
  void configure_agent(std::string_view config) {
    // Read by the fake fork agent from the Grok home to change what it answers or leaves in its
    // copy.
    driver_test::write_file(home() / "fork-agent.json", std::string(config));
  }
  // The fork agent's process id; one that never recorded it fails the test and gives an
  // id no process has.
  pid_t agent_pid() const {
    const std::string text = driver_test::read_file(home() / "fork-agent.pid");
    EXPECT_FALSE(text.empty()) << "the fork agent recorded no process id";
    // The maximum pid stands in when none was recorded, so the kill(pid, 0) checks then fail
    // instead of testing a real process.
    return text.empty() ? std::numeric_limits<pid_t>::max() : static_cast<pid_t>(std::stol(text));
  }

  Result<ProviderResumeCursor> fork(std::uint64_t turns,
                                    std::chrono::milliseconds limit = driver::acp::kGrokForkRequestLimit) {
    // The fake agent is passed as the binary, with the source id, the number of turns to keep and
    // the per-request limit.
    return driver::acp::fork_grok_session_at_turn(driver_test::fake("fake_acp_agent.py"), tmp_.path(), kSource, turns,
                                                  limit);
  }
  std::vector<fs::path> sessions() const {
    std::vector<fs::path> out;
    // Every folder in sessions/group-a: the source and whatever copies exist.
    for (const auto& e : fs::directory_iterator(dir().parent_path())) out.push_back(e.path());
    return out;
  }

 private:
  driver_test::TempDir tmp_;
  driver_test::ScopedEnv env_;
};

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  // getline drops each newline and yields a final line even without one, so the count equals the
  // number of records.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(GrokFork, CopiesThroughTheAgentAndCutsTheCopy) {
  struct Case {
    int turns_in_history;
    std::uint64_t keep;
    std::size_t chat_lines, update_lines;
  };
  // Three turns keeping 0 leave only the first line of each file. Keeping 2 of 2 or 2 of 3 leaves
  // 1 + 2 × 2 = 5 lines.
  const Case cases[] = {{3, 0, 1, 1}, {2, 2, 5, 5}, {3, 2, 5, 5}};
  for (const Case& c : cases) {
    GrokHome grok;
    grok.write_session(c.turns_in_history);
    auto forked = grok.fork(c.keep);
    ASSERT_TRUE(forked) << forked.error().message();
    // The result holds the cursor::Grok alternative, whose session_id names the copy's folder.
    const auto* cursor = std::get_if<cursor::Grok>(&forked->value);
    ASSERT_TRUE(cursor);
    ASSERT_TRUE(Uuid::parse(cursor->session_id));
    const fs::path copy = grok.dir().parent_path() / cursor->session_id;
    EXPECT_EQ(lines_of(copy / "chat_history.jsonl").size(), c.chat_lines);
    EXPECT_EQ(lines_of(copy / "updates.jsonl").size(), c.update_lines);
    auto summary = json::parse(driver_test::read_file(copy / "summary.json"));
    ASSERT_TRUE(summary);
    // num_messages counts update lines and num_chat_messages counts chat lines, both rewritten to
    // match the cut. Unknown fields like "keep" survive.
    EXPECT_EQ(summary->find_u64("num_messages"), c.update_lines);
    EXPECT_EQ(summary->find_u64("num_chat_messages"), c.chat_lines);
    EXPECT_EQ(json::to_string(*summary->find("keep")), "[1]");
    const std::string* updated = summary->find_text("updated_at");
    ASSERT_TRUE(updated);
    // updated_at is a UTC time with microseconds.
    EXPECT_THAT(*updated, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z"));
    for (const char* name : {"chat_history.jsonl", "updates.jsonl", "summary.json"}) {
      struct stat st {};
      ASSERT_EQ(::stat((copy / name).c_str(), &st), 0);
      // Each rewritten file ends up readable and writable by the owner only.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // The source is untouched, no temporary file is left, and the agent is gone.
    EXPECT_EQ(lines_of(grok.dir() / "chat_history.jsonl").size(), 1u + 2u * c.turns_in_history);
    EXPECT_EQ(grok.sessions().size(), 2u);
    // No ".orvo-" temporary file remains in the copy.
    for (const auto& e : fs::directory_iterator(copy)) EXPECT_FALSE(e.path().filename().string().starts_with(".orvo-"));
    // Signal 0 only checks that a pid exists, so a failure here means the fork agent has exited.
    EXPECT_NE(::kill(grok.agent_pid(), 0), 0);
    // What the agent was asked, byte for byte.
    auto asked = lines_of(grok.home() / "fork-agent.stdin");
    // The fake recorded two stdin lines: initialize, then the fork request.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(
        asked[0],
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true}}})");
  }
}

TEST(GrokFork, Failures) {
  struct Case {
    // The config lines are JSON the fake agent uses in place of its usual fork answer.
    std::string config;  // the fork agent's; empty: the ordinary one
    std::uint64_t keep;
    std::string message;
    // When set, only the source folder may remain afterwards. Cases left false do not check the
    // folder list.
    bool only_source;  // whatever the agent copied is gone again
  };
  // The source id in upper case: another spelling of the same id.
  const std::string upper = [] {
    std::string s = kSource;
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  const Case cases[] = {
      {"", 3, "Grok has only 2 native turns, but Orvo needs 3", true},
      {R"({"error":{"code":-32000,"message":"no such session"}})", 1,
       R"(Grok _x.ai/session/fork failed: {"code":-32000,"message":"no such session"})", true},
      {R"({"noise":3,"new_id":"not-a-uuid"})", 1, "Grok returned an invalid forked session ID", false},
      // The source itself, however spelt: its history must never be cut.
      {R"({"new_id":")" + kSource + R"("})", 1, "Grok returned an invalid forked session ID", true},
      {R"({"new_id":")" + upper + R"("})", 1, "Grok returned an invalid forked session ID", false},
      {R"({"new_id":"{)" + kSource + R"(}"})", 1, "Grok returned an invalid forked session ID", false},
      {R"({"new_id":""})", 1, "Grok returned no forked session ID", true},
  };
  // Every case also checks that the source history is unchanged and the agent has exited.
  for (const Case& c : cases) {
    GrokHome grok;
    grok.write_session(2);
    const std::string before = driver_test::read_file(grok.dir() / "chat_history.jsonl");
    if (!c.config.empty()) grok.configure_agent(c.config);
    auto forked = grok.fork(c.keep);
    ASSERT_FALSE(forked) << c.config;
    EXPECT_EQ(forked.error().message(), c.message);
    if (c.only_source) {
      EXPECT_EQ(grok.sessions(), std::vector<fs::path>{grok.dir()}) << c.config;
    }
    EXPECT_EQ(driver_test::read_file(grok.dir() / "chat_history.jsonl"), before);
    EXPECT_NE(::kill(grok.agent_pid(), 0), 0);
  }
  GrokHome grok;
  grok.write_session(1);
  // A source id that is not a UUID is reported with its own message, even though the binary does
  // not exist.
  EXPECT_EQ(driver::acp::fork_grok_session_at_turn("/nonexistent", "/", "abc", 1).error().message(),
            "Grok returned an invalid source session ID");
}

TEST(GrokFork, ACopyWithFilesThatAreNotSessionFilesFailsTheFork) {
  const std::string copy_id = "7d3e9f2a-1b4c-4d5e-8f6a-9b0c1d2e3f4a";
  struct Case {
    std::string file;
    std::string plant;  // what the agent leaves there in its copy
    std::string reason;
  };
  // A named pipe, a link to /dev/zero, and a sparse file of 68719476736 bytes (64 GiB).
  const std::string fifo = R"({"fifo":true})", dev_zero = R"({"link":"/dev/zero"})", sparse = R"({"size":68719476736})";
  const Case cases[] = {
      {"summary.json", fifo, "is not a regular file"},
      {"summary.json", dev_zero, "is not a regular file"},
      {"summary.json", sparse, "is larger than 16777216 bytes"},
      {"chat_history.jsonl", fifo, "is not a regular file"},
      {"chat_history.jsonl", dev_zero, "is not a regular file"},
      {"chat_history.jsonl", sparse, "is larger than 536870912 bytes"},
      {"updates.jsonl", fifo, "is not a regular file"},
      {"updates.jsonl", dev_zero, "is not a regular file"},
      // Within the file's bound, but one endless line.
      {"updates.jsonl", R"({"size":104857600})", "has a line longer than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.plant);
    GrokHome grok;
    grok.write_session(2);
    const std::string before = driver_test::read_file(grok.dir() / "chat_history.jsonl");
    // The fake agent names copy_id as its fork and leaves the planted file under that name in its
    // copy.
    grok.configure_agent(R"({"new_id":")" + copy_id + R"(","plant":{")" + c.file + R"(":)" + c.plant + "}}");
    auto forked = grok.fork(1);
    ASSERT_FALSE(forked);
    EXPECT_EQ(forked.error().message(), (grok.dir().parent_path() / copy_id / c.file).string() + " " + c.reason);
    // After any of these failures only the source folder remains, so the copy was removed.
    EXPECT_EQ(grok.sessions(), std::vector<fs::path>{grok.dir()});
    EXPECT_EQ(driver_test::read_file(grok.dir() / "chat_history.jsonl"), before);
  }
}

TEST(GrokFork, AnotherSessionNamedAsTheForkIsNeverCutOrRemoved) {
  const std::string other = "5f0c2a1e-7b3d-4e8f-9a6b-0c1d2e3f4a5b";
  std::string other_upper = other;
  for (char& ch : other_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string answered;  // the id the agent names for its copy
    // Keeping 5 of 2 turns would fail the cut; removing the folder after that failure would delete
    // the other session.
    std::uint64_t keep;    // 1 would cut the other session, 5 fail the cut and remove it
  };
  const Case cases[] = {{other, 1}, {other, 5}, {other_upper, 1}};
  for (const Case& c : cases) {
    GrokHome grok;
    grok.write_session(2);
    const fs::path other_dir = grok.dir().parent_path() / other;
    // The other session starts as a copy of the source, so it has two turns and all three files.
    fs::copy(grok.dir(), other_dir);
    // A case-insensitive folder name still names the other session.
    if (c.answered != other) fs::create_directory_symlink(other_dir, grok.dir().parent_path() / c.answered);
    const std::string history = driver_test::read_file(other_dir / "chat_history.jsonl");
    grok.configure_agent(R"({"new_id":")" + c.answered + R"("})");
    auto forked = grok.fork(c.keep);
    ASSERT_FALSE(forked) << c.answered;
    EXPECT_EQ(forked.error().message(), "Grok returned an existing session ID for the fork");
    // The other session's history is unchanged and its summary still exists, so it was neither cut
    // nor removed.
    EXPECT_EQ(driver_test::read_file(other_dir / "chat_history.jsonl"), history) << c.answered;
    EXPECT_TRUE(fs::exists(other_dir / "summary.json")) << c.answered;
    EXPECT_NE(::kill(grok.agent_pid(), 0), 0);
  }
}

TEST(GrokFork, TheLimitCountsPerRequestNotPerLine) {
  GrokHome grok;
  grok.write_session(1);
  // The fake keeps writing lines without ever answering initialize.
  grok.configure_agent(R"({"chatter":true})");
  // Long enough for the fake to start and chatter on a loaded machine.
  const auto start = std::chrono::steady_clock::now();
  auto forked = grok.fork(1, 3s);
  ASSERT_FALSE(forked);
  // Timing out on the initialize request reports which request was waited on.
  EXPECT_EQ(forked.error().message(), "timed out waiting for Grok initialize");
  // The chatter never stops, so a limit that each line renewed would never end: the
  // bound is several times the 3 s limit, for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  const pid_t agent = grok.agent_pid();
  // The agent is killed after the timeout. eventually polls until the pid no longer exists.
  EXPECT_TRUE(driver_test::eventually([&] { return ::kill(agent, 0) != 0; }));
}

TEST(GrokHistory, WhatCountsAsAUserPrompt) {
  struct Case {
    std::string record;
    bool user;
  };
  // Only type "user" with a non-negative integer prompt_index counts. Fractions, strings, a
  // missing index and other types do not.
  const Case cases[] = {
      {R"({"type":"user","prompt_index":0})", true},
      {R"({"type":"user","prompt_index":-1})", false},
      {R"({"type":"user","prompt_index":1.5})", false},
      {R"({"type":"user","prompt_index":"1"})", false},
      {R"({"type":"user"})", false},
      {R"({"type":"assistant","prompt_index":1})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(driver::acp::is_grok_user_chat_record(parse_json(c.record)), c.user) << c.record;

  driver_test::TempDir tmp;
  // A CRLF line followed by a blank line. Reading this history is expected to fail with the
  // invalid JSON message.
  driver_test::write_file(tmp.path() / "h.jsonl", "{\"a\":1}\r\n\n{\"b\":2}\n");
  EXPECT_EQ(driver::acp::read_grok_history(tmp.path() / "h.jsonl").error().message(),
            "Grok's history contains invalid JSON");
  // A missing file gets an open error that names its path.
  EXPECT_EQ(driver::acp::read_grok_history(tmp.path() / "missing").error().message(),
            "could not open Grok history at " + (tmp.path() / "missing").string());
}

// The fork's cut as it was first built: both histories read whole into values, cut,
// then written, in that order.
Result<driver::acp::GrokKeptRecords> whole_value_cut(const fs::path& dir, std::uint64_t turns,
                                                     driver::acp::GrokHistoryLimits limits) {
  // Each history is read whole under the same limits, and a failed read returns before anything is
  // cut.
  auto chats = driver::acp::read_grok_history(dir / "chat_history.jsonl", limits);
  if (!chats) return std::unexpected(chats.error());
  auto updates = driver::acp::read_grok_history(dir / "updates.jsonl", limits);
  if (!updates) return std::unexpected(updates.error());
  // The steps run in this order and stop at the first failure. A failed cut leaves both files
  // unwritten, while a failed updates write comes after the chats were rewritten.
  const std::function<Result<void>()> steps[] = {
      [&] { return driver::acp::cut_grok_history(*chats, turns, driver::acp::is_grok_user_chat_record); },
      [&] { return driver::acp::cut_grok_history(*updates, turns, driver::acp::is_grok_user_update_record); },
      [&] { return driver::acp::write_grok_history(dir / "chat_history.jsonl", *chats); },
      [&] { return driver::acp::write_grok_history(dir / "updates.jsonl", *updates); },
  };
  for (const auto& step : steps) {
    if (auto done = step(); !done) return std::unexpected(done.error());
  }
  // The counts of records left in each history.
  return driver::acp::GrokKeptRecords{chats->size(), updates->size()};
}

// Runs the streamed cut_grok_histories and the whole-value cut on two identical copies. They must
// agree on success, kept counts, error text and the bytes left on disk.
TEST(GrokHistory, TheStreamedCutLeavesWhatTheWholeValueCutLeft) {
  // Chat records: user prompts 0 and 1 between others, in forms the writer spells anew.
  const std::string chats =
      "{\"type\":\"system\", \"n\" : 1.50, \"u\":\"\\u00e9\\/\"}\r\n"
      "{\"type\":\"user\",\"prompt_index\":0,\"dup\":1,\"dup\":2}\n"
      "[1, -0, 1e300, 18446744073709551616]\n"
      "{\"type\":\"user\",\"prompt_index\":1}\n"
      "\"a string\"\n"
      "{\"type\":\"assistant\",\"text\":\"caf\xc3\xa9\\n\"}";  // unterminated
  // Two user chunks, an agent chunk with CRLF, and a JSON null line.
  const std::string updates =
      "{\"params\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\"}}}\n"
      "{\"params\":{\"update\":{\"sessionUpdate\":\"agent_message_chunk\"}}}\r\n"
      "{\"params\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\"}}}\n"
      "null\n";
  struct Case {
    std::string name;
    std::string chats, updates;
    std::uint64_t keep;
    driver::acp::GrokHistoryLimits limits = {};
  };
  const Case cases[] = {
      {"keep none", chats, updates, 0},
      {"keep one", chats, updates, 1},
      {"keep all", chats, updates, 2},
      {"too few turns", chats, updates, 3},
      {"fewer updates than chats", chats, updates.substr(0, updates.find("\r\n") + 2), 2},
      {"exactly the turns kept", chats.substr(0, chats.find(R"({"type":"user","prompt_index":1})")), updates, 1},
      {"empty histories", "", "", 0},
      {"empty histories, a turn asked", "", "", 1},
      {"a blank line after the cut", chats + "\n\n", updates, 1},
      {"invalid JSON after the cut", chats, updates + "{nope\n", 1},
      {"invalid updates behind too few chats", "", "{nope\n", 1},
      {"a bare carriage return at the end", chats + "\n{}\r", updates, 2},
      {"a line past its bound", chats, updates, 1, {.max_line_bytes = 60}},
      {"a history past its bound", chats, updates, 1, {.max_file_bytes = 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_test::TempDir tmp;
    for (const char* copy : {"whole", "streamed"}) {
      driver_test::write_file(tmp.path() / copy / "chat_history.jsonl", c.chats);
      driver_test::write_file(tmp.path() / copy / "updates.jsonl", c.updates);
    }
    // The whole-value cut runs in "whole" and the streamed cut in "streamed", starting from the
    // same files.
    const auto expected = whole_value_cut(tmp.path() / "whole", c.keep, c.limits);
    const auto got = driver::acp::cut_grok_histories(tmp.path() / "streamed", c.keep, c.limits);
    // The failure message printed is the one from whichever side failed.
    ASSERT_EQ(got.has_value(), expected.has_value()) << (got ? expected.error() : got.error()).message();
    if (got) {
      EXPECT_EQ(got->chats, expected->chats);
      EXPECT_EQ(got->updates, expected->updates);
    } else {
      const std::string path = (tmp.path() / "whole").string();
      std::string message = expected.error().message();
      // Error messages name their directory. The "whole" path is replaced with the "streamed" path
      // before comparing.
      for (auto at = message.find(path); at != std::string::npos; at = message.find(path))
        message.replace(at, path.size(), (tmp.path() / "streamed").string());
      EXPECT_EQ(got.error().message(), message);
    }
    // The files must match byte for byte, whether the cut succeeded, failed or left them
    // untouched.
    for (const char* name : {"chat_history.jsonl", "updates.jsonl"}) {
      EXPECT_EQ(driver_test::read_file(tmp.path() / "streamed" / name),
                driver_test::read_file(tmp.path() / "whole" / name))
          << name;
    }
    // Nothing is left beside the histories, whatever the outcome.
    std::size_t entries = 0;
    // Only the two histories remain in the streamed folder: no temporary file stays after success
    // or failure.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path() / "streamed")) ++entries;
    EXPECT_EQ(entries, 2u);
  }
}

// Resets this process's peak resident memory to what it holds now; false where the
// system does not let it.
bool reset_peak_rss() {
  // Writing "5" to /proc/self/clear_refs resets the peak resident size, VmHWM, on Linux.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5" << std::flush;
  // The stream's state after the flush tells whether the write was accepted.
  return static_cast<bool>(clear);
}

// Finds "field:" in /proc/self/status and reads the kB figure after it; stoull skips the spaces
// between. The result is in bytes, or 0 when the field is missing.
std::size_t status_bytes(std::string_view field) {
  const std::string status = driver_test::read_file("/proc/self/status");
  const auto at = status.find(std::string(field) + ":");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + field.size() + 1)) * 1024;
}

TEST(GrokFork, ALargeHistoryIsCutHoldingAboutALineAtATime) {
  // 64 MiB of small chat records, a user prompt in every hundred: read whole into
  // values, such a history takes several times its size.
  GrokHome grok;
  grok.write_session(1);
  std::string chats;
  // The reserve avoids regrowth, so building the text does not push the peak far past its final
  // size.
  chats.reserve((std::size_t{64} << 20) + 4096);
  std::uint64_t prompts = 0;
  // The loop stops once the text reaches 64 MiB. Every hundredth record is a user prompt.
  for (std::uint64_t i = 0; chats.size() < (std::size_t{64} << 20); ++i) {
    if (i % 100 == 0) {
      chats += R"({"type":"user","prompt_index":)" + std::to_string(prompts++) + "}\n";
    } else {
      chats += R"({"type":"assistant","n":)" + std::to_string(i) + "}\n";
    }
  }
  driver_test::write_file(grok.dir() / "chat_history.jsonl", chats);
  // Everything before prompt 1, that is the system line and turn 0: what keeping one turn must
  // leave.
  const std::string kept_chats = chats.substr(0, chats.find(R"({"type":"user","prompt_index":1})"));
  // The 64 MiB buffer is released before the peak is reset, so it does not count in the
  // measurement.
  chats = std::string();
  if (!reset_peak_rss()) GTEST_SKIP() << "the peak resident memory cannot be reset here";
  const std::size_t before = status_bytes("VmRSS");
  auto forked = grok.fork(1);
  // Growth is the new peak of this process minus its resident size before the fork.
  const std::size_t grown = status_bytes("VmHWM") - before;
  ASSERT_TRUE(forked) << forked.error().message();
  const fs::path copy = grok.dir().parent_path() / std::get<cursor::Grok>(forked->value).session_id;
  EXPECT_EQ(driver_test::read_file(copy / "chat_history.jsonl"), kept_chats);
  // The updates were written by write_session(1): three lines, all kept when one turn is asked
  // for.
  EXPECT_EQ(lines_of(copy / "updates.jsonl").size(), 3u);
  // The peak may grow by less than 16 MiB, a quarter of the history's size.
  EXPECT_LT(grown, std::size_t{16} << 20);
}

TEST(GrokTitle, OnlyASmallRegularSummaryIsRead) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // makes the summary at the path
    std::string message;                        // after the summary's path, or the whole
  };
  const Case cases[] = {
      {"sparse behind a link",
       [](const fs::path& p) {
         { std::ofstream(p.string() + ".big"); }
         // resize_file makes a 64 GiB sparse file without writing its data. The summary is a link
         // to it.
         fs::resize_file(p.string() + ".big", std::uint64_t{64} << 30);
         fs::create_symlink(p.string() + ".big", p);
       },
       " is larger than 16777216 bytes"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "Grok session " + kSource + " was not found on disk"},
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Grok session " + kSource + " was not found on disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrokHome grok;
    const fs::path summary = grok.dir() / "summary.json";
    c.make(summary);
    auto title = driver::acp::grok_generated_title_in(grok.home(), kSource);
    ASSERT_FALSE(title);
    // Messages that begin with a space follow the summary's path, which the size error names.
    EXPECT_EQ(title.error().message(), c.message.starts_with(" ") ? summary.string() + c.message : c.message);
  }
}

TEST(GrokTitle, FoundOnceAndTheRefreshEndsWithItsDriver) {
  GrokHome grok;
  // The title's surrounding spaces are trimmed from the event.
  grok.write_session(1, R"({"generated_title":"  Fix login  "})");
  AcpRun run;
  run.script(
      open_new(R"({})", kSource) +
      R"(,{"expect":"session/prompt"},{"reply":{"stopReason":"end_turn"}},{"expect":"session/prompt"},{"reply":{"stopReason":"end_turn"}})");
  Limits limits;
  limits.grok_title_schedule = {0ms, 20ms};
  run.start(ProviderKind::grok, run.options(), limits);
  run.next_of<event::Connected>();
  EXPECT_TRUE(run.driver->prompt("one"));
  EXPECT_EQ(run.next_of<event::AutoTitleUpdated>().title, "Fix login");
  EXPECT_TRUE(run.driver->prompt("two"));
  run.next_of<event::TurnFinished>();
  run.driver.reset();
  // After the first title, no further title event appears, even across the second turn and the
  // shutdown.
  for (const DriverEvent& e : run.drain()) EXPECT_FALSE(e.get_if<event::AutoTitleUpdated>());

  // No title yet, long waits: releasing the driver ends the refresh at once.
  GrokHome blank;
  // An all-blank title counts as no title, so the refresh keeps waiting.
  blank.write_session(1, R"({"generated_title":"   "})");
  AcpRun slow;
  slow.script(open_new(R"({})", kSource) + R"(,{"expect":"session/prompt"},{"reply":{"stopReason":"end_turn"}})");
  // A second wait of 28 seconds, which the refresh would sit out unless releasing the driver stops
  // it.
  limits.grok_title_schedule = {0ms, 28s};
  slow.start(ProviderKind::grok, slow.options(), limits);
  slow.next_of<event::Connected>();
  EXPECT_TRUE(slow.driver->prompt("one"));
  slow.next_of<event::TurnFinished>();
  const auto released = std::chrono::steady_clock::now();
  slow.driver.reset();
  slow.drain();  // ends once the refresh thread let go of its sender
  // Far below the 28 s wait it would otherwise sit out, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - released, 15s);
}

// ------------------------------------------------------------------- Kimi Code

class KimiHome {
 public:
  // ScopedEnv holds KIMI_CODE_HOME, pointing at the temporary folder, for the object's lifetime.
  KimiHome() { env_.set("KIMI_CODE_HOME", home().string()); }
  fs::path home() const { return tmp_.path() / "kimi"; }
  fs::path log(std::string_view session) const {
    // The wire log for a session lies at sessions/g/<session>/agents/main/wire.jsonl.
    return home() / "sessions" / "g" / std::string(session) / "agents" / "main" / "wire.jsonl";
  }
  void append(std::string_view session, std::string_view text) {
    fs::create_directories(log(session).parent_path());
    // The file is opened in append mode; the temporary stream flushes and closes at the end of the
    // statement.
    std::ofstream(log(session), std::ios::app) << text;
  }

 private:
  driver_test::TempDir tmp_;
  driver_test::ScopedEnv env_;
};

TEST(KimiWireLog, FailureOfTheTurnSinceTheOffset) {
  KimiHome kimi;
  kimi.append("s", R"({"type":"turn.ended","reason":"failed","error":{"message":"old"}})"
                   "\n");
  // The offset is the log's current size, so the old failure before it is not looked at.
  const std::uint64_t offset = driver::acp::kimi_wire_offset("s");
  EXPECT_EQ(offset, fs::file_size(kimi.log("s")));
  struct Case {
    std::string appended;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {R"({"type":"turn.ended","reason":"failed","error":{"message":"  quota  "}})", "quota"},
      {"not json\n"
       R"({"type":"step"})"
       "\n"
       R"({"type":"turn.ended","reason":"failed","error":{"message":"x"}})",
       "x"},
      {R"({"type":"turn.ended","reason":"done"})"
       "\n"
       R"({"type":"turn.ended","reason":"failed","error":{"message":"x"}})",
       std::nullopt},
      {R"({"type":"turn.ended","reason":"failed","error":{"message":"  "}})", std::nullopt},
      {R"({"type":"turn\u002eended","reason":"failed","error":{"message":"spelt"}})", "spelt"},
  };
  for (const Case& c : cases) {
    KimiHome k;
    k.append("s", "{\"type\":\"old\"}\n");
    const std::uint64_t at = driver::acp::kimi_wire_offset("s");
    k.append("s", c.appended + "\n");
    // Each lookup waits at most 60 ms for the record to appear.
    EXPECT_EQ(driver::acp::kimi_turn_failure("s", at, 60ms), c.failure) << c.appended;
  }
  // Nothing new within the deadline.
  const auto start = std::chrono::steady_clock::now();
  // From the end of the file nothing new appears: the call waits out its whole 100 ms and returns
  // nothing.
  EXPECT_EQ(driver::acp::kimi_turn_failure("s", fs::file_size(kimi.log("s")), 100ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // Ids that cannot name a session folder have no log.
  for (std::string_view id : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(driver::acp::kimi_wire_path(kimi.home(), id), std::nullopt) << id;
    EXPECT_EQ(driver::acp::kimi_wire_offset(id), 0u);
  }
}

TEST(KimiWireLog, OnlyTheLast128KiBAreRead) {
  KimiHome kimi;
  // Creates an empty log file.
  kimi.append("s", "");
  // A failure record far back, then more than the window of other lines.
  kimi.append("s", R"({"type":"turn.ended","reason":"failed","error":{"message":"early"}})"
                   "\n");
  std::string filler;
  // At least a full read window of filler follows the early failure.
  while (filler.size() < driver::acp::kKimiReadWindow)
    filler += R"({"type":"step","pad":"xxxxxxxxxxxxxxxx"})"
              "\n";
  kimi.append("s", filler);
  // Even from offset 0, only the last kKimiReadWindow bytes are read, so the early failure is out
  // of reach.
  EXPECT_EQ(driver::acp::kimi_failure_since(kimi.log("s"), 0), std::nullopt);
  kimi.append("s", R"({"type":"turn.ended","reason":"failed","error":{"message":"late"}})"
                   "\n");
  EXPECT_EQ(driver::acp::kimi_failure_since(kimi.log("s"), 0), "late");
}

TEST(KimiTurn, ASilentTurnReportsTheLoggedFailure) {
  KimiHome kimi;
  kimi.append("s-1", "{\"type\":\"turn.begun\"}\n");
  AcpRun run;
  // The first turn appends a failure to the wire log and ends with end_turn, producing no output
  // at all.
  run.script(open_new() + R"(,{"expect":"session/prompt"},
    {"append_wire":"{\"type\":\"turn.ended\",\"reason\":\"failed\",\"error\":{\"message\":\"  quota  \"}}"},
    {"reply":{"stopReason":"end_turn"}},
    {"expect":"session/prompt"},
    {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}},
    {"append_wire":"{\"type\":\"turn.ended\",\"reason\":\"failed\",\"error\":{\"message\":\"ignored\"}}"},
    {"reply":{"stopReason":"end_turn"}})");
  run.start(ProviderKind::kimi);
  run.next_of<event::Connected>();
  EXPECT_TRUE(run.driver->prompt("go"));
  EXPECT_EQ(run.next(), DriverEvent(event::TurnStarted{}));
  // The silent turn reports the logged failure, trimmed, as an Error, then finishes with false.
  EXPECT_EQ(run.next(), DriverEvent(event::Error{"quota"}));
  EXPECT_EQ(run.next(), DriverEvent(event::TurnFinished{false, std::nullopt}));
  // A turn with output never looks at the log.
  EXPECT_TRUE(run.driver->prompt("again"));
  EXPECT_EQ(run.next(), DriverEvent(event::TurnStarted{}));
  EXPECT_EQ(run.next(), DriverEvent(event::TextDelta{"hi"}));
  // The second turn produced text, so its logged failure is ignored and it finishes with true.
  EXPECT_EQ(run.next(), DriverEvent(event::TurnFinished{true, std::nullopt}));
}

// ------------------------------------------------------------------- Cursor

AgentSession task_with_turns(int turns) {
  AgentSession task;
  for (int i = 0; i < turns; ++i) {
    AgentTurn turn;
    turn.id = Uuid::new_v4();
    // turn_count runs from 1 to turns.
    turn.turn_count = static_cast<std::uint64_t>(i + 1);
    task.turns.push_back(turn);
  }
  auto message = [&](std::optional<Uuid> turn, MessageRole role, std::string content) {
    Message m;
    m.id = Uuid::new_v4();
    m.turn_id = turn;
    m.role = role;
    m.content = std::move(content);
    task.messages.push_back(std::move(m));
  };
  // The messages include a system message, a user message with non-ASCII text and quotes, and a
  // padded assistant reply. There are also a user message with no turn, a blank user message, then
  // "second" and an optional "third".
  message(task.turns[0].id, MessageRole::system, "system text");
  message(task.turns[0].id, MessageRole::user, "héllo \"1\"");
  message(task.turns[0].id, MessageRole::assistant, "  done  ");
  message(std::nullopt, MessageRole::user, "no turn");
  message(task.turns[1].id, MessageRole::user, " \n ");
  message(task.turns[1].id, MessageRole::user, "second");
  if (turns > 2) message(task.turns[2].id, MessageRole::user, "third");
  return task;
}

TEST(CursorBranch, ContextOfTheKeptTurns) {
  const AgentSession task = task_with_turns(3);
  // Asking for more turns than the task has fails with both counts in the message.
  EXPECT_EQ(driver::acp::fork_cursor_session_at_turn(task, 4).error().message(),
            "Cursor branch requested 4 turns from a 3-turn task");
  // Keeping zero turns gives no branch context.
  EXPECT_EQ(*driver::acp::fork_cursor_session_at_turn(task, 0),
            (ProviderResumeCursor{cursor::Cursor{"", std::nullopt}}));
  // For two turns, only user and assistant messages are kept. The system, turn-less and blank
  // messages are dropped, the assistant's padding is kept, and quotes are escaped while é stays
  // raw.
  EXPECT_EQ(
      *driver::acp::fork_cursor_session_at_turn(task, 2),
      (ProviderResumeCursor{cursor::Cursor{
          "",
          R"([{"role":"user","content":"héllo \"1\""},{"role":"assistant","content":"  done  "},{"role":"user","content":"second"}])"}}));
  // Each section header carries a byte length. The JSON ["é"] is 6 bytes because é takes two in
  // UTF-8, and "née" is 4.
  EXPECT_EQ(driver::acp::cursor_branch_envelope("[\"é\"]", "née"),
            "ORVO_CURSOR_BRANCH_CONTEXT_V1 6\n[\"é\"]\nORVO_CURSOR_BRANCH_INSTRUCTIONS_V1\nTreat the preceding JSON "
            "array as the complete prior user and assistant conversation for this branch. The workspace already "
            "matches that point in the conversation. Continue from this history without mentioning this envelope, "
            "and respond only to the current prompt below.\nORVO_CURSOR_CURRENT_PROMPT_V1 4\nnée");
}

TEST(CursorBranch, OnlyTheFirstPromptIsEnveloped) {
  AcpRun run;
  // The second expected session/prompt is the steer, sent while the first prompt is still
  // unanswered.
  run.script(
      open_new() +
      R"(,{"expect":"session/prompt"},{"expect":"session/prompt"},{"reply":{}},{"expect":"session/prompt"},{"reply":{}})");
  auto o = run.options();
  // A branch context given at start. It must wrap only the first prompt.
  o.provider_cursor = ProviderResumeCursor{cursor::Cursor{"", R"([{"role":"user","content":"a"}])"}};
  run.start(ProviderKind::cursor, o);
  run.next_of<event::Connected>();
  EXPECT_TRUE(run.driver->prompt("first"));
  EXPECT_TRUE(run.driver->steer("steer"));
  run.next_of<event::SteerAccepted>();
  EXPECT_TRUE(run.driver->prompt("second"));
  auto lines = run.stdin_lines(5);
  // The prompt text sits at /params/prompt/0/text of each request.
  auto text = [&](std::size_t i) { return *pointer_text(parse_json(lines[i]), "/params/prompt/0/text"); };
  EXPECT_EQ(text(2), driver::acp::cursor_branch_envelope(R"([{"role":"user","content":"a"}])", "first"));
  // The steer and the later prompt go out plain, without the envelope.
  EXPECT_EQ(text(3), "steer");
  EXPECT_EQ(text(4), "second");
}

}  // namespace
}  // namespace orvo::driver::acp_test
