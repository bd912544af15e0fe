#pragma once
// OrvoBackend: the daemon's work behind the server. It owns the stores, the loaded task
// state, the running task runtimes and the small tables several commands share, and
// answers every command of the app. Each mutable part has its own lock; `handle` runs
// on many threads at once.
//
// Lock order where two are held together: the state lock before the removed-task lock;
// a turn's capture lock before the state lock; the state lock before the task store's
// own mutex. The live-runtime lock is never held together with the state lock, and never
// while a driver works: a fork or rollback through a task's live driver (which may wait
// on its agent for many seconds) holds a reference to the driver, not the lock, so the
// other tasks' commands and the daemon's own requests go on. The task's own commands wait
// for it all the same: every command that starts, stops, forks or rewinds a task runs
// in that task's mailbox, one after the other.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "base/uuid.h"
#include "core/driver/driver.h"
#include "core/driver/event.h"
#include "core/server/backend_contract.h"
#include "core/store/attachments.h"
#include "core/store/composer_drafts.h"
#include "core/store/persistence.h"
#include "core/store/settings_file.h"
#include "core/terminal/terminal.h"
#include "core/usage/usage_history.h"
#include "protocol/command.h"
#include "protocol/fork_request.h"
#include "protocol/model/session.h"
#include "protocol/model/turn_checkpoint.h"
#include "protocol/payload.h"

namespace orvo::backend {

using DriverHandle = std::shared_ptr<driver::DriverControl>;

// Starts the driver of a provider. The daemon's own is `start_driver`; tests put a
// double in its place.
using DriverStarter =
    std::function<Result<DriverHandle>(ProviderKind, driver::DriverStartOptions, driver::DriverEventSender)>;

// Picks the provider's driver and starts it with the options; its events go to `events`.
Result<DriverHandle> start_driver(ProviderKind provider, driver::DriverStartOptions options,
                                  driver::DriverEventSender events);

// One session command (prompt to fork) as one call of the driver, and its reply.
Result<ResponsePayload> forward_session_command(const DriverHandle& driver, Command command);

// The wire names of the modes, compared exactly.
Result<RuntimeMode> parse_runtime_mode(std::string_view text);
Result<InteractionMode> parse_interaction_mode(std::string_view text);

// "Fix login (2)" -> ("Fix login", 2); none unless the number is at least 2.
std::optional<std::pair<std::string, std::uint64_t>> parse_numbered_title(std::string_view title);

// The next free title "<base> (<n>)" for a fork of `source_title` among `titles` (the
// display titles of the project's tasks, the source's included).
std::string fork_title(const std::string& source_title, const std::vector<std::string>& titles);

// The error's outermost message.
std::string warning_text(const Error& error);

// After a failed rewind step: puts the working tree back from the safety snapshot and
// gives the error to fail with.
Error restore_safety_snapshot(const std::filesystem::path& cwd, const std::string& snapshot_ref,
                              std::string_view message, const Error& error);

// The id a message has in a copied conversation, or none when the copy does not map it.
std::optional<std::string> mapped_message_id(const std::map<std::string, std::string>& message_ids,
                                             std::string_view id);

// The outcome of rewinding an agent's own conversation.
struct ProviderRewindOutcome {
  std::optional<ProviderResumeCursor> cursor;      // replaces the task's cursor
  std::map<std::string, std::string> message_ids;  // old -> new message ids
  bool conversation_cleared = false;               // the task's cursor is removed
};

// Copies an agent's conversation up to a turn through the agent's own means.
Result<ProviderSessionForkResult> fork_provider_session(ProviderSessionForkRequest request);

// A task that runs a turn or waits for its agent: it cannot be forked, rewound, or
// overwritten by an app copy without a cursor.
bool session_is_busy(SessionStatus status);

// The stored task with that id, or null; the caller holds the state's lock.
AgentSession* find_session(persistence::PersistedState& state, const Uuid& id);

// The keep-or-take decision of saveTaskState for one task the app sent (`incoming`)
// against the stored copy, given the task's live owner (if it runs). True: take.
bool incoming_task_wins(const AgentSession& stored, const AgentSession& incoming,
                        const std::optional<Uuid>& live_owner);

class OrvoBackend final : public server::Backend {
 public:
  // Loads the task store and moves legacy projectless workspaces into place, saving
  // after each move.
  static Result<std::shared_ptr<OrvoBackend>> create(DaemonSettingsStore settings,
                                                     std::unique_ptr<persistence::StateStore> store,
                                                     DriverStarter starter = start_driver);
  ~OrvoBackend() override;

  Result<ResponsePayload> handle(Request request, server::RequestContext context) override;
  void shutdown() override;

  // For tests and diagnostics.
  std::size_t live_runtime_count() const;
  const std::filesystem::path& data_folder() const { return data_folder_; }
  const std::filesystem::path& current_folder() const { return current_folder_; }
  const attachments::AttachmentStore& attachment_store() const { return attachments_; }

  // The program of a provider: the settings' override or the provider's command on the
  // search path, after the login-shell environment was captured.
  Result<std::filesystem::path> resolve_provider_binary(ProviderKind provider);

  // The end-of-turn checkpoint of a task's turn, captured once per turn and stored in
  // the task.
  Result<Checkpoint> capture_turn_checkpoint(const std::filesystem::path& cwd, const Uuid& task,
                                             std::uint64_t turn_count);

