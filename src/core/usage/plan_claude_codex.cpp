// Plan usage of Claude Code and Codex: the user's own sign-in of each command-line
// program, read anew on every call, and the provider's usage endpoint.

#include <cstdlib>

#include "base/utf8.h"
#include "core/store/atomic_file.h"
#include "core/usage/plan_usage.h"
#include "platform/keychain.h"
#include "platform/user.h"
#include "protocol/i18n.h"

namespace orvo::usage {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClaudeKeychainService = "Claude Code-credentials";
constexpr std::string_view kDefaultClaudeVersion = "2.1.0";

std::optional<std::string> env_url(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A non-empty text member, as written.
std::optional<std::string> nonempty_text(const json::Value* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const std::string* text = object->find_text(key);
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

// An integer that fits 64 bits signed, as written (a float is none).
std::optional<std::int64_t> exact_i64(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Kind::i64) return v->as_i64();
  if (v->kind() == json::Kind::u64 && v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_u64());
  }
  return std::nullopt;
}

std::optional<std::int64_t> reset_time(const json::Value& object, std::string_view key) {
  const std::string* text = object.find_text(key);
  return text ? rfc3339_seconds(*text) : std::nullopt;
}

// The credentials text: the keychain item, else the file in ~/.claude.
Result<std::string> claude_credentials_text() {
  if (auto item = platform::find_generic_password(kClaudeKeychainService)) return std::move(*item);
  Error keychain(i18n::translate_filled("usage_error.keychain_item_missing", {"service"}, {kClaudeKeychainService}));
  if (auto home = platform::home_dir()) {
    if (auto text = atomic_file::read_regular_file(*home / ".claude" / ".credentials.json",
                                                   atomic_file::kMaxAgentFileBytes)) {
      return std::move(*text);
    }
  }
  return std::unexpected(std::move(keychain).context(i18n::translate("usage_error.claude_credentials_missing")));
}

struct ClaudeCredentials {
  std::string token;
  std::optional<std::string> subscription_type;
  std::optional<std::string> rate_limit_tier;
};

Result<ClaudeCredentials> claude_credentials() {
  auto text = claude_credentials_text();
  if (!text) return std::unexpected(std::move(text.error()));
  auto root = json::parse(utf8::trim(*text));
  if (!root) {
    return std::unexpected(root.error().to_error().context(i18n::translate("usage_error.claude_credentials_invalid")));
  }
  const json::Value* oauth = root->find("claudeAiOauth");
  if (oauth == nullptr || !oauth->is_object()) return std::unexpected(keyed("usage_error.claude_oauth_missing"));
  const std::string* token = oauth->find_text("accessToken");
  std::optional<std::string> trimmed = token ? utf8::trimmed_nonblank(*token) : std::nullopt;
  if (!trimmed) return std::unexpected(keyed("usage_error.claude_access_token_missing"));
  return ClaudeCredentials{std::move(*trimmed), nonempty_text(oauth, "subscriptionType"),
                           nonempty_text(oauth, "rateLimitTier")};
}

std::vector<PlanWindow> claude_windows(const json::Value& answer) {
  std::vector<PlanWindow> windows;
  if (const json::Value* limits = answer.find("limits"); limits && limits->is_array()) {
    for (const json::Value& limit : limits->as_array()) {
      const std::string* kind = limit.find_text("kind");
      const json::Value* percent = limit.find("percent");
      if (kind == nullptr || percent == nullptr || !percent->is_number()) continue;
      std::string label;
      if (*kind == "session") {
        label = i18n::translate_filled("usage.hour_limit", {"count"}, {"5"});
      } else if (*kind == "weekly_all") {
        label = i18n::translate("usage.weekly_all_models");
      } else if (*kind == "weekly_scoped") {
        const json::Value* name = json::pointer(limit, "/scope/model/display_name");
        const std::string model = name && name->is_string() ? name->as_string() : "model";
        label = i18n::translate_filled("usage.weekly_model", {"model"}, {model});
      } else {
        continue;
      }
      windows.push_back({std::move(label), clamp_percent(*percent->number_f64()), reset_time(limit, "resets_at")});
    }
  }
  if (!windows.empty()) return windows;

  const std::pair<std::string_view, std::string> fixed[] = {
      {"five_hour", i18n::translate_filled("usage.hour_limit", {"count"}, {"5"})},
      {"seven_day", i18n::translate("usage.weekly_all_models")},
      {"seven_day_opus", i18n::translate_filled("usage.weekly_model", {"model"}, {"Opus"})},
      {"seven_day_sonnet", i18n::translate_filled("usage.weekly_model", {"model"}, {"Sonnet"})}};
  for (const auto& [member, label] : fixed) {
    const json::Value* window = answer.find(member);
    if (window == nullptr || !window->is_object()) continue;
    const json::Value* utilization = window->find("utilization");
    if (utilization == nullptr || !utilization->is_number()) continue;
    windows.push_back({label, clamp_percent(*utilization->number_f64()), reset_time(*window, "resets_at")});
  }
  return windows;
}

// The label the profile gives, when its request succeeds and names a plan.
std::optional<std::string> claude_profile_label(const Endpoints& endpoints, const std::string& token,
                                                const std::string& version) {
  auto response = http_get(
      endpoints.claude_api + "/api/oauth/profile",
      {"Authorization: Bearer " + token, "Accept: application/json", "User-Agent: claude-code/" + version},
      endpoints.curl);
  if (!response || response->status != 200) return std::nullopt;
  auto profile = json::parse(response->body);
  if (!profile) return std::nullopt;
  const json::Value* organization = profile->find("organization");
  if (organization == nullptr) return std::nullopt;
  std::optional<std::string_view> tier, plan;
  if (const std::string* t = organization->find_text("rate_limit_tier")) tier = *t;
  if (const std::string* type = organization->find_text("organization_type"); type && type->starts_with("claude_")) {
    plan = std::string_view(*type).substr(7);
  }
  return claude_plan_label(plan, tier);
}

}  // namespace

