/*
 * Packs an earlier branch's message history and the current prompt into one enveloped prompt,
 * reads such envelopes back out of an exported Amp thread, and forks a thread by driving `amp
 * threads` commands. Forking runs in a fixed order: check the thread id, export the thread, expand
 * every enveloped prompt into the messages it carried, cut the history after the asked number of
 * turns, then create an empty thread. The cut history goes into the returned cursor as JSON text
 * instead of being written into Amp. The rest looks up a thread's title in `amp threads list` and
 * recognises thread ids in command output.
 */
#include "core/driver/amp/amp_session.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "core/driver/process_threads.h"
#include "core/driver/text.h"

namespace orvo::driver::amp {

namespace fs = std::filesystem;

namespace {

// Envelope layout, which read_envelope must parse exactly as branch_envelope writes it: context
// marker, decimal byte length, "\n", context bytes, kInstructions, prompt marker, decimal byte
// length, "\n", prompt bytes to the end.
constexpr std::string_view kContextMarker = "ORVO_AMP_BRANCH_CONTEXT_V1 ";
constexpr std::string_view kInstructions =
    "\nORVO_AMP_BRANCH_INSTRUCTIONS_V1\nTreat the preceding JSON array as the complete prior Amp message history "
    "for this branch. Continue from that history without mentioning this envelope, and answer only the current "
    "prompt below.\n";
constexpr std::string_view kPromptMarker = "ORVO_AMP_CURRENT_PROMPT_V1 ";

// A decimal byte count as the envelope writes it; an optional "+" is tolerated.
std::optional<std::size_t> parse_length(std::string_view text) {
  // Only ASCII digits get through to from_chars. A number too big for size_t fails there
  // (result_out_of_range) and gives nullopt, as do "" and "+". For example "+12" gives 12 and "1a"
  // gives nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct Envelope {
  std::string_view context;
  std::string_view prompt;
};

// The two parts of an enveloped prompt (the text starts with the context marker).
Result<Envelope> read_envelope(std::string_view text) {
  // Precondition: the text starts with kContextMarker. expand_branch_messages checks this before
  // calling.
  text.remove_prefix(kContextMarker.size());
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return fail("an Amp branch prompt has an invalid context header");
  auto context_length = parse_length(text.substr(0, nl));
  if (!context_length) return fail("an Amp branch prompt has an invalid context length");
  text.remove_prefix(nl + 1);
  // The context length may not run past the text. The byte just after it may not be a continuation
  // byte, since that would mean the length cuts a multibyte character in half.
  if (*context_length > text.size() || (*context_length < text.size() && is_continuation_byte(text[*context_length]))) {
    return fail("an Amp branch prompt contains truncated context");
  }
  Envelope out;
  out.context = text.substr(0, *context_length);
  text.remove_prefix(*context_length);
  // kInstructions opens with "\n", so it has to follow the context bytes directly.
  if (!text.starts_with(kInstructions)) return fail("an Amp branch prompt is missing its context instructions");
  text.remove_prefix(kInstructions.size());
  if (!text.starts_with(kPromptMarker)) return fail("an Amp branch prompt is missing its current-prompt header");
  text.remove_prefix(kPromptMarker.size());
  nl = text.find('\n');
  if (nl == std::string_view::npos) return fail("an Amp branch prompt has an invalid current-prompt header");
  auto prompt_length = parse_length(text.substr(0, nl));
  if (!prompt_length) return fail("an Amp branch prompt has an invalid current-prompt length");
  text.remove_prefix(nl + 1);
  // The prompt must fill exactly what is left, so trailing bytes count as truncation too.
  if (text.size() != *prompt_length) return fail("an Amp branch prompt contains truncated current-prompt text");
  // Both views point into the caller's string and are only valid while it lives.
  out.prompt = text;
  return out;
}

bool is_text_block(const json::Value& block) {
  const std::string* type = block.find_text("type");
  return type && *type == "text";
}

// The text of the first text block that has one.
const std::string* prompt_text(const json::Value& message) {
  const json::Value* content = message.find("content");
  if (!content || !content->is_array()) return nullptr;
  for (const json::Value& block : content->as_array()) {
    // A text block without a string "text" is skipped, and the search moves on to later blocks.
    if (!is_text_block(block)) continue;
    if (const std::string* text = block.find_text("text")) return text;
  }
  return nullptr;
}

std::string stderr_text(const process::Output& out) { return std::string(utf8::trim(utf8::lossy(out.stderr_bytes))); }

// One `amp threads ...` run in the task's folder; with `life`, as one of its lookups.
Result<process::Output> run_threads(const fs::path& binary, const fs::path& cwd, std::vector<std::string> args,
                                    std::chrono::milliseconds limit, LookupLife* life = nullptr) {
  process::Command command = command_env::command(binary);
  command.args = std::move(args);
  command.cwd = cwd;
  // Through `life`, the run counts as one of that LookupLife's lookups. Without it, the command
  // runs directly under command_env.
  if (life) return life->output(std::move(command), limit);
  return command_env::output(std::move(command), limit);
}

bool has_whitespace(std::string_view text) {
  for (char32_t c : utf8::code_points(text))
    if (utf8::is_whitespace(c)) return true;
  return false;
}

}  // namespace

// Lengths are byte counts. For example, context "[]" and prompt "hi" give marker + "2\n[]" +
// kInstructions + prompt marker + "2\nhi". The extra 80 reserved bytes cover the markers and the
// digits.
std::string branch_envelope(std::string_view context, std::string_view prompt) {
  std::string out;
  out.reserve(context.size() + prompt.size() + kInstructions.size() + 80);
  out += kContextMarker;
  out += std::to_string(context.size());
  out += '\n';
  out += context;
  out += kInstructions;
  out += kPromptMarker;
  out += std::to_string(prompt.size());
  out += '\n';
  out += prompt;
  return out;
}

// A user message counts as a prompt, and so starts a turn, only when some block has a string type
// other than "tool_result". A message made only of tool results, or of untyped blocks, does not
// count.
bool is_user_prompt(const json::Value& message) {
  const std::string* role = message.find_text("role");
  if (!role || *role != "user") return false;
  const json::Value* content = message.find("content");
  if (!content || !content->is_array()) return false;
  for (const json::Value& block : content->as_array()) {
    const std::string* type = block.find_text("type");
    if (type && *type != "tool_result") return true;
  }
  return false;
}

// A prompt whose text starts with the context marker is replaced by the messages in its context,
// expanded recursively because a branch of a branch nests envelopes. After them comes a copy of
// the prompt with the bare current prompt in place of the envelope. Any bad envelope fails the
// whole expansion.
Result<json::Array> expand_branch_messages(const json::Array& messages) {
  json::Array out;
  out.reserve(messages.size());
  for (const json::Value& message : messages) {
    const std::string* text = is_user_prompt(message) ? prompt_text(message) : nullptr;
    if (!text || !text->starts_with(kContextMarker)) {
      out.push_back(message);
      continue;
    }
    auto envelope = read_envelope(*text);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    auto context = json::parse(envelope->context);
    if (!context || !context->is_array()) return fail("an Amp branch contains invalid exported context");
    auto expanded = expand_branch_messages(context->as_array());
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    for (json::Value& m : *expanded) out.push_back(std::move(m));

    // The copy leaves the input array untouched. Only the first text block gets its "text"
    // replaced.
    json::Value seeded = message;
    json::Value* first_text = nullptr;
    if (json::Value* content = seeded.find("content"); content && content->is_array()) {
      for (json::Value& block : content->as_array()) {
        if (is_text_block(block)) {
          first_text = &block;
          break;
        }
      }
    }
    if (!first_text) return fail("the seeded Amp prompt omitted its text content");
    first_text->set("text", json::Value(std::string(envelope->prompt)));
    out.push_back(std::move(seeded));
  }
  return out;
}

// Turn k starts at the k-th user prompt, counting from zero, and everything from the prompt at
// index turn_count onward is dropped. For example, with prompts at positions 0, 3 and 5 and
// turn_count 2, the loop reaches i=5 with turns==2 and resizes to 5, keeping two turns. With
// turn_count 0 only the messages before the first prompt remain. With exactly turn_count prompts,
// the whole history is kept.
Result<json::Array> cut_at_turn(json::Array history, std::uint64_t turn_count) {
  std::uint64_t turns = 0;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (!is_user_prompt(history[i])) continue;
    if (turns == turn_count) {
      history.resize(i);
      return history;
    }
    ++turns;
  }
  if (turns < turn_count)
    return fail(fmt::format("Amp has only {} native turns, but Orvo needs {}", turns, turn_count));
  return history;
}

