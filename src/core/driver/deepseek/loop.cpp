// The driver thread's work: the commands the task's DriverControl posts and the
// messages the event stream routes to the task's Harness session.

#include <poll.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/driver/deepseek/deepseek.h"
#include "core/driver/deepseek/deepseek_session.h"
#include "protocol/helpers.h"
#include "protocol/i18n.h"

namespace orvo::driver::deepseek {

namespace {

// The send result is discarded, so an event whose receiver is gone is simply dropped.
void send(DriverContext& ctx, DriverEvent e) { (void)ctx.events.send(std::move(e)); }

void send_error(DriverContext& ctx, std::string message) { send(ctx, event::Error{std::move(message)}); }

// Builds the answer passed to respond for an approval. Every call here passes "allowed-once" or
// "rejected" as the outcome.
json::Value approval_answer(std::string_view session_id, std::string_view approval_id, std::string_view outcome) {
  json::Value v = json::Value::object();
  v.push("sessionId", json::Value(session_id));
  v.push("approvalId", json::Value(approval_id));
  v.push("outcome", json::Value(outcome));
  return v;
}

// The slash command a prompt names: "/name rest" with a name the session lists.
bool names_session_command(std::string_view text, const std::set<std::string>& names) {
  if (!text.starts_with("/")) return false;
  std::string_view rest = text.substr(1);
  std::size_t end = 0;
  // The name runs from after the slash to the first character trim_start would strip, detected by
  // the tail shrinking. "/compact now" gives "compact"; "/ x" gives an empty name and so false.
  while (end < rest.size()) {
    std::string_view tail = rest.substr(end);
    if (utf8::trim_start(tail).size() != tail.size()) break;
    ++end;
  }
  const std::string name(rest.substr(0, end));
  return !name.empty() && names.contains(name);
}

// Opens a turn if none is active. Then either runs a listed slash command at once or queues the
// text as a prompt.
void prompt(const std::string& text, DriverContext& ctx) {
  DeepSeekStreamState& state = ctx.state;
  if (!state.turn_active) {
    state.turn_active = true;
    send(ctx, event::TurnStarted{});
  }
  // A command ends its turn here, since execute_command returns its outcome directly. A queued
  // prompt leaves turn_active set.
  if (names_session_command(text, state.command_names)) {
    auto outcome = execute_command(ctx.server, ctx.session_id, text);
    state.turn_active = false;
    if (!outcome) {
      send(ctx, event::TurnFinished{
                    false, fmt::format("DeepSeek Harness rejected the command: {}", outcome.error().message())});
      return;
    }
    std::optional<std::string> summary = outcome->text;
    // A successful command without text still gets a summary; a failed one without text finishes
    // with none.
    if (!summary && outcome->ok) summary = "DeepSeek Harness command completed";
    send(ctx, event::TurnFinished{outcome->ok, std::move(summary)});
    return;
  }
  // "queue" appends to the session's work; Steer below uses the same call with "steer".
  auto sent = send_prompt(ctx.server, ctx.session_id, text, "queue");
  // On failure turn_active is reset, so the next prompt opens a new turn and sends TurnStarted
  // again.
  if (!sent) {
    state.turn_active = false;
    send_error(ctx, fmt::format("DeepSeek Harness rejected the prompt: {}", sent.error().message()));
    send(ctx, event::TurnFinished{false, "DeepSeek Harness could not start the turn"});
  }
}

// Unknown ids are ignored. The entry leaves pending before the answer goes out, so each request id
// is answered at most once, even when the answer fails.
void respond_option(const request::Respond& c, DriverContext& ctx) {
  auto it = ctx.state.pending.find(c.request_id);
  if (it == ctx.state.pending.end()) return;
  PendingRequest request = std::move(it->second);
  ctx.state.pending.erase(it);
  Result<void> answered;
  if (const auto* approval = std::get_if<PendingApproval>(&request)) {
    // Only the option id "allow" grants. Any other option id, unknown ones included, rejects.
    answered = deepseek::respond(
        ctx.server, c.request_id,
        approval_answer(ctx.session_id, approval->approval_id, c.option_id == "allow" ? "allowed-once" : "rejected"));
  } else {
    // A pending question given an option answer is cancelled with this reason instead of answered.
    answered = deepseek::respond_cancelled(ctx.server, c.request_id,
                                           "a structured question requires a structured answer");
  }
  if (!answered)
    send_error(ctx, fmt::format("DeepSeek Harness rejected the interaction response: {}", answered.error().message()));
}

void respond_user_input(const request::RespondUserInput& c, DriverContext& ctx) {
  auto it = ctx.state.pending.find(c.request_id);
  if (it == ctx.state.pending.end()) return;
  PendingRequest request = std::move(it->second);
  ctx.state.pending.erase(it);
  if (const auto* approval = std::get_if<PendingApproval>(&request)) {
    // Free-text answers cannot grant a tool; left unanswered the Harness would wait on
    // the approval for ever, so it is refused.
    auto answered = deepseek::respond(ctx.server, c.request_id,
                                      approval_answer(ctx.session_id, approval->approval_id, "rejected"));
    if (!answered)
      send_error(ctx,
                 fmt::format("DeepSeek Harness rejected the interaction response: {}", answered.error().message()));
    return;
  }
  const auto& question = std::get<PendingQuestion>(request);
  json::Value answers = json::Value::array();
  // Answers are matched by question id. Text equal to one of the question's labels is selected;
  // other text joins custom, comma-separated. With labels {Yes, No} and answers Yes, maybe, later,
  // selected is [Yes] and custom is "maybe, later". Every question gets an entry, even an
  // unanswered one.
  for (const auto& [id, labels] : question.questions) {
    json::Value selected = json::Value::array();
    std::string custom;
    for (const UserInputAnswer& a : c.answers) {
      if (a.question_id != id) continue;
      for (const std::string& text : a.answers) {
        if (labels.contains(text)) {
          selected.push(json::Value(text));
        } else {
          if (!custom.empty()) custom += ", ";
          custom += text;
        }
      }
    }
    json::Value answer = json::Value::object();
    answer.push("id", json::Value(id));
    answer.push("selected", std::move(selected));
    if (!custom.empty()) answer.push("custom", json::Value(custom));
    answers.push(std::move(answer));
  }
  // The payload shape is {sessionId, answer: {answers: [{id, selected, custom?}]}}.
  json::Value inner = json::Value::object();
  inner.push("answers", std::move(answers));
  json::Value value = json::Value::object();
  value.push("sessionId", json::Value(ctx.session_id));
  value.push("answer", std::move(inner));
  if (auto answered = deepseek::respond(ctx.server, c.request_id, value); !answered)
    send_error(ctx, fmt::format("DeepSeek Harness rejected the question response: {}", answered.error().message()));
}

// Projections are read fresh; if the history read fails, options are applied without them instead
// of failing. The runtime mode is stored only after the Harness accepted the options.
void apply_options(const request::ApplyOptions& c, DriverContext& ctx) {
  std::optional<json::Value> projections;
  if (auto history = read_session_history(ctx.server, ctx.session_id)) projections = std::move(history->projections);
  auto applied = apply_session_options(ctx.server, ctx.session_id, c.options, projections, ctx.state.command_names);
  if (!applied) {
    send_error(ctx, fmt::format("DeepSeek Harness could not apply the session options: {}", applied.error().message()));
    return;
  }
  ctx.runtime_mode->set(c.options.runtime_mode);
}

void approval_requested(const json::Value& message, const json::Value& p, DriverContext& ctx) {
  const std::string* rpc_id = message.find_text("rpcId");
  const std::string* approval_id = p.find_text("approvalId");
  if (!rpc_id || !approval_id) return;
  // In any mode other than ask, the approval is answered at once with allowed-once. Nothing is
  // kept pending and no Permission event is sent.
  if (ctx.runtime_mode->get() != RuntimeMode::ask) {
    auto answered = deepseek::respond(ctx.server, *rpc_id,
                                      approval_answer(ctx.session_id, *approval_id, "allowed-once"));
    if (!answered)
      send_error(ctx, fmt::format("DeepSeek Harness rejected an automatic approval: {}", answered.error().message()));
    return;
  }
  // Keyed by rpcId, which the task echoes back as request_id. insert_or_assign replaces an entry
  // left by a repeated rpcId.
  ctx.state.pending.insert_or_assign(*rpc_id, PendingApproval{*approval_id});
  const std::string* tool = p.find_text("toolName");
  const std::string* reason = p.find_text("reason");
  event::Permission e;
  e.request_id = *rpc_id;
  e.title = fmt::format("Allow {}?", tool ? *tool : std::string("tool"));
  e.detail = reason ? *reason : std::string("DeepSeek Harness is asking for permission to continue");
  // The option ids "allow" and "reject" are what respond_option tests; only "allow" grants.
  e.options = {{"allow", i18n::translate("permission.allow_once"), true},
               {"reject", i18n::translate("common.deny"), false}};
  send(ctx, std::move(e));
}

void question_requested(const json::Value& message, const json::Value& p, DriverContext& ctx) {
  const std::string* rpc_id = message.find_text("rpcId");
  const json::Value* questions = p.find("questions");
  if (!rpc_id || !questions || !questions->is_array()) return;
  ParsedQuestions parsed = parse_questions(*questions);
  // A request without a single parsable question is cancelled at once instead of shown to the
  // task.
  if (parsed.questions.empty()) {
    (void)deepseek::respond_cancelled(ctx.server, *rpc_id, "the question request contained no questions");
    return;
  }
  ctx.state.pending.insert_or_assign(*rpc_id, PendingQuestion{std::move(parsed.labels)});
  send(ctx, event::UserInputRequested{*rpc_id, std::move(parsed.questions)});
}

// Runs on session/subscribed. If the Harness's lastSeq is beyond the last seq seen, the whole
// history is replayed through handle_event. A negative last_seq makes any u64 lastSeq newer. For
// example, last_seq 40 with lastSeq 45 replays, while lastSeq 40 does not.
void recover(const json::Value& p, DriverContext& ctx) {
  const json::Value* last = p.find("lastSeq");
  if (!last) return;
  bool newer = false;
  if (last->kind() == json::Kind::u64)
    newer = ctx.state.last_seq < 0 || last->as_u64() > static_cast<std::uint64_t>(ctx.state.last_seq);
  else if (last->kind() == json::Kind::i64) newer = last->as_i64() > ctx.state.last_seq;
  if (!newer) return;
  auto history = read_session_history(ctx.server, ctx.session_id);
  if (!history) {
    send_error(ctx, fmt::format("DeepSeek Harness could not recover its event stream: {}", history.error().message()));
    return;
  }
  // Static, so the reference handed to handle_event for entries without a view stays valid.
  static const json::Value kNull;
  for (const json::Value& entry : history->events) {
    const json::Value* event = entry.find("event");
    const json::Value* view = entry.find("view");
    handle_event(event ? *event : entry, view ? *view : kNull, ctx.events, ctx.state);
  }
  // Context pressure is sent again from the history's projections once the replay is done.
  if (history->projections) apply_context_pressure(*history->projections, ctx.events);
}

// Replaces the names prompt() treats as commands. On failure the previous set stays as it was.
void refresh_commands(DriverContext& ctx) {
  auto commands = list_commands(ctx.server, ctx.session_id);
  if (!commands) {
    send_error(ctx, fmt::format("DeepSeek Harness could not refresh its commands: {}", commands.error().message()));
    return;
  }
  ctx.state.command_names.clear();
  std::vector<AvailableCommand> available;
  for (HarnessCommand& c : *commands) {
    ctx.state.command_names.insert(c.name);
    available.push_back({std::move(c.name), std::move(c.description)});
  }
  send(ctx, event::AvailableCommands{std::move(available)});
}

}  // namespace

// Returns false only for Shutdown, which ends the driver loop. Other requests are handled and the
// loop goes on.
bool handle_command(Request command, DriverContext& ctx) {
  if (auto* c = std::get_if<request::Prompt>(&command.value)) {
    prompt(c->text, ctx);
  } else if (auto* c = std::get_if<request::Steer>(&command.value)) {
    auto sent = send_prompt(ctx.server, ctx.session_id, c->text, "steer");
    if (sent) send(ctx, event::SteerAccepted{c->text});
    else send(ctx, event::SteerRejected{c->text, sent.error().message()});
  } else if (std::holds_alternative<request::Cancel>(command.value)) {
    json::Value payload = json::Value::object();
    payload.push("sessionId", json::Value(ctx.session_id));
    // A successful cancel sends no event; the stream reports what follows.
    if (auto cancelled = deepseek::client_request(ctx.server, "session.cancel", payload); !cancelled)
      send_error(ctx, fmt::format("DeepSeek Harness could not cancel the turn: {}", cancelled.error().message()));
  } else if (auto* c = std::get_if<request::Respond>(&command.value)) {
    respond_option(*c, ctx);
  } else if (auto* c = std::get_if<request::RespondUserInput>(&command.value)) {
    respond_user_input(*c, ctx);
  } else if (auto* c = std::get_if<request::ApplyOptions>(&command.value)) {
    apply_options(*c, ctx);
  } else if (std::holds_alternative<request::Shutdown>(command.value)) {
    return false;
  }
  return true;
}

namespace {

// The type of a stream message, in its payload or itself.
const std::string* stream_message_type(const json::Value& message) {
  // Reads the type from payload when there is one, else from the message itself.
  const json::Value* payload = message.find("payload");
  return (payload ? *payload : message).find_text("type");
}

}  // namespace

// Returns false only for orvo/process-exited, after sending the error and ProcessExited. Messages
// without a type, and types not listed, are ignored.
bool handle_stream_message(const json::Value& message, DriverContext& ctx) {
  const json::Value* payload = message.find("payload");
  const json::Value& p = payload ? *payload : message;
  const std::string* type_text = stream_message_type(message);
  if (!type_text) return true;
  const std::string& type = *type_text;
  static const json::Value kNull;

  if (type == "session/event") {
    const json::Value* event = p.find("event");
    const json::Value* view = p.find("view");
    handle_event(event ? *event : kNull, view ? *view : kNull, ctx.events, ctx.state);
  } else if (type == "session/jobs") {
    // Every job item in one message is built with the same current time. Jobs that
    // background_job_item rejects are left out of the live list.
    const std::uint64_t now = unix_time_millis();
    std::vector<BackgroundWorkItem> items;
    if (const json::Value* jobs = p.find("jobs"); jobs && jobs->is_array())
      for (const json::Value& job : jobs->as_array())
        if (auto item = background_job_item(job, now)) items.push_back(std::move(*item));
    send(ctx, event::BackgroundWork{BackgroundWorkEvent{background::ReconcileLive{std::move(items)}}});
  } else if (type == "session/projection") {
    const std::string* key = p.find_text("key");
    const json::Value* value = p.find("value");
    if (key && value) apply_projection(*key, *value, ctx.events);
  } else if (type == "session/subscribed") {
    recover(p, ctx);
  } else if (type == "approval/requested") {
    approval_requested(message, p, ctx);
  } else if (type == "approval/resolved") {
    // Drops every pending approval with this id, so a later answer from the task finds nothing and
    // is ignored.
    const std::string* approval_id = p.find_text("approvalId");
    if (!approval_id) return true;
    std::erase_if(ctx.state.pending, [&](const auto& entry) {
      const auto* approval = std::get_if<PendingApproval>(&entry.second);
      return approval && approval->approval_id == *approval_id;
    });
  } else if (type == "question/requested") {
    question_requested(message, p, ctx);
  } else if (type == "question/resolved") {
    // Erased by questionRpcId, which matches the rpcId key that question_requested stored.
    if (const std::string* rpc_id = p.find_text("questionRpcId")) ctx.state.pending.erase(*rpc_id);
  } else if (type == "host/remote-event") {
    const std::string* event = p.find_text("event");
    // Of remote events, only commands/change matters; it reloads the command list and sends it.
    if (event && *event == "commands/change") refresh_commands(ctx);
  } else if (type == "host/agent-error") {
    const std::string* text = p.find_text("message");
    send_error(ctx, text ? *text : std::string("DeepSeek Harness agent failed"));
  } else if (type == "stream/error") {
    // Takes the text from /error/message, where stream_error_message puts it.
    const json::Value* text = json::pointer(p, "/error/message");
    send_error(ctx,
               text && text->is_string() ? text->as_string() : std::string("DeepSeek Harness event stream failed"));
  } else if (type == "orvo/process-exited") {
    const std::string* text = p.find_text("message");
    send_error(ctx, text ? *text : std::string("DeepSeek Harness exited"));
    send(ctx, event::ProcessExited{});
    return false;
  }
  return true;
}

// Runs until shutdown, a closed channel, or process exit. Each round handles at most one command
// and one message, and waits on the wake eventfd only when both were empty.
void driver_loop(DriverThread thread) {
  DriverContext& ctx = thread.ctx;
  for (;;) {
    auto command = thread.commands.try_recv();
    auto message = thread.stream.try_recv();
    if (!command && !message) {
      // Clear, then look again: what was queued before the clear is seen now, and what
      // is queued after it signals the eventfd again, so the poll below cannot miss it.
      thread.wake->clear();
      command = thread.commands.try_recv();
      message = thread.stream.try_recv();
    }
    if (command) {
      if (!handle_command(std::move(*command), ctx)) return;
    } else if (command.error() == TryRecvError::closed) {
      return;
    }
    if (message) {
      // Requests are refused from before the task is told that the Harness has exited:
      // none is taken after processExited that no one would run.
      if (const std::string* type = stream_message_type(*message); type && *type == "orvo/process-exited")
        thread.commands.close();
      if (!handle_stream_message(*message, ctx)) return;
    } else if (message.error() == TryRecvError::closed) {
      return;
    }
    if (!command && !message) {
      pollfd p{thread.wake->fd(), POLLIN, 0};
      // Waits with no timeout. EINTR retries the poll; any other error falls through to another
      // round of try_recv.
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace orvo::driver::deepseek
