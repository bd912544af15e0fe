// Model discovery over an agent's own RPC: the Codex app server (JSON-RPC lines) and
// Pi / Oh My Pi in RPC mode (JSON lines), plus the readers of the DeepSeek Harness
// answers.
//
// Each exchange starts the program in its own process group, reads its standard output
// on a reply thread into a queue, writes its requests and waits for the replies with a
// deadline. When the exchange ends the whole group is killed and reaped and the reply
// thread is stopped and joined, so nothing the agent started outlives the request.

#include <array>

#include "base/thread.h"
#include "base/utf8.h"
#include "core/catalog/model_catalog.h"
#include "core/command_env/command_env.h"
#include "core/driver/agent_process.h"
#include "core/driver/process_threads.h"

namespace orvo::model_catalog {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

using detail::nonblank_text;

// Folds a missing, non-text or blank "description" into nothing rather than an empty string, so
// options and presets without one carry no description at all.
std::optional<std::string> description_of(const json::Value& object) {
  if (const std::string* d = nonblank_text(object, "description")) return *d;
  return std::nullopt;
}

// A running agent with its reply queue. Dropped, it kills the agent's group, closes its
// standard input, reaps it, then stops and joins the reply thread.
class RpcAgent {
 public:
  // Stdin and stdout become pipes and stderr is discarded. The child gets its own process group so
  // the destructor's kill also reaches anything it starts. Answers nothing when the spawn fails or
  // the reply thread cannot start.
  static std::optional<RpcAgent> start(process::Command command, const DiscoveryLimits& limits) {
    command.in = process::Stdio::pipe;
    command.out = process::Stdio::pipe;
    command.err = process::Stdio::null;
    command.own_process_group = true;
    auto child = command_env::spawn(command);
    if (!child) return std::nullopt;
    RpcAgent agent;
    agent.child_ = std::move(*child);
    // Shared with the reply thread's LineReader; the destructor sets it before joining that
    // thread.
    agent.stop_ = std::make_shared<driver::StopFlag>();
    auto [sender, receiver] = make_channel<json::Value>();
    agent.replies = std::move(receiver);
    // The reply thread owns the child's stdout pipe and the queue's sender. Each line that parses
    // as JSON is queued in arrival order, and lines that do not parse are dropped. `cap` is the
    // longest line kept, so one huge line cannot fill memory.
    auto thread = spawn_named("orvo-catalog-replies",
                              [out = std::move(agent.child_.stdout_pipe()), sender = std::move(sender),
                               stop = agent.stop_, cap = limits.reply_line_cap]() mutable {
                                driver::LineReader lines(std::move(out), stop, cap);
                                lines.read_lossily();
                                while (auto line = lines.next()) {
                                  auto value = json::parse(*line);
                                  if (value) (void)sender.send(std::move(*value));
                                }
                              });
    if (!thread) return std::nullopt;  // the child is killed and reaped by its own guard
    agent.reader_ = std::move(*thread);
    return agent;
  }

  // Move construction is needed to return the agent inside std::optional. A moved-from agent has a
  // null stop_ and an unjoinable reader_, so its destructor touches only a child that still
  // reports a positive pid.
  RpcAgent(RpcAgent&&) = default;
  RpcAgent& operator=(RpcAgent&&) = delete;
  // Order matters: the group is killed first so that the agent and its children stop writing and
  // the stdout pipe reaches end of file. Only then can joining the reply thread finish. Joining
  // before the kill could wait forever on an agent that never exits.
  ~RpcAgent() {
    if (child_.pid() > 0) {
      child_.kill();
      child_.stdin_pipe().reset();
      (void)child_.wait();
    }
    if (stop_) stop_->set();
    if (reader_.joinable()) reader_.join();
  }

  // One line: the text and a line feed. False when it could not be written.
  bool write_line(std::string line) {
    line.push_back('\n');
    // write_all reports a failure as a value, so an empty result means the whole line, with its
    // line feed, was written.
    return !driver::write_all(child_.stdin_pipe().get(), line).has_value();
  }

  // Parsed messages from the agent's stdout in arrival order. The wait_for_* functions consume it
  // and drop every message their test rejects, so a message skipped while waiting for one reply
  // cannot be found by a later wait.
  Receiver<json::Value> replies;

