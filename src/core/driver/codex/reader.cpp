// The reader thread: everything the app server prints, as driver events.

#include <mutex>
#include <set>
#include <system_error>

#include "base/thread.h"
#include "base/utf8.h"
#include "core/driver/agent_process.h"
#include "core/driver/codex/codex.h"
#include "core/driver/codex/internal.h"
#include "core/driver/text.h"
#include "protocol/i18n.h"

namespace orvo::driver::codex {
namespace {

using detail::integer_u64;

// The send result is discarded; events sent after the receiver is gone are simply lost.
void send(ReaderContext& cx, DriverEvent e) { (void)cx.events.send(std::move(e)); }

template <class T>
void send_background(ReaderContext& cx, T&& value) {
  (void)cx.events.send(event::BackgroundWork{BackgroundWorkEvent{std::forward<T>(value)}});
}

// Keeps the request's id so the answer carries it exactly as Codex sent it.
void remember_request(ReaderContext& cx, const std::string& text, const json::Value& id) {
  // Keyed by the id's text form, so a later request with the same text replaces the stored id.
  std::lock_guard lock(cx.state->open_requests.mu);
  cx.state->open_requests.value[text] = id;
}

// The text at "/error/message" of a reply.
const std::string* error_text(const rpc::Response& r) { return r.error ? r.error->find_text("message") : nullptr; }

// An unmatched reply becomes an Error event only when it carries an error message. A successful
// unmatched result is dropped.
void fallback(const rpc::Response& r, ReaderContext& cx) {
  if (const std::string* error = error_text(r)) send(cx, event::Error{agent_error_text(*error)});
}

// A request of the server that no table row took.
void server_request(std::string_view method, const json::Value* id, const json::Value& params, ReaderContext& cx) {
  // Only requests that have an id and "requestApproval" in the method become approval prompts.
  // Notifications, which have no id, and every other leftover method are ignored.
  if (!id || method.find("requestApproval") == std::string_view::npos) return;
  std::string text = request_id_text(*id);
  remember_request(cx, text, *id);
  send(cx, approval_permission(std::move(text), method, params));
}

// One item may record web references and yield a command background entry, any number of subagent
// entries and an activity row, each sent separately.
void on_item(const json::Value& item, bool completed, ReaderContext& cx, CodexStreamState& stream) {
  stream.record_web_references(item);
  if (auto entry = command_background_item(item, completed)) send_background(cx, std::move(*entry));
  for (BackgroundWorkItem& entry : subagent_background_items(item)) send_background(cx, std::move(entry));
  if (auto row = item_activity(item, completed)) send(cx, event::RichActivity{std::move(*row)});
}

// Empty deltas are dropped. A part is identified by item id plus summaryIndex, falling back to
// contentIndex. When the part changes, "\n\n" is sent first. For example, deltas on (a,0), (a,0),
// (a,1) put one blank line before the third. The very first part, and deltas with no index, add no
// separator.
void on_reasoning(const json::Value& params, ReaderContext& cx, CodexStreamState& stream) {
  const std::string* delta = params.find_text("delta");
  if (!delta || delta->empty()) return;
  std::optional<std::uint64_t> index = params.find_u64("summaryIndex");
  if (!index) index = params.find_u64("contentIndex");
  if (index) {
    const std::string* item_id = params.find_text("itemId");
    ReasoningPartKey key{item_id ? *item_id : std::string(), *index};
    if (stream.last_reasoning_part && *stream.last_reasoning_part != key) send(cx, event::ReasoningDelta{"\n\n"});
    stream.last_reasoning_part = std::move(key);
  }
  send(cx, event::ReasoningDelta{*delta});
}

// A notification or request; false when it is not one the table knows (it then goes on
// as a possible request of the server).
bool notification(std::string_view method, const json::Value* id, const json::Value& params, ReaderContext& cx,
                  CodexStreamState& stream) {
  CodexThreadState& st = *cx.state;
  if (method == "error") {
    // Some app servers put the text under "error" only.
    const std::string* text = params.find_text("message");
    if (!text) text = pointer_text(params, "/error/message");
    if (text) send(cx, event::Error{agent_error_text(*text)});
  } else if (method == "turn/started") {
    // Per-turn stream state is cleared before any of this turn's items arrive.
    stream.reset_turn();
    if (const std::string* id = pointer_text(params, "/turn/id")) {
      {
        std::lock_guard lock(st.active_turn_id.mu);
        st.active_turn_id.value = *id;
      }
      std::lock_guard lock(st.turn_ids.mu);
      // An id is appended only if it differs from the last one, so a repeated start of the same
      // turn is not counted twice. Rollback trims this list by turn count.
      if (st.turn_ids.value.empty() || st.turn_ids.value.back() != *id) st.turn_ids.value.push_back(*id);
    }
    send(cx, event::TurnStarted{});
  } else if (method == "item/started" || method == "item/completed") {
    if (const json::Value* item = params.find("item")) on_item(*item, method == "item/completed", cx, stream);
  } else if (method == "turn/completed") {
    stream.drop_pending_text();
    {
      // From here no turn is active.
      std::lock_guard lock(st.active_turn_id.mu);
      st.active_turn_id.value.reset();
    }
    const std::string* status = pointer_text(params, "/turn/status");
    std::optional<std::string> summary;
    if (const std::string* error = pointer_text(params, "/turn/error/message")) summary = agent_error_text(*error);
    // The turn counts as successful when the status is missing or "completed". For example, status
    // "interrupted" with an error message gives TurnFinished{false, text}.
    send(cx, event::TurnFinished{!status || *status == "completed", std::move(summary)});
  } else if (method == "thread/name/updated") {
    const std::string* about = params.find_text("threadId");
    bool ours;
    {
      std::lock_guard lock(st.thread_id.mu);
      // A rename applies when it names our thread, or names no thread while we have none yet.
      // Other renames count as handled but send nothing.
      ours = about ? st.thread_id.value == *about : !st.thread_id.value;
    }
    if (!ours) return true;
    std::optional<std::string> name;
    if (const std::string* n = params.find_text("threadName")) name = *n;
    send(cx, event::AutoTitleUpdated{std::move(name)});
  } else if (method == "item/agentMessage/delta") {
    if (const std::string* delta = params.find_text("delta")) {
      // Rewriting citations can leave nothing, in which case no delta is sent.
      std::string text = stream.rewrite_citations(*delta);
      if (!text.empty()) send(cx, event::TextDelta{std::move(text)});
    }
  } else if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    on_reasoning(params, cx, stream);
  } else if (method == "thread/tokenUsage/updated") {
    const json::Value* usage = params.find("tokenUsage");
    if (!usage) return true;
    // Zero counts as absent. The event is sent only if either value remains; for example,
    // totalTokens 0 and a window of 200000 give UsageUpdated{nullopt, 200000}.
    auto nonzero = [](std::optional<std::uint64_t> v) { return v && *v != 0 ? v : std::nullopt; };
    auto tokens = nonzero(integer_u64(json::pointer(*usage, "/last/totalTokens")));
    auto window = nonzero(usage->find_u64("modelContextWindow"));
    if (tokens || window) send(cx, event::UsageUpdated{tokens, window});
  } else if (method == "account/rateLimits/updated") {
    if (auto usage = rate_limit_usage(params.find("rateLimits"))) send(cx, event::PlanUsageUpdated{std::move(*usage)});
  } else if (method == "item/tool/requestUserInput") {
    // Without an id the message falls to server_request, which also needs an id, so it is dropped.
    // A request with no parsable questions is swallowed.
    if (!id) return false;
    auto questions = user_input_questions(params);
    if (questions.empty()) return true;
    std::string text = request_id_text(*id);
    remember_request(cx, text, *id);
    send(cx, event::UserInputRequested{std::move(text), std::move(questions)});
  } else if (method == "mcpServer/startupStatus/updated") {
    const std::string* status = params.find_text("status");
    // Statuses other than "failed" fall through to server_request, which drops them. The error
    // text is prefixed with the server name or "MCP", e.g. "search: timeout".
    if (!status || *status != "failed") return false;
    const std::string* error = params.find_text("error");
    if (!error) return true;
    const std::string* name = params.find_text("name");
    send(cx, event::Error{agent_error_text((name ? *name : std::string("MCP")) + ": " + *error)});
  } else if (method == "item/commandExecution/outputDelta") {
    const std::string* item_id = params.find_text("itemId");
    const std::string* delta = params.find_text("delta");
    if (!item_id || !delta || delta->empty()) return true;
    // Output is keyed as process work under the item id, so it joins the matching command entry.
    send_background(cx, background::OutputDelta{BackgroundWorkKey{BackgroundWorkKind::process, *item_id}, *delta});
  } else {
    return false;
  }
  return true;
}

// Errors mentioning "method not found" or "unsupported", in any case, mark listing as unsupported;
// other errors are dropped. Entries come from "data", else "items", else the whole non-null
// result. The reconcile is sent even when empty.
void settle_list(const rpc::Response& r, ReaderContext& cx) {
  if (const std::string* error = error_text(r)) {
    const std::string lower = utf8::to_lower(*error);
    if (lower.find("method not found") != std::string::npos || lower.find("unsupported") != std::string::npos) {
      std::lock_guard lock(cx.state->background_terminals.mu);
      cx.state->background_terminals.value.listing_unsupported = true;
    }
    return;
  }
  const json::Value* entries = r.result.find("data");
  if (!entries) entries = r.result.find("items");
  if (!entries && !r.result.is_null()) entries = &r.result;
  background::ReconcileProcesses reconcile;
  if (entries && entries->is_array()) {
    for (const json::Value& entry : entries->as_array())
      if (auto item = terminal_background_item(entry)) reconcile.items.push_back(std::move(*item));
  }
  send_background(cx, std::move(reconcile));
}

// An error gives StopFailed with Codex's text. An explicit terminated:false gives the "not
// running" failure. A missing or true flag reports the work as stopped.
void settle_terminate(const rpc::Response& r, BackgroundWorkKey key, ReaderContext& cx) {
  if (const std::string* error = error_text(r)) {
    send_background(cx, background::StopFailed{std::move(key), agent_error_text(*error)});
    return;
  }
  const json::Value* terminated = r.result.find("terminated");
  if (terminated && terminated->is_bool() && !terminated->as_bool()) {
    send_background(cx, background::StopFailed{std::move(key), i18n::translate("background.stop_not_running")});
    return;
  }
  BackgroundWorkItem stopped = BackgroundWorkItem::create(key.provider_id, "", BackgroundWorkStatus::stopped);
  stopped.key = std::move(key);
  stopped.background = true;
  send_background(cx, std::move(stopped));
}

// The turn ids of a "thread/turns/list" answer, in its order.
std::vector<std::string> listed_turn_ids(const json::Value& result) {
  // Turns without a text id are skipped, so the count can be below the listed turns.
  std::vector<std::string> ids;
  if (const json::Value* data = result.find("data"); data && data->is_array()) {
    for (const json::Value& turn : data->as_array())
      if (const std::string* id = turn.find_text("id")) ids.push_back(*id);
  }
  return ids;
}

// Settles the rollback that waits on this answer; false when none does. A rollback that
// needs another request (Codex does not know "thread/rollback", or the turns to leave
// had to be listed first) goes back to the writer.
bool settle_rollback(std::uint64_t id, const rpc::Response& r, ReaderContext& cx) {
  CodexThreadState& st = *cx.state;
  std::optional<PendingRollback> again;
  {
    std::lock_guard lock(st.pending_rollbacks.mu);
    auto it = st.pending_rollbacks.value.find(id);
    // Not a rollback reply: false lets reply() try forks next.
    if (it == st.pending_rollbacks.value.end()) return false;
    PendingRollback pending = std::move(it->second);
    st.pending_rollbacks.value.erase(it);
    const std::string* error = error_text(r);
    // From now on this run uses revert mode, and the program is remembered process-wide so later
    // tasks skip the refused request.
    if (pending.step == RollbackStep::rollback && refuses_as_unknown_method(r, "thread/rollback")) {
      st.rollback_by_revert.store(true);
      remember_lacks_thread_rollback(cx.program);
      again = std::move(pending);
    } else if (error) {
      (void)pending.reply.send(fail(agent_error_text(*error)));
    } else if (pending.step == RollbackStep::list_turns) {
      std::vector<std::string> newest_first = listed_turn_ids(r.result);
      // The listing is newest first. If it has enough turns it is stored oldest first and the
      // rollback is re-queued. For example, [c,b,a] with 2 turns stores [a,b,c].
      if (newest_first.size() < pending.turns) {
        (void)pending.reply.send(fail("Codex has no completed turn at that response."));
      } else {
        std::lock_guard turns_lock(st.turn_ids.mu);
        st.turn_ids.value.assign(newest_first.rbegin(), newest_first.rend());
        again = std::move(pending);
      }
    } else {
      {
        std::lock_guard turns_lock(st.turn_ids.mu);
        auto& turns = st.turn_ids.value;
        // Drops the newest turns, never going below empty. For example, 5 ids minus 2 leaves 3,
        // and 1 id minus 3 leaves none.
        turns.resize(turns.size() > pending.turns ? turns.size() - pending.turns : 0);
      }
      (void)pending.reply.send(std::optional<ProviderResumeCursor>());
    }
  }
  // Queued behind whatever the writer has yet to do; a writer that has ended drops it,
  // and with it the reply, so the caller stops waiting.
  if (again) (void)cx.commands.send(CodexCommand{command::Rollback{again->turns, std::move(again->reply)}});
  return true;
}

// With no "/thread/id" the reply is treated as unmatched. Otherwise the thread id is stored and
// the turn list is replaced in reply order. A non-blank name is sent as the title before
// Connected.
void settle_thread_opened(const rpc::Response& r, ReaderContext& cx) {
  const std::string* thread = pointer_text(r.result, "/thread/id");
  if (!thread) return fallback(r, cx);
  CodexThreadState& st = *cx.state;
  {
    std::lock_guard lock(st.thread_id.mu);
    st.thread_id.value = *thread;
  }
  {
    std::vector<std::string> ids;
    if (const json::Value* turns = json::pointer(r.result, "/thread/turns"); turns && turns->is_array()) {
      for (const json::Value& turn : turns->as_array())
        if (const std::string* id = turn.find_text("id")) ids.push_back(*id);
    }
    std::lock_guard lock(st.turn_ids.mu);
    st.turn_ids.value = std::move(ids);
  }
  if (const std::string* name = pointer_text(r.result, "/thread/name"); name && !utf8::trim(*name).empty())
    send(cx, event::AutoTitleUpdated{*name});
  send(cx, event::Connected{ProviderResumeCursor{cursor::Codex{*thread}}});
}

// Background lists and terminations are checked first. Id 1 is then taken as the thread-open
// reply. Any other id tries steers, rollbacks and forks before the fallback.
void reply(const rpc::Response& message, ReaderContext& cx) {
  auto id = message.id.number_u64();
  if (!id) return fallback(message, cx);
  CodexThreadState& st = *cx.state;
  {
    std::unique_lock lock(st.background_terminals.mu);
    auto& bt = st.background_terminals.value;
    if (bt.pending_lists.erase(*id)) {
      // The lock is released first because settle_list takes the same mutex when marking listing
      // unsupported.
      lock.unlock();
      return settle_list(message, cx);
    }
    if (auto it = bt.pending_terminates.find(*id); it != bt.pending_terminates.end()) {
      BackgroundWorkKey key = std::move(it->second);
      bt.pending_terminates.erase(it);
      lock.unlock();
      return settle_terminate(message, std::move(key), cx);
    }
  }
  const std::string* error = error_text(message);
  if (*id != 1) {
    {
      std::optional<std::string> steer;
      {
        std::lock_guard lock(st.pending_steers.mu);
        if (auto it = st.pending_steers.value.find(*id); it != st.pending_steers.value.end()) {
          steer = std::move(it->second);
          st.pending_steers.value.erase(it);
        }
      }
      if (steer) {
        // The steer text is handed back either way so the caller can match it.
        if (error) send(cx, event::SteerRejected{std::move(*steer), agent_error_text(*error)});
        else send(cx, event::SteerAccepted{std::move(*steer)});
        return;
      }
    }
    if (settle_rollback(*id, message, cx)) return;
    {
      std::optional<Sender<ForkReply>> waiting;
      {
        std::lock_guard lock(st.pending_forks.mu);
        if (auto it = st.pending_forks.value.find(*id); it != st.pending_forks.value.end()) {
          waiting = std::move(it->second);
          st.pending_forks.value.erase(it);
        }
      }
      if (waiting) {
        // An error fails the fork. Otherwise the new thread's id becomes the cursor, and a reply
        // without one fails.
        if (error) {
          (void)waiting->send(fail(agent_error_text(*error)));
        } else if (const std::string* thread = pointer_text(message.result, "/thread/id")) {
          (void)waiting->send(ProviderResumeCursor{cursor::Codex{*thread}});
        } else {
          (void)waiting->send(fail("Codex returned no forked thread ID."));
        }
        return;
      }
    }
    return fallback(message, cx);
  }
  settle_thread_opened(message, cx);
}

void start_title(ReaderContext& cx, std::string prompt) {
  // No TitleStarter means titling is off for this reader.
  if (!cx.title) return;
  TitleJob job{cx.commands, cx.title->binary, cx.title->cwd, prompt, cx.title->life, cx.title->timing};
  if (auto thread = spawn_named("orvo-codex-title",
                                [job = std::move(job)]() mutable { run_title_generation(std::move(job)); })) {
    // The title thread is detached and reports through the copied commands sender, not through
    // this reader.
    thread->detach();
    return;
  }
  // Titling is best effort, but a moment without threads does not leave the task
  // untitled for good: the prompt waits for the next turn's start.
  std::lock_guard lock(cx.state->title.mu);
  CodexTitleState& t = cx.state->title.value;
  t.started = false;
  // A prompt that has arrived since is kept rather than overwritten.
  if (!t.first_prompt) t.first_prompt = std::move(prompt);
}

// What is learnt, per program, about how its app server rolls a thread back.
struct RollbackMemory {
  // Process-wide and shared by all drivers; the mutex guards the set.
  std::mutex mu;
  std::set<ProgramIdentity> lacking;
};

RollbackMemory& rollback_memory() {
  // A function-local static, so it is built on first use without a race.
  static RollbackMemory memory;
  return memory;
}

}  // namespace

