// Asking an agent program for a commit subject.

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "base/utf8.h"
#include "base/uuid.h"
#include "core/command_env/command_env.h"
#include "core/git/git_commit.h"
#include "platform/paths.h"

namespace orvo::git_commit {
namespace {

// Fixed instructions that open every prompt; build_prompt appends kTruncationNote right after them
// only when the body was cut, then a blank line and the body.
constexpr std::string_view kInstruction =
    "Generate a concise Git commit subject for the changes below.\n"
    "Return exactly one line and nothing else: no quotes, Markdown, prefix, explanation, or trailing period.\n"
    "Use imperative mood and at most 72 characters. Do not call tools; all context is included here.";
constexpr std::string_view kTruncationNote =
    " The diff was truncated, so summarize only what is supported by the visible context.";
// Appended after the cut, so the visible body can end up longer than kBodyLimit by this mark's
// length.
constexpr std::string_view kTruncationMark = "\n\n[diff truncated]";
// Byte limit on the body (status plus diffs) before the mark is added; a body of exactly this many
// bytes is kept whole.
constexpr std::size_t kBodyLimit = 98'304;

// Tools, notifications and Claude Code skills off for the one Amp run.
constexpr std::string_view kAmpSettings =
    R"({"amp.tools.enable":[],"amp.notifications.enabled":false,"amp.skills.disableClaudeCodeSkills":true})";

// Writes the Amp settings file; the guard removes it when the run is over.
Result<std::unique_ptr<command_env::TempFileGuard>> write_amp_settings() {
  // A fresh v4 UUID in the name keeps concurrent runs from sharing one settings file; the guard
  // exists before the write, so a failed write still leaves the file's removal to it.
  auto guard = std::make_unique<command_env::TempFileGuard>(
      platform::temp_dir() / ("orvo-amp-commit-" + Uuid::new_v4().to_string() + ".json"));
  std::ofstream out(guard->path(), std::ios::binary | std::ios::trunc);
  out << kAmpSettings;
  out.close();
  // The stream is checked after close so that a failure while flushing counts as well; when the
  // stream failed without setting errno, EIO is reported.
  if (!out) {
    int e = errno != 0 ? errno : EIO;
    return std::unexpected(
        os_error(e, OsErrorText::description).context("could not prepare Amp commit-message settings"));
  }
  return guard;
}

}  // namespace

// The body holds the status, then the staged diff, then an "Unstaged diff" section only when
// `unstaged_diff` is present, even if it is empty; nullopt leaves out the heading entirely.
std::string build_prompt(std::string_view status, std::string_view staged_diff,
                         const std::optional<std::string_view>& unstaged_diff) {
  std::string body = "Git status:\n";
  body += status;
  body += "\n\nStaged diff:\n";
  body += staged_diff;
  if (unstaged_diff) {
    body += "\n\nUnstaged diff (will be included):\n";
    body += *unstaged_diff;
  }
  // When the cut point falls inside a multibyte UTF-8 character, the loop steps back over
  // continuation bytes (10xxxxxx) to its lead byte. Example: a 3-byte character starting at
  // kBodyLimit-1 puts a continuation byte at kBodyLimit, so cut becomes kBodyLimit-1 and the whole
  // character is dropped.
  bool truncated = body.size() > kBodyLimit;
  if (truncated) {
    std::size_t cut = kBodyLimit;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body.resize(cut);
    body += kTruncationMark;
  }
  std::string prompt(kInstruction);
  if (truncated) prompt += kTruncationNote;
  prompt += "\n\n";
  prompt += body;
  return prompt;
}

// Builds one argument list per provider. `model` and `effort` reach only the providers whose case
// passes them, and only when set; claude, codex, deep_seek and fx ignore both, with claude and
// codex always naming their own fixed model and effort. `settings_file` is used by amp alone.
std::vector<std::string> agent_arguments(ProviderKind provider, const std::optional<std::string>& model,
                                         const std::optional<std::string>& effort, const std::string& prompt,
                                         const std::optional<Path>& settings_file) {
  std::vector<std::string> a;
  // `add` appends its items in order; `pair` adds a flag with its value only when the value is
  // present, so an unset option leaves no bare flag.
  auto add = [&](std::initializer_list<std::string_view> items) { a.insert(a.end(), items.begin(), items.end()); };
  auto pair = [&](std::string_view flag, const std::optional<std::string>& value) {
    if (value) add({flag, *value});
  };
  switch (provider) {
    case ProviderKind::amp:
      add({"--execute", "--no-color", "--no-ide", "--no-notifications"});
      if (settings_file) add({"--settings-file", settings_file->string()});
      pair("--mode", model);
      pair("--effort", effort);
      a.push_back(prompt);
      break;
    case ProviderKind::claude:
      // "--tools" followed by "" passes an empty tool list as a separate argument.
      add({"--print", "--output-format", "text", "--permission-mode", "plan", "--tools", "", "--disable-slash-commands",
           "--no-session-persistence", "--no-chrome", "--model", "claude-haiku-4-5", "--effort", "low", prompt});
      break;
    case ProviderKind::codex:
      add({"exec", "--sandbox", "read-only", "--ephemeral", "--color", "never", "--skip-git-repo-check", "--model",
           "gpt-5.6-luna", "-c", R"(model_reasoning_effort="none")", prompt});
      break;
    case ProviderKind::cursor:
      add({"--print", "--output-format", "text", "--mode", "ask", "--sandbox", "enabled", "--trust"});
      pair("--model", model);
      a.push_back(prompt);
      break;
    case ProviderKind::deep_seek: add({"--profile", "headless", prompt}); break;
    case ProviderKind::fx: add({"ask", "--no-save", "--no-color", "--", prompt}); break;
    case ProviderKind::open_code:
      add({"run", "--pure", "--agent", "plan"});
      pair("--model", model);
      pair("--variant", effort);
      a.push_back(prompt);
      break;
    case ProviderKind::grok:
      // Here the prompt follows "--single" directly, and the model and effort flags come after
      // every other option.
      add({"--single", prompt, "--output-format", "plain", "--permission-mode", "plan", "--tools", "", "--no-memory",
           "--no-subagents", "--disable-web-search", "--verbatim"});
      pair("--model", model);
      pair("--reasoning-effort", effort);
      break;
    case ProviderKind::kimi:
      add({"--prompt", prompt, "--output-format", "text"});
      pair("--model", model);
      break;
    case ProviderKind::oh_my_pi:
      add({"--print", "--no-session", "--no-tools", "--no-rules", "--no-extensions", "--no-skills"});
      pair("--model", model);
      pair("--thinking", effort);
      a.push_back(prompt);
      break;
    case ProviderKind::pi:
      add({"--print", "--no-session", "--no-tools", "--no-context-files", "--no-extensions", "--no-skills",
           "--no-prompt-templates", "--no-approve"});
      pair("--model", model);
      pair("--thinking", effort);
      a.push_back(prompt);
      break;
  }
  return a;
}

// Collects git status and diffs, turns them into a prompt, and runs the agent binary for at most
// `limit`. Without `include_unstaged`, the status is the name-status list of staged changes; with
// it, the status is the short status including every untracked file, and the unstaged diff is
// added. Any git failure returns its error before the agent is started.
Result<std::string> generate_message(const Path& cwd, bool include_unstaged, const AgentInvocation& invocation,
                                     std::chrono::seconds limit) {
  if (auto ok = run_git_checked(cwd, {"rev-parse", "--git-dir"}); !ok) return std::unexpected(std::move(ok.error()));
  std::string status;
  if (!include_unstaged) {
    auto text = git_text(cwd, {"diff", "--cached", "--name-status", "--"});
    if (!text) return std::unexpected(std::move(text.error()));
    status = std::move(*text);
  }
  auto staged = git_text(cwd, {"diff", "--cached", "--no-ext-diff", "--no-color", "--"});
  if (!staged) return std::unexpected(std::move(staged.error()));
  std::string unstaged;
  if (include_unstaged) {
    auto text = git_text(cwd, {"status", "--short", "--untracked-files=all"});
    if (!text) return std::unexpected(std::move(text.error()));
    status = std::move(*text);
    auto diff = git_text(cwd, {"diff", "--no-ext-diff", "--no-color", "--"});
    if (!diff) return std::unexpected(std::move(diff.error()));
    unstaged = std::move(*diff);
  }
  // Untracked files show up only in the short status, so with `include_unstaged` a single new
  // untracked file is enough to go on.
  if (utf8::trim(status).empty() && utf8::trim(*staged).empty() && utf8::trim(unstaged).empty())
    return fail("there are no changes to describe");

  std::string prompt = build_prompt(status, *staged,
                                    include_unstaged ? std::optional<std::string_view>(unstaged) : std::nullopt);

  // Only amp gets a settings file; for every other provider `settings` stays null and no path is
  // passed.
  std::unique_ptr<command_env::TempFileGuard> settings;
  if (invocation.provider == ProviderKind::amp) {
    auto written = write_amp_settings();
    if (!written) return std::unexpected(std::move(written.error()));
    settings = std::move(*written);
  }
  process::Command cmd = command_env::command(invocation.binary);
  cmd.args = agent_arguments(invocation.provider, invocation.model, invocation.reasoning_effort, prompt,
                             settings ? std::optional<Path>(settings->path()) : std::nullopt);
  cmd.cwd = cwd;
  cmd.set_env("NO_COLOR", "1");
  cmd.set_env("CI", "1");
  auto out = process::run_process(std::move(cmd), limit, command_env::spawn);
  // This reset comes before any early return below, so removal happens on spawn failure, non-zero
  // exit and success alike.
  settings.reset();  // removed whatever the outcome

  const std::string name(provider_kind::display_name(invocation.provider));
  // A process that could not run keeps its own error under the provider's display name; a non-zero
  // exit is described by failure_text of its output instead.
  if (!out) return std::unexpected(std::move(out.error()).context(name + " could not generate a commit message"));
  if (!out->status.success()) return fail(name + " could not generate a commit message: " + failure_text(*out));
  // stdout is decoded lossily; when normalize_message yields nothing, the run counts as returning
  // no message.
  auto subject = normalize_message(utf8::lossy(out->stdout_bytes));
  if (!subject) return fail(name + " returned no commit message");
  return std::move(*subject);
}

}  // namespace orvo::git_commit
