// Plan usage of Grok Build (asked of the agent itself over its Agent Client Protocol
// mode) and of the OpenCode Go subscription (an API key and one usage endpoint).

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/lines.h"
#include "base/process.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "core/store/atomic_file.h"
#include "core/usage/plan_usage.h"
#include "platform/user.h"
#include "protocol/i18n.h"

namespace orvo::usage {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A line of the agent's output longer than this is skipped, not kept.
constexpr std::size_t kGrokLineLimit = std::size_t{16} << 20;

// Sends each JSON line of the agent's output into the channel, until the output ends,
// a read fails (a line that is not UTF-8 counts as one) or nobody listens any more.
void read_grok_lines(process::UniqueFd output, Sender<json::Value> values) {
  lines::Splitter splitter(kGrokLineLimit);
  std::vector<lines::Frame> frames;
  // Passes on what parses; false once reading ends (a line that is not UTF-8, or nobody
  // listening). Lines that outgrew the limit are skipped.
  auto deliver = [&]() -> bool {
    for (const lines::Frame& f : frames) {
      if (f.kind == lines::Frame::Kind::too_long) continue;
      if (!utf8::is_valid(f.text)) return false;
      auto value = json::parse(f.text);
      if (!value) continue;
      if (values.send(std::move(*value)).has_value()) return false;
    }
    frames.clear();
    return true;
  };
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(output.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), frames);
    if (!deliver()) return;
  }
  splitter.finish(frames);
  (void)deliver();
}

std::optional<std::string> trimmed_tier(const json::Value& object) {
  const json::Value* tier = object.find("subscription_tier");
  if (tier == nullptr) return std::nullopt;
  return tier->is_string() ? utf8::trimmed_nonblank(tier->as_string()) : std::nullopt;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// The OpenCode Go key of an auth document: its "opencode-go" API entry, trimmed.
std::optional<std::string> opencode_go_key_of(const json::Value& auth) {
  const json::Value* entry = auth.find("opencode-go");
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const std::string* type = entry->find_text("type");
  const std::string* key = entry->find_text("key");
  if (type == nullptr || *type != "api" || key == nullptr) return std::nullopt;
  return utf8::trimmed_nonblank(*key);
}

std::optional<std::string> opencode_go_key() {
  std::optional<json::Value> auth;
  if (auto content = env_text("OPENCODE_AUTH_CONTENT")) {
    if (auto parsed = json::parse(*content)) auth = std::move(*parsed);
  }
  if (!auth) {
    std::optional<fs::path> data;
    if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty()) data = fs::path(*xdg);
    else if (auto home = platform::home_dir()) data = *home / ".local" / "share";
    if (data) {
      if (auto text = atomic_file::read_regular_file(*data / "opencode" / "auth.json",
                                                     atomic_file::kMaxAgentFileBytes)) {
        if (auto parsed = json::parse(*text)) auth = std::move(*parsed);
      }
    }
  }
  if (auth) {
    if (auto key = opencode_go_key_of(*auth)) return key;
  }
  if (auto key = env_text("OPENCODE_API_KEY")) return utf8::trimmed_nonblank(*key);
  return std::nullopt;
}

}  // namespace

Result<void> send_grok_request(int agent_input, std::uint64_t id, std::string_view method, json::Value params) {
  json::Value request = json::Value::object();
  request.push("jsonrpc", json::Value("2.0"));
  request.push("id", json::Value(id));
  request.push("method", json::Value(method));
  request.push("params", std::move(params));
  std::string line = json::to_string(request);
  line += '\n';
  return process::write_all(agent_input, line);
}

Result<json::Value> wait_for_grok_response(Receiver<json::Value>& responses, std::uint64_t id,
                                           std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    auto value = responses.recv_for(left);
    if (!value) return std::unexpected(keyed("usage_error.grok_billing_timeout"));
    const json::Value* got = value->find("id");
    if (got == nullptr || got->kind() != json::Kind::u64 || got->as_u64() != id) continue;
    if (const json::Value* message = json::pointer(*value, "/error/message"); message && message->is_string()) {
      return std::unexpected(
          Error(i18n::translate_filled("usage_error.grok_answered", {"error"}, {message->as_string()})));
    }
    const json::Value* result = value->find("result");
    return result ? *result : json::Value(nullptr);
  }
}

Result<PlanUsage> grok_plan_usage_from_billing(const json::Value& billing) {
  const json::Value* config = billing.find("config");
  const json::Value& base = config && config->is_object() ? *config : billing;

  PlanUsage usage;
  usage.plan_label = billing.find("subscription_tier") ? trimmed_tier(billing) : trimmed_tier(base);

  std::optional<double> percent;
  if (const json::Value* credit = base.find("creditUsagePercent"); credit && credit->is_number()) {
    percent = credit->number_f64();
  } else if (const json::Value* limit = json::pointer(base, "/monthlyLimit/val");
             limit && limit->is_number() && *limit->number_f64() > 0.0) {
    const json::Value* used = json::pointer(base, "/usage/totalUsed/val");
    const double total = used && used->is_number() ? *used->number_f64() : 0.0;
    percent = total * 100.0 / *limit->number_f64();
  }
  if (!percent) {
    if (usage.plan_label) return usage;
    return std::unexpected(keyed("usage_error.grok_no_billing_data"));
  }

  std::string label = i18n::translate("usage.monthly_limit");
  if (const json::Value* type = json::pointer(base, "/currentPeriod/type"); type && type->is_string()) {
    if (type->as_string().find("WEEKLY") != std::string::npos) label = i18n::translate("usage.weekly_limit");
    else if (type->as_string().find("DAILY") != std::string::npos) label = i18n::translate("usage.daily_limit");
  }
  std::optional<std::int64_t> resets_at;
  const json::Value* end = base.find("billingPeriodEnd");
  if (end == nullptr) end = json::pointer(base, "/currentPeriod/end");
  if (end == nullptr) end = json::pointer(base, "/billingCycle/billingPeriodEnd");
  if (end && end->is_string()) resets_at = rfc3339_seconds(end->as_string());
  usage.windows.push_back({std::move(label), clamp_percent(*percent), resets_at});
  return usage;
}