// Refusal is recognised three ways: the standard method-not-found code, "unknown variant `method`"
// matched with exact case, or "method not found" in any case. A reply with no error never counts.
bool refuses_as_unknown_method(const rpc::Response& answer, std::string_view method) {
  if (!answer.error) return false;
  const rpc::ErrorObject error = answer.error_object();
  if (error.code == rpc::method_not_found().code) return true;
  // The app server reads the method as a tagged variant and names one outside its list
  // so: "Invalid request: unknown variant `thread/rollback`, expected one of …".
  if (error.message.find("unknown variant `" + std::string(method) + "`") != std::string::npos) return true;
  return utf8::to_lower(error.message).find("method not found") != std::string::npos;
}

bool lacks_thread_rollback(const std::optional<ProgramIdentity>& program) {
  // Without a program identity nothing can be known, so the answer is false.
  if (!program) return false;
  RollbackMemory& memory = rollback_memory();
  std::lock_guard lock(memory.mu);
  return memory.lacking.contains(*program);
}

void remember_lacks_thread_rollback(const std::optional<ProgramIdentity>& program) {
  // Without a program identity nothing is stored.
  if (!program) return;
  RollbackMemory& memory = rollback_memory();
  std::lock_guard lock(memory.mu);
  memory.lacking.insert(*program);
}

