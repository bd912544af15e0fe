// The reader thread: the agent's messages as driver events.

#include <limits>

#include "base/utf8.h"
#include "core/driver/agent_process.h"
#include "core/driver/pi/pi.h"
#include "core/driver/process_threads.h"
#include "core/driver/tool_activity.h"
#include "protocol/i18n.h"

namespace orvo::driver::pi {

// Builds a cursor only when the response carries a string at /data/sessionId; a missing or
// non-string /data/sessionFile still gives a cursor, just without a file. The `oh_my_pi` flag
// picks the cursor variant, which later decides which session file fork_session can find.
std::optional<ProviderResumeCursor> resume_cursor_from_state(bool oh_my_pi, const json::Value& response) {
  const json::Value* id = json::pointer(response, "/data/sessionId");
  if (!id || !id->is_string()) return std::nullopt;
  std::optional<std::filesystem::path> file;
  if (const json::Value* f = json::pointer(response, "/data/sessionFile"); f && f->is_string()) file = f->as_string();
  if (oh_my_pi) return ProviderResumeCursor{cursor::OhMyPi{id->as_string(), std::move(file)}};
  return ProviderResumeCursor{cursor::Pi{id->as_string(), std::move(file)}};
}

// A nonzero "totalTokens" wins outright. Otherwise the four parts are added, so {"input": 100,
// "output": 20, "cacheRead": 5} gives 125. A sum that is 0, or a usage with none of the keys,
// gives no value rather than a zero count.
std::optional<std::uint64_t> usage_tokens(const json::Value& message) {
  const json::Value* usage = message.find("usage");
  if (!usage || !usage->is_object()) return std::nullopt;
  if (auto total = usage->find_u64("totalTokens"); total && *total != 0) return total;
  std::uint64_t sum = 0;
  for (std::string_view key : {"input", "output", "cacheRead", "cacheWrite"}) {
    auto n = usage->find_u64(key);
    if (!n) continue;
    // Saturating add: once the running sum would pass the largest uint64 it stays at that maximum
    // instead of wrapping around.
    sum = *n > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : sum + *n;
  }
  if (sum == 0) return std::nullopt;
  return sum;
}

std::string error_text(const json::Value& object, bool oh_my_pi) {
  // The first of the three keys that holds text wins, in the order listed; the translated fallback
  // names the agent.
  if (const std::string* text = object.find_first_text({"error", "errorMessage", "reason"})) return *text;
  return i18n::translate_filled("errors.provider_reported_error", {"provider"}, {display_name(oh_my_pi)});
}

namespace {

struct ToolRow {
  ActivityKind kind;
  std::string title;
};

// Known tool names match without regard to ASCII case ("Bash" and "bash" both give the run-command
// title); any other name is shown as it came.
std::string tool_title(std::string_view name) {
  std::string lower = utf8::ascii_lower(name);
  static constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
      {"bash", "activity.run_command"}, {"read", "activity.read_file"},    {"edit", "activity.edit_file"},
      {"write", "activity.write_file"}, {"grep", "activity.search_files"}, {"find", "activity.find_files"},
      {"ls", "activity.list_files"}};
  for (auto [tool, key] : kTitles)
    if (lower == tool) return i18n::translate(key);
  return std::string(name);
}

class Reader {
 public:
  explicit Reader(ReaderStart s) : s_(std::move(s)) {}

  // Blocks until the agent's output ends. Each line is handed to on_line in order on this thread,
  // so the assembly, tool and turn state below need no locking.
  void run() {
    const std::string name(display_name(s_.oh_my_pi));
    const auto failure = read_agent_lines(std::move(s_.out), LineReader::kDefaultMaxLine, name, s_.events,
                                          [&](const std::string& line) { on_line(line); });
    if (failure) {
      send(event::Error{
          i18n::translate_filled("errors.provider_transport_read", {"provider", "error"}, {name, *failure})});
    }
    // Runs on every exit from reading, clean or not, so requests still waiting fail at once and
    // later ones fail without writing.
    fail_pending(*s_.pending, name + " RPC process exited");
  }

 private:
  std::string provider() const { return std::string(display_name(s_.oh_my_pi)); }
  void send(DriverEvent e) { (void)s_.events.send(std::move(e)); }

