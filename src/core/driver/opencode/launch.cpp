// Starting an OpenCode task, the model metadata thread, and the driver object the
// daemon holds for it.

#include <thread>

#include <fmt/format.h>

#include "base/thread.h"
#include "core/driver/opencode/opencode.h"
#include "protocol/i18n.h"

namespace orvo::driver::opencode {

namespace {

using Clock = std::chrono::steady_clock;
// Seconds for each request made while the task starts.
constexpr std::uint64_t kStartTimeout = 10;

// One session permission rule covering every pattern ("*") of the given permission.
json::Value rule(std::string_view permission, std::string_view action) {
  json::Value r = json::Value::object();
  r.push("permission", permission);
  r.push("pattern", "*");
  r.push("action", action);
  return r;
}

Result<json::Value> request(opencode::Lease& lease, std::string_view method, const std::string& path,
                            std::optional<json::Value> body, std::uint64_t timeout) {
  return opencode::server_request(lease->server(), method, path, body, timeout);
}

// The latest assistant message with a token count (else the latest assistant message)
// among the session's last ones: its model label and its context tokens.
void initial_usage(opencode::Lease& lease, const std::string& session_path, const DriverEventSender& events,
                   UsageState& usage, const std::optional<std::string>& start_model) {
  // Messages are walked newest first: the first assistant info seen is the fallback, and the first
  // one with context tokens replaces it and ends the walk. With [A1 (tokens), U, A2 (none)], A2 is
  // taken first, then A1 wins with its tokens.
  const json::Value* chosen = nullptr;
  std::optional<std::uint64_t> tokens;
  // A failed or non-array listing is not an error: the label falls back to start_model.
  auto messages = request(lease, "GET", session_path + "/message?limit=20", std::nullopt, kStartTimeout);
  if (messages && messages->is_array()) {
    const json::Array& list = messages->as_array();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      const json::Value* info = it->is_object() ? it->find("info") : nullptr;
      if (!info || !info->is_object()) continue;
      const std::string* role = info->find_text("role");
      if (!role || *role != "assistant") continue;
      if (!chosen) chosen = info;
      if (auto n = context_tokens(*info)) {
        chosen = info;
        tokens = n;
        break;
      }
    }
  }
  std::lock_guard lock(usage.label_mu);
  if (!chosen) {
    usage.model_label = start_model;
    return;
  }
  const std::string* provider = chosen->find_text("providerID");
  const std::string* model = chosen->find_text("modelID");
  // Both IDs are needed; otherwise the label stays as it was, empty in a fresh UsageState.
  if (provider && model) usage.model_label = *provider + "/" + *model;
  // Only tokens are reported here; the window comes later from fetch_model_limits.
  if (tokens) (void)events.send(event::UsageUpdated{tokens, std::nullopt});
}

}  // namespace

std::string_view agent_for(RuntimeMode runtime, InteractionMode interaction) {
  // Plan in either mode selects the plan agent.
  return runtime == RuntimeMode::plan || interaction == InteractionMode::plan ? "plan" : "build";
}

// Plan agent: one bash rule, allow under auto or full access, else ask. Build under auto or full
// access: "*" allow. Other build modes: bash ask, and edit allow only in auto_accept_edits.
json::Value permission_rules(RuntimeMode runtime, std::string_view agent) {
  json::Value rules = json::Value::array();
  const bool approve = runtime == RuntimeMode::auto_ || runtime == RuntimeMode::full_access;
  if (agent == "plan") {
    rules.push(rule("bash", approve ? "allow" : "ask"));
  } else if (approve) {
    rules.push(rule("*", "allow"));
  } else {
    rules.push(rule("bash", "ask"));
    rules.push(rule("edit", runtime == RuntimeMode::auto_accept_edits ? "allow" : "ask"));
  }
  return rules;
}