 private:
  RpcAgent() = default;
  process::Child child_;
  std::shared_ptr<driver::StopFlag> stop_;
  std::jthread reader_;
};

// Takes values off the queue until `wanted` accepts one or the deadline passes.
template <class Wanted>
std::optional<json::Value> wait_for(Receiver<json::Value>& queue, std::chrono::milliseconds limit, Wanted wanted) {
  // The deadline is fixed once, so the limit bounds the whole wait and not each message. With 5s,
  // unrelated notifications that arrive for 4s leave 1s for the reply.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The cast truncates, so less than a millisecond left counts as zero and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    auto value = queue.recv_for(left);
    if (!value) {
      // A closed queue that is also empty means the reply thread has ended, so no reply can still
      // come. Any other error is a timeout, and the loop checks the deadline again.
      if (value.error() == RecvError::closed) return std::nullopt;
      continue;
    }
    if (wanted(*value)) return std::move(*value);
  }
}

// ---- Codex ---------------------------------------------------------------------------

// The name as the app shows it: a leading "gpt" (any case) spelled "GPT", and every
// character after a '-' upper-cased.
std::string codex_display_name(std::string name) {
  // Only the first three bytes are compared, so "gpt-5" and "Gpt4o" both start "GPT". This runs
  // before the dash pass, which never sees that prefix.
  if (name.size() >= 3 && utf8::ascii_lower(std::string_view(name).substr(0, 3)) == "gpt") name.replace(0, 3, "GPT");
  std::string out;
  out.reserve(name.size());
  bool after_dash = false;
  std::string_view rest = name;
  // Steps one UTF-8 character at a time. The max with 1 makes sure an undecodable byte still
  // advances. Only the character right after each '-' is upper-cased: "gpt-5.6-sol" ->
  // "GPT-5.6-Sol", where the '5' is unchanged by to_upper.
  while (!rest.empty()) {
    const std::size_t n = std::max<std::size_t>(utf8::decode_next(rest).length, 1);
    const std::string_view ch = rest.substr(0, n);
    out += after_dash ? utf8::to_upper(ch) : std::string(ch);
    after_dash = ch == "-";
    rest.remove_prefix(n);
  }
  return out;
}

// Request id 0; probe_codex_models waits for the reply with that id before anything else is sent.
constexpr std::string_view kCodexInitialize =
    R"({"method":"initialize","id":0,"params":{"clientInfo":{"name":"orvo","title":"Orvo","version":"0.0.4"},)"
    R"("capabilities":{"experimentalApi":true}}})";
constexpr std::string_view kCodexInitialized = R"({"method":"initialized","params":{}})";
// model/list pages use request ids 1 through this bound, which caps a server whose cursors never
// run out at 32 requests.
constexpr std::uint64_t kCodexMaxPages = 32;

// Without a cursor the params are empty. With one, it is written as an escaped JSON string: id 2
// and cursor "abc" give {"method":"model/list","id":2,"params":{"cursor":"abc"}}.
std::string codex_model_list(std::uint64_t id, const std::optional<std::string>& cursor) {
  std::string line = R"({"method":"model/list","id":)" + std::to_string(id) + R"(,"params":{)";
  if (cursor) {
    line += R"("cursor":)";
    json::write_string(line, *cursor);
  }
  line += "}}";
  return line;
}

// ---- Pi ------------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kThinkingLevels = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};

// False for a null pointer or a non-array. Only string elements are compared, and only for exact
// equality.
bool array_has_text(const json::Value* array, std::string_view text) {
  if (array == nullptr || !array->is_array()) return false;
  for (const json::Value& v : array->as_array()) {
    if (const std::string* s = v.if_string(); s != nullptr && *s == text) return true;
  }
  return false;
}

}  // namespace

std::optional<json::Value> wait_for_codex_reply(Receiver<json::Value>& queue, std::uint64_t id,
                                                std::chrono::milliseconds limit) {
  // Matches only an object whose "id" reads as this unsigned integer. Notifications without an id,
  // and replies with other ids, are dropped.
  return wait_for(queue, limit, [id](const json::Value& v) { return v.is_object() && v.find_u64("id") == id; });
}

