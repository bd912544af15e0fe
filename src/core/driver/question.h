#pragma once
// The questions an agent asks the user with a choice of answers, as the
// userInputRequested event carries them, and the shared steps that read them from the
// agents' JSON. Unusable entries are skipped, never fatal.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"

namespace orvo::driver {

struct UserInputOption {
  std::string label;  // never blank
  std::optional<std::string> description;
  friend bool operator==(const UserInputOption&, const UserInputOption&) = default;
};

struct UserInputQuestion {
  std::string id;  // names the question in the answers
  std::string header;
  std::string question;
  std::vector<UserInputOption> options;
  bool multi_select = false;
  friend bool operator==(const UserInputQuestion&, const UserInputQuestion&) = default;
};

// The next usable choice of `rest` (an object with a non-blank "label"), advancing
// past it and past every unusable element before it.
std::optional<UserInputOption> question_option(std::span<const json::Value>& rest);

// The next usable question of an OpenCode or a Claude Code "questions" array. Every
// element examined advances `rest` and the caller's `position` (0 at the start), usable
// or not.
std::optional<UserInputQuestion> parse_opencode_questions(std::span<const json::Value>& rest, std::size_t& position);
std::optional<UserInputQuestion> parse_claude_questions(std::span<const json::Value>& rest, std::size_t& position);

}  // namespace orvo::driver

namespace orvo::json {

template <>
struct Record<driver::UserInputOption> {
  static constexpr std::string_view name = "UserInputOption";
  static constexpr auto fields = std::tuple{required("label", &driver::UserInputOption::label),
                                            optional("description", &driver::UserInputOption::description).skip_none()};
};

template <>
struct Record<driver::UserInputQuestion> {
  using T = driver::UserInputQuestion;
  static constexpr std::string_view name = "UserInputQuestion";
  static constexpr auto fields = std::tuple{required("id", &T::id), required("header", &T::header),
                                            required("question", &T::question), required("options", &T::options),
                                            required("multiSelect", &T::multi_select)};
};

}  // namespace orvo::json