Endpoints Endpoints::from_environment() {
  Endpoints endpoints;
  if (auto url = env_url("ORVO_CLAUDE_API_URL")) endpoints.claude_api = std::move(*url);
  if (auto url = env_url("ORVO_CHATGPT_API_URL")) endpoints.chatgpt_api = std::move(*url);
  if (auto url = env_url("ORVO_OPENCODE_API_URL")) endpoints.opencode_api = std::move(*url);
  return endpoints;
}

Result<PlanUsage> fetch_claude_plan_usage(const std::optional<std::string>& cli_version, const Endpoints& endpoints) {
  auto credentials = claude_credentials();
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  const std::string version = cli_version.value_or(std::string(kDefaultClaudeVersion));

  auto response = http_get(endpoints.claude_api + "/api/oauth/usage",
                           {"Authorization: Bearer " + credentials->token, "anthropic-beta: oauth-2025-04-20",
                            "Accept: application/json", "User-Agent: claude-code/" + version},
                           endpoints.curl);
  if (!response) return std::unexpected(std::move(response.error()));
  auto answer = answer_json(*response, "usage_error.signin_cannot_read", "Claude Code");
  if (!answer) return std::unexpected(std::move(answer.error()));

  PlanUsage usage;
  usage.windows = claude_windows(*answer);
  std::optional<std::string_view> plan, tier;
  if (credentials->subscription_type) plan = *credentials->subscription_type;
  if (credentials->rate_limit_tier) tier = *credentials->rate_limit_tier;
  usage.plan_label = claude_plan_label(plan, tier);
  if (auto better = claude_profile_label(endpoints, credentials->token, version)) usage.plan_label = std::move(better);
  return usage;
}