std::optional<json::Value> wait_for_pi_reply(Receiver<json::Value>& queue, std::string_view id,
                                             std::chrono::milliseconds limit) {
  auto reply = wait_for(queue, limit, [id](const json::Value& v) {
    const std::string* got = v.find_text("id");
    return got != nullptr && *got == id;
  });
  // The matching reply has already been taken off the queue. When "success" is false, missing or
  // not a boolean, nothing is answered, and a later wait cannot see that reply.
  if (!reply || reply->find_bool("success") != true) return std::nullopt;
  return reply;
}

std::optional<ProviderModel> read_codex_model(const json::Value& element) {
  const std::string* model = element.find_text("model");
  // An element without a text "model" is unusable. The id is the model text exactly as given, and
  // only the display name is reshaped.
  if (model == nullptr) return std::nullopt;
  ProviderModel m;
  m.id = *model;
  const std::string* display = nonblank_text(element, "displayName");
  m.name = codex_display_name(display != nullptr ? *display : humanize_model_label(*model));
  m.is_default = element.find_bool("isDefault") == true;
  if (const json::Value* efforts = element.find("supportedReasoningEfforts");
      efforts != nullptr && efforts->is_array()) {
    for (const json::Value& e : efforts->as_array()) {
      const std::string* effort = e.find_text("reasoningEffort");
      if (effort == nullptr) continue;
      // Efforts without a text "reasoningEffort" are skipped, and each label comes from
      // effort_label.
      m.reasoning_efforts.push_back(ProviderModelOption{*effort, effort_label(*effort), description_of(e)});
    }
  }
  if (const std::string* d = element.find_text("defaultReasoningEffort")) m.default_reasoning_effort = *d;
  if (const json::Value* tiers = element.find("serviceTiers"); tiers != nullptr && tiers->is_array()) {
    for (const json::Value& t : tiers->as_array()) {
      const std::string* id = t.find_text("id");
      if (id == nullptr) continue;
      const std::string* name = nonblank_text(t, "name");
      m.service_tiers.push_back(ProviderModelOption{*id, name != nullptr ? *name : *id, description_of(t)});
    }
  }
  // The "additionalSpeedTiers" strings are read only when "serviceTiers" produced no usable tier.
  // Only "fast" gets a fixed label; other ids are humanized.
  if (m.service_tiers.empty()) {
    if (const json::Value* speeds = element.find("additionalSpeedTiers"); speeds != nullptr && speeds->is_array()) {
      for (const json::Value& s : speeds->as_array()) {
        const std::string* id = s.if_string();
        if (id == nullptr) continue;
        m.service_tiers.push_back(
            ProviderModelOption{*id, *id == "fast" ? std::string("Fast") : humanize_model_label(*id), std::nullopt});
      }
    }
  }
  // An explicit default is kept even when it names no listed tier. Without one, the id "default"
  // is assumed whenever any tier exists.
  if (const std::string* d = element.find_text("defaultServiceTier")) {
    m.default_service_tier = *d;
  } else if (!m.service_tiers.empty()) {
    m.default_service_tier = "default";
  }
  return m;
}

std::vector<ProviderModel> probe_codex_models(const fs::path& binary, const DiscoveryLimits& limits) {
  process::Command command = command_env::command(binary);
  command.args = {"app-server", "--stdio"};
  // Done before the agent starts, so that writing to an agent that has already exited shows up as
  // a failed write_line.
  driver::block_pipe_signal();
  auto agent = RpcAgent::start(std::move(command), limits);
  if (!agent) return {};
  std::vector<ProviderModel> models;
  if (!agent->write_line(std::string(kCodexInitialize))) return models;
  // An error answer to initialize still counts: the listing is tried anyway.
  if (!wait_for_codex_reply(agent->replies, 0, limits.codex_reply)) return models;
  // The "initialized" notification has no id and gets no reply. It is sent only after initialize
  // was answered in time.
  if (!agent->write_line(std::string(kCodexInitialized))) return models;
  std::optional<std::string> cursor;
  // Each page uses the next request id. The loop stops on a failed write, a missed reply, or a
  // reply whose "nextCursor" is not a string. Pages already read are kept: with cursors "a" and
  // "b" and then null, ids 1, 2 and 3 are sent and every model of the three pages is returned.
  for (std::uint64_t id = 1; id <= kCodexMaxPages; ++id) {
    if (!agent->write_line(codex_model_list(id, cursor))) break;
    auto reply = wait_for_codex_reply(agent->replies, id, limits.codex_reply);
    if (!reply) break;
    // A page without a data array adds no models, but its cursor is still followed.
    if (const json::Value* data = json::pointer(*reply, "/result/data"); data != nullptr && data->is_array()) {
      for (const json::Value& element : data->as_array()) {
        if (auto m = read_codex_model(element)) models.push_back(std::move(*m));
      }
    }
    const json::Value* next = json::pointer(*reply, "/result/nextCursor");
    if (next == nullptr || !next->is_string()) break;
    cursor = next->as_string();
  }
  return models;
}

