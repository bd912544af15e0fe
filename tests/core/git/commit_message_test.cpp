// Commit message generation with a fake agent program.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/json.h"
#include "base/utf8.h"
#include "core/git/git_commit.h"
#include "core/git/git_fixture.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

using testing::GitRepoTest;

// The scripted agent; each test runs it as the agent program and steers its output, exit code and
// hanging through FAKE_AGENT_* variables.
const fs::path kFakeAgent = fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_commit_agent.py";

// What the agent wrote to record_path(): its argv, environment, working directory and, when
// present, the settings text it recorded.
struct Recorded {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::optional<std::string> settings;
};

class CommitMessageTest : public GitRepoTest {
 protected:
  // Each test starts with one committed file, a record path for the agent and a default reply from
  // which the message is taken.
  void SetUp() override {
    GitRepoTest::SetUp();
    write("a.txt", "one\n");
    commit_all("first");
    ::setenv("FAKE_AGENT_RECORD", record_path().c_str(), 1);
    ::setenv("FAKE_AGENT_STDOUT", "Update a.txt\n", 1);
  }
  // The FAKE_AGENT_* variables are process-wide, so they are cleared here to keep one test's
  // settings out of the next.
  void TearDown() override {
    for (const char* v :
         {"FAKE_AGENT_RECORD", "FAKE_AGENT_STDOUT", "FAKE_AGENT_STDERR", "FAKE_AGENT_EXIT", "FAKE_AGENT_HANG"})
      ::unsetenv(v);
    GitRepoTest::TearDown();
  }
  fs::path record_path() const { return root / "agent.json"; }

  // The old record is removed first, so a run in which no agent starts leaves no file behind for
  // the test to find.
  Result<std::string> generate(ProviderKind provider, bool include_unstaged = false,
                               std::optional<std::string> model = std::nullopt,
                               std::optional<std::string> effort = std::nullopt,
                               std::chrono::seconds limit = git_commit::kAgentLimit) {
    fs::remove(record_path());
    AgentInvocation inv{provider, kFakeAgent, std::move(model), std::move(effort)};
    return git_commit::generate_message(repo, include_unstaged, inv, limit);
  }
  // A missing or unparsable record fails the test and returns an empty Recorded, so the caller's
  // comparisons fail visibly.
  Recorded recorded() {
    Recorded r;
    auto v = json::parse(testing::read_file(record_path()));
    if (!v) {
      ADD_FAILURE() << "the agent recorded nothing";
      return r;
    }
    for (const auto& a : json::pointer(*v, "/argv")->as_array()) r.argv.emplace_back(a.as_string());
    for (const auto& m : json::pointer(*v, "/env")->as_object()) r.env[m.key] = m.value.as_string();
    r.cwd = json::pointer(*v, "/cwd")->as_string();
    // Only a string value under /settings is taken; anything else leaves settings empty.
    if (const auto* s = json::pointer(*v, "/settings"); s && s->is_string()) r.settings = std::string(s->as_string());
    return r;
  }
};

