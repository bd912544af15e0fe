#pragma once
// The one way Orvo runs git. What differs between its users is stated as options, never
// hidden in a runner of the same name: the environment git gets, whether a time limit
// ends it, what goes to its standard input, which exit codes mean "none", and how a
// failed run reads.
//
// Without a time limit git runs until it ends, its output is kept whole, and a start or
// wait failure is "failed to execute git" (caused by the OS error). With one, git runs
// through process::run_process: in its own process group, outputs capped, the group
// killed when the limit passes, and that runner's texts ("could not start process",
// "process timed out after <limit> seconds").

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace orvo::git_runner {

using Path = std::filesystem::path;
using GitArgs = std::initializer_list<std::string_view>;

enum class Environment : std::uint8_t {
  daemon,   // the daemon's own environment; git found on the daemon's search path
  command,  // the command environment (the user's login-shell variables, git found on the PATH it gives)
};

enum class FailureText : std::uint8_t {
  git_stderr,      // git_failure_message
  command_failed,  // "Git command failed: " + process::failure_text
};

struct Options {
  Environment environment = Environment::daemon;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the environment
  std::optional<std::chrono::seconds> limit;
  std::optional<std::string_view> input;  // stdin; the null device when none
  // Without a limit, a failed write of `input` reads as this (its cause the OS error).
  std::string_view input_failure = "failed to execute git";
  std::vector<int> none_exit_codes;  // what optional_text answers with none
  FailureText failure = FailureText::git_stderr;
};

// One run of git in `cwd`; the exit status is not examined.
Result<process::Output> output(const Path& cwd, std::span<const std::string> args, const Options& options);
Result<process::Output> output(const Path& cwd, GitArgs args, const Options& options);

// The error of a run that exited unsuccessfully, as options.failure says.
Error failure(const process::Output& output, const Options& options);

// A run that must exit with 0; otherwise failure().
Result<process::Output> checked(const Path& cwd, GitArgs args, const Options& options);
// checked()'s stdout as text (lossy UTF-8), untrimmed.
Result<std::string> text(const Path& cwd, GitArgs args, const Options& options);
// Exit codes in options.none_exit_codes give none; other failures as checked(); else
// stdout as text, trimmed.
Result<std::optional<std::string>> optional_text(const Path& cwd, GitArgs args, const Options& options);

// git's stderr trimmed, else "git exited with " and the status ("exit status: 1").
std::string git_failure_message(const process::Output& output);

}  // namespace orvo::git_runner
