// The app server's approval and question requests, and the ids that travel with them.

#include <span>

#include "base/utf8.h"
#include "core/driver/codex/codex.h"
#include "core/driver/codex/internal.h"
#include "protocol/i18n.h"

namespace orvo::driver::codex {

// Turns the app server's approval and question requests into the app's own permission and question
// records, and rebuilds a request id from its text. json_request_id gives an unsigned number when
// the text is a plain decimal that fits 64 bits, otherwise the text as a string, so a reply can
// carry the id back as a JSON number where the text allows it. user_input_questions keeps each
// array entry that parse_codex_question accepts, and numbers fallback ids by array position.
json::Value json_request_id(std::string_view text) {
  std::string_view digits = text;
  // One leading plus is dropped, so "+7" becomes the number 7; a minus sign or any other non-digit
  // keeps the whole text as a string.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 20) return json::Value(text);
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return json::Value(text);
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: 18446744073709551615 still parses, but 18446744073709551616
    // fails here and stays text.
    if (n > (UINT64_MAX - d) / 10) return json::Value(text);
    n = n * 10 + d;
  }
  return json::Value(n);
}

event::Permission approval_permission(std::string request_id, std::string_view method, const json::Value& params) {
  event::Permission p;
  p.request_id = std::move(request_id);
  // Any method naming commandExecution is a command approval; every other method gets file-change
  // wording and its detail from reason.
  const bool command = method.find("commandExecution") != std::string_view::npos;
  const std::string* given = params.is_object() ? params.find_text(command ? "command" : "reason") : nullptr;
  if (command) {
    p.title = "Command approval";
    p.detail = given ? *given : "Run a command";
  } else {
    p.title = "File change approval";
    p.detail = given ? *given : "Apply the proposed file changes";
  }
  p.options = {{"accept", i18n::translate("permission.allow_once"), true},
               {"acceptForSession", i18n::translate("permission.allow_for_session"), true},
               {"decline", i18n::translate("common.deny"), false}};
  return p;
}

std::optional<UserInputQuestion> parse_codex_question(const json::Value& element, std::size_t index) {
  if (!element.is_object()) return std::nullopt;
  const std::string* text = element.find_text("question");
  if (!text) return std::nullopt;
  std::string_view question = utf8::trim(*text);
  if (question.empty()) return std::nullopt;
  UserInputQuestion q;
  const std::string* id = element.find_text("id");
  // A missing or empty id falls back to the position, e.g. the third entry becomes question-2.
  q.id = id && !id->empty() ? *id : "question-" + std::to_string(index);
  const std::string* header = element.find_text("header");
  q.header = header && !utf8::trim(*header).empty() ? *header : "Question";
  q.question = std::string(question);
  if (const json::Value* options = element.find("options"); options && options->is_array()) {
    std::span<const json::Value> rest(options->as_array());
    while (auto option = question_option(rest)) q.options.push_back(std::move(*option));
  }
  return q;
}

std::vector<UserInputQuestion> user_input_questions(const json::Value& params) {
  std::vector<UserInputQuestion> out;
  const json::Value* questions = params.is_object() ? params.find("questions") : nullptr;
  if (!questions || !questions->is_array()) return out;
  const json::Array& all = questions->as_array();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (auto q = parse_codex_question(all[i], i)) out.push_back(std::move(*q));
  return out;
}

}  // namespace orvo::driver::codex