  // Brings an agent's conversation back to `kept_turns`, through a live driver, a
  // temporary one, or the agent's own files.
  Result<ProviderRewindOutcome> rewind_provider_session(const AgentSession& task, const std::filesystem::path& cwd,
                                                        const std::filesystem::path& binary, std::uint64_t kept_turns,
                                                        std::uint64_t turns_to_remove, std::uint64_t started_turns,
                                                        std::optional<std::string> resume_at);

 private:
  struct LiveRuntime {
    Uuid owner_runtime_id;
    DriverHandle driver;
  };
  using TurnKey = std::tuple<std::filesystem::path, Uuid, std::uint64_t>;

  OrvoBackend(DaemonSettingsStore settings, std::unique_ptr<persistence::StateStore> store,
              persistence::PersistedState state, DriverStarter starter);

  // Session runtime.
  Result<ResponsePayload> attach_session(const Uuid& session_id);
  Result<ResponsePayload> start_session(Command::Start start, server::RequestContext context);
  Result<ResponsePayload> forward_live(Command command, const Uuid& session_id, const Uuid& runtime_id);
  Result<ResponsePayload> close_session(const Uuid& session_id, const Uuid& runtime_id);
  // Removes the task's live runtime whatever its owner; its driver, for the caller to
  // drop with no lock held.
  DriverHandle take_live_runtime(const Uuid& session_id);
  // The task's live driver whatever its owner, or null; for the caller to use with no
  // lock held.
  DriverHandle live_driver(const Uuid& session_id) const;

  // Task state and storage.
  Result<ResponsePayload> load_task_state();
  Result<ResponsePayload> save_task_state(Command::SaveTaskState save);
  Result<ResponsePayload> remove_session(const Uuid& session_id);
  Result<ResponsePayload> hydrate_session(const Uuid& session_id);
  Result<ResponsePayload> store_blob(const Command::StoreBlob& blob);
  Result<ResponsePayload> read_blob(const std::string& reference);
  void sweep_blobs();

  // Fork and rewind.
  struct LoadedTask;
  Result<LoadedTask> load_task(const Uuid& session_id, bool fork);
  Result<ResponsePayload> fork_session_from_response(const Uuid& session_id, std::uint64_t turn_count);
  Result<ResponsePayload> rewind_session_to_message(const Uuid& session_id, std::uint64_t turn_count);
  // A driver for the task that lives only as long as the caller keeps it.
  Result<DriverHandle> start_temporary_driver(const AgentSession& task, const std::filesystem::path& cwd,
                                              const std::filesystem::path& binary);
  Result<ProviderResumeCursor> fork_with_driver(const AgentSession& task, const std::filesystem::path& cwd,
                                                std::uint64_t turns_to_remove);
  Result<std::optional<ProviderResumeCursor>> rollback_with_driver(const AgentSession& task,
                                                                   const std::filesystem::path& cwd,
                                                                   const std::filesystem::path& binary,
                                                                   std::uint64_t turns_to_remove);

  // Services.
  Result<ResponsePayload> workspace(WorkspaceOperation operation);
  // Runs on the request's own thread and blocks it for the fetch (curl, or the agent).
  Result<ResponsePayload> fetch_plan_usage(const Command::FetchPlanUsage& command);

  // Terminals.
  using TerminalHandle = std::shared_ptr<terminal::platform::DaemonTerminal>;
  struct TerminalEntry {
    Uuid owner_runtime_id;
    TerminalHandle terminal;
  };
  Result<ResponsePayload> open_terminal(Command::OpenTerminal open, server::RequestContext context);
  // The open terminal of that id when the runtime owns it; the caller uses it with no
  // lock held.
  Result<TerminalHandle> owned_terminal(const Uuid& terminal_id, const Uuid& runtime_id);
  Result<ResponsePayload> close_terminal(const Uuid& terminal_id, const Uuid& runtime_id);

  DaemonSettingsStore settings_;
  std::unique_ptr<persistence::StateStore> store_;
  persistence::ComposerDraftStore drafts_;
  std::filesystem::path data_folder_;
  attachments::AttachmentStore attachments_;
  std::filesystem::path current_folder_;
  DriverStarter starter_;

  mutable std::mutex live_mutex_;
  std::unordered_map<Uuid, LiveRuntime, UuidHash> live_;

  std::mutex state_mutex_;
  persistence::PersistedState state_;

  std::mutex removed_mutex_;
  std::unordered_set<Uuid, UuidHash> removed_session_ids_;

  std::mutex turn_locks_mutex_;
  std::map<TurnKey, std::shared_ptr<std::mutex>> turn_locks_;

  // The usage history lock: held for a whole scan (never with another lock), so two
  // loadUsageHistory requests run one after the other and share the per-file cache.
  std::mutex usage_history_mutex_;
  usage_history::UsageScanCache usage_cache_;

  // Never held together with another backend lock. A terminal is used and dropped
  // outside it, so a shell that reads nothing cannot stall the other terminals.
  std::mutex terminals_mutex_;
  std::unordered_map<Uuid, TerminalEntry, UuidHash> terminals_;
};

}  // namespace orvo::backend