void fetch_model_limits(DriverEventSender events, std::shared_ptr<UsageState> usage, std::uint16_t port,
                        std::string authorization, ServerLink link, Timing timing) {
  const auto started = Clock::now();
  std::optional<json::Value> answer;
  // Each pass asks /api/model once, with up to 30 seconds per attempt, and stops on the first
  // non-empty /data array; between passes it waits model_limits_retry, returning as soon as the
  // link's ended flag is set.
  for (;;) {
    if (!link.alive()) return;
    auto r = opencode::http_request(port, "GET", "/api/model", std::nullopt, 30, authorization,
                                    [&link] { return link.running(); });
    const json::Value* data = r ? json::pointer(*r, "/data") : nullptr;
    if (data && data->is_array() && !data->as_array().empty()) {
      answer = std::move(*r);
      break;
    }
    // The total is checked after an attempt, so the last attempt may run past it. At the limit the
    // latest answer is kept even with an empty list; a failed latest attempt ends the thread with
    // nothing recorded.
    if (Clock::now() - started >= timing.model_limits_total) {
      if (!r) return;
      answer = std::move(*r);
      break;
    }
    if (link.ended->wait_for(timing.model_limits_retry)) return;
  }
  std::map<std::string, std::uint64_t> windows;
  if (const json::Value* data = json::pointer(*answer, "/data"); data && data->is_array()) {
    for (const json::Value& m : data->as_array()) {
      if (!m.is_object()) continue;
      const std::string* provider = m.find_text("providerID");
      const std::string* id = m.find_text("id");
      const json::Value* limit = json::pointer(m, "/limit/context");
      auto n = limit ? limit->number_u64() : std::nullopt;
      // Keys take the "provider/id" form of UsageState::model_label so that the label can be
      // looked up; models with no positive context limit are left out.
      if (!provider || !id || !n || *n == 0) continue;
      windows[*provider + "/" + *id] = *n;
    }
  }
  {
    std::lock_guard lock(usage->windows_mu);
    // The map is replaced whole under the window lock, which is released before the label lock is
    // taken, so the two are never held together.
    usage->context_windows = windows;
  }
  std::optional<std::string> label;
  {
    std::lock_guard lock(usage->label_mu);
    label = usage->model_label;
  }
  // Nothing is sent when the label is unset or names no listed model.
  if (label)
    if (auto it = windows.find(*label); it != windows.end())
      (void)events.send(event::UsageUpdated{std::nullopt, it->second});
}

