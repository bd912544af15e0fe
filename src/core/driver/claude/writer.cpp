/*
 * Runs the writer thread that turns ClaudeCommand values into JSON lines on the agent's stdin. run
 * serves the command channel through the gate until a handler returns false, then closes stdin.
 * The writer shares the active-turn flag and the pending stop and question maps with the reader,
 * each under its own mutex. It also shares a title state byte with poll_title: 0 is idle, 1 is
 * polling, and 2 means a title was reported. A failed write closes the command channel, reports an
 * error and ends any active turn.
 */
#include <system_error>
#include <thread>

#include "base/thread.h"
#include "base/utf8.h"
#include "core/driver/claude/claude.h"
#include "core/driver/claude/claude_session.h"
#include "core/driver/claude/internal.h"
#include "core/driver/text.h"
#include "protocol/i18n.h"

namespace orvo::driver::claude {

json::Value user_message(std::string_view text) {
  json::Value block = json::Value::object();
  block.push("type", "text");
  block.push("text", text);
  json::Value message = json::Value::object();
  message.push("role", "user");
  message.push("content", json::Array{std::move(block)});
  json::Value line = json::Value::object();
  line.push("type", "user");
  line.push("message", std::move(message));
  // A null parent_tool_use_id marks the message as belonging to the main conversation.
  line.push("parent_tool_use_id", nullptr);
  return line;
}

namespace detail {
namespace {

std::string provider_text(std::string_view key) { return i18n::translate_filled(key, {"provider"}, {kProvider}); }

class Writer {
 public:
  explicit Writer(WriterStart s) : s_(std::move(s)) {}

  void run() {
    serve_requests(s_.commands,
                   [this](ClaudeCommand cmd) { return s_.gate->serve([&] { return handle(std::move(cmd)); }); });
    s_.stdin_fd.reset();
  }

 private:
  // False once the writer must end (a failed write).
  bool handle(ClaudeCommand cmd) {
    return std::visit([this](auto&& c) { return on(std::move(c)); }, std::move(cmd.value));
  }

  bool on(command::Prompt c) {
    // The turn is marked active before the prompt is written, so the reader's result can end it.
    set_active_turn(true);
    std::uint8_t idle = 0;
    // The title poll starts only from idle and only while lookups have not ended, so at most one
    // poll runs and none starts after a title was reported.
    if (!s_.lookups->ended() && s_.title_state->compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
      start_title_poll();
    }
    (void)s_.events.send(event::TurnStarted{});
    return write_or_fail(user_message(c.text));
  }

  bool on(command::Steer c) {
    bool active;
    {
      std::lock_guard lock(s_.active_turn->mu);
      active = s_.active_turn->value;
    }
    // A steer outside a turn is rejected without being written, and the writer keeps running.
    if (!active) {
      (void)s_.events.send(event::SteerRejected{std::move(c.text), provider_text("errors.provider_no_active_turn")});
      return true;
    }
    if (auto failure = write_line(user_message(c.text))) {
      (void)s_.events.send(event::SteerRejected{std::move(c.text), transport_write_failed(kProvider, *failure)});
      fail_writes(*failure);
      return false;
    }
    (void)s_.events.send(event::SteerAccepted{std::move(c.text)});
    return true;
  }

  bool on(command::Cancel) {
    json::Value request = json::Value::object();
    request.push("subtype", "interrupt");
    // The interrupt gets a fresh id but no pending entry, so on_control_response ignores its
    // answer.
    return write_or_fail(control_request(next_request_id(), std::move(request)));
  }

  bool on(command::Respond c) {
    // Only the offered "allow" grants the tool; any other answer is refused as a denial.
    json::Value body = json::Value::object();
    if (c.option_id == "allow") {
      body.push("behavior", "allow");
    } else {
      body.push("behavior", "deny");
      body.push("message", "The user denied this tool call.");
    }
    return write_or_fail(control_response(c.request_id, std::move(body)));
  }

  // An answer for a request no longer pending is dropped, and the writer carries on.
  bool on(command::RespondUserInput c) {
    // Only a question still waiting is answered, with the request's own input.
    json::Value tool_input;
    {
      std::lock_guard lock(s_.pending_questions->mu);
      auto it = s_.pending_questions->value.find(c.request_id);
      if (it == s_.pending_questions->value.end()) return true;
      tool_input = std::move(it->second);
      s_.pending_questions->value.erase(it);
    }
    const json::Value* questions = tool_input.is_object() ? tool_input.find("questions") : nullptr;
    json::Value answers = json::Value::object();
    for (UserInputAnswer& a : c.answers) {
      bool multi = false;
      if (questions && questions->is_array()) {
        for (const json::Value& q : questions->as_array()) {
          const std::string* text = q.find_text("question");
          // Questions are matched by their text. For a multiSelect question every answer goes out
          // as an array. For any other question only the first answer is sent, or an empty string
          // when there is none, so answers ["A", "B"] give "A".
          if (text && *text == a.question_id) {
            multi = q.find_bool("multiSelect").value_or(false);
            break;
          }
        }
      }
      json::Value value;
      if (multi) {
        json::Array texts;
        for (std::string& t : a.answers) texts.emplace_back(std::move(t));
        value = json::Value(std::move(texts));
      } else {
        value = a.answers.empty() ? std::string() : std::move(a.answers.front());
      }
      answers.set(a.question_id, std::move(value));
    }
    json::Value updated = json::Value::object();
    // The original questions are echoed back, or an empty array when the input had none.
    updated.push("questions", questions ? *questions : json::Value::array());
    updated.push("answers", std::move(answers));
    json::Value body = json::Value::object();
    body.push("behavior", "allow");
    body.push("updatedInput", std::move(updated));
    return write_or_fail(control_response(c.request_id, std::move(body)));
  }