std::optional<ProviderModel> read_pi_model(const json::Value& element, bool oh_my_pi,
                                           const std::optional<std::string>& current_model,
                                           const std::optional<std::string>& current_level) {
  if (!element.is_object()) return std::nullopt;
  const std::string* provider = nonblank_text(element, "provider");
  const std::string* id = nonblank_text(element, "id");
  if (provider == nullptr || id == nullptr) return std::nullopt;
  ProviderModel m;
  // "provider/id" is the same form probe_pi_models builds from get_state, so is_default is a plain
  // comparison of the two strings.
  m.id = *provider + "/" + *id;
  m.sub_provider = humanize_model_label(*provider);
  const std::string* name = nonblank_text(element, "name");
  m.name = name != nullptr ? *name : humanize_model_label(*id);
  m.is_default = current_model && *current_model == m.id;
  // A model without "reasoning": true is returned with no efforts and no default effort.
  if (element.find_bool("reasoning") != true) return m;

  std::vector<std::string_view> levels;
  // Oh My Pi: "off" always comes first, then each known level that /thinking/efforts lists, in
  // table order. Unknown levels are ignored. With no efforts array there are no levels at all.
  if (oh_my_pi) {
    const json::Value* efforts = json::pointer(element, "/thinking/efforts");
    if (efforts != nullptr && efforts->is_array()) {
      levels.push_back("off");
      for (std::string_view level : kThinkingLevels) {
        if (level != "off" && array_has_text(efforts, level)) levels.push_back(level);
      }
    }
  } else {
    const json::Value* map = element.find("thinkingLevelMap");
    if (map != nullptr && !map->is_object()) map = nullptr;
    for (std::string_view level : kThinkingLevels) {
      const bool extended = level == "xhigh" || level == "max";
      bool take = !extended;
      if (map != nullptr) {
        if (const json::Value* v = map->find(level)) take = !v->is_null();
      }
      if (take) levels.push_back(level);
    }
  }
  for (std::string_view level : levels) {
    m.reasoning_efforts.push_back(ProviderModelOption{std::string(level), effort_label(level), std::nullopt});
  }
  if (!m.reasoning_efforts.empty()) {
    auto has = [&](std::string_view wanted) {
      for (const auto& o : m.reasoning_efforts) {
        if (o.id == wanted) return true;
      }
      return false;
    };
    // The current thinking level is used only for the current model, and only when that model
    // offers it. Otherwise "medium", else the first level. Oh My Pi efforts ["high"] give off and
    // high, so the default is "off".
    if (m.is_default && current_level && has(*current_level)) {
      m.default_reasoning_effort = *current_level;
    } else if (has("medium")) {
      m.default_reasoning_effort = "medium";
    } else {
      m.default_reasoning_effort = m.reasoning_efforts.front().id;
    }
  }
  return m;
}

