/*
 * Tests the command environment: a cache of variables captured from the user's login shell, the
 * program search list built from that cache, the daemon's PATH and fixed folders, program lookup,
 * and the spawning of children that carry both. The fixture gives each test its own HOME and an
 * empty cache, and restores the earlier cache afterwards. Capture tests run a fake login shell
 * that logs each argument list it is started with, so the order of attempts can be read back. The
 * once-per-process capture is checked in a fresh child process, since this process may already
 * have run it.
 */
#include "core/command_env/command_env.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/driver/fakes.h"
#include "platform/user.h"
#include "support/shortage.h"

namespace orvo::command_env {
namespace {

namespace fs = std::filesystem;
using driver_test::eventually;
using driver_test::fake;
using driver_test::read_file;
using driver_test::ScopedEnv;
using driver_test::TempDir;
using driver_test::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Each test gets its own HOME, PATH and SHELL and an empty cache, and leaves both as
// they were.
class CommandEnvTest : public ::testing::Test {
 protected:
  // Saved before clearing: the once-per-process capture may already have filled the cache in this
  // binary, and TearDown puts it back for later tests.
  void SetUp() override {
    saved_cache_ = shell_environment();
    detail::set_shell_environment({});
    env_.set("HOME", home_.path().string());
  }
  void TearDown() override { detail::set_shell_environment(saved_cache_); }

