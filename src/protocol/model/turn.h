#pragma once
// One turn of a task's conversation with its agent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "base/uuid.h"
#include "protocol/model/turn_checkpoint.h"

namespace orvo {

enum class TurnStatus : std::uint8_t { running, completed, failed, interrupted };

struct AgentTurn {
  Uuid id;
  // Counts from 1 within the task; turn n stands at position n of the task's turns.
  std::uint64_t turn_count = 0;
  TurnStatus status = TurnStatus::running;
  // The agent started a turn of its own for this one (rewinds count these).
  bool provider_turn_started = false;
  // Where the agent's conversation continues when this becomes the last turn.
  std::optional<std::string> provider_resume_at;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> completed_at;
  std::optional<Checkpoint> checkpoint;
  friend bool operator==(const AgentTurn&, const AgentTurn&) = default;
};

}  // namespace orvo

namespace orvo::json {

template <>
struct Enum<TurnStatus> {
  static constexpr std::string_view name = "TurnStatus";
  static constexpr std::array<std::string_view, 4> names = {"running", "completed", "failed", "interrupted"};
};

template <>
struct Record<AgentTurn> {
  static constexpr std::string_view name = "AgentTurn";
  static constexpr auto fields = std::tuple{
      required("id", &AgentTurn::id), required("turn_count", &AgentTurn::turn_count),
      required("status", &AgentTurn::status), with_default("provider_turn_started", &AgentTurn::provider_turn_started),
      optional("provider_resume_at", &AgentTurn::provider_resume_at).skip_none(),
      required("started_at", &AgentTurn::started_at),
      // The array form must give the end time, null or not.
      optional("completed_at", &AgentTurn::completed_at).no_array_default(),
      optional("checkpoint", &AgentTurn::checkpoint)};
};

}  // namespace orvo::json
