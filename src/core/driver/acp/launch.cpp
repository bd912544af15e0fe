// Starting an ACP agent: its command line and environment, and the task's driver.

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "core/driver/acp/internal.h"
#include "protocol/model/provider.h"

namespace orvo::driver::acp {

// Grok Build alone starts with "agent stdio" and an extra variable. Providers without a profile
// fail agent_command and start.
std::optional<AgentProfile> agent_profile(ProviderKind provider) {
  switch (provider) {
    case ProviderKind::cursor: return AgentProfile{"Cursor CLI", "cursor", {"acp"}, {}};
    case ProviderKind::fx: return AgentProfile{"Fx", "fx", {"acp"}, {}};
    case ProviderKind::open_code: return AgentProfile{"OpenCode", "opencode", {"acp"}, {}};
    case ProviderKind::grok:
      return AgentProfile{"Grok Build", "grok", {"agent", "stdio"}, {{"GROK_OAUTH2_REFERRER", "orvo"}}};
    case ProviderKind::kimi: return AgentProfile{"Kimi Code", "kimi", {"acp"}, {}};
    default: return std::nullopt;
  }
}

// Builds `/usr/bin/env -C <cwd> -- <binary> <profile args>`, for example `/usr/bin/env -C /work --
// /opt/grok agent stdio`. env changes into the directory and runs the agent.
Result<process::Command> agent_command(ProviderKind provider, const DriverStartOptions& options) {
  auto profile = agent_profile(provider);
  if (!profile) {
    return fail(fmt::format("{} does not speak the Agent Client Protocol", provider_kind::display_name(provider)));
  }
  const std::string binary = options.binary.string();
  const std::string cwd = options.cwd.string();
  if (!utf8::is_valid(binary)) return fail("the ACP executable path is not valid UTF-8");
  // env reads a word with "=" as an assignment even after "--": such a path would run
  // something else.
  if (binary.find('=') != std::string::npos) return fail("the ACP executable path must not contain \"=\"");
  if (!utf8::is_valid(cwd)) return fail("the ACP working directory is not valid UTF-8");

  // The login shell's environment and the child search path of the agent itself.
  process::Command cmd = command_env::command(options.binary);
  // Every inherited name and value is made valid UTF-8 first. The profile's variables are set
  // after, so they override the shell's.
  for (auto& [name, value] : cmd.env) {
    name = utf8::lossy(name);
    value = utf8::lossy(value);
  }
  for (auto& [name, value] : profile->env) cmd.set_env(name, value);
  cmd.program = "/usr/bin/env";
  // "--" ends env's options, so an executable named "-x" is not read as one.
  cmd.args = {"-C", cwd, "--", binary};
  for (auto& arg : profile->args) cmd.args.push_back(std::move(arg));
  cmd.in = cmd.out = cmd.err = process::Stdio::pipe;
  // Its helpers share the group, so the kill at the end reaches them too.
  cmd.own_process_group = true;
  return cmd;
}

// Blank lines are dropped, and only the most recent kMaxLines lines are kept, the oldest removed
// first.
void RecentStderr::record(std::string line) {
  if (utf8::trim(line).empty()) return;
  std::lock_guard lock(mu_);
  if (lines_.size() >= kMaxLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

// Only stream 2, stderr, is kept; lines from other streams are ignored.
void record_stderr_line(RecentStderr& recent, std::string line, int stream) {
  if (stream == 2) recent.record(std::move(line));
}

// Copies under the lock, so the caller gets a snapshot that later records do not change.
std::vector<std::string> RecentStderr::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

AcpDriver::AcpDriver(Sender<Request> commands, std::shared_ptr<const process::EventFd> wake, bool supports_steer,
                     InteractionMode interaction_mode, RuntimeMode runtime_mode,
                     std::unique_ptr<computer_use::ComputerUseRuntime> computer_use)
    : AgentDriver(std::move(commands), interaction_mode, runtime_mode, std::move(wake)),
      supports_steer_(supports_steer),
      computer_use_(std::move(computer_use)) {}

// The Computer Use helpers are terminated first, then the driver is shut down, then the runtime
// object is released.
AcpDriver::~AcpDriver() {
  cancel_computer_use();
  shut_down();
  computer_use_.reset();
}

void AcpDriver::cancel_computer_use() {
  if (computer_use_) computer_use::terminate_helper_processes(computer_use_->process_directory, computer_use_->command);
}

// A resume cursor must belong to the same provider. An empty session id starts a new session, and
// a Cursor cursor also carries its fork context for the first prompt.
Result<std::unique_ptr<AcpDriver>> start(ProviderKind provider, DriverStartOptions options, DriverEventSender events,
                                         Limits limits) {
  const std::string_view display = provider_kind::display_name(provider);
  std::optional<std::string> resume_session_id;
  std::optional<std::string> fork_context;
  if (options.provider_cursor) {
    const ProviderKind of = options.provider_cursor->provider();
    if (of != provider) {
      return fail(fmt::format("cannot resume {} from a {} cursor", display, provider_kind::display_name(of)));
    }
    if (auto id = options.provider_cursor->session_id(); !id.empty()) resume_session_id = std::string(id);
    if (const auto* c = std::get_if<cursor::Cursor>(&options.provider_cursor->value)) fork_context = c->fork_context;
  }
  auto profile = agent_profile(provider);
  if (!profile) return fail(fmt::format("{} does not speak the Agent Client Protocol", display));
  // Only Grok Build takes Computer Use here; the other agents start as without it.
  std::unique_ptr<computer_use::ComputerUseRuntime> run_env;
  std::optional<computer_use::GrokHome> grok;
  // Computer Use is prepared only for Grok Build when it is enabled, and a failed preparation
  // fails the start.
  if (provider == ProviderKind::grok && options.computer_use_enabled) {
    auto prepared = computer_use::prepare_agent_mcp_config(provider, preview_events(events));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    run_env = std::make_unique<computer_use::ComputerUseRuntime>(std::move(prepared->runtime));
    grok = std::move(prepared->grok);
  }
  auto command = agent_command(provider, options);
  if (!command) return std::unexpected(std::move(command.error()));
  std::optional<std::filesystem::path> grok_home;
  if (run_env && grok) {
    // After the login shell's and the agent's own variables: a GROK_HOME of the user's
    // shell must not win over the isolated home.
    command->args.push_back("--rules=" + grok->grok_rules);
    command->set_env("GROK_HOME", utf8::lossy(grok->grok_home.string()));
    command->set_env("ORVO_COMPUTER_USE_SERVER", utf8::lossy(run_env->command.string()));
    command->set_env("ORVO_COMPUTER_USE_PROCESS_DIRECTORY", utf8::lossy(run_env->process_directory.string()));
    if (grok->grok_auth_path) command->set_env("GROK_AUTH_PATH", utf8::lossy(grok->grok_auth_path->string()));
    grok_home = grok->grok_home;
  }

  // The eventfd is shared by the driver and the runtime thread.
  auto eventfd = process::EventFd::create();
  if (!eventfd) {
    return std::unexpected(std::move(eventfd.error())
                               .context(fmt::format("could not create the {} ACP runtime's wake-up eventfd", display)));
  }
  auto wake = std::make_shared<const process::EventFd>(std::move(*eventfd));
  auto [commands_tx, commands_rx] = make_channel<Request>();
  auto exited = std::make_shared<StopFlag>();

  detail::RuntimeInput input{events,
                             std::move(*command),
                             options.cwd.string(),
                             options.model,
                             options.reasoning_effort,
                             std::move(resume_session_id),
                             std::move(fork_context),
                             std::move(grok_home),
                             std::string(display),
                             std::move(commands_rx),
                             wake,
                             std::make_shared<RecentStderr>(),
                             options.interaction_mode,
                             options.runtime_mode,
                             provider,
                             limits,
                             exited};
  // The thread is detached; the driver reaches it only through the channel, the eventfd and the
  // exited flag.
  auto thread = spawn_named(fmt::format("orvo-{}-acp", profile->id),
                            [in = std::move(input)]() mutable { detail::run_runtime(std::move(in)); });
  if (!thread) {
    return std::unexpected(std::move(thread.error()).context(fmt::format("failed to start {} ACP runtime", display)));
  }
  thread->detach();
  // Steering is offered for every provider except Fx.
  auto driver = std::make_unique<AcpDriver>(std::move(commands_tx), std::move(wake), provider != ProviderKind::fx,
                                            options.interaction_mode, options.runtime_mode, std::move(run_env));
  // The driver watches the same exited flag the runtime sets when the agent is gone.
  driver->watch_agent_exit(std::move(exited));
  return driver;
}

}  // namespace orvo::driver::acp