  // owner_all replaces the whole mode with rwx for the owner, so the script is an executable
  // regular file that exits 0.
  fs::path make_tool(const fs::path& dir, const std::string& name) {
    fs::path p = dir / name;
    write_file(p, "#!/bin/sh\nexit 0\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  TempDir home_;
  ScopedEnv env_;
  std::vector<EnvPair> saved_cache_;
};

// Order: captured PATH first, then the daemon's PATH, then home folders, then fixed system
// folders. "/cap/a" is in both PATHs and stays only in its first place; empty segments ("::",
// trailing ":") are dropped.
TEST_F(CommandEnvTest, SearchDirectoriesKeepOrderDropDuplicatesAndEmptySegments) {
  detail::set_shell_environment({{"FOO", "1"}, {"PATH", "/cap/a::/usr/bin:/cap/b:"}});
  env_.set("PATH", "/own/x:/cap/a::/own/y");
  fs::path h = home_.path();
  std::vector<fs::path> expected = {"/cap/a",
                                    "/usr/bin",
                                    "/cap/b",
                                    "/own/x",
                                    "/own/y",
                                    h / ".local/bin",
                                    h / ".bun/bin",
                                    h / ".cargo/bin",
                                    h / ".local/share/mise/shims",
                                    h / ".volta/bin",
                                    "/opt/homebrew/bin",
                                    "/usr/local/bin",
                                    "/bin",
                                    "/usr/sbin",
                                    "/sbin"};
  EXPECT_THAT(search_directories(), ElementsAreArray(expected));

  // Before any capture only the daemon's PATH and the fixed folders count.
  detail::set_shell_environment({});
  // Empty cache and empty PATH leave only the fixed folders, of which ~/.local/bin comes first.
  env_.set("PATH", "");
  EXPECT_EQ(search_directories().front(), h / ".local/bin");
}

TEST_F(CommandEnvTest, FindExecutable) {
  env_.set("PATH", "/usr/bin:/bin");
  // ~/.volta/bin is not on PATH here, so the bare name is found only through the search
  // directories.
  fs::path volta = make_tool(home_ / ".volta/bin", "orvo-fake-tool");
  EXPECT_EQ(find_executable("orvo-fake-tool"), volta);
  EXPECT_EQ(find_executable(volta), volta);
  EXPECT_EQ(find_executable(home_ / "missing"), std::nullopt);
  EXPECT_EQ(find_executable(home_ / ".volta/bin"), std::nullopt) << "a folder is not a program";
  EXPECT_EQ(find_executable(""), std::nullopt);

  // A name with a folder part is never searched for, even when the search would find it.
  EXPECT_EQ(find_executable("./orvo-fake-tool"), std::nullopt);
  EXPECT_EQ(find_executable("bin/orvo-fake-tool"), std::nullopt);

  // An empty PATH segment does not make the current folder part of the search.
  TempDir project;
  make_tool(project.path(), "orvo-only-here");
  fs::path cwd = fs::current_path();
  // The working folder is changed only around the lookup and restored before the check, so later
  // tests run from the usual folder.
  fs::current_path(project.path());
  env_.set("PATH", ":/usr/bin:");
  auto found = find_executable("orvo-only-here");
  fs::current_path(cwd);
  EXPECT_EQ(found, std::nullopt);
}

TEST_F(CommandEnvTest, ResolveBinaryOverride) {
  env_.set("PATH", "/usr/bin:/bin");
  fs::path tool = make_tool(home_ / "tools", "agent");
  make_tool(home_ / ".local/bin", "orvo-local-agent");
  struct Case {
    std::string text;
    std::optional<fs::path> expected;
  };
  // Text is trimmed and a leading "~/" is read against HOME; blank text or a bare "~" gives none;
  // a bare name is looked up through the search directories, which find ~/.local/bin even though
  // PATH lacks it.
  const Case cases[] = {
      {"  ~/tools/agent \n", tool},
      {"~/tools/missing", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"~", std::nullopt},
      {"orvo-local-agent", home_ / ".local/bin/orvo-local-agent"},
      {" " + tool.string() + " ", tool},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_binary_override(c.text), c.expected) << "text: " << c.text;
}

TEST_F(CommandEnvTest, ChildSearchPath) {
  env_.set("PATH", "/usr/bin");
  detail::set_shell_environment({{"PATH", "/cap"}});
  fs::path h = home_.path();
  // The search directories joined with ':' in order, the captured "/cap" before the daemon's
  // "/usr/bin".
  std::string base = "/cap:/usr/bin:" + (h / ".local/bin").string() + ":" + (h / ".bun/bin").string() + ":" +
                     (h / ".cargo/bin").string() + ":" + (h / ".local/share/mise/shims").string() + ":" +
                     (h / ".volta/bin").string() + ":/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin";
  EXPECT_EQ(child_search_path("agent"), base);
  // A program given with a folder adds that folder at the end, unless it is already listed.
  EXPECT_EQ(child_search_path("/opt/agent/bin/agent"), base + ":/opt/agent/bin");
  EXPECT_EQ(child_search_path("/usr/local/bin/agent"), base) << "a folder already listed keeps its first place";

  // A HOME holding ':' would put that character in a colon-separated list, and the result is none.
  env_.set("HOME", "/tmp/odd:home");
  EXPECT_EQ(child_search_path("agent"), std::nullopt);
}

TEST_F(CommandEnvTest, ParseEnv0) {
  using namespace std::string_literals;
  // The "s" literal keeps the embedded NULs. Expected: nameless and '='-less entries drop, the
  // value runs from the first '=' (so "x=y"), the capture's own variables drop, a final entry
  // without a trailing NUL still counts, and non-UTF-8 bytes are kept.
  std::string bytes =
      "A=1\0EMPTY=\0=nameless\0novalue\0B=x=y\0ORVO_SHELL_ENV_CAPTURE_FILE=/tmp/f\0"
      "DISABLE_AUTO_UPDATE=true\0ZSH_TMUX_AUTOSTART=false\0ZSH_TMUX_AUTOSTARTED=true\0LAST=\xff"s;
  EXPECT_THAT(detail::parse_env0(bytes),
              ElementsAre(EnvPair{"A", "1"}, EnvPair{"EMPTY", ""}, EnvPair{"B", "x=y"}, EnvPair{"LAST", "\xff"}));
  EXPECT_TRUE(detail::parse_env0("").empty());
}

// What the fake agent recorded: its arguments and environment.
json::Value recorded(const fs::path& file) {
  auto v = json::parse(read_file(file));
  EXPECT_TRUE(v.has_value());
  // A parse failure is recorded as a test failure, and a null value is returned so later lookups
  // still run.
  return v ? *v : json::Value();
}

std::string recorded_env(const json::Value& rec, const std::string& name) {
  const json::Value* v = json::pointer(rec, "/env/" + name);
  // "<unset>" makes a missing variable compare unequal to any value the test expects.
  return v && v->is_string() ? std::string(v->as_string()) : std::string("<unset>");
}

TEST_F(CommandEnvTest, CommandCarriesTheCapturedEnvironmentAndFindsBareNamesOnItsPath) {
  env_.set("PATH", "/usr/bin:/bin");
  env_.set("ORVO_DAEMON_ONLY", "daemon");
  env_.set("ORVO_OVERRIDDEN", "daemon");
  // ORVO_OVERRIDDEN appears twice: the later "shell" entry is expected to win, over the first
  // entry and over the daemon's own value.
  detail::set_shell_environment({{"ORVO_OVERRIDDEN", "first"}, {"ORVO_CAPTURED", "yes"}, {"ORVO_OVERRIDDEN", "shell"}});
  // Only the search directories know this folder: the daemon's PATH does not.
  fs::create_directories(home_ / ".volta/bin");
  fs::create_symlink(fake("fake_agent.py"), home_ / ".volta/bin/orvo-fake-agent");

  TempDir work;
  auto cmd = command("orvo-fake-agent");
  cmd.args = {"record=" + (work / "rec.json").string()};
  cmd.cwd = work.path();
  auto out = output(cmd);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->status.success()) << out->stderr_bytes;

  auto rec = recorded(work / "rec.json");
  EXPECT_EQ(recorded_env(rec, "ORVO_DAEMON_ONLY"), "daemon");
  EXPECT_EQ(recorded_env(rec, "ORVO_OVERRIDDEN"), "shell");
  EXPECT_EQ(recorded_env(rec, "ORVO_CAPTURED"), "yes");
  // The child's PATH is exactly what child_search_path gives for the same name.
  EXPECT_EQ(recorded_env(rec, "PATH"), *child_search_path("orvo-fake-agent"));
  EXPECT_EQ(json::to_string(*json::pointer(rec, "/argv")), "[\"record=" + (work / "rec.json").string() + "\"]");
  // Both sides are compared in canonical form, as the folder the child reports may be spelled
  // differently from the temp path.
  EXPECT_EQ(fs::path(json::pointer(rec, "/cwd")->as_string()), fs::canonical(work.path()));
}

TEST_F(CommandEnvTest, SpawnAndOutputErrors) {
  env_.set("PATH", "/usr/bin:/bin");
  auto missing = command_env::spawn(command("orvo-no-such-program"));
  ASSERT_FALSE(missing.has_value());
  // The error text is the system's text for ENOENT.
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  EXPECT_FALSE(output(command(home_ / "nothing")).has_value());

  auto cmd = command("/bin/sh");
  // "read x" fails at once and prints "eof", showing the child's stdin gives end of file under
  // output(); exit code 3 still counts as a result, not an error.
  cmd.args = {"-c", "read x || echo eof; echo out; echo err >&2; exit 3"};
  auto out = output(cmd);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status.code(), 3);
  EXPECT_EQ(out->stdout_bytes, "eof\nout\n");
  EXPECT_EQ(out->stderr_bytes, "err\n");
}

TEST_F(CommandEnvTest, OutputWithALimitKillsTheWholeGroupAndKeepsLongOutputWhole) {
  env_.set("PATH", "/usr/bin:/bin");
  TempDir work;
  auto hung = command("/bin/sh");
  // The shell starts a 30 s sleep in the background, records its pid and waits on it, so killing
  // only the shell would leave the sleep running.
  hung.args = {"-c", "sleep 30 & echo $! > " + (work / "pid").string() + "; wait"};
  auto started = std::chrono::steady_clock::now();
  auto out = output(hung, std::chrono::milliseconds(1000));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "process timed out after 1 seconds");
  // Cut off at the limit, not left for its 30 s: many times the 1 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const pid_t grandchild = std::stoi(read_file(work / "pid"));
  // Killed with its group (a zombie until its new parent reaps it).
  EXPECT_TRUE(eventually([&] {
    // In /proc/<pid>/stat the state letter follows the last ')' and a space; rfind copes with a
    // ')' in the command name. Empty text means the process is gone.
    std::string stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  }));

