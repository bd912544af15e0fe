#pragma once
// The entry of orvo-daemon: command line, token, bound listener, ready line, parent
// watcher and stop-signal watcher (SIGTERM, SIGINT), then settings, task store and
// backend, then the server until shutdown; last, every child the daemon started that is
// still running is given a grace and then killed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/server/backend_contract.h"
#include "core/server/server.h"
#include "core/store/settings_file.h"

namespace orvo::backend {

inline constexpr std::string_view kUsage =
    "usage: orvo-daemon [--bind ADDRESS] [--allow-non-loopback] [--parent-pid PID] [--allow-origin ORIGIN]...";
inline constexpr std::string_view kTokenVariable = "ORVO_DAEMON_TOKEN";

struct CommandLine {
  std::string bind_address = "127.0.0.1:0";
  bool allow_non_loopback = false;
  std::optional<std::uint32_t> parent_pid;
  std::vector<std::string> allowed_origins;  // as given, in order
};

// The arguments after the program path. None means --help was asked for.
Result<std::optional<CommandLine>> parse_command_line(std::span<const std::string> args);
// An unsigned 32-bit decimal number with an optional leading "+".
Result<std::uint32_t> parse_process_id(std::string_view text);

// Reads the token, overwrites the variable's bytes and removes it from the environment.
Result<std::string> take_token();

// Sets the flag once the parent process is gone (probed at once, then every `interval`).
void watch_parent(std::shared_ptr<std::atomic<bool>> shutdown, std::uint32_t parent_pid,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(500));

// Builds the backend from the loaded settings and the task store's path. The daemon's
// own builder makes the task store and OrvoBackend; test programs give a double.
using BackendBuilder = std::function<Result<std::shared_ptr<server::Backend>>(DaemonSettingsStore settings,
                                                                              std::filesystem::path database_path)>;

// "Library/Application Support/Orvo/app.db" in the home; an error when there is no home.
Result<std::filesystem::path> default_database_path();

// The whole program: returns the exit status, having written any fatal error.
int run(int argc, char** argv, const BackendBuilder& build_backend);

}  // namespace orvo::backend
