/*
 * Runs git as one child process per call, shaped entirely by an Options value. `output` is the
 * base and does not judge the exit status. `checked` turns a non-zero exit into `failure()`.
 * `text` and `optional_text` decode stdout as lossy UTF-8, and `optional_text` maps the configured
 * exit codes to none. A time limit sends the run through `process::run_process`; otherwise git is
 * spawned and `communicate` collects its whole output.
 */
#include "core/git/git_runner.h"

#include <algorithm>

#include "base/utf8.h"
#include "core/command_env/command_env.h"

namespace orvo::git_runner {

Result<process::Output> output(const Path& cwd, std::span<const std::string> args, const Options& options) {
  // The environment choice picks both the command builder and the spawner, so the program lookup
  // and the spawn agree on one environment.
  const bool command_env = options.environment == Environment::command;
  process::Command cmd = command_env ? command_env::command("git") : process::Command("git");
  cmd.args.assign(args.begin(), args.end());
  cmd.cwd = cwd;
  for (const auto& [name, value] : options.env) cmd.set_env(name, value);
  const process::Spawner spawner = command_env ? command_env::spawn : process::spawn;

  if (options.limit) {
    std::optional<std::string> input;
    // run_process takes an owned input string, so the view is copied here.
    if (options.input) input = std::string(*options.input);
    return process::run_process(std::move(cmd), *options.limit, spawner, std::move(input));
  }

  // Without input, stdin is the null device, so git cannot wait on a terminal.
  cmd.in = options.input ? process::Stdio::pipe : process::Stdio::null;
  cmd.out = process::Stdio::pipe;
  cmd.err = process::Stdio::pipe;
  auto child = spawner(cmd);
  if (!child) return std::unexpected(std::move(child.error()).context("failed to execute git"));
  process::CommunicateOptions communicate;
  if (options.input) communicate.input = *options.input;
  auto out = process::communicate(*child, communicate);
  if (!out) {
    // Only a failure while writing stdin uses `options.input_failure`; a failure at any other
    // stage reads as "failed to execute git".
    const bool writing = out.error().stage == process::CommunicateError::Stage::write_input;
    return std::unexpected(
        out.error().to_error(std::string(writing ? options.input_failure : "failed to execute git")));
  }
  return std::move(*out);
}

Result<process::Output> output(const Path& cwd, GitArgs args, const Options& options) {
  // The string_view arguments are copied into owned strings to reach the span overload.
  const std::vector<std::string> strings(args.begin(), args.end());
  return output(cwd, strings, options);
}

std::string git_failure_message(const process::Output& output) {
  std::string text = utf8::lossy(output.stderr_bytes);
  std::string_view trimmed = utf8::trim(text);
  if (!trimmed.empty()) return std::string(trimmed);
  return "git exited with " + output.status.to_string();
}

Error failure(const process::Output& output, const Options& options) {
  switch (options.failure) {
    case FailureText::git_stderr: break;
    case FailureText::command_failed: return Error("Git command failed: " + process::failure_text(output));
  }
  return Error(git_failure_message(output));
}

Result<process::Output> checked(const Path& cwd, GitArgs args, const Options& options) {
  auto out = output(cwd, args, options);
  if (!out) return out;
  if (!out->status.success()) return std::unexpected(failure(*out, options));
  return out;
}

Result<std::string> text(const Path& cwd, GitArgs args, const Options& options) {
  auto out = checked(cwd, args, options);
  if (!out) return std::unexpected(std::move(out.error()));
  return utf8::lossy(out->stdout_bytes);
}

Result<std::optional<std::string>> optional_text(const Path& cwd, GitArgs args, const Options& options) {
  auto out = output(cwd, args, options);
  if (!out) return std::unexpected(std::move(out.error()));
  auto code = out->status.code();
  // A status with no exit code is never taken as none, and falls through to `failure()`.
  if (code && std::ranges::find(options.none_exit_codes, *code) != options.none_exit_codes.end())
    return std::optional<std::string>{};
  if (!out->status.success()) return std::unexpected(failure(*out, options));
  // Unlike `text`, the output here is trimmed at both ends.
  return std::optional<std::string>(utf8::trim(utf8::lossy(out->stdout_bytes)));
}

}  // namespace orvo::git_runner