  // Blank lines are skipped. Lines that are not JSON, or that break the chunk framing, become an
  // Error event and are otherwise dropped; reading goes on with the next line.
  void on_line(const std::string& line) {
    if (utf8::trim(line).empty()) return;
    auto value = json::parse(line);
    if (!value) {
      send(event::Error{i18n::translate_filled("errors.provider_invalid_json", {"provider", "error"},
                                               {provider(), value.error().to_string()})});
      return;
    }
    // A chunk that is not the last yields neither a message nor an error, so nothing is dispatched
    // until the frame is whole.
    auto joined = reassemble_chunk(assembly_, std::move(*value));
    if (joined.error) {
      send(event::Error{i18n::translate_filled("errors.provider_transport_read", {"provider", "error"},
                                               {provider(), *joined.error})});
      return;
    }
    if (joined.message) on_message(*joined.message);
  }

  void on_message(const json::Value& m) {
    const std::string* type_text = m.find_text("type");
    if (!type_text) return;
    const std::string& type = *type_text;
    const std::string_view title_event = s_.oh_my_pi ? "session_info_update" : "session_info_changed";

    if (type == "response") {
      route_response(*s_.pending, m, s_.oh_my_pi);
    } else if (type == title_event) {
      const std::string* title = m.find_text(s_.oh_my_pi ? "title" : "name");
      std::optional<std::string> trimmed = title ? utf8::trimmed_nonblank(*title) : std::nullopt;
      send(event::AutoTitleUpdated{std::move(trimmed)});
    } else if (ends_turn(type)) {
      // Only an explicit false skips the end. A missing "isTerminal" ends the turn, and the tool
      // and stream state below is kept for the run that goes on.
      if (m.find_bool("isTerminal") == false) return;
      // take() reports whether a turn was open, so a second end, or one with no start, sends no
      // TurnFinished. The state below is cleared either way.
      if (s_.turn->take()) {
        std::optional<std::string> summary;
        if (turn_failed_) summary = i18n::translate_filled("errors.provider_complete_turn", {"provider"}, {provider()});
        send(event::TurnFinished{!turn_failed_, std::move(summary)});
      }
      tools_.clear();
      turn_failed_ = text_streamed_ = thinking_streamed_ = false;
    } else if (type == "agent_start" || type == "turn_start") {
      // Both "agent_start" and "turn_start" can open a turn; whichever comes second finds it open,
      // so each turn gets one TurnStarted.
      if (s_.turn->is_open()) return;
      s_.turn->open();
      turn_failed_ = false;
      send(event::TurnStarted{});
    } else if (type == "message_start") {
      if (is_assistant(m)) text_streamed_ = thinking_streamed_ = false;
    } else if (type == "message_update") {
      on_update(m);
    } else if (type == "message_end") {
      if (!is_assistant(m)) return;
      const json::Value* message = m.find("message");
      // is_assistant has already confirmed that /message/role exists, so "message" is present
      // here.
      if (auto tokens = usage_tokens(*message)) send(event::UsageUpdated{tokens, std::nullopt});
      if (const json::Value* content = message->find("content")) emit_unstreamed_content(*content);
    } else if (type == "tool_execution_start") {
      on_tool(m, 0);
    } else if (type == "tool_execution_update") {
      on_tool(m, 1);
    } else if (type == "tool_execution_end") {
      on_tool(m, 2);
    } else if (type == "auto_retry_end") {
      // A successful retry clears an earlier failure, so a turn that recovered finishes as a
      // success; a failed one marks the turn failed and reports the final error.
      if (m.find_bool("success") == true) {
        turn_failed_ = false;
        return;
      }
      turn_failed_ = true;
      const std::string* final_error = m.find_text("finalError");
      send(event::Error{final_error ? *final_error : provider() + " exhausted its automatic retries"});
    } else if (type == "extension_error") {
      send(event::Error{error_text(m, s_.oh_my_pi)});
    } else if (type == "extension_ui_request") {
      const std::string* method = m.find_text("method");
      const std::string* id = m.find_text("id");
      if (!method || !id) return;
      // These dialog methods would wait for an answer. Each is cancelled by queuing a
      // CancelUiRequest to the writer thread, which owns the agent's input; other methods are
      // ignored.
      if (*method == "select" || *method == "confirm" || *method == "input" || *method == "editor")
        (void)s_.commands.send(Request{request::CancelUiRequest{*id}});
    }
  }

  // Oh My Pi ends a run with "agent_end". Pi ends it with "agent_settled", once the
  // work queued after the run is done too; but releases that never send "agent_settled"
  // end it with "agent_end". So a Pi that has sent "agent_settled" in this process is
  // waited for, and until then "agent_end" ends the turn (its first turn ends there even
  // when the "agent_settled" follows, which then finds no turn open).
  bool ends_turn(const std::string& type) {
    // Example for Pi: "agent_end" ends turn one. A later "agent_settled" sets settles_ and finds
    // no turn open. From then on "agent_end" is ignored, so later turns end only on
    // "agent_settled".
    if (s_.oh_my_pi) return type == "agent_end";
    if (type == "agent_settled") {
      settles_ = true;
      return true;
    }
    return type == "agent_end" && !settles_;
  }