Result<std::unique_ptr<OpenCodeDriver>> start(DriverStartOptions options, DriverEventSender events, Timing timing) {
  std::optional<std::string> resume;
  // A cursor of another provider is refused; an OpenCode cursor with an empty session id opens a
  // new session as if none were given.
  if (options.provider_cursor) {
    const auto* own = std::get_if<cursor::OpenCode>(&options.provider_cursor->value);
    if (!own) {
      return fail(fmt::format("cannot resume OpenCode from a {} cursor",
                              provider_kind::display_name(options.provider_cursor->provider())));
    }
    if (!own->session_id.empty()) resume = own->session_id;
  }
  // With Computer Use the task gets a server of its own: the MCP server reaches OpenCode
  // only through the configuration it starts with.
  std::unique_ptr<computer_use::ComputerUseRuntime> run_env;
  opencode::Lease lease;
  if (options.computer_use_enabled) {
    auto prepared = computer_use::prepare_agent_mcp_config(ProviderKind::open_code, preview_events(events));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    run_env = std::make_unique<computer_use::ComputerUseRuntime>(std::move(prepared->runtime));
    const std::vector<std::pair<std::string, std::string>> extra_env = {
        {"OPENCODE_CONFIG_CONTENT", prepared->opencode_config.value_or("")},
        {"ORVO_COMPUTER_USE_SERVER", run_env->command.string()},
        {"ORVO_COMPUTER_USE_PROCESS_DIRECTORY", run_env->process_directory.string()},
    };
    auto server = opencode::start_server(options.binary, options.cwd, extra_env, timing.server);
    if (!server) return std::unexpected(std::move(server.error()));
    // dedicated wraps the new server in a Lease, so the rest of start treats both branches alike.
    lease = opencode::dedicated(std::move(*server));
  } else {
    auto acquired = opencode::acquire(options.binary, options.cwd, timing.server);
    if (!acquired) return std::unexpected(std::move(acquired.error()));
    lease = std::move(*acquired);
  }

  const std::string agent(agent_for(options.runtime_mode, options.interaction_mode));
  std::string session_id;
  if (resume) {
    session_id = *resume;
  } else {
    json::Value body = json::Value::object();
    body.push("agent", agent);
    // Only a new session is opened here, with the chosen agent; a resumed session id is used as
    // given.
    auto opened = request(lease, "POST", "/session", std::move(body), kStartTimeout);
    if (!opened) return std::unexpected(std::move(opened.error()).context("could not open an OpenCode session"));
    const std::string* id = opened->is_object() ? opened->find_text("id") : nullptr;
    if (!id) return fail("OpenCode returned no session ID");
    session_id = *id;
  }
  const std::string session_path = "/session/" + opencode::encode_path_segment(session_id);

  // The PATCH is sent for resumed sessions too, so the rules always follow the current runtime
  // mode.
  json::Value rules = json::Value::object();
  rules.push("permission", permission_rules(options.runtime_mode, agent));
  if (auto r = request(lease, "PATCH", session_path, std::move(rules), kStartTimeout); !r)
    return std::unexpected(std::move(r.error()).context("could not configure OpenCode session permissions"));

  (void)events.send(event::Connected{ProviderResumeCursor{cursor::OpenCode{session_id}}});

  auto usage = std::make_shared<UsageState>();
  // Runs before the metadata thread starts, so model_label is already set when fetch_model_limits
  // reads it.
  initial_usage(lease, session_path, events, *usage, options.model);

  // Copies of the link share its ended flag and gate through shared_ptr, so setting ended reaches
  // every thread given a copy.
  ServerLink link{.process = lease->server().process()};
  // From here on a failed start ends what was started: the threads stop with the link.
  auto failed = [&link](Error error) -> Result<std::unique_ptr<OpenCodeDriver>> {
    // A thread already detached sees the ended flag and stops along with the failed start.
    link.ended->set();
    return std::unexpected(std::move(error));
  };
  // The thread holds no lease: it must not keep the server of an ended task running.
  if (auto t = spawn_named("orvo-opencode-usage-metadata",
                           [events, usage, port = lease->server().port(),
                            authorization = lease->server().authorization(), link, timing]() mutable {
                             fetch_model_limits(std::move(events), std::move(usage), port, std::move(authorization),
                                                std::move(link), timing);
                           });
      t) {
    t->detach();
  } else {
    return failed(std::move(t.error()).context("could not start the OpenCode model metadata thread"));
  }

  auto [commands_tx, commands_rx] = make_channel<Request>();
  auto permissions = std::make_shared<PermissionState>();
  auto stream = std::make_shared<StreamHandle>();
  auto turn = std::make_shared<TurnFlags>();
  // Same test as the approve flag in permission_rules: in these modes the event thread answers
  // permission requests itself.
  const bool approve_all = options.runtime_mode == RuntimeMode::auto_ ||
                           options.runtime_mode == RuntimeMode::full_access;

  EventStreamStart es{events,
                      commands_tx,
                      session_id,
                      usage,
                      permissions,
                      stream,
                      turn,
                      lease->server().port(),
                      lease->server().authorization(),
                      approve_all,
                      timing.max_event_line,
                      timing.record_grace,
                      link,
                      timing.stream_retry};
  if (auto t = spawn_named("orvo-opencode-events", [es = std::move(es)]() mutable { read_events(std::move(es)); }); t) {
    t->detach();
  } else {
    return failed(std::move(t.error()).context("could not start the OpenCode event thread"));
  }

  // The command loop gets its own copy of the lease, which keeps the server leased until that loop
  // ends, even after the driver drops its copy.
  CommandLoopStart cl{events, std::move(commands_rx), session_id, options.model, turn, agent, lease, link, stream};
  if (auto t = spawn_named("orvo-opencode-driver", [cl = std::move(cl)]() mutable { command_loop(std::move(cl)); });
      t) {
    t->detach();
  } else {
    // The event thread is already running: closing the stream stops it quietly, without
    // processExited.
    stream->close();
    return failed(std::move(t.error()).context("could not start the OpenCode command thread"));
  }

  return std::make_unique<OpenCodeDriver>(std::move(commands_tx), session_id, std::move(permissions), std::move(stream),
                                          std::move(lease), std::move(link), options.interaction_mode,
                                          options.runtime_mode, std::move(run_env));
}

// ---------------------------------------------------------------------------------
// The driver.

