// The end of a prompt turn: the prompts in flight and how the last one's reply ends it.

#include "core/driver/acp/acp.h"
#include "protocol/i18n.h"

namespace orvo::driver::acp {

namespace {

// Each enumerator has a wire string of the same spelling, which `stop_reason` maps to it.
enum class StopReason { end_turn, max_tokens, max_turn_requests, refusal, cancelled };

// Unknown or missing reasons count as an ordinary end.
StopReason stop_reason(const std::string* text) {
  // A reply without a `stopReason` text ends the turn normally.
  if (!text) return StopReason::end_turn;
  if (*text == "max_tokens") return StopReason::max_tokens;
  if (*text == "max_turn_requests") return StopReason::max_turn_requests;
  if (*text == "refusal") return StopReason::refusal;
  if (*text == "cancelled") return StopReason::cancelled;
  return StopReason::end_turn;
}

// Sends exactly one `TurnFinished` and returns whether the turn counts as a success; only
// `end_turn` and `cancelled` do.
bool report_stop(StopReason reason, const DriverEventSender& events) {
  switch (reason) {
    case StopReason::end_turn:
    case StopReason::cancelled: (void)events.send(event::TurnFinished{true, std::nullopt}); return true;
    case StopReason::max_tokens:
      (void)events.send(event::TurnFinished{false, i18n::translate("session.agent_ran_out_of_context")});
      return false;
    case StopReason::max_turn_requests:
      (void)events.send(event::TurnFinished{
          false, i18n::translate_filled("session.agent_stopped_reason", {"reason"}, {"max_turn_requests"})});
      return false;
    case StopReason::refusal:
      (void)events.send(event::TurnFinished{false, i18n::translate("session.agent_declined_turn")});
      return false;
  }
  return false;
}

// Sends the error, then a failed `TurnFinished` with no message of its own, and returns false so
// callers can return it directly.
bool report_failure(std::string message, const DriverEventSender& events) {
  (void)events.send(event::Error{std::move(message)});
  (void)events.send(event::TurnFinished{false, std::nullopt});
  return false;
}

}  // namespace

// Returns true only when this removal empties the list. For example, with two prompts in flight,
// the first reply gives false and the second gives true. An id that is not listed, such as a reply
// already handled, gives false, so callers report nothing.
bool remove_pending_prompt(PendingPrompts& prompts, const json::Value& request_id) {
  std::lock_guard lock(prompts.mu);
  auto& list = prompts.list;
  for (auto it = list.begin(); it != list.end(); ++it) {
    // Ids of different kinds never match: the number 1 is not the text "1".
    if (it->request_id.kind() == request_id.kind() && it->request_id == request_id) {
      list.erase(it);
      return list.empty();
    }
  }
  return false;
}

bool report_prompt_outcome(const Result<rpc::Response>& reply, const std::optional<std::string>& kimi_failure,
                           const DriverEventSender& events) {
  // The checks run in order: transport failure, then the agent's error object, then the Kimi
  // failure, and only then the stop reason.
  if (!reply) return report_failure(reply.error().message(), events);
  if (!reply->ok()) return report_failure(reply->error_object().text(), events);
  if (kimi_failure) return report_failure(*kimi_failure, events);
  return report_stop(stop_reason(reply->result.find_text("stopReason")), events);
}

std::optional<std::string> finish_xai_prompt_complete(const json::Value* params, PendingPrompts& prompts,
                                                      const DriverEventSender& events) {
  // Missing params or a missing `sessionId` leave the list untouched.
  const std::string* session_id = params ? params->find_text("sessionId") : nullptr;
  if (!session_id) return std::nullopt;
  const std::string* prompt_id = params->find_text("promptId");
  {
    std::lock_guard lock(prompts.mu);
    auto& list = prompts.list;
    auto it = std::find_if(list.begin(), list.end(), [&](const PendingPrompt& p) {
      // Without a `promptId`, the first pending prompt of that session matches.
      return p.session_id == *session_id && (!prompt_id || p.prompt_id == *prompt_id);
    });
    if (it == list.end()) return std::nullopt;
    list.erase(it);
    // Prompts still in flight keep the turn open, so nothing is reported yet.
    if (!list.empty()) return std::nullopt;
  }
  // The lock is released before events are sent. The session id is returned only for a successful
  // stop.
  if (!report_stop(stop_reason(params->find_text("stopReason")), events)) return std::nullopt;
  return *session_id;
}

}  // namespace orvo::driver::acp
