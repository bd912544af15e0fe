// The writer thread: the only writer to the app server's standard input.

#include <algorithm>
#include <cstdint>
#include <thread>

#include "base/utf8.h"
#include "core/driver/codex/codex.h"
#include "core/driver/codex/internal.h"
#include "core/driver/text.h"
#include "protocol/i18n.h"

namespace orvo::driver::codex {

// Owns every write to the main Codex app server. client_loop builds a Writer, which sends the
// handshake and opens or resumes the thread under the gate, then handles one CodexCommand at a
// time, and closes standard input at the end. Answers are settled by the reader, which the Writer
// meets only through the shared CodexThreadState: it reads the thread and turn ids from it, and
// fills the pending steer, rollback, fork and background-terminal maps before each send.
// access_policy, thread_params and turn_start_params set the approval and sandbox values sent with
// threads and turns.
AccessPolicy access_policy(InteractionMode interaction, RuntimeMode runtime) {
  // Plan interaction overrides every runtime mode: read-only, with no approval requests.
  if (interaction == InteractionMode::plan) return {"never", "read-only", "user"};
  switch (runtime) {
    case RuntimeMode::plan: return {"never", "read-only", "user"};
    case RuntimeMode::ask: return {"untrusted", "read-only", "user"};
    case RuntimeMode::auto_accept_edits: return {"on-request", "workspace-write", "user"};
    case RuntimeMode::auto_: return {"on-request", "workspace-write", "auto_review"};
    case RuntimeMode::full_access: return {"never", "danger-full-access", "user"};
  }
  // Reached only for a runtime value outside the listed cases; it gets the ask settings.
  return {"untrusted", "read-only", "user"};
}

json::Value initialize_params(std::string_view client_name, std::string_view client_title) {
  json::Value info = json::Value::object();
  info.push("name", client_name);
  info.push("title", client_title);
  info.push("version", "0.0.4");
  json::Value capabilities = json::Value::object();
  capabilities.push("experimentalApi", true);
  json::Value params = json::Value::object();
  params.push("clientInfo", std::move(info));
  params.push("capabilities", std::move(capabilities));
  return params;
}

json::Value thread_params(const CodexWriterSetup& setup, const AccessPolicy& policy) {
  json::Value params = json::Value::object();
  // A resumed thread is named by threadId and gets no serviceName; a new thread gets serviceName
  // instead.
  if (setup.resume_thread_id) params.push("threadId", *setup.resume_thread_id);
  params.push("cwd", setup.cwd);
  params.push("approvalPolicy", policy.approval_policy);
  params.push("sandbox", policy.sandbox);
  params.push("approvalsReviewer", policy.approvals_reviewer);
  if (!setup.resume_thread_id) params.push("serviceName", "orvo");
  if (setup.model) params.push("model", *setup.model);
  if (setup.service_tier) params.push("serviceTier", *setup.service_tier);
  return params;
}

namespace {

json::Value text_input(std::string_view text) {
  json::Value item = json::Value::object();
  item.push("type", "text");
  item.push("text", text);
  return json::Array{std::move(item)};
}

}  // namespace

json::Value turn_start_params(std::string_view thread_id, std::string_view text, const AccessPolicy& policy,
                              const std::optional<std::string>& model, const std::optional<std::string>& effort,
                              const std::optional<std::string>& service_tier) {
  json::Value sandbox = json::Value::object();
  // Maps the thread's sandbox name to the turn's type, e.g. workspace-write becomes
  // workspaceWrite; any name other than the two checked also becomes workspaceWrite.
  sandbox.push("type", policy.sandbox == "danger-full-access" ? "dangerFullAccess"
                       : policy.sandbox == "read-only"        ? "readOnly"
                                                              : "workspaceWrite");
  json::Value params = json::Value::object();
  params.push("threadId", thread_id);
  params.push("input", text_input(text));
  params.push("approvalPolicy", policy.approval_policy);
  params.push("approvalsReviewer", policy.approvals_reviewer);
  params.push("sandboxPolicy", std::move(sandbox));
  params.push("summary", "auto");
  if (model) params.push("model", *model);
  if (effort) params.push("effort", *effort);
  if (service_tier) params.push("serviceTier", *service_tier);
  return params;
}

namespace {

class Writer {
 public:
  explicit Writer(CodexWriterSetup s)
      : s_(std::move(s)),
        policy_(access_policy(s_.plan ? InteractionMode::plan : InteractionMode::build, s_.runtime_mode)),
        model_(s_.model),
        effort_(s_.reasoning_effort),
        service_tier_(s_.service_tier) {}