void dispatch_message(rpc::Incoming message, ReaderContext& cx, CodexStreamState& stream) {
  // Absent params are read as a null value, so handlers can look fields up without checking.
  static const json::Value kNull;
  if (auto* n = std::get_if<rpc::Notification>(&message)) {
    const json::Value& params = n->params ? *n->params : kNull;
    if (!notification(n->method, nullptr, params, cx, stream)) server_request(n->method, nullptr, params, cx);
  } else if (auto* q = std::get_if<rpc::Request>(&message)) {
    const json::Value& params = q->params ? *q->params : kNull;
    if (!notification(q->method, &q->id, params, cx, stream)) server_request(q->method, &q->id, params, cx);
  } else if (auto* r = std::get_if<rpc::Response>(&message)) {
    reply(*r, cx);
  } else if (auto* p = std::get_if<rpc::Problem>(&message)) {
    // Invalid JSON and over-long lines share one message. A read failure gets its own.
    switch (p->kind) {
      case rpc::Problem::Kind::invalid_json:
      case rpc::Problem::Kind::line_too_long:
        send(cx, event::Error{i18n::translate_filled("errors.provider_invalid_json", {"provider", "error"},
                                                     {detail::kProvider, p->message})});
        break;
      case rpc::Problem::Kind::input_failed:
        send(cx, event::Error{i18n::translate_filled("errors.provider_transport_read", {"provider", "error"},
                                                     {detail::kProvider, p->message})});
        break;
      case rpc::Problem::Kind::malformed:
        break;  // an id without a method, result or error: nothing to settle
      // An error answering no request of ours settles nothing, but is what Codex said.
      case rpc::Problem::Kind::unmatched_error: send(cx, event::Error{agent_error_text(p->message)}); break;
    }
  }
}