void codex_rate_limit_windows(std::vector<PlanWindow>& windows, const json::Value& rate_limit,
                              std::optional<std::string_view> name) {
  if (!rate_limit.is_object()) return;
  for (std::string_view member : {"primary_window", "secondary_window"}) {
    const json::Value* window = rate_limit.find(member);
    if (window == nullptr || !window->is_object()) continue;
    const json::Value* used = window->find("used_percent");
    if (used == nullptr || !used->is_number()) continue;
    std::optional<std::int64_t> minutes;
    if (auto seconds = exact_i64(window->find("limit_window_seconds"))) minutes = *seconds / 60;
    std::string label = window_label_from_minutes(minutes);
    if (name) {
      const std::string suffix = i18n::translate("usage.limit_suffix");
      if (!suffix.empty() && label.ends_with(suffix)) label.resize(label.size() - suffix.size());
      label = i18n::translate_filled("usage.scoped_limit", {"period", "name"}, {label, *name});
    }
    windows.push_back({std::move(label), clamp_percent(*used->number_f64()), exact_i64(window->find("reset_at"))});
  }
}

Result<PlanUsage> codex_plan_usage_from_json(const json::Value& answer) {
  PlanUsage usage;
  if (answer.is_object()) {
    if (const json::Value* rate_limit = answer.find("rate_limit")) {
      codex_rate_limit_windows(usage.windows, *rate_limit, std::nullopt);
    }
    if (const json::Value* extra = answer.find("additional_rate_limits"); extra && extra->is_array()) {
      for (const json::Value& element : extra->as_array()) {
        const json::Value* rate_limit = element.find("rate_limit");
        if (!element.is_object() || rate_limit == nullptr) continue;
        const std::string* limit_name = element.find_text("limit_name");
        const std::string name = limit_name ? *limit_name : i18n::translate("usage.model");
        if (utf8::ascii_lower(name).find("spark") != std::string::npos) continue;
        codex_rate_limit_windows(usage.windows, *rate_limit, name);
      }
    }
  }
  if (usage.windows.empty()) return std::unexpected(keyed("usage_error.no_rate_limit_windows"));
  std::optional<std::string_view> plan_type;
  if (const std::string* type = answer.find_text("plan_type")) plan_type = *type;
  usage.plan_label = zururu_plan_label(plan_type);
  return usage;
}

Result<PlanUsage> fetch_codex_plan_usage(const Endpoints& endpoints) {
  auto home = platform::home_dir();
  if (!home) return std::unexpected(keyed("usage_error.no_home_directory"));
  const fs::path path = *home / ".codex" / "auth.json";
  auto text = atomic_file::read_regular_file(path, atomic_file::kMaxAgentFileBytes);
  if (!text) {
    return std::unexpected(
        std::move(text.error()).context(i18n::translate_filled("usage_error.read_file", {"path"}, {path.string()})));
  }
  auto auth = json::parse(*text);
  if (!auth) return std::unexpected(auth.error().to_error().context(i18n::translate("usage_error.codex_auth_invalid")));
  const json::Value* token = json::pointer(*auth, "/tokens/access_token");
  if (token == nullptr || !token->is_string() || token->as_string().empty()) {
    return std::unexpected(keyed("usage_error.codex_access_token_missing"));
  }
  std::vector<std::string> headers = {"Authorization: Bearer " + token->as_string(), "Accept: application/json",
                                      "User-Agent: orvo"};
  if (const json::Value* account = json::pointer(*auth, "/tokens/account_id"); account && account->is_string()) {
    headers.push_back("ChatGPT-Account-Id: " + account->as_string());
  }
  auto response = http_get(endpoints.chatgpt_api + "/backend-api/wham/usage", headers, endpoints.curl);
  if (!response) return std::unexpected(std::move(response.error()));
  auto answer = answer_json(*response, "usage_error.signin_cannot_read", "Codex");
  if (!answer) return std::unexpected(std::move(answer.error()));
  return codex_plan_usage_from_json(*answer);
}

}  // namespace orvo::usage
