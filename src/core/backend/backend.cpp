// OrvoBackend: construction, shutdown, the command dispatch and the task-runtime and
// service commands. Storage commands are in task_state.cpp, fork and rewind in
// fork_rewind.cpp.

#include "core/backend/backend.h"

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/json_record.h"
#include "core/backend/driver_events.h"
#include "core/catalog/model.h"
#include "core/catalog/skills.h"
#include "core/computer_use/computer_use.h"
#include "core/driver/command_env.h"
#include "core/driver/deepseek/deepseek_pool.h"
#include "core/driver/opencode/opencode_pool.h"
#include "core/git/workspace.h"
#include "core/server/event_hub.h"
#include "core/store/atomic_file.h"
#include "core/store/projectless.h"
#include "core/store/sweep.h"
#include "core/usage/plan_usage.h"
#include "protocol/command_index.h"
#include "protocol/path_components.h"

namespace orvo::backend {

namespace {

namespace fs = std::filesystem;

// True for the session commands that go straight to the task's live driver. The test relies on
// every alternative from Prompt to Fork sitting next to each other in the Command variant, since
// it compares the variant's index against the two end indexes, inclusive. A new alternative placed
// between them is forwarded too.
bool is_session_command(const Command& command) {
  const std::size_t i = command.value.index();
  return i >= command_index<Command::Prompt> && i <= command_index<Command::Fork>;
}

// The folder that holds the task database. Example: "/srv/orvo/tasks.db" gives "/srv/orvo", and a
// bare "tasks.db" has an empty parent, which becomes ".".
fs::path data_folder_of(const fs::path& database_path) {
  fs::path parent = database_path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// A failed load or a failed migration returns the error and builds no backend. The plain `new` is
// used because the constructor is private, which `make_shared` cannot reach.
Result<std::shared_ptr<OrvoBackend>> OrvoBackend::create(DaemonSettingsStore settings,
                                                         std::unique_ptr<persistence::StateStore> store,
                                                         DriverStarter starter) {
  // The whole persisted state is loaded before any migration, so every migration step below works
  // on and saves this copy.
  auto loaded = store->load();
  if (!loaded) return std::unexpected(std::move(loaded.error()).context("could not load Orvo task database"));
  persistence::PersistedState state = std::move(*loaded);

  // The indexes are collected first and migrated in a second pass, so a project's entry is only
  // changed after its workspace has actually moved.
  std::vector<std::size_t> legacy;
  for (std::size_t i = 0; i < state.projects.size(); ++i) {
    if (projectless::needs_migration(state.projects[i].path)) legacy.push_back(i);
  }
  // Each moved workspace is saved at once. If a later move fails, the earlier ones are already
  // recorded with their new paths.
  for (std::size_t i : legacy) {
    const fs::path old_path = state.projects[i].path;
    auto moved = projectless::migrate_workspace(old_path);
    if (!moved) {
      return std::unexpected(
          std::move(moved.error()).context(fmt::format("could not move projectless workspace {}", old_path.string())));
    }
    // A migrated project takes the fixed name "No project" and the path the migration returns.
    state.projects[i].name = "No project";
    state.projects[i].path = moved->path;
    if (auto saved = store->save(state); !saved) {
      return std::unexpected(std::move(saved.error()).context("could not persist migrated projectless workspace"));
    }
  }
  return std::shared_ptr<OrvoBackend>(
      new OrvoBackend(std::move(settings), std::move(store), std::move(state), std::move(starter)));
}

// The initializers run in the header's declaration order, not the order written here. `drafts_`
// and `data_folder_` read `store_`, and `attachments_` reads `data_folder_`, so reordering those
// members would make them read unset values.
OrvoBackend::OrvoBackend(DaemonSettingsStore settings, std::unique_ptr<persistence::StateStore> store,
                         persistence::PersistedState state, DriverStarter starter)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      drafts_(persistence::ComposerDraftStore::for_state_path(store_->path())),
      data_folder_(data_folder_of(store_->path())),
      attachments_(data_folder_ / "attachments"),
      starter_(std::move(starter)),
      state_(std::move(state)) {
  // If the process's working directory cannot be read, the error is swallowed and "." stands in
  // for it.
  std::error_code ec;
  current_folder_ = fs::current_path(ec);
  if (ec) current_folder_ = ".";
}

OrvoBackend::~OrvoBackend() = default;

// Everything is moved out under its lock and destroyed after the lock is released. This keeps a
// slow driver or shell teardown from blocking requests that take the same lock.
void OrvoBackend::shutdown() {
  std::unordered_map<Uuid, LiveRuntime, UuidHash> taken;
  {
    std::lock_guard lock(live_mutex_);
    taken.swap(live_);
  }
  // Each driver stops its threads and its agent when its last reference goes; no lock
  // is held meanwhile, so a request that needs the map is not held up.
  taken.clear();
  // A detached OpenCode thread may still hold a lease when main returns; the servers
  // must not outlive the daemon.
  driver::opencode::stop_all();
  // Both pools are stopped after the live drivers are released, so no driver of this backend is
  // still using a pool server when it stops.
  driver::deepseek::stop_all();

  // Terminals are torn down the same way as drivers: swapped out under `terminals_mutex_`, then
  // cleared with no lock held.
  std::unordered_map<Uuid, TerminalEntry, UuidHash> terminals;
  {
    std::lock_guard lock(terminals_mutex_);
    terminals.swap(terminals_);
  }
  terminals.clear();
  // A shell that ignores SIGHUP is killed at the end of its grace period, not left
  // behind when the daemon exits.
  terminal::platform::wait_for_dropped_shells();
}

std::size_t OrvoBackend::live_runtime_count() const {
  std::lock_guard lock(live_mutex_);
  return live_.size();
}

// Returns a shared reference rather than the map entry. The driver stays alive for the caller even
// if another request removes or replaces the entry meanwhile.
DriverHandle OrvoBackend::live_driver(const Uuid& session_id) const {
  std::lock_guard lock(live_mutex_);
  auto it = live_.find(session_id);
  return it == live_.end() ? nullptr : it->second.driver;
}

// Null when the task has no live runtime. The driver is moved out before the entry is erased, so
// its destructor runs wherever the caller drops it, not under `live_mutex_`.
DriverHandle OrvoBackend::take_live_runtime(const Uuid& session_id) {
  std::lock_guard lock(live_mutex_);
  auto it = live_.find(session_id);
  if (it == live_.end()) return nullptr;
  DriverHandle driver = std::move(it->second.driver);
  live_.erase(it);
  return driver;
}

// The endpoints are read from the environment on every call. The Grok case first refreshes the
// login-shell environment, because its fetch needs the installed program.
Result<ResponsePayload> OrvoBackend::fetch_plan_usage(const Command::FetchPlanUsage& command) {
  const usage::Endpoints endpoints = usage::Endpoints::from_environment();
  auto answer = [](Result<PlanUsage> fetched) -> Result<ResponsePayload> {
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return ResponsePayload{payload::Plan{std::move(*fetched)}};
  };
  switch (command.provider) {
    case ProviderKind::claude: return answer(usage::fetch_claude_plan_usage(command.cli_version, endpoints));
    case ProviderKind::codex: return answer(usage::fetch_codex_plan_usage(endpoints));
    case ProviderKind::open_code: {
      auto fetched = usage::fetch_opencode_go_plan_usage(endpoints);
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      return ResponsePayload{payload::Plan{std::move(*fetched)}};
    }
    case ProviderKind::grok: {
      command_env::refresh_from_default_shell_once();
      auto program = model::find_provider_program(ProviderKind::grok, command.binary_override);
      // A missing Grok program is reported as not installed, and no fetch is tried.
      if (!program) return fail("grok is not installed");
      return answer(usage::fetch_grok_plan_usage(*program));
    }
    // Any provider not listed above gets this error instead of a fetch.
    default: return fail("provider has no plan usage fetcher");
  }
}

// The ids are copied out of the request before the command is moved. Terminal commands reuse the
// session id as the terminal id, and the runtime id decides ownership.
Result<ResponsePayload> OrvoBackend::handle(Request request, server::RequestContext context) {
  const Uuid session_id = request.session_id;
  const Uuid runtime_id = request.runtime_id;
  Command& command = request.command;
  // Session commands never reach the visitor below. They are checked against the live runtime's
  // owner in `forward_live`.
  if (is_session_command(command)) return forward_live(std::move(command), session_id, runtime_id);

  return std::visit(
      [&](auto& c) -> Result<ResponsePayload> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Command::AttachSession>) {
          return attach_session(session_id);
        } else if constexpr (std::is_same_v<C, Command::Start>) {
          // Start reads its session and runtime ids from the context inside `start_session`, not
          // from the request fields copied above.
          return start_session(std::move(c), std::move(context));
        } else if constexpr (std::is_same_v<C, Command::GetSettings>) {
          return ResponsePayload{payload::Settings{settings_.snapshot()}};
        } else if constexpr (std::is_same_v<C, Command::UpdateSettings>) {
          // A failed replace returns its error, and no Ack is sent.
          if (auto r = settings_.replace(std::move(c.settings)); !r) return std::unexpected(std::move(r.error()));
          return ResponsePayload{payload::Ack{}};
        } else if constexpr (std::is_same_v<C, Command::ProbeProvider>) {
          // The search path and the programs started see the user's login environment.
          command_env::refresh_from_default_shell_once();
          auto answer = model::answer_probe(c.provider, c.discover_models, c.probe_version, c.binary_override);
          return ResponsePayload{payload::Probe{std::move(answer.probe), std::move(answer.version)}};
        } else if constexpr (std::is_same_v<C, Command::FetchPlanUsage>) {
          return fetch_plan_usage(c);
        } else if constexpr (std::is_same_v<C, Command::ProbeComputerPermissions>) {
          auto permissions = computer_use::probe_permissions(c.prompt);
          if (!permissions) return std::unexpected(std::move(permissions.error()));
          return ResponsePayload{payload::Permissions{*permissions}};
        } else if constexpr (std::is_same_v<C, Command::LoadUsageHistory>) {
          // The price table is loaded (and perhaps downloaded) before the lock is taken.
          const usage_history::ModelRateTable table = usage_history::load_rate_table(data_folder_);
          std::lock_guard lock(usage_history_mutex_);
          return ResponsePayload{payload::History{usage_history::scan(usage_cache_, table, c.window, c.project_roots)}};
        } else if constexpr (std::is_same_v<C, Command::LoadSkills>) {
          // Scans the skill folders of the given projects and turns the result into the catalog
          // field. Only the write step can fail here.
          auto catalog = skills::write_skills_catalog_field(skills::scan_skills(skills::skill_locations(c.projects)));
          if (!catalog) return std::unexpected(std::move(catalog.error()));
          return ResponsePayload{payload::SkillsCatalog{std::move(*catalog)}};
        } else if constexpr (std::is_same_v<C, Command::SetSkillsEnabled>) {
          // Stops at the first folder that fails. Folders earlier in the list keep their new
          // setting.
          for (const auto& dir : c.dirs) {
            if (auto r = skills::set_skill_enabled(dir, c.enabled); !r) return std::unexpected(std::move(r.error()));
          }
          return ResponsePayload{payload::Ack{}};
        } else if constexpr (std::is_same_v<C, Command::TrashSkills>) {
          if (auto r = skills::trash_skills(c.dirs); !r) return std::unexpected(std::move(r.error()));
          return ResponsePayload{payload::Ack{}};
        } else if constexpr (std::is_same_v<C, Command::LoadTaskState>) {
          return load_task_state();
        } else if constexpr (std::is_same_v<C, Command::SaveTaskState>) {
          return save_task_state(std::move(c));
        } else if constexpr (std::is_same_v<C, Command::RemoveSession>) {
          return remove_session(session_id);
        } else if constexpr (std::is_same_v<C, Command::HydrateSession>) {
          // This command names its task in its own field, not in the request's session id.
          return hydrate_session(c.session_id);
        } else if constexpr (std::is_same_v<C, Command::SearchSessionMessages>) {
          // Searches the stored messages in the database file at the store's path, returning at
          // most `c.limit` matches for `c.query`.
          auto matches = persistence::search_session_messages(store_->path(), c.query, c.limit);
          if (!matches) return std::unexpected(std::move(matches.error()));
          return ResponsePayload{payload::SessionMessageMatches{std::move(*matches)}};
        } else if constexpr (std::is_same_v<C, Command::LoadComposerDrafts>) {
          auto drafts = drafts_.load();
          if (!drafts) return std::unexpected(std::move(drafts.error()));
          return ResponsePayload{payload::Drafts{std::move(*drafts)}};
        } else if constexpr (std::is_same_v<C, Command::SaveComposerDrafts>) {
          // The generation goes to the draft store along with the drafts.
          if (auto r = drafts_.save(c.drafts, c.generation); !r) return std::unexpected(std::move(r.error()));
          return ResponsePayload{payload::Ack{}};
        } else if constexpr (std::is_same_v<C, Command::ApplyComposerDraftChanges>) {
          if (auto r = drafts_.apply_changes(c.changes); !r) return std::unexpected(std::move(r.error()));
          return ResponsePayload{payload::Ack{}};
        } else if constexpr (std::is_same_v<C, Command::StoreBlob>) {
          return store_blob(c);
        } else if constexpr (std::is_same_v<C, Command::ImportAttachment>) {
          auto stored = attachments_.import(c.name, c.upload);
          if (!stored) return std::unexpected(std::move(stored.error()));
          return ResponsePayload{payload::AttachmentStored{std::move(*stored)}};
        } else if constexpr (std::is_same_v<C, Command::ImportPathAttachment>) {
          auto stored = attachments_.import_path(c.path.native());
          if (!stored) return std::unexpected(std::move(stored.error()));
          return ResponsePayload{payload::AttachmentStored{std::move(*stored)}};
        } else if constexpr (std::is_same_v<C, Command::ReadBlob>) {
          return read_blob(c.reference);
        } else if constexpr (std::is_same_v<C, Command::ReadAttachment>) {
          auto bytes = attachments_.read_file(c.reference, c.path);
          if (!bytes) return std::unexpected(std::move(bytes.error()));
          return ResponsePayload{payload::BlobData{std::move(*bytes)}};
        } else if constexpr (std::is_same_v<C, Command::SweepBlobs>) {
          // The sweep's result is not reported; the reply is always an Ack.
          sweep_blobs();
          return ResponsePayload{payload::Ack{}};
        } else if constexpr (std::is_same_v<C, Command::ForkSessionFromResponse>) {
          return fork_session_from_response(session_id, c.turn_count);
        } else if constexpr (std::is_same_v<C, Command::RewindSessionToMessage>) {
          return rewind_session_to_message(session_id, c.turn_count);
        } else if constexpr (std::is_same_v<C, Command::ForkProviderSession>) {
          auto forked = fork_provider_session(std::move(c.request));
          if (!forked) return std::unexpected(std::move(forked.error()));
          return ResponsePayload{payload::ProviderSessionForked{std::move(*forked)}};
        } else if constexpr (std::is_same_v<C, Command::Workspace>) {
          return workspace(std::move(c.operation));
        } else if constexpr (std::is_same_v<C, Command::OpenTerminal>) {
          return open_terminal(std::move(c), std::move(context));
        } else if constexpr (std::is_same_v<C, Command::WriteTerminal>) {
          // Write and resize act only on a terminal this runtime owns. The handle is used after
          // `owned_terminal` has released its lock.
          auto terminal = owned_terminal(session_id, runtime_id);
          if (!terminal) return std::unexpected(std::move(terminal.error()));
          if (auto written = (*terminal)->write(c.data); !written) return std::unexpected(std::move(written.error()));
          return ResponsePayload{payload::Ack{}};
        } else if constexpr (std::is_same_v<C, Command::ResizeTerminal>) {
          auto terminal = owned_terminal(session_id, runtime_id);
          if (!terminal) return std::unexpected(std::move(terminal.error()));
          (*terminal)->resize(c.cols, c.rows);
          return ResponsePayload{payload::Ack{}};
        } else if constexpr (std::is_same_v<C, Command::CloseTerminal>) {
          return close_terminal(session_id, runtime_id);
        } else if constexpr (std::is_same_v<C, Command::CloseSession>) {
          return close_session(session_id, runtime_id);
        } else {
          // Reached by any alternative not handled above, including the session commands that
          // `is_session_command` already routed away.
          return fail("daemon received a command in the wrong dispatch path");
        }
      },
      command.value);
}

// A task with no live runtime answers with no owner and steering off, not with an error.
Result<ResponsePayload> OrvoBackend::attach_session(const Uuid& session_id) {
  std::lock_guard lock(live_mutex_);
  auto it = live_.find(session_id);
  if (it == live_.end()) return ResponsePayload{payload::SessionRuntime{std::nullopt, false}};
  return ResponsePayload{payload::SessionRuntime{it->second.owner_runtime_id, it->second.driver->supports_steer()}};
}

// The existing driver is released before the options are parsed. A start with invalid options
// therefore still leaves the task with no live runtime.
Result<ResponsePayload> OrvoBackend::start_session(Command::Start start, server::RequestContext context) {
  const Uuid session_id = context.session_id;
  const Uuid runtime_id = context.runtime_id;
  // The old driver stops before the new one starts.
  take_live_runtime(session_id).reset();

  // The checks run in this order, and the first failure returns: provider name, runtime mode,
  // interaction mode, then the optional resume cursor.
  WireDriverStartOptions& wire = start.options;
  auto provider = provider_kind::from_name(wire.provider);
  if (!provider) {
    return std::unexpected(provider.error().to_error().context(
        fmt::format("invalid protocol enum value {}", debug_quoted(wire.provider))));
  }
  auto runtime_mode = parse_runtime_mode(wire.mode);
  if (!runtime_mode) return std::unexpected(std::move(runtime_mode.error()));
  auto interaction_mode = parse_interaction_mode(wire.interaction_mode);
  if (!interaction_mode) return std::unexpected(std::move(interaction_mode.error()));
  std::optional<ProviderResumeCursor> cursor;
  if (wire.provider_cursor) {
    auto read = json::deserialize<ProviderResumeCursor>(*wire.provider_cursor);
    if (!read) return std::unexpected(read.error().to_error().context("daemon received an invalid provider cursor"));
    cursor = std::move(*read);
  }

  // The fields are positional, so this order must match the declaration order of
  // `driver::DriverStartOptions`.
  driver::DriverStartOptions options{std::move(cursor),
                                     std::move(wire.binary),
                                     std::move(wire.cwd),
                                     std::move(wire.model),
                                     std::move(wire.reasoning_effort),
                                     std::move(wire.service_tier),
                                     std::move(wire.context_window),
                                     std::move(wire.agent_preset),
                                     *interaction_mode,
                                     wire.computer_use_enabled,
                                     *runtime_mode};
  // The sender goes to the driver and the receiver to the forwarding thread, which passes the
  // events on through the request's context.
  auto [events, receiver] = driver::event_channel();
  auto started = starter_(*provider, std::move(options), std::move(events));
  if (!started) return std::unexpected(std::move(started.error()));
  DriverHandle driver = std::move(*started);
  // Read now, because `driver` is moved into the map below.
  const bool supports_steer = driver->supports_steer();

  // If forwarding cannot start, the function returns before the driver enters the map, and the
  // local handle is released at the return.
  if (auto forwarding = start_event_forwarding(std::move(receiver), std::move(context)); !forwarding) {
    return std::unexpected(std::move(forwarding.error()).context("could not start daemon event forwarding thread"));
  }
  {
    // An entry that another request added meanwhile is replaced; its driver goes here.
    std::lock_guard lock(live_mutex_);
    live_.insert_or_assign(session_id, LiveRuntime{runtime_id, std::move(driver)});
  }
  return ResponsePayload{payload::Started{supports_steer}};
}

// Fails when the task is not running, or when another runtime owns it. The driver is copied out so
// the command runs with `live_mutex_` released.
Result<ResponsePayload> OrvoBackend::forward_live(Command command, const Uuid& session_id, const Uuid& runtime_id) {
  DriverHandle driver;
  {
    std::lock_guard lock(live_mutex_);
    auto it = live_.find(session_id);
    if (it == live_.end()) return fail(fmt::format("daemon session {} is not running", session_id.to_string()));
    if (it->second.owner_runtime_id != runtime_id) {
      return fail(fmt::format("daemon session {} belongs to runtime {}, not {}", session_id.to_string(),
                              it->second.owner_runtime_id.to_string(), runtime_id.to_string()));
    }
    driver = it->second.driver;
  }
  return forward_session_command(driver, std::move(command));
}

// Always acks. An unknown task, or one owned by another runtime, is left alone with no error. Any
// removed driver is destroyed after the lock is released.
Result<ResponsePayload> OrvoBackend::close_session(const Uuid& session_id, const Uuid& runtime_id) {
  DriverHandle removed;
  {
    std::lock_guard lock(live_mutex_);
    auto it = live_.find(session_id);
    if (it != live_.end() && it->second.owner_runtime_id == runtime_id) {
      removed = std::move(it->second.driver);
      live_.erase(it);
    }
  }
  removed.reset();
  return ResponsePayload{payload::Ack{}};
}

// The settings are copied once, so the override lookup reads a stable snapshot. Without an
// override, the probe searches with the refreshed login-shell environment.
Result<std::filesystem::path> OrvoBackend::resolve_provider_binary(ProviderKind provider) {
  command_env::refresh_from_default_shell_once();
  const DaemonSettings settings = settings_.snapshot();
  std::optional<std::string> binary_override;
  if (auto it = settings.provider_binary_overrides.find(provider); it != settings.provider_binary_overrides.end()) {
    binary_override = it->second;
  }
  // Fails with the provider's display name when the probe finds no path.
  if (auto path = model::provider_probe(provider, binary_override).path) return *path;
  return fail(fmt::format("{} is not installed on the daemon", provider_kind::display_name(provider)));
}

Result<ResponsePayload> OrvoBackend::workspace(WorkspaceOperation operation) {
  // Capturing a turn goes through the backend's own `capture_turn_checkpoint`. Every other
  // operation goes to `workspace::execute`.
  if (auto* capture = std::get_if<WorkspaceOperation::CaptureTurn>(&operation.value)) {
    auto checkpoint = capture_turn_checkpoint(capture->cwd, capture->session_id, capture->turn_count);
    if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
    return ResponsePayload{payload::Workspace{WorkspaceResult{WorkspaceResult::Checkpoint{std::move(*checkpoint)}}}};
  }
  auto result = workspace::execute(std::move(operation));
  if (!result) return std::unexpected(std::move(result.error()));
  return ResponsePayload{payload::Workspace{std::move(*result)}};
}

// The bytes are stored first and then resolved to a path. If no path is found, the call fails even
// though the store already succeeded.
Result<ResponsePayload> OrvoBackend::store_blob(const Command::StoreBlob& blob) {
  const auto& blobs = store_->blob_store();
  auto reference = blobs->store_image_bytes(blob.mime_type, blob.bytes);
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto path = blobs->path_for(*reference);
  if (!path) return fail("stored blob has no daemon path");
  return ResponsePayload{payload::BlobStored{std::move(*reference), std::move(*path)}};
}

// The reference is checked for NUL bytes before it is used to build a path. A reference the blob
// store cannot map is reported as invalid.
Result<ResponsePayload> OrvoBackend::read_blob(const std::string& reference) {
  if (auto r = paths::refuse_nul(reference); !r) return std::unexpected(std::move(r.error()));
  auto path = store_->blob_store()->path_for(reference);
  if (!path) return fail("invalid blob reference");
  auto bytes = atomic_file::read_file(*path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return ResponsePayload{payload::BlobData{std::move(*bytes)}};
}

// Runs one blob sweep pass with the sweep settings the task store provides.
void OrvoBackend::sweep_blobs() { sweep::run(store_->blob_sweep()); }

// The terminal id is the request's session id, and the opening runtime becomes its owner. The
// result of the environment refresh is ignored: the shell starts either way.
Result<ResponsePayload> OrvoBackend::open_terminal(Command::OpenTerminal open, server::RequestContext context) {
  (void)command_env::refresh_from_default_shell_once();
  const Uuid terminal_id = context.session_id;
  const Uuid runtime_id = context.runtime_id;
  // A terminal opened again under its id first ends the old shell, with no lock held;
  // its output thread has stopped when the handle is gone. What it published since the
  // stream was claimed for this request is dropped by claiming it again, so the new
  // shell's events are numbered from 1 and never follow the old shell's.
  TerminalHandle replaced;
  {
    std::lock_guard lock(terminals_mutex_);
    if (auto it = terminals_.find(terminal_id); it != terminals_.end()) {
      replaced = std::move(it->second.terminal);
      terminals_.erase(it);
    }
  }
  if (replaced) {
    replaced.reset();
    // Only done when an old shell was replaced, and only when a hub is present.
    if (context.hub) context.hub->claim_session(terminal_id, runtime_id);
  }
  // The open runs with no lock held. Another request for the same id may insert a terminal in the
  // meantime.
  auto opened = terminal::platform::DaemonTerminal::open(open.cwd, open.cols, open.rows, std::move(context));
  if (!opened) return std::unexpected(std::move(opened.error()));
  TerminalHandle dropped;
  {
    std::lock_guard lock(terminals_mutex_);
    // `operator[]` creates the entry if it is absent. The exchange hands back whatever a racing
    // request inserted, so it can be dropped below outside the lock.
    TerminalEntry& entry = terminals_[terminal_id];
    dropped = std::exchange(entry.terminal, TerminalHandle(std::move(*opened)));
    entry.owner_runtime_id = runtime_id;
  }
  dropped.reset();  // one opened meanwhile by a racing request, with no lock held
  return ResponsePayload{payload::Ack{}};
}

namespace {
std::string foreign_terminal(const Uuid& terminal_id, const Uuid& owner, const Uuid& runtime_id) {
  return fmt::format("daemon terminal {} belongs to runtime {}, not {}", terminal_id.to_string(), owner.to_string(),
                     runtime_id.to_string());
}
}  // namespace

// Fails when the id is unknown or owned by another runtime. On success it returns a shared handle
// that stays valid after the entry is removed.
Result<OrvoBackend::TerminalHandle> OrvoBackend::owned_terminal(const Uuid& terminal_id, const Uuid& runtime_id) {
  std::lock_guard lock(terminals_mutex_);
  auto it = terminals_.find(terminal_id);
  if (it == terminals_.end()) return fail(fmt::format("daemon terminal {} is not running", terminal_id.to_string()));
  if (it->second.owner_runtime_id != runtime_id) {
    return fail(foreign_terminal(terminal_id, it->second.owner_runtime_id, runtime_id));
  }
  return it->second.terminal;
}

// Unlike `close_session`, a terminal owned by another runtime is an error. An unknown id still
// acks, and any removed shell is destroyed after the lock is released.
Result<ResponsePayload> OrvoBackend::close_terminal(const Uuid& terminal_id, const Uuid& runtime_id) {
  TerminalHandle removed;
  {
    std::lock_guard lock(terminals_mutex_);
    auto it = terminals_.find(terminal_id);
    if (it != terminals_.end()) {
      if (it->second.owner_runtime_id != runtime_id) {
        return fail(foreign_terminal(terminal_id, it->second.owner_runtime_id, runtime_id));
      }
      removed = std::move(it->second.terminal);
      terminals_.erase(it);
    }
  }
  removed.reset();
  return ResponsePayload{payload::Ack{}};
}

}  // namespace orvo::backend