// Any text starting with "T-" and holding no Unicode whitespace passes, including "T-" by itself.
bool is_thread_id(std::string_view id) { return id.starts_with("T-") && !has_whitespace(id); }

Result<void> check_thread_id(std::string_view id) {
  if (is_thread_id(id)) return {};
  // The id in the message is shortened to 100 characters.
  return fail(fmt::format("invalid Amp thread ID `{}`", driver::truncate_chars(id, 100)));
}

std::optional<std::string> new_thread_id(std::string_view output) {
  std::string text = utf8::lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // When there is no line feed, the last line uses up the rest and the loop ends.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = utf8::trim(line);
    // The first line that reads as a thread id after trimming wins, and any later ones are
    // ignored.
    if (is_thread_id(line)) return std::string(line);
  }
  return std::nullopt;
}

Result<std::optional<std::string>> title_in_list(std::string_view output, std::string_view thread_id) {
  auto list = json::parse(output);
  if (!list) return std::unexpected(list.error().to_error().context("Amp returned an invalid thread list"));
  // Output that is not an array means no title rather than an error. Invalid JSON, by contrast,
  // fails.
  if (!list->is_array()) return std::optional<std::string>();
  for (const json::Value& thread : list->as_array()) {
    const std::string* id = thread.find_text("id");
    const std::string* title = thread.find_text("title");
    if (!id || *id != thread_id || !title) continue;
    std::string_view trimmed = utf8::trim(*title);
    // An entry with the right id but a blank title is passed over, and the search goes on.
    if (!trimmed.empty()) return std::optional<std::string>(std::string(trimmed));
  }
  return std::optional<std::string>();
}