  auto big = command("/bin/sh");
  // Three million bytes is far beyond a pipe's buffer, so output() has to drain the pipe while the
  // child runs; the size check shows nothing was lost.
  big.args = {"-c", "head -c 3000000 /dev/zero | tr '\\0' x"};
  auto whole = output(big, std::chrono::milliseconds(60'000));
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->stdout_bytes.size(), 3'000'000u);
}

TEST_F(CommandEnvTest, SpawnLeavesTheCallersSignalMaskAsItWas) {
  sigset_t chld, before, after;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  // SIGCHLD is blocked before the spawn; restoring with SIG_SETMASK hands back, in after, the mask
  // spawn left, which must still block SIGCHLD.
  pthread_sigmask(SIG_BLOCK, &chld, &before);
  auto child = command_env::spawn(command("/bin/true"));
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, &before, &after);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(sigismember(&after, SIGCHLD), 1);
  EXPECT_TRUE(child->wait()->success());
  (void)now;
}

TEST_F(CommandEnvTest, ChildProcessGuardKillsAndReaps) {
  auto cmd = command("/bin/sh");
  cmd.args = {"-c", "exec sleep 1000"};
  // All three streams are pipes, so the guard holds open descriptors as well as the process.
  cmd.in = cmd.out = cmd.err = process::Stdio::pipe;
  auto child = command_env::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  pid_t pid = child->pid();
  auto [tx, rx] = make_channel<json::Value>();
  {
    // The guard owns the child and the channel's receiving end; leaving the block runs its
    // destructor.
    ChildProcessGuard guard(std::move(*child));
    guard.lines = std::move(rx);
  }
  EXPECT_EQ(::kill(pid, 0), -1) << "reaped, so the pid is gone";
  EXPECT_TRUE(tx.send(json::Value()).has_value()) << "the channel side was released";
}

TEST_F(CommandEnvTest, ShellCandidatesAndTerminalShell) {
  auto own = platform::login_shell();
  env_.unset("SHELL");
  std::vector<fs::path> expected;
  if (own) expected.push_back(*own);
  // With SHELL unset: the account's login shell, then /bin/zsh unless that is the same path.
  if (!own || *own != "/bin/zsh") expected.emplace_back("/bin/zsh");
  EXPECT_THAT(shell_candidates(), ElementsAreArray(expected));

  env_.set("SHELL", "/bin/zsh");
  auto with_zsh = shell_candidates();
  EXPECT_EQ(with_zsh.front(), fs::path("/bin/zsh"));
  // A SHELL of /bin/zsh comes first and is not listed a second time.
  EXPECT_EQ(std::count(with_zsh.begin(), with_zsh.end(), fs::path("/bin/zsh")), 1);

  // A SHELL naming a missing file is passed over, and the terminal shell falls back to the login
  // shell when that is a regular file.
  env_.set("SHELL", (home_ / "no-shell").string());
  if (own && fs::is_regular_file(*own)) {
    EXPECT_EQ(default_terminal_shell(), *own);
  }
}

// ---------------------------------------------------------------------------------
// The login-shell capture, with the fake shell.

class ShellCaptureTest : public CommandEnvTest {
 protected:
  void SetUp() override {
    CommandEnvTest::SetUp();
    // The fake shell logs to this file; the captures are expected to carry ORVO_FROM_LOGIN with
    // this value.
    env_.set("FAKE_SHELL_LOG", log_.string());
    env_.set("FAKE_EXPORT_ORVO_FROM_LOGIN", "login value");
  }
  std::vector<std::string> attempts() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The last match wins, as a repeated name does in the cache.
  std::optional<std::string> cached(const std::string& name) {
    std::optional<std::string> v;
    for (const auto& [k, val] : shell_environment())
      if (k == name) v = val;
    return v;
  }
  // Ends a death test's child, which removes its own folders first: _Exit skips their
  // destructors.
  [[noreturn]] void end_child(bool passed) {
    std::error_code ignored;
    fs::remove_all(scratch_.path(), ignored);
    fs::remove_all(home_.path(), ignored);
    std::_Exit(passed ? 0 : 1);
  }