std::vector<ProviderModel> probe_pi_models(const fs::path& binary, bool oh_my_pi, const DiscoveryLimits& limits) {
  process::Command command = command_env::command(binary);
  if (oh_my_pi) {
    command.args = {"--mode", "rpc", "--no-session", "--no-skills", "--no-rules", "--no-extensions"};
  } else {
    command.args = {"--mode", "rpc", "--no-session", "--no-skills", "--no-prompt-templates", "--no-context-files"};
    // Set only for Pi; Oh My Pi gets its own flag set and no extra environment.
    command.set_env("PI_SKIP_VERSION_CHECK", "1");
  }
  driver::block_pipe_signal();
  auto agent = RpcAgent::start(std::move(command), limits);
  if (!agent) return {};
  // The model list is asked first, and any failure here answers nothing.
  if (!agent->write_line(R"({"id":"orvo-models","type":"get_available_models"})")) return {};
  auto models_reply = wait_for_pi_reply(agent->replies, "orvo-models", limits.pi_reply);
  if (!models_reply) return {};
  std::optional<json::Value> state;
  // get_state is optional. When it fails, the models are still read, just with no default marked
  // and the "medium" rule for efforts.
  if (agent->write_line(R"({"id":"orvo-state","type":"get_state"})")) {
    state = wait_for_pi_reply(agent->replies, "orvo-state", limits.pi_reply);
  }
  std::optional<std::string> current_model, current_level;
  if (state) {
    const json::Value* provider = json::pointer(*state, "/data/model/provider");
    const json::Value* id = json::pointer(*state, "/data/model/id");
    // The current model is set only when both provider and id are strings.
    if (provider != nullptr && provider->is_string() && id != nullptr && id->is_string()) {
      current_model = provider->as_string() + "/" + id->as_string();
    }
    if (const json::Value* level = json::pointer(*state, "/data/thinkingLevel");
        level != nullptr && level->is_string()) {
      current_level = level->as_string();
    }
  }
  std::vector<ProviderModel> models;
  if (const json::Value* list = json::pointer(*models_reply, "/data/models"); list != nullptr && list->is_array()) {
    for (const json::Value& element : list->as_array()) {
      if (auto m = read_pi_model(element, oh_my_pi, current_model, current_level)) models.push_back(std::move(*m));
    }
  }
  return models;
}

// ---- DeepSeek Harness ------------------------------------------------------------------

std::vector<ProviderModel> read_harness_groups(const json::Value& groups) {
  // A group needs a non-blank id and name and a models array, or it is skipped whole. A model's id
  // gets the group's id in front ("ds" and "chat" give "ds/chat"), and the group's name becomes
  // its sub-provider.
  std::vector<ProviderModel> out;
  if (!groups.is_array()) return out;
  for (const json::Value& group : groups.as_array()) {
    const std::string* group_id = nonblank_text(group, "id");
    const std::string* group_name = nonblank_text(group, "name");
    const json::Value* models = group.find("models");
    if (group_id == nullptr || group_name == nullptr || models == nullptr || !models->is_array()) continue;
    for (const json::Value& model : models->as_array()) {
      const std::string* id = nonblank_text(model, "id");
      if (id == nullptr) continue;
      ProviderModel m;
      m.id = *group_id + "/" + *id;
      m.sub_provider = *group_name;
      const std::string* name = nonblank_text(model, "name");
      m.name = name != nullptr ? *name : humanize_model_label(*id);
      if (const json::Value* reasoning = model.find("reasoning"); reasoning != nullptr && reasoning->is_object()) {
        if (const json::Value* efforts = reasoning->find("efforts"); efforts != nullptr && efforts->is_array()) {
          for (const json::Value& e : efforts->as_array()) {
            // Efforts without a text "id" are skipped, and the label falls back to the id.
            const std::string* effort = e.find_text("id");
            if (effort == nullptr) continue;
            const std::string* label = nonblank_text(e, "name");
            m.reasoning_efforts.push_back(
                ProviderModelOption{*effort, label != nullptr ? *label : *effort, description_of(e)});
          }
        }
        // The default is taken as given, even when no listed effort carries that id.
        if (const std::string* d = reasoning->find_text("defaultEffort")) m.default_reasoning_effort = *d;
      }
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::vector<AgentPreset> read_harness_presets(const json::Value& presets) {
  std::vector<AgentPreset> out;
  if (!presets.is_array()) return out;
  for (const json::Value& p : presets.as_array()) {
    // Any "broken" member, whatever its value (false or null too), drops the preset.
    if (!p.is_object() || p.find("broken") != nullptr) continue;
    const std::string* id = nonblank_text(p, "id");
    if (id == nullptr) continue;
    AgentPreset preset;
    preset.id = *id;
    const std::string* name = nonblank_text(p, "name");
    preset.name = name != nullptr ? *name : *id;
    preset.description = description_of(p);
    preset.is_default = p.find_bool("isDefault") == true;
    const std::string* trust = p.find_text("trust");
    // A preset counts as custom only when "trust" is exactly "user".
    preset.is_custom = trust != nullptr && *trust == "user";
    out.push_back(std::move(preset));
  }
  return out;
}

}  // namespace orvo::model_catalog