namespace {

// Whether the message is a turn start of the task's own thread.
bool own_turn_start(const rpc::Incoming& message, ReaderContext& cx) {
  // Checked before dispatch because dispatch consumes the message.
  const std::string* method = nullptr;
  const std::optional<json::Value>* params = nullptr;
  if (auto* n = std::get_if<rpc::Notification>(&message)) {
    method = &n->method;
    params = &n->params;
  } else if (auto* q = std::get_if<rpc::Request>(&message)) {
    method = &q->method;
    params = &q->params;
  }
  // Without a threadId, or before our thread id is known, this is not our turn start.
  if (!method || *method != "turn/started" || !*params) return false;
  const std::string* about = (*params)->find_text("threadId");
  if (!about) return false;
  std::lock_guard lock(cx.state->thread_id.mu);
  return cx.state->thread_id.value == *about;
}

void maybe_start_title(ReaderContext& cx) {
  std::optional<std::string> prompt;
  {
    std::lock_guard lock(cx.state->title.mu);
    CodexTitleState& t = cx.state->title.value;
    if (t.enabled && !t.started) {
      prompt = std::exchange(t.first_prompt, std::nullopt);
      // started becomes true only when a prompt was waiting. A turn start that arrives before the
      // prompt leaves titling to the next turn start.
      t.started = prompt.has_value();
    }
  }
  if (prompt) start_title(cx, std::move(*prompt));
}

}  // namespace

// Each stdout line goes to the peer, and every message it produced is dispatched in order. A title
// starts only after its turn start is dispatched, so TurnStarted is sent first.
void read_messages(process::UniqueFd out, ReaderContext cx) {
  CodexStreamState stream;
  Receiver<rpc::Incoming> inbox = cx.peer->take_incoming();
  auto dispatch_arrived = [&] {
    while (auto message = inbox.try_recv()) {
      const bool turn_start = own_turn_start(*message, cx);
      dispatch_message(std::move(*message), cx, stream);
      if (turn_start) maybe_start_title(cx);
    }
  };
  auto failure = read_agent_lines(std::move(out), LineReader::kDefaultMaxLine, detail::kProvider, cx.events,
                                  [&](std::string line) {
                                    cx.peer->receive_line(line);
                                    dispatch_arrived();
                                  });
  // A read failure becomes an input_failed problem in the inbox.
  if (failure) {
    cx.peer->end_input(rpc::Problem{rpc::Problem::Kind::input_failed, *failure, json::Value()});
  } else {
    cx.peer->end_input();
  }
  // Drains whatever end_input queued, including that problem, before the thread ends.
  dispatch_arrived();
}

}  // namespace orvo::driver::codex