OpenCodeDriver::OpenCodeDriver(Sender<Request> commands, std::string session_id,
                               std::shared_ptr<PermissionState> permissions, std::shared_ptr<StreamHandle> stream,
                               opencode::Lease lease, ServerLink link, InteractionMode interaction_mode,
                               RuntimeMode runtime_mode, std::unique_ptr<computer_use::ComputerUseRuntime> computer_use)
    : AgentDriver(std::move(commands), interaction_mode, runtime_mode),
      session_id_(std::move(session_id)),
      permissions_(std::move(permissions)),
      stream_(std::move(stream)),
      lease_(std::move(lease)),
      link_(std::move(link)),
      interaction_mode_(interaction_mode),
      runtime_mode_(runtime_mode),
      computer_use_(std::move(computer_use)) {
  watch_agent_exit(link_.ended);
}

OpenCodeDriver::~OpenCodeDriver() {
  cancel_computer_use();
  stream_->close();
  // After the quiet stop: the metadata thread ends, and nothing reports the server's end.
  link_.ended->set();
  // The lease is moved out under lease_mu_, so a concurrent fork, which copies it under the same
  // lock, finds it empty and refuses; the lease is released after the lock is dropped.
  opencode::Lease lease;
  {
    std::lock_guard lock(lease_mu_);
    lease = std::move(lease_);
  }
  lease.reset();
  // Queues Shutdown for the command loop; that loop's own lease is what keeps the server until
  // then.
  shut_down();
}

Result<void> OpenCodeDriver::prompt(std::string text) {
  // usable may itself end the task when the server is found gone, so this refusal comes together
  // with processExited.
  if (!link_.usable(*stream_)) return fail(i18n::translate("errors.agent_exited"));
  return AgentDriver::prompt(std::move(text));
}

Result<void> OpenCodeDriver::steer(std::string text) {
  if (!link_.usable(*stream_)) return fail(i18n::translate("errors.agent_exited"));
  return AgentDriver::steer(std::move(text));
}

void OpenCodeDriver::cancel_computer_use() {
  if (computer_use_) computer_use::terminate_helper_processes(computer_use_->process_directory, computer_use_->command);
}

void OpenCodeDriver::respond(std::string request_id, std::string option_id) {
  // An "always" choice can answer several pending requests, so each reply is queued separately.
  for (auto& reply : permission_replies(*permissions_, request_id, option_id)) queue(Request{std::move(reply)});
}

bool OpenCodeDriver::apply_options(SessionOptions options) {
  // Nothing is applied: false whenever the requested runtime or interaction mode differs from the
  // one fixed at start.
  return options.runtime_mode == runtime_mode_ && options.interaction_mode == interaction_mode_;
}

Result<std::optional<ProviderResumeCursor>> OpenCodeDriver::rollback(std::uint64_t turns) {
  // Zero turns needs no fork and gives no new cursor.
  if (turns == 0) return std::optional<ProviderResumeCursor>();
  auto forked = fork(turns);
  if (!forked) return std::unexpected(std::move(forked.error()));
  return std::optional<ProviderResumeCursor>(std::move(*forked));
}

Result<ProviderResumeCursor> OpenCodeDriver::fork(std::uint64_t turns_to_remove) {
  opencode::Lease lease;
  {
    std::lock_guard lock(lease_mu_);
    // A copy, so the server stays leased through the requests even if the driver is released
    // meanwhile.
    lease = lease_;
  }
  if (!lease) return fail("OpenCode driver is shutting down");
  if (!link_.usable(*stream_)) return fail(i18n::translate("errors.agent_exited"));
  auto turns = opencode::list_turn_message_ids(lease->server(), session_id_);
  if (!turns) return std::unexpected(std::move(turns.error()));
  if (turns->size() < turns_to_remove) {
    return fail(
        fmt::format("OpenCode has only {} native turns, but Orvo needs to remove {}", turns->size(), turns_to_remove));
  }
  // Turns to keep: with 5 turns and 2 to remove, keep is 3, so the fork stops before the fourth
  // turn's message.
  return opencode::fork_session(lease->server(), session_id_, *turns, turns->size() - turns_to_remove);
}

}  // namespace orvo::driver::opencode
