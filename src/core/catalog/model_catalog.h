#pragma once
// The model catalogue of each agent provider: the models (with their efforts, tiers and
// windows) and agent presets the app offers.
//
// Three sources, in order of preference: a live discovery that asks the agent program
// (discover_catalog), the last discovery's answer kept on disk (one JSON file per
// provider under <cache folder>/models), and the built-in lists. The label functions
// are shared by the built-in lists and every reader of an agent's answer.
//
// Every program a discovery starts runs in its own process group under a time limit and
// is killed with its whole group when the limit passes or the exchange ends, so an agent
// that never exits (or leaves a child holding its output) cannot hold the request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "protocol/model/catalog.h"
#include "protocol/model/provider.h"
#include "protocol/provider_probe.h"

namespace orvo::model_catalog {

using namespace std::chrono_literals;

struct ModelCatalog {
  std::vector<ProviderModel> models;
  std::vector<AgentPreset> agent_presets;
};

// ---- Cache and built-ins -----------------------------------------------------------

// <cache folder>/models/<slug>.json; the cache folder is $HOME/Library/Caches/Orvo, or
// Orvo in the system temporary folder when there is no home folder.
std::filesystem::path cache_path(ProviderKind provider);
// The cached list; nothing when the file is missing, unreadable, malformed or "[]".
std::optional<std::vector<ProviderModel>> cached_models(ProviderKind provider);
// Replaces the cache file through "<slug>.json.tmp" and a rename; failures are
// ignored. Writers of one provider take turns (they share the temporary file).
void store_cached_models(ProviderKind provider, const std::vector<ProviderModel>& models);

// The built-in lists of the provider's row in the agent-family table; empty when it has
// none.
std::vector<ProviderModel> fallback_models(ProviderKind provider);
std::vector<AgentPreset> fallback_agent_presets(ProviderKind provider);

// The built-in lists the agent families name.
std::vector<ProviderModel> amp_models();
std::vector<ProviderModel> claude_models();
std::vector<ProviderModel> codex_models();
std::vector<ProviderModel> cursor_models();
std::vector<ProviderModel> grok_models();
std::vector<AgentPreset> harness_presets();

// ---- Labels ------------------------------------------------------------------------

// "gpt-5.6-sol" -> "GPT-5.6-Sol", "claude-opus-4-8" -> "Claude Opus 4 8".
std::string humanize_model_label(std::string_view id);
// The catalogue's label of a known effort id ("xhigh" -> "Extra High"), else the
// humanized id.
std::string effort_label(std::string_view effort);
// Drops each ESC and everything after it up to and including the first ASCII letter.
std::string strip_ansi_escapes(std::string_view text);

// ---- Discovery ---------------------------------------------------------------------

struct DiscoveryLimits {
  std::chrono::milliseconds run = 30s;                 // one one-shot command
  std::chrono::milliseconds codex_reply = 5s;          // one app-server reply
  std::chrono::milliseconds pi_reply = 10s;            // one RPC reply
  std::size_t output_cap = std::size_t{1} << 20;       // bytes kept per output stream
  std::size_t reply_line_cap = std::size_t{16} << 20;  // longer reply lines are skipped
};

// Asks the program at `binary` for its models. Never fails: a discovery that finds
// nothing answers the cache or the built-in list, one that finds something is
// de-duplicated by id (first wins) and cached.
ModelCatalog discover_catalog(ProviderKind provider, const std::filesystem::path& binary,
                              const DiscoveryLimits& limits = {});

// The live discoveries the agent families name; each answers nothing when the program
// cannot start, fails or answers nothing it can read.
// `<binary> models`, read from stdout alone or from stdout, "\n", stderr.
std::vector<ProviderModel> discover_text(const std::filesystem::path& binary,
                                         std::vector<ProviderModel> (*reader)(std::string_view), bool stdout_only,
                                         const DiscoveryLimits& limits);
// `models --json`, with `status --json` for the current model.
std::vector<ProviderModel> discover_fx(const std::filesystem::path& binary, const DiscoveryLimits& limits);
// `provider list --json`, with the plain `provider list`.
std::vector<ProviderModel> discover_kimi(const std::filesystem::path& binary, const DiscoveryLimits& limits);
// Asked of a pooled Harness server; `presets` is set when its preset list answered.
std::vector<ProviderModel> discover_harness(const std::filesystem::path& binary,
                                            std::optional<std::vector<AgentPreset>>& presets);
// Keeps the first model of each id.
void dedupe_by_id(std::vector<ProviderModel>& models);

// Readers of the one-shot commands' output (exposed for tests and benchmarks).
// `combined` is stdout, "\n", stderr, each lossy UTF-8.
std::vector<ProviderModel> read_cursor_models(std::string_view combined);
std::vector<ProviderModel> read_grok_models(std::string_view combined);
std::vector<ProviderModel> read_opencode_models(std::string_view stdout_text);
// `status` is the parsed output of "status --json", when it parsed.
std::vector<ProviderModel> read_fx_models(const json::Value& models, const json::Value* status);
// `plain_list` is the output of "provider list", when it ran.
std::vector<ProviderModel> read_kimi_models(const json::Value& list, std::optional<std::string_view> plain_list);
// The trimmed remainder of the first line beginning "Default model:" that has one.
std::optional<std::string> default_model_line(std::string_view text);

// ---- Discovery over an agent's RPC ---------------------------------------------------

// The first message whose "id" is the non-negative integer `id` (an error reply too);
// other values are dropped. Nothing at the deadline or once the queue is closed and empty.
std::optional<json::Value> wait_for_codex_reply(Receiver<json::Value>& queue, std::uint64_t id,
                                                std::chrono::milliseconds limit = 5s);
// The first message whose "id" is the text `id`, when its "success" is true; nothing
// when it is not, at the deadline, or once the queue is closed and empty.
std::optional<json::Value> wait_for_pi_reply(Receiver<json::Value>& queue, std::string_view id,
                                             std::chrono::milliseconds limit = 10s);

std::vector<ProviderModel> probe_codex_models(const std::filesystem::path& binary, const DiscoveryLimits& limits = {});
std::vector<ProviderModel> probe_pi_models(const std::filesystem::path& binary, bool oh_my_pi,
                                           const DiscoveryLimits& limits = {});

// One element of a Codex model/list page; nothing for an element it cannot use.
std::optional<ProviderModel> read_codex_model(const json::Value& element);
// One element of Pi's model list, with the current model ("provider/id") and thinking
// level from get_state.
std::optional<ProviderModel> read_pi_model(const json::Value& element, bool oh_my_pi,
                                           const std::optional<std::string>& current_model,
                                           const std::optional<std::string>& current_level);
// DeepSeek Harness: the "groups" of llm.models and the "presets" of agentPreset.list.
std::vector<ProviderModel> read_harness_groups(const json::Value& groups);
std::vector<AgentPreset> read_harness_presets(const json::Value& presets);

namespace detail {
// The member when it is a text that is not blank (as written, not trimmed).
const std::string* nonblank_text(const json::Value& object, std::string_view key);
}  // namespace detail

}  // namespace orvo::model_catalog