  bool on(command::ApplyOptions c) {
    auto wanted = model_argument(c.options.model, c.options.context_window);
    if (!wanted) {
      // Clearing current_model means the next model that is asked for is always sent, even if it
      // equals the last one.
      s_.current_model.reset();
      return true;
    }
    // An unchanged model writes nothing.
    if (wanted == s_.current_model) return true;
    json::Value request = json::Value::object();
    request.push("subtype", "set_model");
    request.push("model", *wanted);
    s_.current_model = std::move(wanted);
    return write_or_fail(control_request(next_request_id(), std::move(request)));
  }

  bool on(command::StopBackgroundWork c) {
    std::string id = next_request_id();
    {
      std::lock_guard lock(s_.pending_stops->mu);
      // The key is stored under the request id before the write, so the reader can match the
      // agent's response to this stop.
      s_.pending_stops->value.insert_or_assign(id, std::move(c.key));
    }
    json::Value request = json::Value::object();
    request.push("subtype", "stop_task");
    request.push("task_id", std::move(c.control_id));
    return write_or_fail(control_request(std::move(id), std::move(request)));
  }

  // Returning false ends run's serving loop, after which stdin is closed.
  bool on(command::Shutdown) { return false; }
  // What Claude Code does not take through its input (background refreshes; rollback
  // and fork go through the transcripts) is passed over.
  template <class Other>
  bool on(Other&&) {
    return true;
  }

  // Ids count up per writer, as orvo-1, orvo-2 and so on.
  std::string next_request_id() { return "orvo-" + std::to_string(++request_counter_); }

  static json::Value control_request(std::string id, json::Value request) {
    json::Value line = json::Value::object();
    line.push("type", "control_request");
    line.push("request_id", std::move(id));
    line.push("request", std::move(request));
    return line;
  }

  static json::Value control_response(std::string request_id, json::Value body) {
    json::Value response = json::Value::object();
    response.push("subtype", "success");
    response.push("request_id", std::move(request_id));
    response.push("response", std::move(body));
    json::Value line = json::Value::object();
    line.push("type", "control_response");
    line.push("response", std::move(response));
    return line;
  }

  void set_active_turn(bool value) {
    std::lock_guard lock(s_.active_turn->mu);
    s_.active_turn->value = value;
  }

  void start_title_poll() {
    auto thread = spawn_named("orvo-claude-title", [events = s_.events, id = s_.session_id, waits = s_.title_waits,
                                                    state = s_.title_state, life = s_.lookups]() mutable {
      poll_title(std::move(events), std::move(id), std::move(waits), std::move(state), std::move(life));
    });
    if (thread) {
      // The poll thread is detached. When it cannot be spawned, the state goes back to idle so a
      // later prompt can try again.
      thread->detach();
    } else {
      s_.title_state->store(0, std::memory_order_release);
    }
  }

  // The text of the write error, or nothing when the line went out whole. The newline
  // goes in a write of its own.
  std::optional<std::string> write_line(const json::Value& line) {
    if (auto failure = write_all(s_.stdin_fd.get(), json::to_string(line))) return failure;
    return write_all(s_.stdin_fd.get(), "\n");
  }

  bool write_or_fail(const json::Value& line) {
    if (auto failure = write_line(line)) {
      fail_writes(*failure);
      return false;
    }
    return true;
  }

  // After a failed write the agent is cut off: report it and close the turn.
  void fail_writes(const std::string& error) {
    // Refuse further commands before reporting, so that anyone who saw the report also
    // sees the writer gone.
    s_.commands.close();
    (void)s_.events.send(event::Error{transport_write_failed(kProvider, error)});
    // The same exchange under the lock as in on_result makes sure at most one TurnFinished is sent
    // for the turn.
    bool was_active;
    {
      std::lock_guard lock(s_.active_turn->mu);
      was_active = std::exchange(s_.active_turn->value, false);
    }
    if (was_active) (void)s_.events.send(event::TurnFinished{false, provider_text("errors.provider_receive_prompt")});
  }

  WriterStart s_;
  std::uint64_t request_counter_ = 0;
};

}  // namespace

void run_writer(WriterStart start) { Writer(std::move(start)).run(); }

void poll_title(DriverEventSender events, std::string session_id, std::vector<std::chrono::milliseconds> waits,
                std::shared_ptr<std::atomic<std::uint8_t>> title_state, std::shared_ptr<LookupLife> life) {
  // The waits run in order, and the poll stops early when the sleep returns false. The first
  // non-blank trimmed title is handed to life->report. If the report happens, the state becomes 2
  // and the poll ends there. If it does not happen, or no title ever appears, the state goes back
  // to idle so a later prompt can poll again.
  for (auto wait : waits) {
    if (!life->sleep(wait)) break;
    auto meta = claude::session_metadata(session_id);
    if (!meta || !meta->title) continue;
    auto title = utf8::trim(*meta->title);
    if (title.empty()) continue;
    const bool reported = life->report([&] {
      (void)events.send(event::AutoTitleUpdated{std::string(title)});
      title_state->store(2, std::memory_order_release);
    });
    if (reported) return;
    break;
  }
  title_state->store(0, std::memory_order_release);
}

}  // namespace detail
}  // namespace orvo::driver::claude