  static bool is_assistant(const json::Value& m) {
    const json::Value* role = json::pointer(m, "/message/role");
    return role && role->is_string() && role->as_string() == "assistant";
  }

  void on_update(const json::Value& m) {
    static const json::Value kEmpty = json::Value::object();
    const json::Value* e = m.find("assistantMessageEvent");
    // A missing event is treated as an empty object, which has no type and so returns at the next
    // check.
    if (!e) e = &kEmpty;
    const std::string* type = e->find_text("type");
    if (!type) return;
    // Empty deltas are dropped and do not mark the stream as started, so the whole block can still
    // be sent at message_end.
    if (*type == "text_delta" || *type == "thinking_delta") {
      const std::string* delta = e->find_text("delta");
      if (!delta || delta->empty()) return;
      if (*type == "text_delta") {
        text_streamed_ = true;
        send(event::TextDelta{*delta});
      } else {
        thinking_streamed_ = true;
        send(event::ReasoningDelta{*delta});
      }
    } else if (*type == "error") {
      turn_failed_ = true;
      send(event::Error{error_text(*e, s_.oh_my_pi)});
    }
  }

  // Sends the message's text or thinking only when no delta of that kind was streamed for this
  // message, so an agent that streams is never shown the same text twice. The flag is set after
  // the first block, so a message is sent at most once per kind.
  void emit_unstreamed_content(const json::Value& content) {
    const json::Array* blocks = content.if_array();
    if (!blocks) return;
    for (const json::Value& block : *blocks) {
      const std::string* type = block.find_text("type");
      if (!type) continue;
      if (*type == "thinking" && !thinking_streamed_) {
        const std::string* text = block.find_text("thinking");
        if (text && !text->empty()) {
          thinking_streamed_ = true;
          send(event::ReasoningDelta{*text});
        }
      } else if (*type == "text" && !text_streamed_) {
        const std::string* text = block.find_text("text");
        if (text && !text->empty()) {
          text_streamed_ = true;
          send(event::TextDelta{*text});
        }
      }
    }
  }

  // phase: 0 start, 1 update, 2 end.
  void on_tool(const json::Value& m, int phase) {
    std::optional<std::string> id;
    if (const std::string* t = m.find_text("toolCallId")) id = *t;
    const std::string* name = m.find_text("toolName");
    ToolRow row{ActivityKind::tool, i18n::translate("activity.tool")};
    // A tool seen at its start keeps that start's kind and title for its updates and end. An
    // unknown id falls back to its name, then to the generic tool title.
    if (auto it = id ? tools_.find(*id) : tools_.end(); it != tools_.end()) {
      row = it->second;
    } else if (name) {
      row = ToolRow{activity_kind::from_tool_name(*name), tool_title(*name)};
    }
    // Arguments are read only at the start; updates carry "partialResult" and the end carries
    // "result".
    const json::Value* args = phase == 0 ? m.find("args") : nullptr;
    if (phase == 0) {
      // A title derived from the arguments replaces the name-based title and is stored with the
      // row, so later phases reuse it.
      if (auto title = activity::input_title(args)) row.title = std::move(*title);
      if (id) tools_.insert_or_assign(*id, row);
    }
    const json::Value* output = phase == 1 ? m.find("partialResult") : phase == 2 ? m.find("result") : nullptr;
    bool failed = m.find_bool("isError").value_or(false);
    send(event::RichActivity{
        activity::tool_activity(id, row.kind, row.title, args, output, output, failed, phase == 2)});
    // The row is forgotten at the end; a call without an id is never stored.
    if (phase == 2 && id) tools_.erase(*id);
  }

  ReaderStart s_;
  std::optional<ChunkAssembly> assembly_;
  std::map<std::string, ToolRow> tools_;
  // Stays set for the life of this process's output.
  bool settles_ = false;  // the program has sent "agent_settled"
  // Set by a streamed "error" event or by a failed retry sequence; decides the success flag of the
  // turn's TurnFinished.
  bool turn_failed_ = false;
  bool text_streamed_ = false;
  bool thinking_streamed_ = false;
};

}  // namespace

void run_reader(ReaderStart start) { Reader(std::move(start)).run(); }

}  // namespace orvo::driver::pi