  TempDir scratch_;
  fs::path log_ = scratch_ / "attempts.log";
};

// For a shell that answers, limits it never reaches: the stand-in shell, an interpreter,
// may take seconds to start on a loaded machine, where the system's 3 s would cut off the
// attempt being tested. The tests of the limits set their own.
const detail::CaptureLimits kPatient{.total = std::chrono::seconds(120), .interactive = std::chrono::seconds(60)};

// The two argument lists the fake logs: first an interactive login shell, then a plain login
// shell; both write env -0 to the file named by the capture variable.
const std::string kInteractive = R"(["-i", "-l", "-c", "/usr/bin/env -0 > \"$ORVO_SHELL_ENV_CAPTURE_FILE\""])";
const std::string kLogin = R"(["-l", "-c", "/usr/bin/env -0 > \"$ORVO_SHELL_ENV_CAPTURE_FILE\""])";

// One attempt is enough when it succeeds, the capture's own variables stay out of the cache, and
// the temp file named after this pid is removed.
TEST_F(ShellCaptureTest, FirstAttemptFillsTheCacheWithoutItsOwnVariables) {
  ASSERT_TRUE(detail::refresh_from_shells({fake("fake_login_shell.py")}, kPatient));
  EXPECT_THAT(attempts(), ElementsAre(kInteractive));
  EXPECT_EQ(cached("ORVO_FROM_LOGIN"), "login value");
  for (const char* own :
       {"ORVO_SHELL_ENV_CAPTURE_FILE", "DISABLE_AUTO_UPDATE", "ZSH_TMUX_AUTOSTART", "ZSH_TMUX_AUTOSTARTED"})
    EXPECT_EQ(cached(own), std::nullopt) << own;
  // The capture file is gone.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".orvo-shell-env-" + std::to_string(getpid()) + "-"));
}