  void run() {
    block_pipe_signal();
    // Commands are served only if set_up succeeds; a failed handshake goes straight to closing
    // input.
    if (s_.gate->serve([this] { return set_up(); })) {
      serve_requests(s_.commands,
                     [this](CodexCommand c) { return s_.gate->serve([&] { return handle(std::move(c)); }); });
    }
    // Codex sees the end of its input and ends by itself.
    s_.stdin_sink->close();
  }

 private:
  CodexThreadState& st() { return *s_.state; }

  // A request whose answer the reader settles; the error text of a failed write.
  std::optional<std::string> request(json::Value id, std::string_view method, json::Value params) {
    // A returned text means the write failed; a real answer arrives through the reader, not here.
    auto sent = s_.peer->send_request(std::move(id), method, std::move(params));
    if (!sent) return sent.error().message();
    return std::nullopt;
  }

  bool set_up() {
    // A failed initialize request or a failed initialized notification ends set-up with the same
    // error event.
    if (request(0, "initialize", initialize_params("orvo", "Orvo")) ||
        !s_.peer->notify("initialized", json::Value::object())) {
      (void)s_.events.send(event::Error{i18n::translate("errors.initialize_codex_app_server")});
      return false;
    }
    if (s_.skill_root) {
      json::Value params = json::Value::object();
      params.push("extraRoots", json::Array{json::Value(utf8::lossy(s_.skill_root->string()))});
      // A string id, so it cannot clash with the numeric ids that next_id hands out.
      if (request("orvo-computer-use-skill", "skills/extraRoots/set", std::move(params))) {
        (void)s_.events.send(event::Error{i18n::translate("errors.register_computer_use_skill")});
        return false;
      }
    }
    // A failed thread request shows later, when a command waits for the thread in vain.
    (void)request(1, s_.resume_thread_id ? "thread/resume" : "thread/start", thread_params(s_, policy_));
    return true;
  }

  // The first id handed out is 11, since the counter starts at 10, which keeps command ids apart
  // from the handshake ids 0 and 1.
  std::uint64_t next_id() { return ++next_request_id_; }

  std::optional<std::string> wait_for_thread_id() {
    // Checks up to thread_checks times and sleeps thread_poll between checks but not after the
    // last, e.g. 3 checks at 100 ms wait about 200 ms at most.
    for (std::uint32_t check = 0; check < s_.timing.thread_checks; ++check) {
      {
        std::lock_guard lock(st().thread_id.mu);
        if (st().thread_id.value) return st().thread_id.value;
      }
      if (check + 1 < s_.timing.thread_checks) std::this_thread::sleep_for(s_.timing.thread_poll);
    }
    return std::nullopt;
  }

  // The thread and its active turn, without waiting.
  std::optional<std::pair<std::string, std::string>> active_turn() {
    // Both locks are held, so the thread id and turn id are read as one consistent pair.
    std::lock_guard thread_lock(st().thread_id.mu);
    std::lock_guard turn_lock(st().active_turn_id.mu);
    if (!st().thread_id.value || !st().active_turn_id.value) return std::nullopt;
    return std::pair{*st().thread_id.value, *st().active_turn_id.value};
  }

  // Reports a write failure that ends the writer; false then.
  bool ended_by(std::optional<std::string> failure) {
    // No failure means true, and command handling goes on.
    if (!failure) return true;
    (void)s_.events.send(event::Error{transport_write_failed(detail::kProvider, *failure)});
    return false;
  }
  bool request_or_end(std::string_view method, json::Value params) {
    return ended_by(request(next_id(), method, std::move(params)));
  }
  bool answer_or_end(const json::Value& id, json::Value result) {
    auto sent = s_.peer->respond(id, std::move(result));
    return ended_by(sent ? std::nullopt : std::optional<std::string>(sent.error().message()));
  }

  // The JSON id Codex gave the request, as it gave it.
  json::Value server_request_id(const std::string& text) {
    {
      // A recorded id is taken out of open_requests, so it is used once; unknown text is rebuilt
      // by json_request_id, e.g. "42" becomes 42.
      std::lock_guard lock(st().open_requests.mu);
      auto it = st().open_requests.value.find(text);
      if (it != st().open_requests.value.end()) {
        json::Value id = std::move(it->second);
        st().open_requests.value.erase(it);
        return id;
      }
    }
    return json_request_id(text);
  }

  bool handle(CodexCommand cmd) {
    return std::visit([this](auto&& c) { return on(std::move(c)); }, std::move(cmd.value));
  }

  bool on(command::Prompt c) {
    auto thread = wait_for_thread_id();
    // A missing thread is reported but returns true, so the writer keeps serving.
    if (!thread) {
      (void)s_.events.send(event::Error{i18n::translate("errors.codex_thread_open_incomplete")});
      return true;
    }
    {
      std::lock_guard lock(st().title.mu);
      CodexTitleState& t = st().title.value;
      // Only the first prompt is kept for titling, and only while titling is enabled and has not
      // started.
      if (t.enabled && !t.started && !t.first_prompt) t.first_prompt = c.text;
    }
    return request_or_end("turn/start", turn_start_params(*thread, c.text, policy_, model_, effort_, service_tier_));
  }

