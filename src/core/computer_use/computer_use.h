#pragma once
// The daemon's side of Computer Use: the resources shipped in the app bundle, the helper
// installed from it into the user's folder, the per-run environment handed to agents
// (a private process directory watched for window previews, the helper processes torn
// down at the end), the permission probe, and the MCP configuration written for the
// agents that take it only from their own configuration.
//
// The app bundle is found from ORVO_APP_EXECUTABLE (when set and not empty) or the
// daemon's own executable: <bundle>/Contents/MacOS/<name>. Nothing is cached: every call
// looks at the environment and the file system again, and none takes a lock.
//
// Threads: `orvo-computer-use-preview`, one per run while its PreviewMonitor lives. It
// shares only its stop flag with its owner and hands each preview to the run's
// PreviewSink, which the driver that owns the run supplies (drivers depend on this
// module, never the other way round).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "protocol/helper_response.h"
#include "protocol/model/provider.h"

namespace orvo::computer_use {

// ---------------------------------------------------------------------------------
// App bundle resources and the installed helper.

// Contents/Resources/skills, when it holds orvo-computer-use/SKILL.md.
Result<std::filesystem::path> skill_root_path();
// Contents/Resources/computer-use/pi-extension.ts.
Result<std::filesystem::path> pi_extension_path();
// Contents/Resources/orvo_js_repl.
Result<std::filesystem::path> js_repl_server_path();
// The installed helper's executable: Contents/Helpers/<name> Computer Use.app is copied
// to ~/Library/Application Support/Orvo/Computer Use (0700) unless a copy with the same
// fingerprint file is there already, then <installed app>/Contents/MacOS/<app stem>.
// A replaced copy is swapped in by renames, so a failure leaves the old one in place.
Result<std::filesystem::path> mcp_server_command();
// Copies a folder tree: links as links, modes kept. The first failure stops the copy and
// is the OS error itself; what was copied stays.
Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

// ---------------------------------------------------------------------------------
// The run environment.

// The window Computer Use works on.
struct ComputerTarget {
  std::uint32_t window_id = 0;
  std::string bundle_id;
  std::optional<std::string> team_id;
  std::string app_name;
  std::string window_title;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ComputerTarget&, const ComputerTarget&) = default;
};

// One preview file of the process directory: the window and its PNG as a data URL.
struct ComputerUsePreviewUpdate {
  ComputerTarget target;
  std::string image_url;
};

// Where a run's previews go: called on the preview thread with each new or changed one.
using PreviewSink = std::function<void(ComputerUsePreviewUpdate)>;

// "Computer Use preview is invalid JSON", "... is not a PNG data URL", "... contains
// invalid base64", "... is empty".
Result<ComputerUsePreviewUpdate> decode_preview_update(std::string_view bytes);

// <user temp folder>/orvo-computer-use/<32 hex digits>, 0700 from the start. The shared
// parent is used only when it is a directory of ours that nobody else can write to.
Result<std::filesystem::path> create_process_directory();

inline constexpr std::chrono::milliseconds kPreviewPoll{50};
// Preview files larger than this are not read.
inline constexpr std::uint64_t kMaxPreviewBytes = 32u << 20;

// Owns the preview monitor of one run: released, it clears the monitor's flag and the
// thread ends at its next check (it does not wait for it). No event is sent once the
// flag is clear; the thread drops the event sender when it ends.
class PreviewMonitor {
 public:
  struct State;
  PreviewMonitor() = default;
  explicit PreviewMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}
  PreviewMonitor(PreviewMonitor&&) noexcept = default;
  PreviewMonitor& operator=(PreviewMonitor&& o) noexcept;
  ~PreviewMonitor() { stop(); }
  void stop();
  bool running() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts `orvo-computer-use-preview` over the directory: every `poll` it forwards each
// new or changed "preview-*.json" (size or modification time) to `sink`. A file that fails
// to read or decode is not retried until it changes.
Result<PreviewMonitor> start_preview_monitor(std::filesystem::path process_directory, PreviewSink sink,
                                             std::chrono::milliseconds poll = kPreviewPoll);

// Sends SIGTERM to every helper registered in the directory (a file named by its pid)
// whose executable is still the helper, and removes the registrations. Never fails.
void terminate_helper_processes(const std::filesystem::path& process_directory,
                                const std::filesystem::path& helper_command);