TEST_F(ShellCaptureTest, HangingInteractiveShellIsKilledWithItsGroupThenLoginAttemptFills) {
  env_.set("FAKE_SHELL_HANG", "interactive");
  env_.set("FAKE_SHELL_CHILD_PID", (scratch_ / "child.pid").string());
  detail::CaptureLimits limits = kPatient;
  // took >= 2.9 s shows the 3 s interactive limit was waited out before the login attempt ran.
  limits.interactive = detail::CaptureLimits{}.interactive;  // the system's 3 s, waited out here
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(detail::refresh_from_shells({fake("fake_login_shell.py")}, limits));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  // The hanging shell is cut off at its 3 s limit, not waited on: the bound is several
  // times that, for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_THAT(attempts(), ElementsAre(kInteractive, kLogin));
  EXPECT_EQ(cached("ORVO_FROM_LOGIN"), "login value");

  // The shell's own child went with its group.
  pid_t grandchild = std::stoi(read_file(scratch_ / "child.pid"));
  EXPECT_TRUE(eventually([&] {
    std::string stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  }));
}

TEST_F(ShellCaptureTest, FailuresLeaveTheCacheAndTheBudgetStopsFurtherShells) {
  detail::set_shell_environment({{"KEPT", "1"}});
  env_.set("FAKE_SHELL_FAIL", "1");
  fs::path shell = fake("fake_login_shell.py");
  // A failing shell gets both attempts, the call returns false, and the cache keeps its earlier
  // contents.
  EXPECT_FALSE(detail::refresh_from_shells({shell}, kPatient));
  EXPECT_THAT(attempts(), ElementsAre(kInteractive, kLogin));
  EXPECT_EQ(cached("KEPT"), "1");

  // A shell that hangs in both attempts uses the whole budget; the next shell is never
  // tried.
  fs::remove(log_);
  env_.unset("FAKE_SHELL_FAIL");
  env_.set("FAKE_SHELL_HANG", "all");
  fs::path second = scratch_ / "second-shell";
  fs::create_symlink(shell, second);
  // Each attempt has room for the fake to start and log itself on a loaded machine.
  detail::CaptureLimits limits{.total = std::chrono::milliseconds(6000),
                               .interactive = std::chrono::milliseconds(3000)};
  EXPECT_FALSE(detail::refresh_from_shells({shell, second}, limits));
  EXPECT_THAT(attempts(), ElementsAre(kInteractive, kLogin));
  EXPECT_EQ(cached("KEPT"), "1");
}

TEST_F(ShellCaptureTest, CaptureRunsOncePerProcess) {
  env_.set("SHELL", fake("fake_login_shell.py").string());
  // The once-per-process capture may already have run in this test process; a fresh
  // process of this binary runs the check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two threads call at once and a third call follows; all must succeed with a single logged
  // attempt. The child reports through its exit code.
  EXPECT_EXIT(
      {
        detail::set_default_capture_limits(kPatient);
        bool results[3];
        {
          std::jthread a([&] { results[0] = refresh_from_default_shell_once(); });
          std::jthread b([&] { results[1] = refresh_from_default_shell_once(); });
        }
        results[2] = refresh_from_default_shell_once();
        const bool passed = results[0] && results[1] && results[2] &&
                            attempts() == std::vector<std::string>{kInteractive} &&
                            cached("ORVO_FROM_LOGIN") == "login value";
        end_child(passed);
      },
      ::testing::ExitedWithCode(0), "");
}

// A first capture that could start no shell, as in a moment's shortage of descriptors,
// says nothing of the user's shells: it is not kept, and the next caller captures.
TEST_F(ShellCaptureTest, ACaptureThatCouldStartNoShellIsNotKept) {
  env_.set("SHELL", fake("fake_login_shell.py").string());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Under the shortage no shell can start, so the call returns false and no log exists; the next
  // call captures, and the one after it reuses that capture, so one attempt is logged.
  EXPECT_EXIT(
      {
        detail::set_default_capture_limits(kPatient);
        bool in_shortage = true;
        {
          test_support::DescriptorShortage shortage(0);
          if (shortage.active()) in_shortage = refresh_from_default_shell_once();
        }
        const bool tried_in_shortage = fs::exists(log_);
        const bool after = refresh_from_default_shell_once();
        const bool again = refresh_from_default_shell_once();
        const bool passed = !in_shortage && !tried_in_shortage && after && again &&
                            attempts() == std::vector<std::string>{kInteractive} &&
                            cached("ORVO_FROM_LOGIN") == "login value";
        end_child(passed);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvo::command_env