Result<PlanUsage> fetch_grok_plan_usage(const fs::path& executable, std::chrono::milliseconds answer_wait) {
  process::Command command = command_env::command(executable);
  command.args = {"agent", "stdio"};
  command.set_env("GROK_OAUTH2_REFERRER", "orvo");
  command.in = process::Stdio::pipe;
  command.out = process::Stdio::pipe;
  command.err = process::Stdio::null;
  // Its own group, so that the kill reaches whatever the agent started too: a child
  // left holding the output would keep the reader thread alive.
  command.own_process_group = true;
  auto child = command_env::spawn(command);
  if (!child) return std::unexpected(std::move(child.error()).context(i18n::translate("usage_error.start_grok_probe")));
  if (!child->stdin_pipe()) return std::unexpected(keyed("usage_error.grok_stdin_unavailable"));
  if (!child->stdout_pipe()) return std::unexpected(keyed("usage_error.grok_stdout_unavailable"));

  auto [sender, receiver] = make_channel<json::Value>();
  // Whatever happens from here on, the agent is stopped: the channel is dropped, its
  // input closed and its group killed and reaped. The reader then ends by itself.
  struct Stop {
    process::Child& child;
    Receiver<json::Value>& receiver;
    ~Stop() {
      receiver.reset();
      child.stdin_pipe().reset();
      child.kill();
      (void)child.wait();
    }
  } stop{*child, receiver};

  auto reader = spawn_named("orvo-grok-usage-probe",
                            [output = std::move(child->stdout_pipe()), lines = std::move(sender)]() mutable {
                              read_grok_lines(std::move(output), std::move(lines));
                            });
  if (!reader)
    return std::unexpected(std::move(reader.error()).context(i18n::translate("usage_error.start_grok_reader")));
  reader->detach();

  const int input = child->stdin_pipe().get();
  json::Value initialize = json::Value::object();
  initialize.push("protocolVersion", json::Value("1"));
  json::Value fs_caps = json::Value::object();
  fs_caps.push("readTextFile", json::Value(false));
  fs_caps.push("writeTextFile", json::Value(false));
  json::Value capabilities = json::Value::object();
  capabilities.push("fs", std::move(fs_caps));
  capabilities.push("terminal", json::Value(false));
  initialize.push("clientCapabilities", std::move(capabilities));
  if (auto sent = send_grok_request(input, 1, "initialize", std::move(initialize)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  if (auto answer = wait_for_grok_response(receiver, 1, answer_wait); !answer) {
    return std::unexpected(std::move(answer.error()));
  }
  if (auto sent = send_grok_request(input, 2, "_x.ai/billing", json::Value::object()); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  auto billing = wait_for_grok_response(receiver, 2, answer_wait);
  if (!billing) return std::unexpected(std::move(billing.error()));
  return grok_plan_usage_from_billing(*billing);
}

Result<std::optional<PlanUsage>> fetch_opencode_go_plan_usage(const Endpoints& endpoints) {
  auto key = opencode_go_key();
  if (!key) return std::optional<PlanUsage>();
  auto response = http_get(endpoints.opencode_api + "/zen/go/v1/usage",
                           {"Authorization: Bearer " + *key, "Accept: application/json", "User-Agent: orvo"},
                           endpoints.curl);
  if (!response) return std::unexpected(std::move(response.error()));
  auto answer = answer_json(*response, "usage_error.opencode_go_key_rejected");
  if (!answer) return std::unexpected(std::move(answer.error()));

  PlanUsage usage;
  const json::Value* values = answer->find("usage");
  if (values && values->is_object()) {
    const std::pair<std::string_view, std::string> members[] = {
        {"rolling", i18n::translate_filled("usage.hour_limit", {"count"}, {"5"})},
        {"weekly", i18n::translate("usage.weekly_limit")},
        {"monthly", i18n::translate("usage.monthly_limit")}};
    for (const auto& [member, label] : members) {
      const json::Value* window = values->find(member);
      if (window == nullptr || !window->is_object()) continue;
      const json::Value* percent = window->find("percent");
      if (percent == nullptr || !percent->is_number()) continue;
      const std::string* resets = window->find_text("resetsAt");
      usage.windows.push_back(
          {label, clamp_percent(*percent->number_f64()), resets ? rfc3339_seconds(*resets) : std::nullopt});
    }
  }
  if (usage.windows.empty()) return std::unexpected(keyed("usage_error.no_rate_limit_windows"));
  usage.plan_label = "Go";
  return usage;
}

}  // namespace orvo::usage