  bool on(command::Steer c) {
    auto turn = active_turn();
    if (!turn) {
      (void)s_.events.send(
          event::SteerRejected{std::move(c.text), detail::provider_text("errors.provider_no_active_turn")});
      return true;
    }
    const std::uint64_t id = next_id();
    {
      std::lock_guard lock(st().pending_steers.mu);
      // Recorded before sending so the reader can match the answer to the text; a failed write
      // takes it back below and rejects the steer with its text.
      st().pending_steers.value[id] = c.text;
    }
    json::Value params = json::Value::object();
    params.push("threadId", turn->first);
    params.push("expectedTurnId", turn->second);
    params.push("input", text_input(c.text));
    if (auto failure = request(id, "turn/steer", std::move(params))) {
      std::lock_guard lock(st().pending_steers.mu);
      auto it = st().pending_steers.value.find(id);
      // The reader may have settled the entry already; if it is gone, nothing more is sent.
      if (it != st().pending_steers.value.end()) {
        (void)s_.events.send(
            event::SteerRejected{std::move(it->second), transport_write_failed(detail::kProvider, *failure)});
        st().pending_steers.value.erase(it);
      }
    }
    return true;
  }

  bool on(command::Cancel) {
    auto turn = active_turn();
    // With no active turn there is nothing to interrupt, and that is not an error.
    if (!turn) return true;
    json::Value params = json::Value::object();
    params.push("threadId", turn->first);
    params.push("turnId", turn->second);
    return request_or_end("turn/interrupt", std::move(params));
  }

  bool on(command::Respond c) {
    json::Value result = json::Value::object();
    result.push("decision", std::move(c.option_id));
    return answer_or_end(server_request_id(c.request_id), std::move(result));
  }

  bool on(command::RespondUserInput c) {
    json::Value answers = json::Value::object();
    for (UserInputAnswer& a : c.answers) {
      json::Array texts;
      for (std::string& t : a.answers) texts.emplace_back(std::move(t));
      json::Value entry = json::Value::object();
      entry.push("answers", std::move(texts));
      answers.set(a.question_id, std::move(entry));
    }
    json::Value result = json::Value::object();
    result.push("answers", std::move(answers));
    return answer_or_end(server_request_id(c.request_id), std::move(result));
  }

  bool on(command::Rollback c) {
    auto thread = wait_for_thread_id();
    if (!thread) {
      (void)c.reply.send(fail("Codex did not finish opening its thread."));
      return true;
    }
    json::Value params = json::Value::object();
    params.push("threadId", *thread);
    // Without revert mode the rollback goes by count alone; otherwise it needs a turn id for
    // thread/revert.
    if (!st().rollback_by_revert.load()) {
      params.push("numTurns", c.turns);
      send_rollback_step("thread/rollback", std::move(params), PendingRollback{c.turns, std::move(c.reply)});
      return true;
    }
    if (c.turns == 0) {
      (void)c.reply.send(std::optional<ProviderResumeCursor>());
      return true;
    }
    // The oldest turn to leave; it and every later one go.
    std::optional<std::string> before;
    {
      std::lock_guard lock(st().turn_ids.mu);
      const auto& turns = st().turn_ids.value;
      // e.g. with turn ids [a, b, c, d] and turns 2, c is chosen, so c and d go; with turns 5 no
      // id is known here.
      if (c.turns <= turns.size()) before = turns[turns.size() - c.turns];
    }
    if (before) {
      params.push("beforeTurnId", std::move(*before));
      send_rollback_step("thread/revert", std::move(params),
                         PendingRollback{c.turns, std::move(c.reply), RollbackStep::revert});
      return true;
    }
    // Fewer turns known than to leave: the thread's newest turns first, then the revert.
    params.push("limit", std::min<std::uint64_t>(c.turns, UINT32_MAX));
    params.push("sortDirection", "desc");
    params.push("itemsView", "notLoaded");
    send_rollback_step("thread/turns/list", std::move(params),
                       PendingRollback{c.turns, std::move(c.reply), RollbackStep::list_turns});
    return true;
  }

