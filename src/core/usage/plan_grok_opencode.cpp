// Plan usage of Grok Build (asked of the agent itself over its Agent Client Protocol
// mode) and of the OpenCode Go subscription (an API key and one usage endpoint).

#include <cstdlib>
#include <mutex>

#include "base/process.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "core/store/atomic_file.h"
#include "core/usage/plan_usage.h"
#include "platform/user.h"
#include "protocol/i18n.h"
#include "rpc/rpc.h"

namespace orvo::usage {

namespace {

namespace fs = std::filesystem;

// A line of the agent's output longer than this is skipped, not kept.
constexpr std::size_t kGrokLineLimit = std::size_t{16} << 20;

// The agent's standard input (owned by its Child) as the peer's output. A failed write
// is kept, so that it can be told apart from the agent going quiet.
class AgentInput final : public rpc::LineSink {
 public:
  // Keeps only the descriptor and does not own it. The Child keeps ownership, and Stop closes the
  // pipe through the Child after the reader thread has been joined.
  explicit AgentInput(int fd) : fd_(fd) {}
  // The mutex keeps whole lines from different callers from interleaving on the pipe. A failed
  // write overwrites failed_, so the most recent error is the one kept.
  Result<void> write_line(std::string_view line) override {
    std::lock_guard lock(mu_);
    auto written = process::write_all(fd_, line);
    if (!written) failed_ = written.error();
    return written;
  }
  // Takes the same lock as write_line, so it sees a failure recorded by a write on another thread.
  std::optional<Error> failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  std::mutex mu_;
  int fd_;
  std::optional<Error> failed_;
};

// The "result" of the answer to one request (null when it has none). An answer whose
// error has a message is that error; a write that failed is its OS error; no answer in
// `wait`, or the agent's output ending first, is the timeout.
Result<json::Value> ask_grok(rpc::Peer& peer, AgentInput& input, std::uint64_t id, std::string_view method,
                             json::Value params, std::chrono::milliseconds wait) {
  // Blocks for at most `wait` on the answer with this id. fetch_grok_plan_usage sends ids 1 and 2,
  // one request at a time, so only one call is ever pending.
  auto answer = peer.call(json::Value(id), method, std::move(params), wait).wait();
  if (!answer) {
    // The recorded write failure is checked before the timeout is assumed, so a broken input pipe
    // is reported as its own error.
    if (auto failed = input.failed()) return std::unexpected(std::move(*failed));
    return std::unexpected(keyed("usage_error.grok_billing_timeout"));
  }
  // Only an error object whose message is a string counts as a failure. An error with no such
  // message falls through, and its result (null when absent) is returned as success.
  if (const json::Value* message = answer->error ? answer->error->find("message") : nullptr;
      message && message->is_string()) {
    return std::unexpected(
        Error(i18n::translate_filled("usage_error.grok_answered", {"error"}, {message->as_string()})));
  }
  return std::move(answer->result);
}

// None when the member is missing or not a string. A string goes through utf8::trimmed_nonblank,
// which may itself give none.
std::optional<std::string> trimmed_tier(const json::Value& object) {
  const json::Value* tier = object.find("subscription_tier");
  if (tier == nullptr) return std::nullopt;
  return tier->is_string() ? utf8::trimmed_nonblank(tier->as_string()) : std::nullopt;
}

// An unset variable, or one whose bytes are not valid UTF-8, counts as absent. An empty value
// comes back as an empty string, which callers must check themselves.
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
  // Only an entry whose type is exactly "api" counts; an entry of any other type is ignored even
  // if it carries a key.
  if (type == nullptr || *type != "api" || key == nullptr) return std::nullopt;
  return utf8::trimmed_nonblank(*key);
}

// Lookup order is inline auth JSON from OPENCODE_AUTH_CONTENT, else auth.json under the data
// directory, then OPENCODE_API_KEY. An auth document that parses but has no usable entry still
// falls back to the variable.
std::optional<std::string> opencode_go_key() {
  std::optional<json::Value> auth;
  if (auto content = env_text("OPENCODE_AUTH_CONTENT")) {
    // Content that does not parse is ignored, and the file is tried instead of reporting an error.
    if (auto parsed = json::parse(*content)) auth = std::move(*parsed);
  }
  if (!auth) {
    std::optional<fs::path> data;
    // An empty XDG_DATA_HOME is treated as unset, which falls back to ~/.local/share under the
    // home directory.
    if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty()) data = fs::path(*xdg);
    else if (auto home = platform::home_dir()) data = *home / ".local" / "share";
    if (data) {
      // A missing or unreadable file, or text that does not parse, leaves auth empty without an
      // error.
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

// Billing fields may sit inside a "config" object or at the top level. `base` is whichever
// applies, and every later lookup except the tier uses it.
Result<PlanUsage> grok_plan_usage_from_billing(const json::Value& billing) {
  const json::Value* config = billing.find("config");
  const json::Value& base = config && config->is_object() ? *config : billing;

  PlanUsage usage;
  // A top-level subscription_tier wins over one in config, even when it is blank or not a string;
  // the label is then none, with no fallback.
  usage.plan_label = billing.find("subscription_tier") ? trimmed_tier(billing) : trimmed_tier(base);

  std::optional<double> percent;
  // A direct creditUsagePercent takes precedence. Otherwise the percent is used / limit, and only
  // when the limit is a number above zero, which rules out division by zero.
  if (const json::Value* credit = base.find("creditUsagePercent"); credit && credit->is_number()) {
    percent = credit->number_f64();
  } else if (const json::Value* limit = json::pointer(base, "/monthlyLimit/val");
             limit && limit->is_number() && *limit->number_f64() > 0.0) {
    // A missing or non-numeric used amount counts as 0, so a valid limit alone gives a 0% window.
    const json::Value* used = json::pointer(base, "/usage/totalUsed/val");
    const double total = used && used->is_number() ? *used->number_f64() : 0.0;
    // For example, a monthlyLimit.val of 50 and a usage.totalUsed.val of 12.5 give 12.5 * 100 / 50
    // = 25 percent.
    percent = total * 100.0 / *limit->number_f64();
  }
  // Without a percent, a known tier alone is still a result with no windows. Only when both are
  // missing is it an error.
  if (!percent) {
    if (usage.plan_label) return usage;
    return std::unexpected(keyed("usage_error.grok_no_billing_data"));
  }

  std::string label = i18n::translate("usage.monthly_limit");
  // The period type is matched by substring, WEEKLY before DAILY. Any other type, or a missing
  // one, keeps the monthly label.
  if (const json::Value* type = json::pointer(base, "/currentPeriod/type"); type && type->is_string()) {
    if (type->as_string().find("WEEKLY") != std::string::npos) label = i18n::translate("usage.weekly_limit");
    else if (type->as_string().find("DAILY") != std::string::npos) label = i18n::translate("usage.daily_limit");
  }
  std::optional<std::int64_t> resets_at;
  // The reset time comes from the first of the three places that exists. If that value is not a
  // string, resets_at stays none and the later places are not tried.
  const json::Value* end = base.find("billingPeriodEnd");
  if (end == nullptr) end = json::pointer(base, "/currentPeriod/end");
  if (end == nullptr) end = json::pointer(base, "/billingCycle/billingPeriodEnd");
  if (end && end->is_string()) resets_at = rfc3339_seconds(end->as_string());
  usage.windows.push_back({std::move(label), clamp_percent(*percent), resets_at});
  return usage;
}

Result<PlanUsage> fetch_grok_plan_usage(const fs::path& executable, std::chrono::milliseconds answer_wait) {
  // The agent's stderr is discarded; only its stdout carries protocol lines, which the reader
  // thread parses.
  process::Command command = command_env::command(executable);
  command.args = {"agent", "stdio"};
  command.set_env("GROK_OAUTH2_REFERRER", "orvo");
  command.in = process::Stdio::pipe;
  command.out = process::Stdio::pipe;
  command.err = process::Stdio::null;
  // Its own group, so that the kill reaches whatever the agent started too.
  command.own_process_group = true;
  auto child = command_env::spawn(command);
  if (!child) return std::unexpected(std::move(child.error()).context(i18n::translate("usage_error.start_grok_probe")));
  if (!child->stdin_pipe()) return std::unexpected(keyed("usage_error.grok_stdin_unavailable"));
  if (!child->stdout_pipe()) return std::unexpected(keyed("usage_error.grok_stdout_unavailable"));

  // The event fd lets Stop wake the reader out of its blocking read, so it can be joined even when
  // the agent never closes its output.
  auto stop_reading = process::EventFd::create();
  if (!stop_reading) {
    return std::unexpected(std::move(stop_reading.error()).context(i18n::translate("usage_error.start_grok_reader")));
  }
  // The Peer takes ownership of the AgentInput. agent_input is kept as a reference so ask_grok can
  // read write failures, and it stays valid while peer lives.
  auto input = std::make_unique<AgentInput>(child->stdin_pipe().get());
  AgentInput& agent_input = *input;
  // Lines longer than kGrokLineLimit (16 MiB) are skipped by the Peer.
  rpc::Peer peer(std::move(input), rpc::PeerOptions{.max_line = kGrokLineLimit});
  // Declared before stop, so Stop can refer to it. It stays empty, and not joinable, until the
  // reader thread has started.
  std::jthread reader;
  // Whatever happens from here on, the agent is stopped: the reader is stopped and
  // joined, the agent's input closed and its group killed and reaped.
  struct Stop {
    process::Child& child;
    const process::EventFd& stop_reading;
    std::jthread& reader;
    // The order matters. The reader is woken and joined first, so no thread still uses peer or the
    // pipe. Then input is closed, the group is killed and wait reaps it. Being declared after peer
    // and reader, stop is destroyed before them on every return.
    ~Stop() {
      stop_reading.signal();
      if (reader.joinable()) reader.join();
      child.stdin_pipe().reset();
      child.kill();
      (void)child.wait();
    }
  } stop{*child, *stop_reading, reader};

  // The thread takes the stdout pipe and owns it from then on. peer is captured by reference,
  // which holds because Stop joins the thread before peer is destroyed.
  auto started = spawn_named("orvo-grok-usage-probe",
                             [&peer, output = std::move(child->stdout_pipe()), stop_fd = stop_reading->fd()]() mutable {
                               peer.read_from(std::move(output), stop_fd);
                             });
  // If the thread fails to start, reader is never assigned, so Stop skips the join and still kills
  // the agent.
  if (!started)
    return std::unexpected(std::move(started.error()).context(i18n::translate("usage_error.start_grok_reader")));
  reader = std::move(*started);

  // The handshake declares no file-system or terminal capabilities.
  json::Value initialize = json::Value::object();
  initialize.push("protocolVersion", json::Value("1"));
  json::Value fs_caps = json::Value::object();
  fs_caps.push("readTextFile", json::Value(false));
  fs_caps.push("writeTextFile", json::Value(false));
  json::Value capabilities = json::Value::object();
  capabilities.push("fs", std::move(fs_caps));
  capabilities.push("terminal", json::Value(false));
  initialize.push("clientCapabilities", std::move(capabilities));
  // Only the success of initialize matters; its answer is discarded before billing is asked with
  // id 2.
  if (auto answer = ask_grok(peer, agent_input, 1, "initialize", std::move(initialize), answer_wait); !answer) {
    return std::unexpected(std::move(answer.error()));
  }
  // Each request gets its own full answer_wait, so the whole probe can take up to twice that plus
  // startup.
  auto billing = ask_grok(peer, agent_input, 2, "_x.ai/billing", json::Value::object(), answer_wait);
  if (!billing) return std::unexpected(std::move(billing.error()));
  return grok_plan_usage_from_billing(*billing);
}

// A missing key is not an error. It yields an empty optional, and no request is made.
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
    // Windows are read in this fixed order, so they appear as rolling, weekly, monthly. The
    // rolling window is labelled as a 5-hour limit.
    const std::pair<std::string_view, std::string> members[] = {
        {"rolling", i18n::translate_filled("usage.hour_limit", {"count"}, {"5"})},
        {"weekly", i18n::translate("usage.weekly_limit")},
        {"monthly", i18n::translate("usage.monthly_limit")}};
    for (const auto& [member, label] : members) {
      const json::Value* window = values->find(member);
      // A window that is missing, or has no numeric percent, is skipped. A missing or unparsable
      // resetsAt only drops the reset time.
      if (window == nullptr || !window->is_object()) continue;
      const json::Value* percent = window->find("percent");
      if (percent == nullptr || !percent->is_number()) continue;
      const std::string* resets = window->find_text("resetsAt");
      usage.windows.push_back(
          {label, clamp_percent(*percent->number_f64()), resets ? rfc3339_seconds(*resets) : std::nullopt});
    }
  }
  // An answer with no usable window is an error even though the key was accepted. The "Go" label
  // is set only on success.
  if (usage.windows.empty()) return std::unexpected(keyed("usage_error.no_rate_limit_windows"));
  usage.plan_label = "Go";
  return usage;
}

}  // namespace orvo::usage
