/*
 * Builds the table of agent families and the rows each one serves, and maps a provider to its
 * family and row through an index built once. Each row binds a provider to small adapters. Start
 * wrappers turn a driver's unique start result into a shared DriverControl. Cursor tests and
 * copy-request builders read the task's provider cursor, discovery shims bring different model
 * probes to one Discovery signature, and plan-usage fetchers wrap results as optional. families()
 * hands out kFamilies directly, while family_of() and served() go through index(), which walks
 * that same array in order on first use.
 */
#include "core/catalog/agent_family.h"

#include <array>

#include "core/catalog/model.h"
#include "core/command_env/command_env.h"
#include "core/driver/acp/acp.h"
#include "core/driver/amp/amp.h"
#include "core/driver/claude/claude.h"
#include "core/driver/codex/codex.h"
#include "core/driver/deepseek/deepseek.h"
#include "core/driver/deepseek/deepseek_pool.h"
#include "core/driver/opencode/opencode.h"
#include "core/driver/opencode/opencode_pool.h"
#include "core/driver/pi/pi.h"

namespace orvo::agent_family {

namespace {

namespace fs = std::filesystem;
using model_catalog::DiscoveryLimits;
using Presets = std::optional<std::vector<AgentPreset>>;
using Request = ProviderSessionForkRequest;

// ---- Start ---------------------------------------------------------------------------

template <class Driver>
Result<std::shared_ptr<driver::DriverControl>> shared(Result<std::unique_ptr<Driver>> started) {
  // The driver's error passes through unchanged; on success the unique owner gives up the driver
  // as shared ownership of its DriverControl base.
  if (!started) return std::unexpected(std::move(started.error()));
  return std::shared_ptr<driver::DriverControl>(std::move(*started));
}

// A driver started from the options alone, with its default timing.
template <auto start>
Result<std::shared_ptr<driver::DriverControl>> start_driver(ProviderKind, driver::DriverStartOptions options,
                                                            driver::DriverEventSender events) {
  // Fits a driver start that takes options, events and a third argument to the Start signature.
  // The provider is ignored because each family using this wrapper serves a single provider, and
  // the braces value-initialize the third argument.
  return shared(start(std::move(options), std::move(events), {}));
}

// One Pi driver serves two providers; the flag it receives is true only for oh_my_pi.
Result<std::shared_ptr<driver::DriverControl>> start_pi(ProviderKind provider, driver::DriverStartOptions options,
                                                        driver::DriverEventSender events) {
  return shared(driver::pi::start(provider == ProviderKind::oh_my_pi, std::move(options), std::move(events)));
}
// The ACP driver is given the provider itself, because the cursor, fx, grok and kimi rows of kAcp
// all share this one start.
Result<std::shared_ptr<driver::DriverControl>> start_acp(ProviderKind provider, driver::DriverStartOptions options,
                                                         driver::DriverEventSender events) {
  return shared(driver::acp::start(provider, std::move(options), std::move(events)));
}

// ---- Conversation copies -------------------------------------------------------------

template <class C>
const C* cursor_of(const AgentSession& task) {
  // Null when the task has no cursor or when its cursor holds another provider's alternative, so a
  // cursor left by a different agent reads as no conversation.
  return task.provider_cursor ? std::get_if<C>(&task.provider_cursor->value) : nullptr;
}

// The has_conversation test for agents whose cursor alone is enough to find their conversation.
template <class C>
bool holds(const AgentSession& task) {
  return cursor_of<C>(task) != nullptr;
}

// For Pi and Oh My Pi a cursor is not enough: a cursor without a session file counts as no
// conversation.
template <class C>
bool holds_session_file(const AgentSession& task) {
  const C* c = cursor_of<C>(task);
  return c != nullptr && c->session_file.has_value();
}

// Dereferences the cursor unchecked, relying on has_conversation having passed before copy_request
// runs, as the row's contract states.
Result<Request> claude_copy(const CopyPoint& at) {
  const auto& c = *cursor_of<cursor::Claude>(at.task);
  return Request{Request::Claude{c.session_id, at.resume_at, at.started_turns, at.title}};
}

// The program is looked up only here, so a missing Amp binary fails this copy with the lookup's
// own error.
Result<Request> amp_copy(const CopyPoint& at) {
  const auto& c = *cursor_of<cursor::Amp>(at.task);
  auto binary = at.binary();
  if (!binary) return std::unexpected(std::move(binary.error()));
  return Request{Request::Amp{std::move(*binary), at.cwd, c.thread_id, c.fork_context, at.started_turns}};
}

// The cursor row has no has_conversation test, so this reads no provider cursor and hands over the
// whole task with the last kept turn.
Result<Request> cursor_copy(const CopyPoint& at) { return Request{Request::Cursor{at.task, at.turn}}; }

// The copies that run the agent's program on its session.
template <class Cursor, class Copy>
Result<Request> session_copy(const CopyPoint& at) {
  // Shared by Grok and OpenCode. The Copy type the row names picks which request alternative
  // carries the program, cwd, session id and started turns.
  const auto& c = *cursor_of<Cursor>(at.task);
  auto binary = at.binary();
  if (!binary) return std::unexpected(std::move(binary.error()));
  return Request{Copy{std::move(*binary), at.cwd, c.session_id, at.started_turns}};
}

// ---- Model discovery -----------------------------------------------------------------

// A discovery that needs only the program and the limits.
template <auto discover>
std::vector<ProviderModel> ask(const fs::path& binary, const DiscoveryLimits& limits, Presets&) {
  // Ignores presets; among these shims only ask_harness passes them on to be filled.
  return discover(binary, limits);
}
// `<binary> models`, read by `reader`.
template <auto reader, bool stdout_only>
std::vector<ProviderModel> ask_models(const fs::path& binary, const DiscoveryLimits& limits, Presets&) {
  // stdout_only is true only in OpenCode's row; Cursor and Grok pass false.
  return model_catalog::discover_text(binary, reader, stdout_only, limits);
}
// One probe for both Pi variants; the template flag tells it which.
template <bool oh_my_pi>
std::vector<ProviderModel> ask_pi(const fs::path& binary, const DiscoveryLimits& limits, Presets&) {
  return model_catalog::probe_pi_models(binary, oh_my_pi, limits);
}
// Ignores the limits and passes presets through, so the DeepSeek harness discovery can fill them.
std::vector<ProviderModel> ask_harness(const fs::path& binary, const DiscoveryLimits&, Presets& presets) {
  return model_catalog::discover_harness(binary, presets);
}

// ---- Plan usage ----------------------------------------------------------------------

Result<std::optional<PlanUsage>> some(Result<PlanUsage> fetched) {
  // Errors pass through; a fetched usage becomes a present optional. OpenCode's fetch already
  // returns an optional and skips this wrapper.
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return std::optional<PlanUsage>(std::move(*fetched));
}

Result<std::optional<PlanUsage>> claude_plan(const Command::FetchPlanUsage& command, const usage::Endpoints& at) {
  return some(usage::fetch_claude_plan_usage(command.cli_version, at));
}
Result<std::optional<PlanUsage>> codex_plan(const Command::FetchPlanUsage&, const usage::Endpoints& at) {
  return some(usage::fetch_codex_plan_usage(at));
}
Result<std::optional<PlanUsage>> opencode_plan(const Command::FetchPlanUsage&, const usage::Endpoints& at) {
  return usage::fetch_opencode_go_plan_usage(at);
}
// Refreshes the command environment before searching for the program. Grok's usage is fetched
// through its local program, and a missing program is an error rather than an empty usage.
Result<std::optional<PlanUsage>> grok_plan(const Command::FetchPlanUsage& command, const usage::Endpoints&) {
  command_env::refresh_from_default_shell_once();
  auto program = model::find_provider_program(ProviderKind::grok, command.binary_override);
  if (!program) return fail("grok is not installed");
  return some(usage::fetch_grok_plan_usage(*program));
}

// ---- The table -----------------------------------------------------------------------

const Served kClaude[] = {{.provider = ProviderKind::claude,
                           .command = "claude",
                           .copy = ConversationCopy::native,
                           .has_conversation = &holds<cursor::Claude>,
                           .no_conversation = "Claude's native session is unavailable",
                           .copy_request = &claude_copy,
                           .rewind_to_start_forgets = true,
                           .built_in_models = &model_catalog::claude_models,
                           .plan_usage = &claude_plan}};

// Codex copies through its driver, so it has no copy_request; has_conversation still gates the
// copy.
const Served kCodex[] = {{.provider = ProviderKind::codex,
                          .command = "codex",
                          .copy = ConversationCopy::driver,
                          .has_conversation = &holds<cursor::Codex>,
                          .no_conversation = "Codex's native thread is unavailable",
                          .discover = &ask<&model_catalog::probe_codex_models>,
                          .built_in_models = &model_catalog::codex_models,
                          .plan_usage = &codex_plan}};

const Served kAmp[] = {{.provider = ProviderKind::amp,
                        .command = "amp",
                        .copy = ConversationCopy::native,
                        .has_conversation = &holds<cursor::Amp>,
                        .no_conversation = "Amp's native thread is unavailable",
                        .copy_request = &amp_copy,
                        .built_in_models = &model_catalog::amp_models}};

// Two providers, one family. Neither row names built-in models or plan usage, and each requires a
// session file in its cursor.
const Served kPi[] = {{.provider = ProviderKind::pi,
                       .command = "pi",
                       .copy = ConversationCopy::driver,
                       .has_conversation = &holds_session_file<cursor::Pi>,
                       .no_conversation = "Pi's native session file is unavailable",
                       .discover = &ask_pi<false>},
                      {.provider = ProviderKind::oh_my_pi,
                       .command = "omp",
                       .copy = ConversationCopy::driver,
                       .has_conversation = &holds_session_file<cursor::OhMyPi>,
                       .no_conversation = "Oh My Pi's native session file is unavailable",
                       .discover = &ask_pi<true>}};

// Four providers share the ACP driver. The fx and kimi rows keep the defaults: copy none, no
// cursor test and no built-in models. The Cursor row copies natively without any cursor test.
const Served kAcp[] = {
    {.provider = ProviderKind::cursor,
     .command = "cursor-agent",
     .copy = ConversationCopy::native,
     .copy_request = &cursor_copy,
     .rewind_to_start_forgets = true,
     .discover = &ask_models<&model_catalog::read_cursor_models, false>,
     .built_in_models = &model_catalog::cursor_models},
    {.provider = ProviderKind::fx, .command = "fx", .discover = &ask<&model_catalog::discover_fx>},
    {.provider = ProviderKind::grok,
     .command = "grok",
     .copy = ConversationCopy::native,
     .has_conversation = &holds<cursor::Grok>,
     .no_conversation = "Grok Build's native session is unavailable",
     .copy_request = &session_copy<cursor::Grok, Request::Grok>,
     .rewind_to_start_forgets = true,
     .discover = &ask_models<&model_catalog::read_grok_models, false>,
     .built_in_models = &model_catalog::grok_models,
     .plan_usage = &grok_plan},
    {.provider = ProviderKind::kimi, .command = "kimi", .discover = &ask<&model_catalog::discover_kimi>}};

// rewind_through_live_driver is set here, so this native copy serves rewinds only for a task
// without a running driver.
const Served kOpenCode[] = {{.provider = ProviderKind::open_code,
                             .command = "opencode",
                             .copy = ConversationCopy::native,
                             .has_conversation = &holds<cursor::OpenCode>,
                             .no_conversation = "OpenCode's native session is unavailable",
                             .copy_request = &session_copy<cursor::OpenCode, Request::OpenCode>,
                             .rewind_through_live_driver = true,
                             .discover = &ask_models<&model_catalog::read_opencode_models, true>,
                             .plan_usage = &opencode_plan}};

// Models and presets come from the harness discovery; built-in presets stand in for built-in
// models.
const Served kDeepSeek[] = {{.provider = ProviderKind::deep_seek,
                             .command = "dsh",
                             .copy = ConversationCopy::driver,
                             .has_conversation = &holds<cursor::DeepSeek>,
                             .no_conversation = "DeepSeek Harness's native session is unavailable",
                             .discover = &ask_harness,
                             .built_in_presets = &model_catalog::harness_presets}};

// The order matters twice. families() returns this array as the shutdown order, and index() keeps
// the first family that lists a provider.
const Family kFamilies[] = {
    {.name = "claude", .serves = kClaude, .start = &start_driver<&driver::claude::start>},
    {.name = "codex", .serves = kCodex, .start = &start_driver<&driver::codex::start>},
    {.name = "amp", .serves = kAmp, .start = &start_driver<&driver::amp::start>},
    {.name = "pi", .serves = kPi, .start = &start_pi},
    {.name = "acp", .serves = kAcp, .start = &start_acp},
    {.name = "opencode",
     .serves = kOpenCode,
     .start = &start_driver<&driver::opencode::start>,
     .stop_at_shutdown = &driver::opencode::stop_all},
    {.name = "deepseek",
     .serves = kDeepSeek,
     .start = &start_driver<&driver::deepseek::start>,
     .stop_at_shutdown = &driver::deepseek::stop_all},
};

// Two arrays indexed by the ProviderKind value, so every provider value must be below
// kProviderCount; unserved slots stay null.
struct Index {
  std::array<const Family*, kProviderCount> family{};
  std::array<const Served*, kProviderCount> served{};
};

// Built on the first call as a function-local static, which C++ initializes once even under
// concurrent first calls.
const Index& index() {
  static const Index built = [] {
    Index index;
    for (const Family& f : kFamilies) {
      for (const Served& s : f.serves) {
        const auto i = static_cast<std::size_t>(s.provider);
        // A provider listed in two rows keeps its first row and family.
        if (index.family[i] != nullptr) continue;
        index.family[i] = &f;
        index.served[i] = &s;
      }
    }
    return index;
  }();
  return built;
}

}  // namespace

// Exposes the table itself, in declaration order.
std::span<const Family> families() { return kFamilies; }

// Null for a provider that no row serves.
const Family* family_of(ProviderKind provider) { return index().family[static_cast<std::size_t>(provider)]; }

const Served& served(ProviderKind provider) {
  // The fallback is a default-constructed row: copy none, every function pointer null and an empty
  // command.
  static const Served unserved;
  const Served* row = index().served[static_cast<std::size_t>(provider)];
  return row != nullptr ? *row : unserved;
}

}  // namespace orvo::agent_family
