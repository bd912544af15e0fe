#pragma once
// What the Claude Code driver's own files share: the writer's start values, the JSON
// lookups every handler uses, and the bridge to the activity-row helpers.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/driver/claude/claude.h"

namespace orvo::driver::claude::detail {

// Display names in the messages of this driver.
inline constexpr std::string_view kProvider = "Claude";
inline constexpr std::string_view kProgram = "Claude Code";

struct WriterStart {
  DriverEventSender events;
  Receiver<ClaudeCommand> commands;
  std::string session_id;
  std::optional<std::string> current_model;
  std::shared_ptr<Locked<bool>> active_turn;
  std::shared_ptr<std::atomic<std::uint8_t>> title_state;  // 0 idle, 1 polling, 2 title found
  std::shared_ptr<Locked<PendingStops>> pending_stops;
  std::shared_ptr<Locked<PendingQuestions>> pending_questions;
  process::UniqueFd stdin_fd;
  std::vector<std::chrono::milliseconds> title_waits;
  // Each command is served under it, so what a command reports comes before processExited.
  std::shared_ptr<WriterGate> gate;
  // The title polls end with the agent and with the task (AgentRun::lookups).
  std::shared_ptr<LookupLife> lookups = std::make_shared<LookupLife>();
};

// The writer thread's body.
void run_writer(WriterStart start);

// The title poller's body. It stops at once, unreported, when `life` ends.
void poll_title(DriverEventSender events, std::string session_id, std::vector<std::chrono::milliseconds> waits,
                std::shared_ptr<std::atomic<std::uint8_t>> title_state, std::shared_ptr<LookupLife> life);

// The kind of a tool call by its name, and a row's fields derived from a tool result's
// structured data.
ActivityKind kind_of_tool(std::string_view tool_name);
ActivityItem with_source(ActivityItem item, const json::Value* source);

}  // namespace orvo::driver::claude::detail
