// The reader of Amp's standard output and the title lookups it starts.

#include <system_error>
#include <thread>

#include "base/thread.h"
#include "base/utf8.h"
#include "core/driver/agent_process.h"
#include "core/driver/amp/amp.h"
#include "core/driver/process_threads.h"
#include "core/driver/text.h"
#include "core/driver/tool_activity.h"
#include "protocol/i18n.h"

namespace orvo::driver::amp {

namespace {

// Gives the value at the pointer only when it is an array; otherwise it gives null, so callers can
// loop over it without checking its type again.
const json::Value* array_at(const json::Value& v, std::string_view pointer) {
  const json::Value* found = json::pointer(v, pointer);
  return found && found->is_array() ? found : nullptr;
}

}  // namespace

// Runs one title lookup after each wait in lookup.waits and stops early when sleep reports that
// the lookups have ended. Once a title is reported, the state stays found and no later end_turn
// starts another poll. When the report is refused, or every wait passes without a title, the state
// goes back to idle.
void poll_title(DriverEventSender events, TitleLookup lookup, std::string thread_id) {
  for (auto wait : lookup.waits) {
    if (!lookup.life->sleep(wait)) break;
    auto title = thread_title(lookup.binary, lookup.cwd, thread_id, lookup.command_limit, lookup.life.get());
    // A failed command and an unlisted or blank title both move on to the next wait.
    if (!title || !*title) continue;
    const bool reported = lookup.life->report([&] {
      // Final before the report: whoever sees the title sees no poll to come.
      lookup.state->store(TitleState::found, std::memory_order_release);
      (void)events.send(event::AutoTitleUpdated{std::move(**title)});
    });
    if (reported) return;
    break;
  }
  lookup.state->store(TitleState::idle, std::memory_order_release);
}

// ---------------------------------------------------------------------------------

StreamReader::StreamReader(DriverEventSender events, std::shared_ptr<TurnFlag> turn, TitleLookup title,
                           std::optional<std::string> thread_id, std::shared_ptr<LoginNeeded> login)
    : events_(std::move(events)),
      turn_(std::move(turn)),
      title_(std::move(title)),
      thread_id_(std::move(thread_id)),
      login_(std::move(login)) {}

// Blank lines are skipped. A line that is not JSON is checked only as a possible login notice,
// because Amp without a login prints plain text instead of stream-json.
void StreamReader::handle_line(std::string_view line) {
  if (utf8::trim(line).empty()) return;
  auto value = json::parse(line);
  if (!value) {
    login_notice(line);
    return;
  }
  handle(*value);
}

namespace {

// Amp without a login prints, instead of stream-json, "No API key found. Starting login
// flow...", a URL and "When prompted, paste your code here:", then reads a code from
// its standard input.
bool is_login_notice(std::string_view line) {
  const std::string lower = utf8::ascii_lower(line);
  return lower.find("no api key found") != std::string::npos || lower.find("login flow") != std::string::npos ||
         lower.find("paste your code") != std::string::npos;
}

}  // namespace

// ANSI codes are stripped before matching. The first notice is stored in login_->value under its
// mutex, where the writer also reads it and refuses prompts from then on. The events are sent
// after the lock is released.
void StreamReader::login_notice(std::string_view line) {
  const std::string text = process::strip_ansi(line);
  if (!is_login_notice(text)) return;
  std::string message;
  {
    std::lock_guard lock(login_->mu);
    if (login_->value) return;  // reported once
    message = i18n::translate_filled("errors.provider_needs_login", {"provider", "reason"},
                                     {kProvider, utf8::trim(text)});
    login_->value = message;
  }
  (void)events_.send(event::Error{std::move(message)});
  // take succeeds only while a turn is open, so a notice that arrives between turns sends no
  // TurnFinished.
  if (turn_->take()) {
    (void)events_.send(
        event::TurnFinished{false, i18n::translate_filled("errors.provider_complete_turn", {"provider"}, {kProvider})});
  }
}

// Lines with no type, or with any other type, are ignored.
void StreamReader::handle(const json::Value& line) {
  const std::string* type = line.find_text("type");
  if (!type) return;
  if (*type == "assistant") assistant(line);
  else if (*type == "user") user(line);
  else if (*type == "system") system(line);
  else if (*type == "result") result(line);
}

// The init line's session id is kept so that end_turn can poll for a title. It is announced with
// no fork context.
void StreamReader::system(const json::Value& line) {
  const std::string* subtype = line.find_text("subtype");
  if (subtype && *subtype == "init") {
    if (const std::string* id = line.find_text("session_id")) {
      thread_id_ = *id;
      (void)events_.send(event::Connected{ProviderResumeCursor{cursor::Amp{*id, std::nullopt}}});
    }
    return;
  }
  // Any other system line that carries an error text becomes an Error event.
  if (const std::string* error = line.find_text("error")) (void)events_.send(event::Error{*error});
}

void StreamReader::assistant(const json::Value& line) {
  // A subagent's messages do not fill the task's context.
  const json::Value* parent = line.find("parent_tool_use_id");
  if (!parent || parent->is_null()) {
    if (const json::Value* usage = json::pointer(line, "/message/usage")) {
      if (auto tokens = claude::usage_from_message(*usage)) {
        (void)events_.send(event::UsageUpdated{*tokens, std::nullopt});
      }
    }
  }

  // Thinking and text blocks with empty text are skipped. A tool_use block that has an id is
  // remembered, so its result can reuse the kind and title. The title comes from the input when
  // activity::input_title finds one, and otherwise from the tool name.
  if (const json::Value* content = array_at(line, "/message/content")) {
    for (const json::Value& block : content->as_array()) {
      const std::string* type = block.find_text("type");
      if (!type) continue;
      if (*type == "thinking") {
        if (const std::string* text = block.find_text("thinking"); text && !text->empty()) {
          (void)events_.send(event::ReasoningDelta{*text});
        }
      } else if (*type == "text") {
        if (const std::string* text = block.find_text("text"); text && !text->empty()) {
          (void)events_.send(event::TextDelta{*text});
        }
      } else if (*type == "tool_use") {
        const std::string* id = block.find_text("id");
        const std::string* name_member = block.find_text("name");
        std::string name = name_member ? *name_member : i18n::translate("activity.tool");
        ActivityKind kind = activity_kind::from_tool_name(name);
        const json::Value* input = block.find("input");
        std::string title = activity::input_title(input).value_or(name);
        if (id) pending_tools_[*id] = PendingTool{kind, title};
        (void)events_.send(
            event::RichActivity{activity::tool_activity(id ? std::optional<std::string>(*id) : std::nullopt, kind,
                                                        std::move(title), input, nullptr, nullptr, false, false)});
      }
    }
  }

  // Only the stop reason "end_turn" finishes the turn; any other stop reason leaves it open.
  const json::Value* stop = json::pointer(line, "/message/stop_reason");
  if (stop && stop->is_string() && stop->as_string() == "end_turn") end_turn();
}

void StreamReader::end_turn() {
  // Because take closes the flag, a repeated end_turn, or one arriving after a login notice closed
  // the turn, sends nothing.
  if (!turn_->take()) return;  // a second end for the same turn
  (void)events_.send(event::TurnFinished{true, std::nullopt});
  if (thread_id_) start_title_poll();
}

// The compare-exchange from idle to polling keeps at most one poll thread alive at a time. A state
// of found, or of polling, makes this call do nothing. If the thread cannot be spawned, the state
// returns to idle so that a later turn can try again.
void StreamReader::start_title_poll() {
  if (title_.life->ended()) return;
  auto expected = TitleState::idle;
  if (!title_.state->compare_exchange_strong(expected, TitleState::polling, std::memory_order_acq_rel)) return;
  auto poll = spawn_named("orvo-amp-title", [events = events_, lookup = title_, id = *thread_id_]() mutable {
    poll_title(std::move(events), std::move(lookup), std::move(id));
  });
  if (poll) {
    poll->detach();
  } else {
    title_.state->store(TitleState::idle, std::memory_order_release);
  }
}

// Each tool_result block is matched by tool_use_id to its pending tool, and the match is erased.
// An unknown id, a missing id or a repeated result falls back to the generic tool kind and the
// translated "activity.tool" title.
void StreamReader::user(const json::Value& line) {
  const json::Value* content = array_at(line, "/message/content");
  if (!content) return;
  for (const json::Value& block : content->as_array()) {
    const std::string* type = block.find_text("type");
    if (!type || *type != "tool_result") continue;
    const std::string* id = block.find_text("tool_use_id");
    PendingTool tool{ActivityKind::tool, i18n::translate("activity.tool")};
    if (id) {
      if (auto it = pending_tools_.find(*id); it != pending_tools_.end()) {
        tool = std::move(it->second);
        pending_tools_.erase(it);
      }
    }
    bool failed = block.find_bool("is_error").value_or(false);
    const json::Value* output = block.find("content");
    (void)events_.send(
        event::RichActivity{activity::tool_activity(id ? std::optional<std::string>(*id) : std::nullopt, tool.kind,
                                                    std::move(tool.title), nullptr, output, output, failed, true)});
  }
}

// A result line matters only when it has is_error set; its error text is used when present, and
// the translated generic message otherwise.
void StreamReader::result(const json::Value& line) {
  if (!line.find_bool("is_error").value_or(false)) return;
  const std::string* error = line.find_text("error");
  (void)events_.send(event::Error{
      error ? *error : i18n::translate_filled("errors.provider_reported_error", {"provider"}, {kProvider})});
}

// Each stdout line, limited to max_line_bytes, goes to handle_line. The events sender is copied
// out first and passed to read_agent_lines on its own.
void read_stream(process::UniqueFd out, std::size_t max_line_bytes, StreamReader reader) {
  DriverEventSender events = reader.events();
  read_agent_lines(std::move(out), max_line_bytes, kProvider, events,
                   [&](std::string line) { reader.handle_line(line); });
}

}  // namespace orvo::driver::amp