// The Computer Use resources of one run, owned by its driver. Released (and not moved
// from), it terminates the run's helpers, stops the monitor and removes the process
// directory, ignoring failures.
class ComputerUseRuntime {
 public:
  std::filesystem::path command;            // ORVO_COMPUTER_USE_SERVER
  std::filesystem::path js_repl;            // the MCP server agents start
  std::filesystem::path skill_file;         // <skills root>/orvo-computer-use/SKILL.md
  std::filesystem::path process_directory;  // ORVO_COMPUTER_USE_PROCESS_DIRECTORY
  PreviewMonitor monitor;

  ComputerUseRuntime() = default;
  ComputerUseRuntime(ComputerUseRuntime&& o) noexcept;
  ComputerUseRuntime& operator=(ComputerUseRuntime&&) = delete;
  ComputerUseRuntime(const ComputerUseRuntime&) = delete;
  ~ComputerUseRuntime();

 private:
  bool owned_ = true;
};

// Helper command, REPL path, skill file, a new process directory and its monitor (sending
// handing previews to `sink`). The first failure is returned unchanged; a failed monitor
// start removes the directory.
Result<ComputerUseRuntime> prepare_runtime(PreviewSink sink);

// ---------------------------------------------------------------------------------
// The permission probe.

inline constexpr std::size_t kMaxHelperReply = 24u << 20;
inline constexpr std::size_t kMaxHelperStderr = 64u << 10;

struct ProbeOptions {
  std::chrono::milliseconds limit{30'000};
};

// Runs the installed helper with "status" (or "request-permissions" when prompting),
// writes {"operation":"status"} (or "requestPermissions") to its standard input and reads
// its reply. A helper still running at the limit is killed: "computer-use helper did not
// answer within 30 seconds".
Result<ComputerPermissions> probe_permissions(bool prompt, const ProbeOptions& options = {});

// ---------------------------------------------------------------------------------
// MCP configuration for OpenCode and Grok Build.

// The Grok Build part of a run: GROK_HOME, the --rules= text and GROK_AUTH_PATH.
struct GrokHome {
  std::filesystem::path grok_home;  // <process directory>/grok-home
  std::string grok_rules;           // the skill file's text
  std::optional<std::filesystem::path> grok_auth_path;
};

struct ComputerUseAgentConfig {
  ComputerUseRuntime runtime;
  std::optional<std::string> opencode_config;  // OPENCODE_CONFIG_CONTENT, for openCode
  std::optional<GrokHome> grok;                // for every other provider
};

// Prepares the run and adds the orvo_js_repl MCP server to the agent's configuration:
// for openCode to the JSON of OPENCODE_CONFIG_CONTENT (with the skill file among its
// instructions), otherwise an isolated Grok home. On failure the runtime is released.
Result<ComputerUseAgentConfig> prepare_agent_mcp_config(ProviderKind provider, PreviewSink sink);

// The paths of a run that prepare_grok_home needs.
struct RuntimePaths {
  std::filesystem::path command;
  std::filesystem::path js_repl;
  std::filesystem::path skill_file;
  std::filesystem::path process_directory;
};

// <process directory>/grok-home (0700): links to every entry of the user's Grok home
// (GROK_HOME, else ~/.grok) but the credentials and config.toml, and a config.toml of
// the user's values with [mcp_servers.orvo_js_repl] set.
Result<GrokHome> prepare_grok_home(const RuntimePaths& paths);

}  // namespace orvo::computer_use

namespace orvo::json {

template <>
struct Record<computer_use::ComputerTarget> {
  using T = computer_use::ComputerTarget;
  static constexpr std::string_view name = "ComputerTarget";
  static constexpr auto fields = std::tuple{required("windowId", &T::window_id),
                                            required("bundleId", &T::bundle_id),
                                            optional("teamId", &T::team_id).skip_none(),
                                            required("appName", &T::app_name),
                                            required("windowTitle", &T::window_title),
                                            required("width", &T::width),
                                            required("height", &T::height)};
};

template <>
struct Record<computer_use::ComputerUsePreviewUpdate> {
  using T = computer_use::ComputerUsePreviewUpdate;
  static constexpr std::string_view name = "ComputerUsePreviewUpdate";
  static constexpr auto fields = std::tuple{required("target", &T::target), required("imageUrl", &T::image_url)};
};

}  // namespace orvo::json
