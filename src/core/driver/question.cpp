/*
 * Reads the questions an agent asks, and their answer choices, from its JSON one usable element at
 * a time. Each call advances a span and, for questions, an index that the caller holds, so calling
 * again walks the whole array. next_question skips unusable elements and hands each usable one,
 * with its trimmed question text and array index, to a builder for each agent. The OpenCode
 * builder makes the id from the index and a slug of the header; the Claude builder uses the
 * question text as the id.
 */
#include "core/driver/question.h"

#include "base/utf8.h"
#include "core/driver/text.h"

namespace orvo::driver {
namespace {

// "header" as given when its trimmed form is not empty.
std::optional<std::string> header_of(const json::Value& object) {
  const json::Value* v = object.find("header");
  // The trim is only for the check; the returned header keeps its surrounding whitespace.
  if (!v || !v->is_string() || utf8::trim(v->as_string()).empty()) return std::nullopt;
  return v->as_string();
}

std::vector<UserInputOption> options_of(const json::Value& object) {
  std::vector<UserInputOption> out;
  const json::Value* v = object.find("options");
  // A missing or non-array "options" gives no options rather than an error.
  if (!v || !v->is_array()) return out;
  std::span<const json::Value> rest(v->as_array());
  while (auto option = question_option(rest)) out.push_back(std::move(*option));
  return out;
}

std::string slug(std::string_view header) {
  std::string out;
  // Each code point other than an ASCII letter, digit or '_' becomes one '-', and runs are not
  // collapsed: "Pick a DB!" gives "pick-a-db-", which the end-stripping below turns into
  // "pick-a-db".
  for (char32_t c : utf8::code_points(utf8::trim(header))) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out.push_back(static_cast<char>(c));
    else out.push_back('-');
  }
  auto first = out.find_first_not_of('-');
  // A header made only of punctuation or non-ASCII characters gives an empty slug.
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// Takes the next element; the question text when it is usable.
template <class Build>
std::optional<UserInputQuestion> next_question(std::span<const json::Value>& rest, std::size_t& position, Build build) {
  while (!rest.empty()) {
    const json::Value& element = rest.front();
    rest = rest.subspan(1);
    // Skipped elements are counted too, so an index always matches the element's place in the
    // array.
    std::size_t i = position++;
    if (!element.is_object()) continue;
    auto question = trimmed_text(element, "question");
    if (!question) continue;
    return build(element, std::move(*question), i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<UserInputOption> question_option(std::span<const json::Value>& rest) {
  while (!rest.empty()) {
    const json::Value& element = rest.front();
    rest = rest.subspan(1);
    if (!element.is_object()) continue;
    auto label = trimmed_text(element, "label");
    if (!label) continue;
    return UserInputOption{std::move(*label), trimmed_text(element, "description")};
  }
  return std::nullopt;
}

std::optional<UserInputQuestion> parse_opencode_questions(std::span<const json::Value>& rest, std::size_t& position) {
  return next_question(rest, position, [](const json::Value& e, std::string question, std::size_t i) {
    std::string header = header_of(e).value_or("Question");
    std::string s = slug(header);
    std::string id = "question-" + std::to_string(i);
    // For element 2 with header "Database" the id is "question-2-database"; an empty slug leaves
    // "question-2".
    if (!s.empty()) id += "-" + s;
    return UserInputQuestion{std::move(id), std::move(header), std::move(question), options_of(e),
                             e.find_bool("multiple").value_or(false)};
  });
}

std::optional<UserInputQuestion> parse_claude_questions(std::span<const json::Value>& rest, std::size_t& position) {
  return next_question(rest, position, [](const json::Value& e, std::string question, std::size_t i) {
    // The default is numbered from 1, so the element at index 0 gets "Question 1".
    std::string header = header_of(e).value_or("Question " + std::to_string(i + 1));
    // The question text is the id, so two questions with the same text share one id.
    std::string id = question;
    return UserInputQuestion{std::move(id), std::move(header), std::move(question), options_of(e),
                             e.find_bool("multiSelect").value_or(false)};
  });
}

}  // namespace orvo::driver