TEST_F(CommitMessageTest, EachAgentReceivesItsArguments) {
  write("a.txt", "two\n");
  git({"add", "a.txt"});
  struct Case {
    ProviderKind provider;
    std::vector<std::string> args;  // "<P>" is the prompt, "<F>" the settings file
  };
  // M and E are the model and effort that generate passes; where a provider's list shows fixed
  // values or leaves them out, the requested model or effort does not reach that agent.
  const Case cases[] = {
      {ProviderKind::amp,
       {"--execute", "--no-color", "--no-ide", "--no-notifications", "--settings-file", "<F>", "--mode", "M",
        "--effort", "E", "<P>"}},
      {ProviderKind::claude,
       {"--print", "--output-format", "text", "--permission-mode", "plan", "--tools", "", "--disable-slash-commands",
        "--no-session-persistence", "--no-chrome", "--model", "claude-haiku-4-5", "--effort", "low", "<P>"}},
      {ProviderKind::codex,
       {"exec", "--sandbox", "read-only", "--ephemeral", "--color", "never", "--skip-git-repo-check", "--model",
        "gpt-5.6-luna", "-c", "model_reasoning_effort=\"none\"", "<P>"}},
      {ProviderKind::cursor,
       {"--print", "--output-format", "text", "--mode", "ask", "--sandbox", "enabled", "--trust", "--model", "M",
        "<P>"}},
      {ProviderKind::deep_seek, {"--profile", "headless", "<P>"}},
      {ProviderKind::fx, {"ask", "--no-save", "--no-color", "--", "<P>"}},
      {ProviderKind::open_code, {"run", "--pure", "--agent", "plan", "--model", "M", "--variant", "E", "<P>"}},
      {ProviderKind::grok,
       {"--single", "<P>", "--output-format", "plain", "--permission-mode", "plan", "--tools", "", "--no-memory",
        "--no-subagents", "--disable-web-search", "--verbatim", "--model", "M", "--reasoning-effort", "E"}},
      {ProviderKind::kimi, {"--prompt", "<P>", "--output-format", "text", "--model", "M"}},
      {ProviderKind::oh_my_pi,
       {"--print", "--no-session", "--no-tools", "--no-rules", "--no-extensions", "--no-skills", "--model", "M",
        "--thinking", "E", "<P>"}},
      {ProviderKind::pi,
       {"--print", "--no-session", "--no-tools", "--no-context-files", "--no-extensions", "--no-skills",
        "--no-prompt-templates", "--no-approve", "--model", "M", "--thinking", "E", "<P>"}},
  };
  // The prompt is rebuilt from the same status and staged diff, trailing newlines dropped, so any
  // recorded argument equal to it can be swapped for <P>.
  const std::string status = git_line({"diff", "--cached", "--name-status", "--"});
  std::string diff = git({"diff", "--cached", "--no-ext-diff", "--no-color", "--"});
  while (!diff.empty() && diff.back() == '\n') diff.pop_back();
  const std::string prompt = git_commit::build_prompt(status, diff, std::nullopt);
  ASSERT_NE(prompt.find("Git status:\nM\ta.txt\n\nStaged diff:\ndiff --git"), std::string::npos);
  EXPECT_EQ(prompt.find("Unstaged diff"), std::string::npos);

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(provider_kind::display_name(c.provider)));
    auto message = generate(c.provider, false, "M", "E");
    ASSERT_TRUE(message) << message.error().chain_text();
    EXPECT_EQ(*message, "Update a.txt");
    Recorded r = recorded();
    std::vector<std::string> argv = r.argv;
    std::optional<std::string> settings_file;
    for (std::size_t i = 0; i < argv.size(); ++i) {
      if (argv[i] == prompt) argv[i] = "<P>";
      // The path after --settings-file differs per run, so it is saved for the Amp checks and
      // replaced by <F> before comparing.
      if (i > 0 && r.argv[i - 1] == "--settings-file") settings_file = std::exchange(argv[i], "<F>");
    }
    EXPECT_EQ(argv, c.args);
    // Every agent runs with NO_COLOR=1 and CI=1, in the repository directory.
    EXPECT_EQ(r.env["NO_COLOR"], "1");
    EXPECT_EQ(r.env["CI"], "1");
    EXPECT_EQ(fs::path(r.cwd), repo);
    if (c.provider == ProviderKind::amp) {
      EXPECT_EQ(
          r.settings,
          R"({"amp.tools.enable":[],"amp.notifications.enabled":false,"amp.skills.disableClaudeCodeSkills":true})");
      ASSERT_TRUE(settings_file);
      // The Amp settings file carries a fixed name prefix and no longer exists once generation
      // returns.
      EXPECT_TRUE(fs::path(*settings_file).filename().string().starts_with("orvo-amp-commit-"));
      EXPECT_FALSE(fs::exists(*settings_file));
    }
  }
}

// Without a model or effort their flags are left out; for Amp the settings-file pair is omitted as
// well when no path is given.
TEST_F(CommitMessageTest, OptionalModelAndEffortAreLeftOut) {
  const std::string p = "P";
  EXPECT_EQ(git_commit::agent_arguments(ProviderKind::open_code, std::nullopt, std::nullopt, p, std::nullopt),
            (std::vector<std::string>{"run", "--pure", "--agent", "plan", "P"}));
  EXPECT_EQ(git_commit::agent_arguments(ProviderKind::amp, std::nullopt, std::nullopt, p, std::nullopt),
            (std::vector<std::string>{"--execute", "--no-color", "--no-ide", "--no-notifications", "P"}));
  EXPECT_EQ(git_commit::agent_arguments(ProviderKind::cursor, std::nullopt, "E", p, std::nullopt).back(), "P");
  // Cursor takes no effort flag, so with only an effort it has 9 arguments: its 11 from the table
  // minus --model and M.
  EXPECT_EQ(git_commit::agent_arguments(ProviderKind::cursor, std::nullopt, "E", p, std::nullopt).size(), 9u);
}

TEST_F(CommitMessageTest, UntrackedFileWithUnstagedIncluded) {
  write("new.txt", "n\n");
  ASSERT_TRUE(generate(ProviderKind::claude, true));
  const std::string& prompt = recorded().argv.back();
  EXPECT_NE(prompt.find("Git status:\n?? new.txt\n\nStaged diff:\n\n\nUnstaged diff (will be included):\n"),
            std::string::npos)
      << prompt;
}

