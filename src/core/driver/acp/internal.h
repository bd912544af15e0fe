#pragma once
// What start hands to the runtime thread of an ACP task.

#include <memory>
#include <optional>
#include <string>

#include "core/driver/acp/acp.h"

namespace orvo::driver::acp::detail {

struct RuntimeInput {
  DriverEventSender events;
  process::Command command;
  std::string cwd;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> fork_context;         // a Cursor fork's kept messages, for the first prompt
  std::optional<std::filesystem::path> grok_home;  // the isolated Grok home of a Computer Use run
  std::string display_name;
  Receiver<Request> commands;
  std::shared_ptr<const process::EventFd> wake;
  std::shared_ptr<RecentStderr> stderr_lines;
  InteractionMode interaction_mode = InteractionMode::build;
  RuntimeMode runtime_mode = RuntimeMode::full_access;
  ProviderKind provider = ProviderKind::cursor;
  Limits limits;
  // Set once the agent is gone, before processExited: the driver refuses prompts then.
  std::shared_ptr<StopFlag> exited = std::make_shared<StopFlag>();
};

// The body of `orvo-<id>-acp`: runs the agent and its session to the end, then reports
// processExited (after `error` when the run failed).
void run_runtime(RuntimeInput input);

}  // namespace orvo::driver::acp::detail
