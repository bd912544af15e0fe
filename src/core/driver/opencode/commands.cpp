// The command loop: the one thread that posts a task's prompts, steers, aborts and
// answers to its OpenCode server.

#include "core/driver/opencode/opencode.h"
#include "protocol/i18n.h"

namespace orvo::driver::opencode {

namespace {

constexpr std::uint64_t kRequestTimeout = 10;

std::string provider_text(std::string_view key) { return i18n::translate_filled(key, {"provider"}, {kProvider}); }

std::string failure_text(std::string_view key, const Error& error) {
  return i18n::translate_filled(key, {"provider", "error"}, {kProvider, error.message()});
}

class Loop {
 public:
  explicit Loop(CommandLoopStart& s)
      : s_(s), session_path_("/session/" + opencode::encode_path_segment(s.session_id)) {}

  Result<json::Value> post(const std::string& path, std::optional<json::Value> body) {
    return opencode::server_request(s_.lease->server(), "POST", path, body, kRequestTimeout);
  }

  void send(DriverEvent e) { (void)s_.events.send(std::move(e)); }

  void on(request::Prompt& c) {
    {
      std::lock_guard lock(s_.turn->mu);
      s_.turn->active = true;
      ++s_.turn->unrecorded;
      // This prompt's own run ends with an idle session of its own.
      s_.turn->idle_pending = false;
    }
    send(event::TurnStarted{});
    auto r = post(session_path_ + "/prompt_async", prompt_body(c.text, s_.model, s_.agent));
    if (r) return;
    send(event::Error{failure_text("errors.provider_rejected_prompt_detail", r.error())});
    bool was_active = false;
    {
      std::lock_guard lock(s_.turn->mu);
      was_active = s_.turn->active;
      s_.turn->end();
    }
    if (was_active) send(event::TurnFinished{false, provider_text("errors.provider_start_turn")});
  }

  void on(request::Steer& c) {
    bool active = false;
    {
      std::lock_guard lock(s_.turn->mu);
      active = s_.turn->active;
      if (active) ++s_.turn->unrecorded;
    }
    if (!active) return send(event::SteerRejected{std::move(c.text), provider_text("errors.provider_no_active_turn")});
    auto r = post(session_path_ + "/prompt_async", prompt_body(c.text, s_.model, s_.agent));
    if (r) return send(event::SteerAccepted{std::move(c.text)});
    {
      std::lock_guard lock(s_.turn->mu);
      if (s_.turn->unrecorded > 0) --s_.turn->unrecorded;
    }
    send(event::SteerRejected{std::move(c.text), failure_text("errors.provider_rejected_steer", r.error())});
  }

  void on(request::Cancel&) { cancel(false); }
  void on(request::CancelAgain&) { cancel(true); }

  void cancel(bool again) {
    if (!again) {
      // What OpenCode has accepted but not recorded yet would run after the abort.
      std::lock_guard lock(s_.turn->mu);
      if (s_.turn->active) s_.turn->to_cancel = s_.turn->unrecorded;
    }
    if (auto r = post(session_path_ + "/abort", std::nullopt); !r)
      send(event::Error{failure_text("errors.stop_provider", r.error())});
    if (!again) return;
    // The abort is through: a turn whose session went idle meanwhile ends now.
    bool ended = false;
    {
      std::lock_guard lock(s_.turn->mu);
      if (s_.turn->recancels > 0) --s_.turn->recancels;
      if (s_.turn->active && s_.turn->idle_pending && s_.turn->may_end()) {
        s_.turn->end();
        ended = true;
      }
    }
    if (ended) send(event::TurnFinished{true, std::nullopt});
  }

  void on(request::PermissionReply& c) {
    json::Value body = json::Value::object();
    body.push("reply", c.reply);
    if (auto r = post("/permission/" + opencode::encode_path_segment(c.request_id) + "/reply", std::move(body)); !r) {
      send(event::Error{failure_text("errors.answer_provider_permission", r.error())});
    }
  }

  void on(request::RespondUserInput& c) {
    json::Value answers = json::Value::array();
    for (const UserInputAnswer& a : c.answers) {
      json::Value labels = json::Value::array();
      for (const std::string& label : a.answers) labels.push(label);
      answers.push(std::move(labels));
    }
    json::Value body = json::Value::object();
    body.push("answers", std::move(answers));
    if (auto r = post("/question/" + opencode::encode_path_segment(c.request_id) + "/reply", std::move(body)); !r) {
      send(event::Error{failure_text("errors.answer_provider_question", r.error())});
    }
  }

  // The requests this loop does not serve.
  template <class Other>
  void on(Other&) {}

 private:
  CommandLoopStart& s_;
  std::string session_path_;
};

}  // namespace

json::Value prompt_body(std::string_view text, const std::optional<std::string>& model, std::string_view agent) {
  json::Value body = json::Value::object();
  body.push("agent", agent);
  json::Value part = json::Value::object();
  part.push("type", "text");
  part.push("text", text);
  json::Value parts = json::Value::array();
  parts.push(std::move(part));
  body.push("parts", std::move(parts));
  if (model) {
    if (std::size_t slash = model->find('/'); slash != std::string::npos) {
      json::Value m = json::Value::object();
      m.push("providerID", model->substr(0, slash));
      m.push("modelID", model->substr(slash + 1));
      body.push("model", std::move(m));
    }
  }
  return body;
}

void command_loop(CommandLoopStart start) {
  Loop loop(start);
  // No longer than a request may take: a server that never opens the stream still gets
  // the requests, and what it refuses is reported.
  (void)start.stream->wait_set_up(std::chrono::seconds(kRequestTimeout));
  while (auto next = start.commands.recv()) {
    if (std::holds_alternative<request::Shutdown>(next->value)) break;
    // Under the gate, so that what a request reports comes before the stream's
    // processExited; nothing is sent once the server has ended.
    const bool served = start.link.gate->serve([&] {
      if (!start.link.usable(*start.stream)) return false;
      std::visit([&](auto& c) { loop.on(c); }, next->value);
      return true;
    });
    if (!served) break;
  }
}

}  // namespace orvo::driver::opencode