  // Sends one request of a rollback, recorded for the reader first; a failed write is
  // the rollback's reply.
  void send_rollback_step(std::string_view method, json::Value params, PendingRollback pending) {
    const std::uint64_t id = next_id();
    {
      std::lock_guard lock(st().pending_rollbacks.mu);
      st().pending_rollbacks.value.emplace(id, std::move(pending));
    }
    if (auto failure = request(id, method, std::move(params))) {
      std::lock_guard lock(st().pending_rollbacks.mu);
      auto it = st().pending_rollbacks.value.find(id);
      if (it != st().pending_rollbacks.value.end()) {
        (void)it->second.reply.send(fail("Codex transport write failed: " + *failure));
        st().pending_rollbacks.value.erase(it);
      }
    }
  }

  bool on(command::Fork c) {
    auto thread = wait_for_thread_id();
    if (!thread) {
      (void)c.reply.send(fail("Codex did not finish opening its thread."));
      return true;
    }
    std::string last_turn;
    {
      std::lock_guard lock(st().turn_ids.mu);
      const auto& turns = st().turn_ids.value;
      // At least one turn must remain: with [a, b, c], 0 forks at c, 2 forks at a, and 3 is
      // refused.
      if (c.turns_to_remove >= turns.size()) {
        (void)c.reply.send(fail("Codex has no completed turn at that response."));
        return true;
      }
      last_turn = turns[turns.size() - 1 - c.turns_to_remove];
    }
    const std::uint64_t id = next_id();
    {
      std::lock_guard lock(st().pending_forks.mu);
      st().pending_forks.value.emplace(id, std::move(c.reply));
    }
    json::Value params = json::Value::object();
    params.push("threadId", *thread);
    params.push("lastTurnId", std::move(last_turn));
    if (auto failure = request(id, "thread/fork", std::move(params))) {
      std::lock_guard lock(st().pending_forks.mu);
      auto it = st().pending_forks.value.find(id);
      // The reader may have answered first; only an entry still present gets the failure reply.
      if (it != st().pending_forks.value.end()) {
        (void)it->second.send(fail("Codex transport write failed: " + *failure));
        st().pending_forks.value.erase(it);
      }
    }
    return true;
  }

  bool on(command::ApplyOptions c) {
    model_ = std::move(c.options.model);
    effort_ = std::move(c.options.reasoning_effort);
    service_tier_ = std::move(c.options.service_tier);
    return true;
  }

  bool on(command::RefreshBackgroundWork) {
    {
      std::lock_guard lock(st().background_terminals.mu);
      // Once listing is marked unsupported, a refresh is skipped without waiting for the thread.
      if (st().background_terminals.value.listing_unsupported) return true;
    }
    auto thread = wait_for_thread_id();
    if (!thread) return true;
    const std::uint64_t id = next_id();
    {
      std::lock_guard lock(st().background_terminals.mu);
      // The id is recorded so the reader can recognise this answer; one page of at most 100
      // entries, from the start, is asked for.
      st().background_terminals.value.pending_lists.insert(id);
    }
    json::Value params = json::Value::object();
    params.push("threadId", *thread);
    params.push("cursor", nullptr);
    params.push("limit", 100);
    return ended_by(request(id, "thread/backgroundTerminals/list", std::move(params)));
  }

  bool on(command::StopBackgroundWork c) {
    auto thread = wait_for_thread_id();
    if (!thread) {
      (void)s_.events.send(event::BackgroundWork{BackgroundWorkEvent{
          background::StopFailed{std::move(c.key), i18n::translate("errors.codex_thread_open_incomplete")}}});
      return true;
    }
    const std::uint64_t id = next_id();
    {
      std::lock_guard lock(st().background_terminals.mu);
      // The key is kept under the request id for the reader to match with the terminate answer.
      st().background_terminals.value.pending_terminates[id] = std::move(c.key);
    }
    json::Value params = json::Value::object();
    params.push("threadId", *thread);
    params.push("processId", std::move(c.control_id));
    return ended_by(request(id, "thread/backgroundTerminals/terminate", std::move(params)));
  }

  bool on(command::SetTitle c) {
    auto thread = wait_for_thread_id();
    if (!thread) return true;
    (void)s_.events.send(event::AutoTitleUpdated{c.title});
    json::Value params = json::Value::object();
    params.push("threadId", *thread);
    params.push("name", std::move(c.title));
    return request_or_end("thread/name/set", std::move(params));
  }

  // Returns false unconditionally, where every other handler does so only after a failed write.
  bool on(command::Shutdown) { return false; }
  // Requests of other drivers.
  template <class Other>
  bool on(Other&&) {
    // Any other command variant is ignored and handling goes on.
    return true;
  }

  CodexWriterSetup s_;
  AccessPolicy policy_;
  std::optional<std::string> model_, effort_, service_tier_;
  std::uint64_t next_request_id_ = 10;
};

}  // namespace

void client_loop(CodexWriterSetup setup) { Writer(std::move(setup)).run(); }

}  // namespace orvo::driver::codex
