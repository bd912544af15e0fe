// What an ACP agent asks of the user in the middle of a turn: permission to run a tool,
// and questions (Cursor's and xAI's forms), with the answers in each agent's own shape.

#include <span>

#include "base/utf8.h"
#include "core/driver/acp/acp.h"
#include "core/driver/text.h"
#include "protocol/i18n.h"

namespace orvo::driver::acp {

namespace {

// A null object, a missing member or a member that is not an array all give null, so callers can
// chain lookups without checking each step.
const json::Array* array_member(const json::Value* object, std::string_view key) {
  const json::Value* v = object ? object->find(key) : nullptr;
  return v ? v->if_array() : nullptr;
}

const json::Value* tool_call_of(const json::Value* params) { return params ? params->find("toolCall") : nullptr; }

// The first option of `kind`, in the agent's order.
const std::string* option_of_kind(const json::Value* params, std::string_view kind) {
  if (const json::Array* options = array_member(params, "options")) {
    for (const json::Value& o : *options) {
      const std::string* k = o.find_text("kind");
      const std::string* id = o.find_text("optionId");
      // Entries that lack a kind or an optionId are passed over rather than ending the search.
      if (k && id && *k == kind) return id;
    }
  }
  return nullptr;
}

// The answer texts of the first answer naming one of `ids`, or none.
const std::vector<std::string>* answer_for(const std::vector<UserInputAnswer>& answers,
                                           std::initializer_list<std::string_view> ids) {
  // Answers are tried in order and every id is tried against each one, so the first answer
  // matching any id wins, not the first id.
  for (const UserInputAnswer& a : answers)
    for (std::string_view id : ids)
      if (a.question_id == id) return &a.answers;
  return nullptr;
}

// The Cursor form reads "prompt" and "allowMultiple"; the xAI form reads "question" and
// "multiSelect". Headers are numbered by position in the array, and skipped elements still count:
// when the second question is blank, the third is still headed "Question 3".
std::vector<UserInputQuestion> build_questions(const json::Value& payload, bool xai) {
  std::vector<UserInputQuestion> out;
  const json::Array* elements = array_member(&payload, "questions");
  if (!elements) return out;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const json::Value& e = (*elements)[i];
    if (!e.is_object()) continue;
    auto text = trimmed_text(e, xai ? "question" : "prompt");
    if (!text) continue;
    UserInputQuestion q;
    const std::string* id = e.find_text("id");
    // A question without an id, or with an empty one, is named by its trimmed text, and answers
    // must come back under that name.
    q.id = id && !id->empty() ? *id : *text;
    q.header = xai ? "Question " + std::to_string(i + 1) : "Question";
    q.question = std::move(*text);
    if (const json::Array* options = array_member(&e, "options")) {
      if (xai) {
        std::span<const json::Value> rest(*options);
        while (auto option = question_option(rest)) q.options.push_back(std::move(*option));
      } else {
        for (const json::Value& o : *options) {
          if (!o.is_object()) continue;
          // For Cursor, the same trimmed label fills both fields of the option.
          if (auto label = trimmed_text(o, "label")) q.options.push_back(UserInputOption{*label, *label});
        }
      }
    }
    // A question with no usable option gets a single default one, so the user can still answer it.
    if (q.options.empty()) q.options.push_back(UserInputOption{"OK", "Continue"});
    q.multi_select = e.find_bool(xai ? "multiSelect" : "allowMultiple").value_or(false);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace

// Each content element's text is taken from /content/text, or else from its own text member. Blank
// texts are skipped, and the trimmed rest are joined with newlines and cut to 400 characters.
// Example: "  a ", "", "b" gives "a\nb". None means no element had text.
std::optional<std::string> permission_reason(const json::Value* params) {
  const json::Array* content = array_member(tool_call_of(params), "content");
  if (!content) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const json::Value& element : *content) {
    const json::Value* text = json::pointer(element, "/content/text");
    if (!text && element.is_object()) text = element.find("text");
    if (!text || !text->is_string()) continue;
    std::string_view trimmed = utf8::trim(text->as_string());
    if (trimmed.empty()) continue;
    if (any) joined += '\n';
    joined += trimmed;
    any = true;
  }
  if (!any) return std::nullopt;
  return truncate_chars(joined, 400);
}

// The title falls back to a generic translated text. The detail prefers the tool's content, then
// "wants to <kind>", then a generic request.
event::Permission permission_event(std::string request_id, const json::Value* params) {
  event::Permission p;
  p.request_id = std::move(request_id);
  const json::Value* tool = tool_call_of(params);
  const std::string* title = tool ? tool->find_text("title") : nullptr;
  p.title = title ? *title : i18n::translate("permission.run_a_tool");
  if (auto reason = permission_reason(params)) {
    p.detail = std::move(*reason);
  } else if (const std::string* kind = tool ? tool->find_text("kind") : nullptr) {
    p.detail = i18n::translate_filled("permission.agent_wants_to", {"action"}, {*kind});
  } else {
    p.detail = i18n::translate("permission.agent_asks_for_permission");
  }
  if (const json::Array* options = array_member(params, "options")) {
    for (const json::Value& o : *options) {
      const std::string* id = o.find_text("optionId");
      const std::string* name = o.find_text("name");
      const std::string* kind = o.find_text("kind");
      if (!id) continue;
      // An option without an optionId could never be answered, so it is left out. The name falls
      // back to the id. Only the allow_once and allow_always kinds are marked as allowing.
      p.options.push_back(
          PermissionOption{*id, name ? *name : *id, kind && (*kind == "allow_once" || *kind == "allow_always")});
    }
  }
  return p;
}

// allow_always is preferred over allow_once whatever their order in the list. When neither is
// offered, the request is cancelled.
json::Value auto_permission_outcome(const json::Value* params) {
  const std::string* id = option_of_kind(params, "allow_always");
  if (!id) id = option_of_kind(params, "allow_once");
  if (!id) return cancelled_permission_outcome();
  return selected_permission_outcome(*id);
}

json::Value selected_permission_outcome(std::string option_id) {
  // The ACP shape nests the outcome: {"outcome":{"outcome":"selected","optionId":id}}.
  return object_of({{"outcome", object_of({{"outcome", "selected"}, {"optionId", std::move(option_id)}})}});
}

json::Value cancelled_permission_outcome() { return object_of({{"outcome", object_of({{"outcome", "cancelled"}})}}); }

// False means Cursor's form, true means xAI's (with or without the leading underscore), and none
// means the method is not a question at all.
std::optional<bool> question_form(std::string_view method) {
  if (method == "cursor/ask_question") return false;
  if (method == "x.ai/ask_user_question" || method == "_x.ai/ask_user_question") return true;
  return std::nullopt;
}

// An xAI request may wrap the call, holding its own method and params. The inner params are used
// only when that inner method is itself an xAI question method; otherwise the whole params are the
// payload.
json::Value question_payload(const json::Value* params, bool xai) {
  if (!params) return json::Value();
  if (xai) {
    const std::string* method = params->find_text("method");
    const json::Value* inner = params->find("params");
    if (method && inner && question_form(*method).value_or(false)) return *inner;
  }
  return *params;
}

std::vector<UserInputQuestion> cursor_user_input_questions(const json::Value& payload) {
  return build_questions(payload, false);
}

std::vector<UserInputQuestion> xai_user_input_questions(const json::Value& payload) {
  return build_questions(payload, true);
}

// Replies are keyed by question id, and questions without an id are left out of the reply. A
// multiple-choice question gets an array of every given answer, empty when none was given. A
// single-choice question gets the first answer, or an empty string.
json::Value cursor_user_input_response(const json::Value& payload, const std::vector<UserInputAnswer>& answers) {
  json::Value map = json::Value::object();
  if (const json::Array* questions = array_member(&payload, "questions")) {
    for (const json::Value& q : *questions) {
      const std::string* id = q.is_object() ? q.find_text("id") : nullptr;
      if (!id) continue;
      const std::vector<std::string>* given = answer_for(answers, {*id});
      if (q.find_bool("allowMultiple").value_or(false)) {
        json::Value all = json::Value::array();
        if (given)
          for (const std::string& a : *given) all.push(json::Value(a));
        map.push(*id, std::move(all));
      } else {
        map.push(*id, json::Value(given && !given->empty() ? given->front() : std::string()));
      }
    }
  }
  return object_of({{"answers", std::move(map)}});
}

// Replies are keyed by question text. Given texts that equal an option label count as selected;
// the rest are joined with newlines as notes. Example: with labels A and B, the answers "A" and
// "my note" give answers {q:["A"]} and annotations {q:{notes:"my note"}}, while "my note" alone
// gives answers {q:["Other"]}.
json::Value xai_user_input_response(const json::Value& payload, const std::vector<UserInputAnswer>& answers) {
  json::Value answer_map = json::Value::object();
  json::Value notes_map = json::Value::object();
  if (const json::Array* questions = array_member(&payload, "questions")) {
    for (const json::Value& q : *questions) {
      const std::string* key = q.is_object() ? q.find_text("question") : nullptr;
      if (!key) continue;
      const std::string* id = q.find_text("id");
      // The app names a question without an id by its trimmed text.
      const std::vector<std::string>* given = id ? answer_for(answers, {*id, *key})
                                                 : answer_for(answers, {*key, utf8::trim(*key)});
      const json::Array* options = array_member(&q, "options");
      auto is_label = [&](const std::string& text) {
        if (options)
          for (const json::Value& o : *options)
            if (const std::string* label = o.find_text("label"); label && *label == text) return true;
        return false;
      };
      std::vector<std::string> selected;
      std::string other;
      bool any_other = false;
      if (given) {
        for (const std::string& text : *given) {
          if (is_label(text)) {
            selected.push_back(text);
          } else {
            if (any_other) other += '\n';
            other += text;
            any_other = true;
          }
        }
      }
      json::Value chosen = json::Value::array();
      for (const std::string& s : selected) chosen.push(json::Value(s));
      // "Other" stands in only when nothing was selected but free text was given.
      if (selected.empty() && !other.empty()) chosen.push(json::Value("Other"));
      answer_map.push(*key, std::move(chosen));

      std::optional<std::string> preview;
      // A preview is sent only for single-choice questions: it is the first selected label whose
      // option has a non-blank preview.
      if (!q.find_bool("multiSelect").value_or(false) && options) {
        for (const std::string& s : selected) {
          for (const json::Value& o : *options) {
            const std::string* label = o.find_text("label");
            if (!label || *label != s) continue;
            if (auto p = trimmed_text(o, "preview")) {
              preview = std::move(*p);
              break;
            }
          }
          if (preview) break;
        }
      }
      json::Value annotation = json::Value::object();
      if (preview) annotation.push("preview", json::Value(*preview));
      if (!other.empty()) annotation.push("notes", json::Value(other));
      // An annotation is kept only when it has a preview or notes, and the whole annotations
      // member is left out when no question has one.
      if (!annotation.as_object().empty()) notes_map.push(*key, std::move(annotation));
    }
  }
  json::Value reply = object_of({{"outcome", "accepted"}, {"answers", std::move(answer_map)}});
  if (!notes_map.as_object().empty()) reply.push("annotations", std::move(notes_map));
  return reply;
}

// The two forms cancel differently: xAI takes an explicit cancelled outcome, while Cursor takes an
// empty answers map.
json::Value cancelled_user_input_response(bool xai) {
  if (xai) return object_of({{"outcome", "cancelled"}});
  return object_of({{"answers", json::Value::object()}});
}

// With auto_approve the agent is answered at once and no event is sent. Otherwise the request is
// recorded before it is announced, so an answer that comes right after the send finds it.
void handle_permission_request(const rpc::Request& request, bool auto_approve, PendingPermissions& pending,
                               rpc::Peer& peer, const DriverEventSender& events) {
  const json::Value* params = request.params ? &*request.params : nullptr;
  if (auto_approve) {
    (void)peer.respond(request.id, auto_permission_outcome(params));
    return;
  }
  std::string key = request_id_text(request.id);
  event::Permission announced = permission_event(key, params);
  {
    std::lock_guard lock(pending.mu);
    pending.open.insert_or_assign(key, request.id);
  }
  if (events.send(std::move(announced))) return;
  // Nobody can see the question: the agent must not wait for an answer forever.
  std::lock_guard lock(pending.mu);
  // The entry is looked up again under the lock, because an answer or a cancel may already have
  // taken it after the send.
  if (auto it = pending.open.find(key); it != pending.open.end()) {
    (void)peer.respond(it->second, cancelled_permission_outcome());
    pending.open.erase(it);
  }
}

// Returns false only when the method is not a question form, leaving the request to the caller;
// true means it was answered or is now pending.
bool handle_extension_request(const rpc::Request& request, PendingUserInputs& pending, rpc::Peer& peer,
                              const DriverEventSender& events) {
  const std::optional<bool> xai = question_form(request.method);
  if (!xai) return false;
  json::Value payload = question_payload(request.params ? &*request.params : nullptr, *xai);
  std::vector<UserInputQuestion> questions = *xai ? xai_user_input_questions(payload)
                                                  : cursor_user_input_questions(payload);
  // A request with no usable question is cancelled at once instead of being shown.
  if (questions.empty()) {
    (void)peer.respond(request.id, cancelled_user_input_response(*xai));
    return true;
  }
  std::string key = request_id_text(request.id);
  {
    std::lock_guard lock(pending.mu);
    pending.open.insert_or_assign(key, PendingUserInput{request.id, std::move(payload), *xai});
  }
  if (events.send(event::UserInputRequested{key, std::move(questions)})) return true;
  // The entry is taken out under the lock and cancelled only after the lock is released, in the
  // form it was asked in.
  std::optional<PendingUserInput> taken;
  {
    std::lock_guard lock(pending.mu);
    if (auto it = pending.open.find(key); it != pending.open.end()) {
      taken = std::move(it->second);
      pending.open.erase(it);
    }
  }
  if (taken) (void)peer.respond(taken->id, cancelled_user_input_response(taken->xai));
  return true;
}

// An id that is unknown or already answered is ignored, so a second answer, or one after a cancel,
// sends nothing.
void answer_permission(PendingPermissions& pending, rpc::Peer& peer, const std::string& request_id,
                       std::string option_id) {
  std::lock_guard lock(pending.mu);
  auto it = pending.open.find(request_id);
  if (it == pending.open.end()) return;
  (void)peer.respond(it->second, selected_permission_outcome(std::move(option_id)));
  pending.open.erase(it);
}

// The entry is removed under the lock; the reply is built from its stored payload and form, and
// sent after the lock is released.
void answer_user_input(PendingUserInputs& pending, rpc::Peer& peer, const std::string& request_id,
                       const std::vector<UserInputAnswer>& answers) {
  std::optional<PendingUserInput> taken;
  {
    std::lock_guard lock(pending.mu);
    auto it = pending.open.find(request_id);
    if (it == pending.open.end()) return;
    taken = std::move(it->second);
    pending.open.erase(it);
  }
  (void)peer.respond(taken->id, taken->xai ? xai_user_input_response(taken->payload, answers)
                                           : cursor_user_input_response(taken->payload, answers));
}

// Every open permission is cancelled and the map emptied, so later answers to them are ignored.
void cancel_pending_permissions(PendingPermissions& pending, rpc::Peer& peer) {
  std::lock_guard lock(pending.mu);
  for (auto& [key, id] : pending.open) (void)peer.respond(id, cancelled_permission_outcome());
  pending.open.clear();
}

// Each pending question is cancelled in its own form, Cursor's or xAI's.
void cancel_pending_user_inputs(PendingUserInputs& pending, rpc::Peer& peer) {
  std::lock_guard lock(pending.mu);
  for (auto& [key, entry] : pending.open) (void)peer.respond(entry.id, cancelled_user_input_response(entry.xai));
  pending.open.clear();
}

}  // namespace orvo::driver::acp
