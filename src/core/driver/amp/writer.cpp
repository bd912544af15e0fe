// The writer of Amp's standard input: prompts (the first one of a branch in its
// envelope) and steers, each one stream-json line.

#include "core/driver/agent_process.h"
#include "core/driver/amp/amp.h"
#include "core/driver/text.h"
#include "protocol/i18n.h"

namespace orvo::driver::amp {

namespace {

std::string amp_text(std::string_view key) { return i18n::translate_filled(key, {"provider"}, {kProvider}); }

class Writer {
 public:
  explicit Writer(WriterStart start) : s_(std::move(start)) {}

  // False once Amp can take nothing more.
  bool serve(Request request) {
    if (auto* p = std::get_if<request::Prompt>(&request.value)) return prompt(std::move(p->text));
    if (auto* s = std::get_if<request::Steer>(&request.value)) return steer(std::move(s->text));
    return true;  // nothing else reaches Amp
  }

 private:
  bool prompt(std::string text) {
    // Amp would take the prompt for its login code.
    std::optional<std::string> login;
    {
      std::lock_guard lock(s_.login->mu);
      login = s_.login->value;
    }
    if (login) {
      (void)s_.events.send(event::Error{std::move(*login)});
      (void)s_.events.send(event::TurnFinished{false, amp_text("errors.provider_receive_prompt")});
      return true;
    }
    if (s_.branch_context) text = branch_envelope(*s_.branch_context, text);
    s_.turn->open();
    (void)s_.events.send(event::TurnStarted{});
    if (auto failure = write_all(s_.stdin_fd.get(), user_line(text, false))) {
      (void)s_.events.send(event::Error{transport_write_failed(kProvider, *failure)});
      if (s_.turn->take()) {
        (void)s_.events.send(event::TurnFinished{false, amp_text("errors.provider_receive_prompt")});
      }
      return false;
    }
    s_.branch_context.reset();
    return true;
  }

  bool steer(std::string text) {
    if (!s_.turn->is_open()) {
      (void)s_.events.send(event::SteerRejected{std::move(text), amp_text("errors.provider_no_active_turn")});
      return true;
    }
    if (auto failure = write_all(s_.stdin_fd.get(), user_line(text, true))) {
      (void)s_.events.send(event::SteerRejected{std::move(text), transport_write_failed(kProvider, *failure)});
      (void)s_.events.send(event::Error{amp_text("errors.provider_transport_write_short")});
      if (s_.turn->take()) {
        (void)s_.events.send(event::TurnFinished{false, amp_text("errors.provider_stopped_receiving")});
      }
      return false;
    }
    (void)s_.events.send(event::SteerAccepted{std::move(text)});
    return true;
  }

  WriterStart s_;
};

}  // namespace

void run_writer(WriterStart start) {
  Receiver<Request> requests = std::move(start.requests);
  std::shared_ptr<WriterGate> gate = start.gate;
  Writer writer(std::move(start));
  serve_requests(requests, [&](Request r) { return gate->serve([&] { return writer.serve(std::move(r)); }); });
  // Leaving closes Amp's standard input: Amp ends by itself.
}

}  // namespace orvo::driver::amp
