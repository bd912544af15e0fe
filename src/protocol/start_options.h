/*
 * Declares the read-only wire records that arrive from the app, plus json::Record tables that map
 * their camelCase keys to members. WireDriverStartOptions carries the full start request;
 * WireSessionOptions repeats its mode, interaction mode and four model settings under the same
 * keys. WireComputerToolRequest and UserInputAnswer carry one tool call and the answers to
 * questions. Parsing goes from a json::Value through deserialize to these tables and into the
 * structs, and the caller then interprets the texts.
 */
#pragma once
// What the app hands a task's agent: how to start it, which session options to apply,
// a Computer Use tool call to run or refuse, and the answers to the agent's questions.
// The records are only read. Provider, modes and the resume cursor stay plain texts and
// values here; the command handling parses them where it starts the agent.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "protocol/model/provider.h"

namespace orvo {

// Every text and path member defaults to empty, so a default-built value names no provider, binary
// or working folder.
struct WireDriverStartOptions {
  std::string provider{};
  // Read as a filesystem path rather than text, alongside cwd.
  std::filesystem::path binary{};
  std::filesystem::path cwd{};
  std::string mode{};
  std::string interaction_mode{};
  std::optional<std::string> model{};
  std::optional<std::string> reasoning_effort{};
  std::optional<std::string> service_tier{};
  std::optional<std::string> context_window{};
  std::optional<std::string> agent_preset{};
  // Required in the record, so the false default applies only to a default-built struct, never to
  // one that was read.
  bool computer_use_enabled = false;
  // The JSON form of a ProviderResumeCursor, uninterpreted.
  std::optional<json::Value> provider_cursor{};

  static json::ParseResult<WireDriverStartOptions> deserialize(const json::Value& v);
  friend bool operator==(const WireDriverStartOptions&, const WireDriverStartOptions&) = default;
};

struct WireSessionOptions {
  std::string mode{};
  std::string interaction_mode{};
  std::optional<std::string> model{};
  std::optional<std::string> reasoning_effort{};
  std::optional<std::string> service_tier{};
  std::optional<std::string> context_window{};

  static json::ParseResult<WireSessionOptions> deserialize(const json::Value& v);
  friend bool operator==(const WireSessionOptions&, const WireSessionOptions&) = default;
};

// One Computer Use tool call; call_id pairs it with the call it answers.
struct WireComputerToolRequest {
  std::string call_id;
  std::string tool;
  json::Value arguments;  // as sent, null included

  static json::ParseResult<WireComputerToolRequest> deserialize(const json::Value& v);
  friend bool operator==(const WireComputerToolRequest&, const WireComputerToolRequest&) = default;
};

// One question can carry several answers, since answers is a list.
struct UserInputAnswer {
  std::string question_id;
  std::vector<std::string> answers;

  // Reads a whole array of answers, not a single answer.
  static json::ParseResult<std::vector<UserInputAnswer>> deserialize_list(const json::Value& v);
  friend bool operator==(const UserInputAnswer&, const UserInputAnswer&) = default;
};

// A provider id from a parsed value: "claude", or {"claude": null} / {"claude": {}}.
json::ParseResult<ProviderKind> deserialize_provider(const json::Value& v);

}  // namespace orvo

namespace orvo::json {

// Six keys are required (provider, binary, cwd, mode, interactionMode, computerUseEnabled) and six
// are optional with no_array_default, including providerCursor, which holds the raw cursor value.
template <>
struct Record<WireDriverStartOptions> {
  using T = WireDriverStartOptions;
  static constexpr std::string_view name = "WireDriverStartOptions";
  static constexpr auto fields = std::tuple{required("provider", &T::provider),
                                            required("binary", &T::binary),
                                            required("cwd", &T::cwd),
                                            required("mode", &T::mode),
                                            required("interactionMode", &T::interaction_mode),
                                            optional("model", &T::model).no_array_default(),
                                            optional("reasoningEffort", &T::reasoning_effort).no_array_default(),
                                            optional("serviceTier", &T::service_tier).no_array_default(),
                                            optional("contextWindow", &T::context_window).no_array_default(),
                                            optional("agentPreset", &T::agent_preset).no_array_default(),
                                            required("computerUseEnabled", &T::computer_use_enabled),
                                            optional("providerCursor", &T::provider_cursor).no_array_default()};
};

// Same keys and flags as the matching entries of the start options record, so both records read
// those six keys alike.
template <>
struct Record<WireSessionOptions> {
  using T = WireSessionOptions;
  static constexpr std::string_view name = "WireSessionOptions";
  static constexpr auto fields = std::tuple{required("mode", &T::mode),
                                            required("interactionMode", &T::interaction_mode),
                                            optional("model", &T::model).no_array_default(),
                                            optional("reasoningEffort", &T::reasoning_effort).no_array_default(),
                                            optional("serviceTier", &T::service_tier).no_array_default(),
                                            optional("contextWindow", &T::context_window).no_array_default()};
};

// All three keys are required, arguments included.
template <>
struct Record<WireComputerToolRequest> {
  using T = WireComputerToolRequest;
  static constexpr std::string_view name = "WireComputerToolRequest";
  static constexpr auto fields = std::tuple{required("callId", &T::call_id), required("tool", &T::tool),
                                            required("arguments", &T::arguments)};
};

// Both keys are required; answers must be a list of strings.
template <>
struct Record<UserInputAnswer> {
  static constexpr std::string_view name = "UserInputAnswer";
  static constexpr auto fields = std::tuple{required("questionId", &UserInputAnswer::question_id),
                                            required("answers", &UserInputAnswer::answers)};
};

}  // namespace orvo::json
