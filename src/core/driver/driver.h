#pragma once
// The control interface of a running driver. The daemon holds each task's driver as a
// shared object and calls these operations from its threads; operations that return
// nothing hand the request to the driver's own threads and return at once. Everything
// that follows is reported through the driver's DriverEventSender.
//
// Releasing the last reference to a driver stops it: its threads end and its agent (or
// its lease on a pooled server) is released.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/model/background.h"
#include "protocol/model/provider.h"
#include "protocol/model/session.h"
#include "protocol/start_options.h"

namespace orvo::driver {

// What a driver's start function is given: the agent's conversation to resume, its
// program and folder, and the task's choices. Owned by the start function. Filled by
// field name (every member has a default, so a caller names only what it sets).
struct DriverStartOptions {
  std::optional<ProviderResumeCursor> provider_cursor{};
  std::filesystem::path binary{};  // a path or a bare name
  std::filesystem::path cwd{};
  std::optional<std::string> model{};
  std::optional<std::string> reasoning_effort{};
  std::optional<std::string> service_tier{};
  std::optional<std::string> context_window{};
  std::optional<std::string> agent_preset{};
  InteractionMode interaction_mode = InteractionMode::build;
  bool computer_use_enabled = false;
  RuntimeMode runtime_mode = RuntimeMode::full_access;
};

// The options of applyOptions, with the modes parsed.
struct SessionOptions {
  std::optional<std::string> model{};
  std::optional<std::string> reasoning_effort{};
  std::optional<std::string> service_tier{};
  std::optional<std::string> context_window{};
  RuntimeMode runtime_mode = RuntimeMode::full_access;
  InteractionMode interaction_mode = InteractionMode::build;
  friend bool operator==(const SessionOptions&, const SessionOptions&) = default;
};

class DriverControl {
 public:
  virtual ~DriverControl() = default;

  // A prompt or steer fails when nothing will run it (the agent has exited); otherwise
  // it is only queued.
  virtual Result<void> prompt(std::string text) = 0;
  virtual bool supports_steer() const { return true; }
  virtual Result<void> steer(std::string text) = 0;
  virtual void cancel() = 0;
  virtual void cancel_computer_use() {}
  virtual void refresh_background_work() {}
  virtual void stop_background_work(BackgroundWorkKey key, std::string control_id) {
    (void)key;
    (void)control_id;
  }
  virtual void respond(std::string request_id, std::string option_id) = 0;
  virtual void respond_user_input(std::string request_id, std::vector<UserInputAnswer> answers) {
    (void)request_id;
    (void)answers;
  }
  virtual void run_computer_tool(WireComputerToolRequest request) { (void)request; }
  virtual void reject_computer_tool(WireComputerToolRequest request, std::string reason) {
    (void)request;
    (void)reason;
  }
  // Whether the running driver took the options.
  virtual bool apply_options(SessionOptions options) = 0;
  virtual Result<std::optional<ProviderResumeCursor>> rollback(std::uint64_t turns);
  virtual Result<ProviderResumeCursor> fork(std::uint64_t turns_to_remove);
};

}  // namespace orvo::driver