Result<std::optional<std::string>> thread_title(const fs::path& binary, const fs::path& cwd, std::string_view thread_id,
                                                std::chrono::milliseconds limit, LookupLife* life) {
  // Only the hundred threads the list returns, archived ones included, are searched. A thread
  // outside them gives no title.
  auto listed = run_threads(binary, cwd, {"threads", "list", "--json", "--include-archived", "--limit", "100"}, limit,
                            life);
  if (!listed) return std::unexpected(std::move(listed.error()).context("failed to read Amp thread metadata"));
  // A non-zero exit reports Amp's trimmed standard error.
  if (!listed->status.success()) return fail("Amp could not list its threads: " + stderr_text(*listed));
  return title_in_list(listed->stdout_bytes, thread_id);
}

Result<ProviderResumeCursor> fork_session_at_turn(const fs::path& binary, const fs::path& cwd,
                                                  std::string_view thread_id,
                                                  const std::optional<std::string>& pending_context,
                                                  std::uint64_t turn_count, std::chrono::milliseconds limit) {
  // A bad id is refused before any command runs.
  if (auto checked = check_thread_id(thread_id); !checked) return std::unexpected(std::move(checked.error()));
  auto exported = run_threads(binary, cwd, {"threads", "export", std::string(thread_id)}, limit);
  if (!exported) return std::unexpected(std::move(exported.error()).context("failed to export the Amp thread"));
  if (!exported->status.success()) {
    return fail(fmt::format("Amp could not export thread {}: {}", thread_id, stderr_text(*exported)));
  }
  auto thread = json::parse(exported->stdout_bytes);
  if (!thread) return std::unexpected(thread.error().to_error().context("Amp returned an invalid thread export"));
  const json::Value* messages = thread->find("messages");
  if (!messages || !messages->is_array()) return fail("Amp's thread export omitted its messages");

  json::Array history;
  // A non-empty export is expanded. An empty one falls back to the pending context, which is used
  // as it stands without expansion.
  if (!messages->as_array().empty()) {
    auto expanded = expand_branch_messages(messages->as_array());
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    history = std::move(*expanded);
  } else if (pending_context) {
    auto pending = json::parse(*pending_context);
    if (!pending) {
      return std::unexpected(
          pending.error().to_error().context("the pending Amp branch context is no longer readable"));
    }
    if (!pending->is_array()) {
      return std::unexpected(
          Error("expected a JSON array of messages").context("the pending Amp branch context is no longer readable"));
    }
    // With neither, the history stays empty. cut_at_turn then fails for any turn_count above zero.
    history = std::move(pending->as_array());
  }

  auto kept = cut_at_turn(std::move(history), turn_count);
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::optional<std::string> context;
  // An empty cut gives a cursor without context. Otherwise the kept messages become one JSON array
  // string.
  if (!kept->empty()) context = json::to_string(json::Value(std::move(*kept)));

  // The thread is created only after the export and the cut succeeded, so a failure before this
  // point creates no thread.
  auto created = run_threads(binary, cwd, {"threads", "new"}, limit);
  if (!created) return std::unexpected(std::move(created.error()).context("failed to create the Amp branch thread"));
  if (!created->status.success()) return fail("Amp could not create the branch thread: " + stderr_text(*created));
  auto id = new_thread_id(created->stdout_bytes);
  if (!id) return fail("Amp returned no branch thread ID");
  return ProviderResumeCursor{cursor::Amp{std::move(*id), std::move(context)}};
}

}  // namespace orvo::driver::amp