// About 200 KB of lines containing a two-byte character exceeds the limit, so the diff is cut,
// ends with the marker and the instruction gains a note.
TEST_F(CommitMessageTest, LargeDiffIsCutWithTheNote) {
  std::string big;
  while (big.size() < 200'000) big += "é ligne\n";
  write("big.txt", big);
  git({"add", "big.txt"});
  ASSERT_TRUE(generate(ProviderKind::claude));
  const std::string prompt = recorded().argv.back();
  EXPECT_TRUE(prompt.ends_with("\n\n[diff truncated]"));
  EXPECT_NE(
      prompt.find(
          " The diff was truncated, so summarize only what is supported by the visible context.\n\nGit status:\n"),
      std::string::npos);
  EXPECT_TRUE(utf8::is_valid(prompt));
  // The cap is the 260-byte instruction, 84-byte note, 2-byte separator, 98,304-byte body and
  // 18-byte marker: 260 + 84 + 2 + 98,304 + 18 = 98,668.
  EXPECT_LE(prompt.size(), 98'668u);
}

TEST(BuildPrompt, CutsAtACharacterBoundary) {
  const std::string head = "Git status:\n\n\nStaged diff:\n";
  // Exactly the limit: kept whole.
  std::string exact = git_commit::build_prompt("", std::string(98'304 - head.size(), 'x'), std::nullopt);
  EXPECT_FALSE(exact.ends_with("[diff truncated]"));
  EXPECT_EQ(exact.find("truncated"), std::string::npos);
  // A two-byte character across the limit is dropped whole.
  std::string diff = std::string(98'304 - head.size() - 1, 'x') + "é" + "tail";
  std::string cut = git_commit::build_prompt("", diff, std::nullopt);
  std::string body = cut.substr(cut.find("Git status:"));
  EXPECT_EQ(body, head + std::string(98'304 - head.size() - 1, 'x') + "\n\n[diff truncated]");
  // The instruction, note and separator are 260, 84 and 2 bytes.
  EXPECT_EQ(cut.size() - body.size(), 260u + 84u + 2u);
}

TEST_F(CommitMessageTest, Failures) {
  using namespace std::chrono_literals;
  // With nothing staged, generation fails before any agent is started.
  auto none = generate(ProviderKind::claude);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "there are no changes to describe");
  EXPECT_FALSE(fs::exists(record_path()));  // no agent ran

  write("a.txt", "two\n");
  git({"add", "a.txt"});

  ::setenv("FAKE_AGENT_STDERR", "\x1b[31mboom\x1b[0m\n", 1);
  ::setenv("FAKE_AGENT_EXIT", "3", 1);
  auto failed = generate(ProviderKind::claude);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Claude Code could not generate a commit message: boom");

  ::setenv("FAKE_AGENT_STDERR", "", 1);
  // With empty stderr the cause falls back to the process exit status.
  auto silent = generate(ProviderKind::codex);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(),
            "Codex CLI could not generate a commit message: process exited with exit status: 3");

  ::unsetenv("FAKE_AGENT_EXIT");
  ::setenv("FAKE_AGENT_STDOUT", "[thinking] hmm\n```\n\"...\"\n", 1);
  auto empty = generate(ProviderKind::kimi);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Kimi Code returned no commit message");

  ::setenv("FAKE_AGENT_STDOUT", "[thinking] hmm\n```\nMake it work.\n```\n", 1);
  EXPECT_EQ(generate(ProviderKind::pi).value_or(""), "Make it work");

  // A hanging Amp run: killed at the limit, its settings file removed.
  ::setenv("FAKE_AGENT_HANG", "1", 1);
  // The timeout is the inner cause under the provider message, and the Amp settings file is still
  // removed after the kill.
  auto hung = generate(ProviderKind::amp, false, std::nullopt, std::nullopt, 1s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().chain(),
            (std::vector<std::string>{"Amp could not generate a commit message", "process timed out after 1 seconds"}));
  Recorded r = recorded();
  auto at = std::find(r.argv.begin(), r.argv.end(), "--settings-file");
  ASSERT_NE(at, r.argv.end());
  EXPECT_FALSE(fs::exists(*(at + 1)));

  // A program that does not exist fails at start, with that as the cause.
  AgentInvocation missing{ProviderKind::grok, root / "no-such-agent", std::nullopt, std::nullopt};
  auto start = git_commit::generate_message(repo, false, missing);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().chain().at(0), "Grok Build could not generate a commit message");
  EXPECT_EQ(start.error().chain().at(1), "could not start process");

  fs::create_directories(root / "plain");
  // In a plain directory the git step fails before any agent starts, reported under a Git command
  // prefix.
  auto outside = git_commit::generate_message(root / "plain", false, missing);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message().starts_with("Git command failed: "));
}

}  // namespace
}  // namespace orvo
