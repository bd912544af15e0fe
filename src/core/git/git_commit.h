#pragma once
// The commit panel: the state of the working folder (branch, line totals, staged and
// unstaged changes, whether a push is possible), committing under a one-line message,
// pushing the current branch, and asking an agent program to write the message.
//
// Unlike the rest of the git code, git here (and the agent) runs through the command
// environment, with the user's login-shell environment, each run in its own process
// group under a time limit whose passing kills the group.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "core/git/git_runner.h"
#include "protocol/model/provider.h"
#include "protocol/workspace_result.h"

namespace orvo::git_commit {

using Path = std::filesystem::path;
using GitArgs = git_runner::GitArgs;

// ---- The time-limited runner --------------------------------------------------------
// Commands run through process::run_process with command_env::spawn as the spawner, so a
// bare program name is found on the PATH the child gets.

using ProcessOutput = process::ProcessOutput;
inline constexpr std::chrono::seconds kGitLimit{120};
inline constexpr std::chrono::seconds kAgentLimit{180};
using process::failure_text;
using process::strip_ansi;

// ---- git ------------------------------------------------------------------------------

// git_runner with the panel's options: git in `cwd` through the command environment with
// GIT_TERMINAL_PROMPT=0 and GIT_EDITOR=true, limit 120 seconds.
Result<ProcessOutput> run_git(const Path& cwd, GitArgs args);
// As run_git; a non-zero exit is "Git command failed: " + failure_text.
Result<ProcessOutput> run_git_checked(const Path& cwd, GitArgs args);
// run_git_checked's stdout (lossy UTF-8) without trailing white space.
Result<std::string> git_text(const Path& cwd, GitArgs args);
// Exit 1 or 128: none; other failures as run_git_checked; else stdout trimmed.
Result<std::optional<std::string>> run_git_optional(const Path& cwd, GitArgs args);
// "origin" when it exists, else the first remote listed.
Result<std::optional<std::string>> choose_remote(const Path& cwd);
// Sums of a `git diff --numstat` run (binary files count nothing).
Result<std::pair<std::uint64_t, std::uint64_t>> numstat_totals(const Path& cwd, GitArgs args);

// ---- Operations ---------------------------------------------------------------------

Result<CommitSnapshot> inspect(const Path& cwd);
// Commits the staged changes (everything under cwd first when include_unstaged) with the
// normalized message as subject.
Result<void> commit(const Path& cwd, const std::string& message, bool include_unstaged);
// Pushes the branch to its upstream, or sets one up on the chosen remote.
Result<void> push(const Path& cwd);

// The one subject line in a typed or generated message; none when nothing usable remains.
std::optional<std::string> normalize_message(std::string_view text);

// ---- Commit message generation ------------------------------------------------------

// Runs the agent once on a prompt holding the changes and returns its subject line.
Result<std::string> generate_message(const Path& cwd, bool include_unstaged, const AgentInvocation& invocation,
                                     std::chrono::seconds limit = kAgentLimit);

// The agent's arguments (the program not included).
std::vector<std::string> agent_arguments(ProviderKind provider, const std::optional<std::string>& model,
                                         const std::optional<std::string>& effort, const std::string& prompt,
                                         const std::optional<Path>& settings_file);

// The whole prompt for a status text and the diffs (`unstaged_diff` only when unstaged
// changes are included). A body over 98,304 bytes is cut at a character boundary.
std::string build_prompt(std::string_view status, std::string_view staged_diff,
                         const std::optional<std::string_view>& unstaged_diff);

}  // namespace orvo::git_commit
