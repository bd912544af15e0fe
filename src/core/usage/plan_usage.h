#pragma once
// Plan usage: how much of the user's subscription plan an agent has used, as limit
// windows with labels the app shows. The labels are shared by every source of plan
// usage (the fetchers and the running Codex driver).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "base/json.h"
#include "core/usage/usage.h"
#include "protocol/usage_payload.h"

namespace orvo::usage {

// The label of a limit window of this many minutes: "Usage limit" for none or less
// than one, "Weekly limit" for exactly a week, else whole days (from one day up) or
// whole hours, rounded up.
std::string window_label_from_minutes(std::optional<std::int64_t> minutes);

// The display name of a ZuruRU plan type; none for an absent or unknown one.
std::optional<std::string> zururu_plan_label(std::optional<std::string_view> plan_type);

// The display name of a Claude plan ("Max (20x)", "Pro", "Free"), from the plan name
// when given, else from the words of the rate-limit tier; none when neither names one.
std::optional<std::string> claude_plan_label(std::optional<std::string_view> plan,
                                             std::optional<std::string_view> tier);

// Where the fetchers send their GETs. The hosts are the providers' own; the daemon lets
// ORVO_CLAUDE_API_URL, ORVO_CHATGPT_API_URL and ORVO_OPENCODE_API_URL (when set and not
// empty) stand in for them, so that whole-program tests talk to a loopback server.
struct Endpoints {
  std::string claude_api = "https://api.anthropic.com";
  std::string chatgpt_api = "https://chatgpt.com";
  std::string opencode_api = "https://opencode.ai";
  std::filesystem::path curl{kCurlPath};

  static Endpoints from_environment();
};

// Claude Code: the OAuth token from the keychain or ~/.claude/.credentials.json, the
// usage endpoint for the windows and the profile endpoint for the plan label.
// `cli_version` goes into the user agent ("2.1.0" when none).
Result<PlanUsage> fetch_claude_plan_usage(const std::optional<std::string>& cli_version,
                                          const Endpoints& endpoints = {});

// Codex: the token and account of ~/.codex/auth.json and one usage endpoint.
Result<PlanUsage> fetch_codex_plan_usage(const Endpoints& endpoints = {});
// The windows and plan label of a Codex usage answer; "no rate-limit windows" without a
// window.
Result<PlanUsage> codex_plan_usage_from_json(const json::Value& answer);
// Adds the primary and secondary windows of one rate-limit object, labelled
// "<period> · <name>" when a name is given.
void codex_rate_limit_windows(std::vector<PlanWindow>& windows, const json::Value& rate_limit,
                              std::optional<std::string_view> name);

// OpenCode Go: none when no API key is configured (nothing is fetched then).
Result<std::optional<PlanUsage>> fetch_opencode_go_plan_usage(const Endpoints& endpoints = {});

// Grok Build: runs `<executable> agent stdio`, asks its billing extension and kills it
// again (its whole process group). Each answer is awaited at most `answer_wait`.
inline constexpr std::chrono::milliseconds kGrokAnswerWait{10'000};
Result<PlanUsage> fetch_grok_plan_usage(const std::filesystem::path& executable,
                                        std::chrono::milliseconds answer_wait = kGrokAnswerWait);
// The plan usage of a billing answer.
Result<PlanUsage> grok_plan_usage_from_billing(const json::Value& billing);

}  // namespace orvo::usage
