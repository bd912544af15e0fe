// DeepSeek Harness session events, projections, jobs and questions turned into the
// task's driver events. Nothing here fails: members that are missing or of another kind
// take their defaults, and what cannot be mapped sends nothing.

#include <fmt/format.h>

#include <limits>

#include "base/utf8.h"
#include "core/driver/deepseek/deepseek.h"
#include "core/driver/tool_activity.h"

namespace orvo::driver::deepseek {

namespace {

// Maps DeepSeek Harness stream events, together with each event's card view, into driver events,
// and also maps projections, background jobs and question lists into the task's own types.
// handle_event drops any event whose seq is not above state.last_seq, then dispatches on its type.
// DeepSeekStreamState ties later events to earlier ones: a tool/result takes the record its
// tool/call stored, and an assistant/message skips text that was already streamed as chunks for
// the same turn and step. kMaxSeq is the largest int64 held as uint64, so every stored seq fits
// the signed state.last_seq.
constexpr std::uint64_t kMaxSeq = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// One shared null, returned by reference, so a lookup that misses needs no temporary.
const json::Value& null_value() {
  static const json::Value kNull;
  return kNull;
}

// The member, or null (also when `v` is not an object).
const json::Value& member(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found ? *found : null_value();
}

// An integer as written without a sign (kind u64).
std::optional<std::uint64_t> unsigned_of(const json::Value* v) {
  if (!v || v->kind() != json::Kind::u64) return std::nullopt;
  return v->as_u64();
}

// Follows a JSON pointer such as "/reason/kind". Null when the path is absent or ends on something
// other than a string.
const std::string* text_at(const json::Value& root, std::string_view pointer) {
  const json::Value* v = json::pointer(root, pointer);
  return v ? v->if_string() : nullptr;
}

// Strings go through utf8::trimmed_nonblank. Any other kind, or no member at all, gives nullopt.
std::optional<std::string> trimmed_nonblank(const json::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return utf8::trimmed_nonblank(v->as_string());
}

// Discards what send returns, so mapping carries on whatever the sender reports.
void send(const DriverEventSender& events, DriverEvent e) { (void)events.send(std::move(e)); }

// The card view: the "view" member of the event's view, when that is an object with one.
const json::Value* card_view_of(const json::Value& view) { return view.is_object() ? view.find("view") : nullptr; }

// The (turn, step) key of an assistant event. A missing or signed count becomes 0, so events
// without either count share the key {0, 0}.
std::pair<std::uint64_t, std::uint64_t> step_of(const json::Value& data) {
  return {unsigned_of(data.find("turn")).value_or(0), unsigned_of(data.find("step")).value_or(0)};
}

// Success means the reason kind is "completed" or "max-tokens". For example, "aborted" sends an
// Error with the cancellation text and then, if a turn was active, TurnFinished{false, message}.
// TurnFinished goes out at most once per active turn. A repeated turn/end still records its seq
// and may still send an Error.
void turn_end(std::uint64_t seq, const json::Value& data, const DriverEventSender& events, DeepSeekStreamState& state) {
  {
    // The lock is held only for the append, not while events are sent.
    std::lock_guard lock(state.turn_ends->mu);
    auto& seqs = state.turn_ends->seqs;
    // Skips only an immediate repeat of the last recorded seq. Earlier duplicates are not searched
    // for.
    if (seqs.empty() || seqs.back() != seq) seqs.push_back(seq);
  }
  const std::string* kind = text_at(data, "/reason/kind");
  const bool success = kind && (*kind == "completed" || *kind == "max-tokens");
  // "max-tokens" still yields a message. Because it counts as success, that message rides on
  // TurnFinished and no Error is sent for it.
  std::optional<std::string> message = turn_end_message(data, kind);
  if (!success && message) send(events, event::Error{*message});
  if (state.turn_active) {
    state.turn_active = false;
    send(events, event::TurnFinished{success, std::move(message)});
  }
}

void assistant_chunk(const json::Value& data, const DriverEventSender& events, DeepSeekStreamState& state) {
  const json::Value& chunk = member(data, "chunk");
  const std::string* type = chunk.find_text("type");
  if (!type) return;
  if (*type == "text-delta" || *type == "reasoning-delta") {
    // The step is marked before the text is checked, so a delta without text still stops the later
    // assistant/message from resending that step.
    state.streamed_steps.insert(step_of(data));
    const std::string* text = chunk.find_text("text");
    if (!text) return;
    if (*type == "text-delta") send(events, event::TextDelta{*text});
    else send(events, event::ReasoningDelta{*text});
  } else if (*type == "usage") {
    report_usage(member(chunk, "usage"), events);
  }
}

void assistant_message(const json::Value& data, const DriverEventSender& events, DeepSeekStreamState& state) {
  // erase returns how many keys it removed. A streamed step is skipped once and its mark is
  // cleared, so a later message with the same key is rendered. Otherwise "text" and "reasoning"
  // blocks are sent in order and other block types are ignored. Usage is reported in both cases.
  if (!state.streamed_steps.erase(step_of(data))) {
    const json::Value* content = json::pointer(data, "/message/content");
    if (const json::Array* blocks = content ? content->if_array() : nullptr) {
      for (const json::Value& block : *blocks) {
        const std::string* text = block.find_text("text");
        const std::string* type = block.find_text("type");
        if (!text || !type) continue;
        if (*type == "text") send(events, event::TextDelta{*text});
        else if (*type == "reasoning") send(events, event::ReasoningDelta{*text});
      }
    }
  }
  report_usage(member(data, "usage"), events);
}

std::optional<std::string> title_of(const json::Value* v) { return trimmed_nonblank(v); }

}  // namespace

// ---------------------------------------------------------------------------------
// Session events.

void handle_event(const json::Value& event, const json::Value& view, const DriverEventSender& events,
                  DeepSeekStreamState& state) {
  // seq must be written as an unsigned integer. Events with a missing, negative or non-integer seq
  // are dropped before anything else.
  auto raw_seq = unsigned_of(event.find("seq"));
  if (!raw_seq) return;
  std::uint64_t seq = *raw_seq;
  // For example, seq 2^63 is clamped to kMaxSeq and handled even when last_seq already equals
  // kMaxSeq.
  if (seq >= kMaxSeq) {
    // Beyond any signed count: always handled, never compared.
    seq = kMaxSeq;
  } else if (static_cast<std::int64_t>(seq) <= state.last_seq) {
    return;
  }
  // Recorded before the type is read, so an event of unknown or missing type still advances
  // last_seq.
  state.last_seq = static_cast<std::int64_t>(seq);

  const std::string* type_text = event.find_text("type");
  const std::string_view type = type_text ? std::string_view(*type_text) : std::string_view();
  const json::Value& data = member(event, "data");

  if (type == "turn/start") {
    // Sends TurnStarted only on the inactive-to-active change. This pairs with the single
    // TurnFinished in turn_end.
    if (!state.turn_active) {
      state.turn_active = true;
      send(events, event::TurnStarted{});
    }
  } else if (type == "turn/end") {
    turn_end(seq, data, events, state);
  } else if (type == "assistant/chunk") {
    assistant_chunk(data, events, state);
  } else if (type == "assistant/message") {
    assistant_message(data, events, state);
  } else if (type == "tool/call") {
    tool_call_activity(data, view, events, state);
  } else if (type == "tool/result") {
    tool_result_activity(data, view, events, state);
  } else if (type == "todo/write") {
    const json::Value* todos = data.find("todos");
    const json::Value output = todos ? *todos : json::Value::array();
    send(events, event::RichActivity{activity::tool_activity(fmt::format("deepseek-todo-{}", seq), ActivityKind::plan,
                                                             "Plan updated", nullptr, &output, nullptr, false, true)});
  } else if (type == "session/title") {
    // A missing or blank title still sends an update, carrying no value.
    send(events, event::AutoTitleUpdated{title_of(data.find("title"))});
  } else if (type == "request/context") {
    auto window = unsigned_of(data.find("contextWindow"));
    // A zero or non-integer window sends nothing. The token field stays empty.
    if (window && *window != 0) send(events, event::UsageUpdated{std::nullopt, *window});
  }
}

// ---------------------------------------------------------------------------------
// Tools.

void tool_call_activity(const json::Value& data, const json::Value& view, const DriverEventSender& events,
                        DeepSeekStreamState& state) {
  const std::string* call_id = data.find_text("callId");
  // Calls without a string callId are dropped entirely. A missing name falls back to "tool".
  if (!call_id) return;
  const std::string* name_text = data.find_text("name");
  std::string name = name_text ? *name_text : std::string("tool");

  // Copied, so the parsed form can replace it. Text that fails to parse is kept as a string.
  json::Value arguments = member(data, "arguments");
  if (arguments.is_string()) {
    // Some tools send their arguments as JSON text.
    if (auto parsed = json::parse(arguments.as_string())) arguments = std::move(*parsed);
  }

  const json::Value* card = card_view_of(view);
  // Title precedence: the card's title, then a title derived from the arguments, then the tool
  // name.
  std::string title;
  if (const std::string* t = card ? card->find_text("title") : nullptr) title = *t;
  else if (auto t2 = activity::input_title(&arguments)) title = std::move(*t2);
  else title = name;

  // The card decides the kind first. The tool name is used only when there is no card or the
  // card's value is unrecognised.
  std::optional<ActivityKind> kind = card ? card_kind(*card) : std::nullopt;
  if (!kind) kind = activity_kind::from_tool_name(name);

  // A repeated callId replaces the earlier record. This record is what tool_result_activity later
  // consumes.
  state.tool_calls.insert_or_assign(*call_id, ToolCallRecord{name, title, arguments, *kind});
  send(events,
       event::RichActivity{activity::tool_activity(*call_id, *kind, title, &arguments, nullptr, card, false, false)});
}

void tool_result_activity(const json::Value& data, const json::Value& view, const DriverEventSender& events,
                          DeepSeekStreamState& state) {
  // The call id comes from the message source first, then from the first content block's
  // toolCallId. It may stay empty.
  const std::string* id = text_at(data, "/message/source/callId");
  if (!id) id = text_at(data, "/message/content/0/toolCallId");
  std::optional<std::string> call_id = id ? std::optional<std::string>(*id) : std::nullopt;

  std::optional<ToolCallRecord> record;
  if (call_id) {
    // The record is moved out and erased, so each call is matched once. A second result for the
    // same id falls back to the card and defaults.
    if (auto it = state.tool_calls.find(*call_id); it != state.tool_calls.end()) {
      record = std::move(it->second);
      state.tool_calls.erase(it);
    }
  }

  const json::Value* card = card_view_of(view);
  // Kind precedence: the stored record, then the card, then the mapping for the generic name
  // "tool".
  ActivityKind kind;
  if (record) {
    kind = record->kind;
  } else {
    std::optional<ActivityKind> from_card = card ? card_kind(*card) : std::nullopt;
    kind = from_card ? *from_card : activity_kind::from_tool_name("tool");
  }

  std::string title;
  // The card's title wins even over the stored record's title.
  if (const std::string* t = card ? card->find_text("title") : nullptr) title = *t;
  else title = record ? record->title : std::string("tool");

  // The whole content, of whatever kind, is the output. It is null when the path is absent.
  const json::Value* output = json::pointer(data, "/message/content");
  bool failed = false;
  // A non-null error member marks failure outright. Otherwise only a bool isError on the first
  // block decides, and anything else counts as success.
  if (const json::Value* error = data.find("error"); error && !error->is_null()) {
    failed = true;
  } else if (const json::Value* flag = json::pointer(data, "/message/content/0/isError"); flag && flag->is_bool()) {
    failed = flag->as_bool();
  }

  send(events,
       event::RichActivity{activity::tool_activity(std::move(call_id), kind, std::move(title),
                                                   record ? &record->arguments : nullptr, output, card, failed, true)});
}

// Named cards map directly. An unknown card name gives nullopt, so callers fall back to the tool
// name. "generic" cards map through their kind, and a missing or unknown kind becomes the plain
// tool kind.
std::optional<ActivityKind> card_kind(const json::Value& card_view) {
  const std::string* card = card_view.find_text("card");
  if (!card) return std::nullopt;
  if (*card == "terminal") return ActivityKind::command;
  if (*card == "diff") return ActivityKind::file_change;
  if (*card == "read") return ActivityKind::file_read;
  if (*card == "search" || *card == "search-paths" || *card == "search-matches") return ActivityKind::file_search;
  if (*card == "web" || *card == "web-fetch" || *card == "web-search") return ActivityKind::search;
  if (*card != "generic") return std::nullopt;
  const std::string* kind = card_view.find_text("kind");
  if (!kind) return ActivityKind::tool;
  if (*kind == "execute") return ActivityKind::command;
  if (*kind == "read") return ActivityKind::file_read;
  if (*kind == "edit" || *kind == "move" || *kind == "delete") return ActivityKind::file_change;
  if (*kind == "search") return ActivityKind::file_search;
  if (*kind == "fetch") return ActivityKind::search;
  return ActivityKind::tool;
}

// ---------------------------------------------------------------------------------
// Turn ends, usage, projections.

std::optional<std::string> turn_end_message(const json::Value& data, const std::string* reason_kind) {
  // Only "completed" yields no message. Unknown kinds are echoed, so "paused" gives "DeepSeek
  // Harness ended the turn: paused". "error" uses the reported message text when it is a string.
  if (!reason_kind) return std::string("DeepSeek Harness ended the turn without a reason");
  const std::string& kind = *reason_kind;
  if (kind == "completed") return std::nullopt;
  if (kind == "max-tokens") return std::string("DeepSeek Harness reached the model output limit");
  if (kind == "aborted") return std::string("DeepSeek Harness turn was cancelled");
  if (kind == "blocked") return std::string("DeepSeek Harness blocked the turn");
  if (kind == "interrupted") return std::string("DeepSeek Harness recovered an interrupted turn");
  if (kind == "error") {
    if (const std::string* message = text_at(data, "/reason/error/message")) return *message;
    return std::string("DeepSeek Harness turn failed");
  }
  return fmt::format("DeepSeek Harness ended the turn: {}", kind);
}

// Adds up the four token counts, skipping any that are absent or signed. The total saturates: with
// sum at max minus 10, adding 20 gives max. A total of zero sends nothing, and the window field is
// left empty.
void report_usage(const json::Value& usage, const DriverEventSender& events) {
  if (!usage.is_object()) return;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sum = 0;
  for (std::string_view key : {"inputTokens", "outputTokens", "cacheReadTokens", "cacheWriteTokens"}) {
    auto n = unsigned_of(usage.find(key));
    if (!n) continue;
    sum = *n > kMax - sum ? kMax : sum + *n;
  }
  if (sum != 0) send(events, event::UsageUpdated{sum, std::nullopt});
}

void apply_projection(std::string_view key, const json::Value& value, const DriverEventSender& events) {
  if (key == "contextPressure") {
    std::optional<std::uint64_t> tokens;
    // A present projectedTokens wins even when it is not an unsigned integer. In that case tokens
    // stays empty and pressureTokens is not consulted.
    if (const json::Value* projected = value.find("projectedTokens")) tokens = unsigned_of(projected);
    else tokens = unsigned_of(value.find("pressureTokens"));
    std::optional<std::uint64_t> window = unsigned_of(value.find("contextWindow"));
    if (tokens || window) send(events, event::UsageUpdated{tokens, window});
  } else if (key == "title") {
    // Keys other than contextPressure and title are ignored.
    send(events, event::AutoTitleUpdated{title_of(&value)});
  }
}

// Applies every member of the projections object in order, title included. A non-object sends
// nothing.
void apply_context_pressure(const json::Value& projections, const DriverEventSender& events) {
  const json::Object* members = projections.if_object();
  if (!members) return;
  for (const json::Member& m : *members) apply_projection(m.key, m.value, events);
}

// ---------------------------------------------------------------------------------
// Background jobs.

std::optional<BackgroundWorkItem> background_job_item(const json::Value& job, std::uint64_t now_ms) {
  const std::string* id = job.find_text("id");
  // A job without a string id yields no item. A missing kind is treated as "process".
  if (!id) return std::nullopt;
  const std::string* kind_found = job.find_text("kind");
  const std::string kind_text = kind_found ? *kind_found : std::string("process");

  BackgroundWorkItem item;
  item.key.provider_id = *id;
  // Matched by substring, with subagent checked first, so a kind such as "subagent-monitor"
  // becomes subagent.
  if (kind_text.find("subagent") != std::string::npos) item.key.kind = BackgroundWorkKind::subagent;
  else if (kind_text.find("monitor") != std::string::npos) item.key.kind = BackgroundWorkKind::monitor;
  else item.key.kind = BackgroundWorkKind::process;

  const std::string* label = job.find_text("label");
  item.title = label ? *label : kind_text;

  const std::string* status = job.find_text("status");
  const std::string_view s = status ? std::string_view(*status) : std::string_view();
  // Any missing or unrecognised status maps to running. "killed" maps to stopped.
  if (s == "completed") item.status = BackgroundWorkStatus::completed;
  else if (s == "failed") item.status = BackgroundWorkStatus::failed;
  else if (s == "killed") item.status = BackgroundWorkStatus::stopped;
  else if (s == "stopping") item.status = BackgroundWorkStatus::stopping;
  else item.status = BackgroundWorkStatus::running;

  if (const std::string* detail = job.find_text("detail")) item.detail = *detail;
  // Only the exact kinds "bash" and "pwsh" get a command, which is the title, that is, the label
  // or the kind text.
  if (kind_text == "bash" || kind_text == "pwsh") item.command = item.title;

  // With startedAt 1000 and finishedAt 1500 the duration is 500. A finishedAt of 900 gives 0.
  // Without finishedAt, updated becomes now_ms and duration is left unset.
  item.started_at_ms = unsigned_of(job.find("startedAt")).value_or(now_ms);
  if (auto finished = unsigned_of(job.find("finishedAt"))) {
    item.updated_at_ms = *finished;
    item.duration_ms = *finished >= item.started_at_ms ? *finished - item.started_at_ms : 0;
  } else {
    item.updated_at_ms = now_ms;
  }
  item.background = true;
  item.can_stop = false;
  return item;
}

// ---------------------------------------------------------------------------------
// Questions.

std::optional<UserInputOption> parse_question_option(const json::Value& option) {
  // Requires a non-blank label. "detail" is used only when "description" is absent; a present
  // description that is not a string gives no detail and no fallback.
  auto label = trimmed_nonblank(option.find("label"));
  if (!label) return std::nullopt;
  const json::Value* description = option.find("description");
  if (!description) description = option.find("detail");
  return UserInputOption{std::move(*label), trimmed_nonblank(description)};
}

// Each element needs a non-blank question after trimming. Fallback ids and headers use the
// element's index in the original array, so skipped elements leave gaps: element 2 without an id
// becomes "question-2" with header "Question 3". Duplicate option labels collapse in the label set
// but stay in the options list. A non-blank header is kept untrimmed. A non-blank detail is
// appended after a blank line. out.labels pairs each kept id with its labels, in the same order as
// out.questions.
ParsedQuestions parse_questions(const json::Value& questions) {
  ParsedQuestions out;
  const json::Array* elements = questions.if_array();
  if (!elements) return out;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const json::Value& element = (*elements)[i];
    const std::string* question_text = element.find_text("question");
    const std::string question(question_text ? utf8::trim(*question_text) : std::string_view());
    if (question.empty()) continue;

    UserInputQuestion q;
    const std::string* id = element.find_text("id");
    q.id = id && !id->empty() ? *id : fmt::format("question-{}", i);

    std::set<std::string> labels;
    if (const json::Array* options = member(element, "options").if_array()) {
      for (const json::Value& option : *options) {
        if (auto parsed = parse_question_option(option)) {
          labels.insert(parsed->label);
          q.options.push_back(std::move(*parsed));
        }
      }
    }

    const std::string* header = element.find_text("header");
    q.header = header && utf8::trimmed_nonblank(*header) ? *header : fmt::format("Question {}", i + 1);

    auto detail = trimmed_nonblank(element.find("detail"));
    q.question = detail ? fmt::format("{}\n\n{}", question, *detail) : question;
    q.multi_select = element.find_bool("multiSelect").value_or(false);

    out.labels.emplace_back(q.id, std::move(labels));
    out.questions.push_back(std::move(q));
  }
  return out;
}

}  // namespace orvo::driver::deepseek
