#pragma once
// The agent families: one row per family of agents the daemon drives (one driver each),
// naming the providers it serves and, for each of them, what differs between agents
// wherever the daemon reaches one: the program looked for, how the family starts,
// how the agent's own conversation is forked at a response and rewound to a turn, where
// its models come from, whether it reports plan usage, and what the family stops when
// the daemon shuts down. The backend, fork and rewind, and the model catalogue read
// these rows instead of each switching on the provider, so a new family is a new row.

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
#include "core/catalog/model_catalog.h"
#include "core/driver/driver.h"
#include "core/driver/event.h"
#include "core/usage/plan_usage.h"
#include "protocol/command.h"
#include "protocol/fork_request.h"
#include "protocol/model/provider.h"
#include "protocol/model/session.h"

namespace orvo::agent_family {

// How a fork at a response and a rewind to a turn copy an agent's own conversation.
enum class ConversationCopy : std::uint8_t {
  none,    // the agent cannot: both fail, naming the provider
  native,  // through the agent's own files or commands, from the request `copy_request` builds
  driver,  // by the task's live driver, or by one started for the purpose
};

// The point a fork or a rewind copies a conversation up to.
struct CopyPoint {
  const AgentSession& task;
  const std::filesystem::path& cwd;
  // The agent's program, asked for only by the copies that run it.
  std::function<Result<std::filesystem::path>()> binary;
  std::uint64_t turn = 0;                // the last turn the copy keeps
  std::uint64_t started_turns = 0;       // the turns through it the agent was asked to run
  std::optional<std::string> resume_at;  // the agent's message to copy up to, when known
  std::string title;                     // the copy's title, for the agents that store one
};

using Discovery = std::vector<ProviderModel> (*)(const std::filesystem::path& binary,
                                                 const model_catalog::DiscoveryLimits& limits,
                                                 std::optional<std::vector<AgentPreset>>& presets);
// Runs on the request's own thread and blocks it for the fetch; none: nothing to show.
using PlanUsageFetch = Result<std::optional<PlanUsage>> (*)(const Command::FetchPlanUsage& command,
                                                            const usage::Endpoints& endpoints);
using Start = Result<std::shared_ptr<driver::DriverControl>> (*)(ProviderKind provider,
                                                                 driver::DriverStartOptions options,
                                                                 driver::DriverEventSender events);

// What a family does for one provider it serves.
struct Served {
  ProviderKind provider = ProviderKind::amp;
  std::string_view command{};  // looked for on the search path when no program is configured

  ConversationCopy copy = ConversationCopy::none;
  // Whether the task's cursor holds this agent's conversation, and the error when it does
  // not; no test when the copy needs no cursor.
  bool (*has_conversation)(const AgentSession& task) = nullptr;
  std::string_view no_conversation{};
  // A native copy: the request for the agent's own fork (the cursor was tested).
  Result<ProviderSessionForkRequest> (*copy_request)(const CopyPoint& at) = nullptr;
  // Rewinding to before the first prompt forgets the conversation instead of copying it.
  bool rewind_to_start_forgets = false;
  // A running driver rewinds the task; the native copy is for a task without one.
  bool rewind_through_live_driver = false;

  // Live discovery of the models (and presets); none: only the built-in lists, and the
  // cache is never read.
  Discovery discover = nullptr;
  std::vector<ProviderModel> (*built_in_models)() = nullptr;
  std::vector<AgentPreset> (*built_in_presets)() = nullptr;

  PlanUsageFetch plan_usage = nullptr;
};

struct Family {
  std::string_view name{};
  std::span<const Served> serves{};
  Start start = nullptr;
  // Stops what the family shares between tasks (a server pool); none when nothing is.
  void (*stop_at_shutdown)() = nullptr;
};

// Every family, in the order their shared parts stop at shutdown.
std::span<const Family> families();
// The family serving the provider; none when no family of this build does.
const Family* family_of(ProviderKind provider);
// What the provider's family does for it (every provider is served; an unserved one
// would get an empty row: nothing found, nothing copied, nothing fetched).
const Served& served(ProviderKind provider);

}  // namespace orvo::agent_family
