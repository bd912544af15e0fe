// A Harness session's history and slash commands, read over the Harness RPC.

#include <algorithm>
#include <limits>

#include "base/utf8.h"
#include "core/driver/deepseek/deepseek.h"
#include "core/driver/deepseek/deepseek_session.h"

namespace orvo::driver::deepseek {

namespace {

// Maximum entries asked for per session.history request. Paging goes on with beforeSeq until the
// Harness reports no more.
constexpr std::size_t kPageSize = 200;

// Gives the value at the pointer only when it has the u64 kind. Any other kind, or a missing
// value, counts as no seq.
std::optional<std::uint64_t> seq_at(const json::Value& root, std::string_view pointer) {
  const json::Value* v = json::pointer(root, pointer);
  if (!v || v->kind() != json::Kind::u64) return std::nullopt;
  return v->as_u64();
}

// The sort key of an entry: entries without a seq sort last, as equals.
std::pair<bool, std::uint64_t> entry_key(const json::Value& entry) {
  // False comes first, so under pair ordering every entry with a seq sorts before those without.
  // For example, seq 7 and no seq give {false,7} < {true,0}.
  auto seq = seq_at(entry, "/event/seq");
  return seq ? std::pair{false, *seq} : std::pair{true, std::uint64_t{0}};
}

}  // namespace

// The cwd passes through utf8::lossy so that a path with invalid UTF-8 still yields a JSON string.
// agentPreset is added only when given.
json::Value session_payload(std::string_view cwd, std::string_view session_id,
                            const std::optional<std::string>& agent_preset) {
  json::Value payload = json::Value::object();
  payload.push("cwd", json::Value(utf8::lossy(cwd)));
  payload.push("sessionId", json::Value(session_id));
  if (agent_preset) payload.push("agentPreset", json::Value(*agent_preset));
  return payload;
}

// Pages backwards from the newest events, then sorts and deduplicates them by seq. From the result
// it derives the turn ends, the last seq and whether a turn is still open.
Result<SessionHistory> read_session_history(const driver::ServerAddress& server, std::string_view session_id) {
  SessionHistory history;
  // Unset on the first request, so that page is the newest. Afterwards it holds the smallest seq
  // of the previous page.
  std::optional<std::uint64_t> before;
  for (;;) {
    json::Value payload = json::Value::object();
    payload.push("sessionId", json::Value(session_id));
    payload.push("maxMessages", json::Value(kPageSize));
    if (before) payload.push("beforeSeq", json::Value(*before));
    auto page = deepseek::client_request(server, "session.history", payload);
    if (!page) return std::unexpected(std::move(page.error()));

    // The first page that carries projections supplies them. Later pages reach further back and do
    // not replace them.
    if (!history.projections)
      if (const json::Value* values = json::pointer(*page, "/projections/values")) history.projections = *values;

    std::optional<std::uint64_t> smallest;
    if (const json::Array* events = page->find("events") ? page->find("events")->if_array() : nullptr) {
      for (const json::Value& entry : *events) {
        if (auto seq = seq_at(entry, "/event/seq")) smallest = smallest ? std::min(*smallest, *seq) : *seq;
        history.events.push_back(entry);
      }
    }

    const bool more = page->find_bool("hasMore").value_or(false);
    // Stops when the Harness says there is no more, when the page had no seq to page from, or at
    // seq 0, below which nothing can come.
    if (!more || !smallest || *smallest == 0) break;
    // A Harness that hands back the same page again (or an older cursor) would have us
    // page for ever: only a page reaching further back moves the cursor.
    if (before && *smallest >= *before) break;
    // For example, a page holding seqs 400 to 599 sets before to 400, so the next request asks for
    // entries before 400.
    before = smallest;
  }

  // stable_sort keeps arrival order among equal keys, so unique keeps the first-fetched copy of
  // each seq. All seq-less entries compare equal and collapse into one.
  std::stable_sort(history.events.begin(), history.events.end(),
                   [](const json::Value& a, const json::Value& b) { return entry_key(a) < entry_key(b); });
  auto last = std::unique(history.events.begin(), history.events.end(),
                          [](const json::Value& a, const json::Value& b) { return entry_key(a) == entry_key(b); });
  history.events.erase(last, history.events.end());

  // Seqs are clamped to the largest int64 before the cast, so a larger u64 cannot turn negative in
  // last_seq.
  constexpr std::uint64_t kMaxSeq = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::optional<std::uint64_t> last_start;
  std::optional<std::uint64_t> last_end;
  for (const json::Value& entry : history.events) {
    const json::Value* inner = entry.find("event");
    // Seq and type are read from the inner event object when there is one, otherwise from the
    // entry itself.
    const json::Value& event = inner && inner->is_object() ? *inner : entry;
    auto seq = seq_at(event, "/seq");
    if (!seq) continue;
    const std::string* type = event.find_text("type");
    if (type && *type == "turn/end") {
      history.turn_ends.push_back(*seq);
      last_end = *seq;
    } else if (type && *type == "turn/start") {
      last_start = *seq;
    }
    history.last_seq = std::max(history.last_seq, static_cast<std::int64_t>(std::min(*seq, kMaxSeq)));
  }
  // A turn is open when a turn/start comes after the last turn/end. Start 10, end 12, start 15
  // gives open; start 10, end 12 gives closed.
  history.turn_open = last_start && (!last_end || *last_end < *last_start);
  return history;
}

// The session id goes out as args.agentId.
Result<std::vector<HarnessCommand>> list_commands(const driver::ServerAddress& server, std::string_view session_id) {
  json::Value args = json::Value::object();
  args.push("agentId", json::Value(session_id));
  json::Value payload = json::Value::object();
  payload.push("args", std::move(args));
  auto result = deepseek::client_request(server, "commands/list", payload);
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<HarnessCommand> commands;
  // A reply that is not an array yields an empty list, not an error. Items without a name are
  // skipped, and a missing description becomes empty.
  if (const json::Array* items = result->if_array()) {
    for (const json::Value& item : *items) {
      const std::string* name = item.find_text("name");
      if (!name) continue;
      const std::string* description = item.find_text("description");
      commands.push_back({*name, description ? *description : std::string()});
    }
  }
  return commands;
}

}  // namespace orvo::driver::deepseek
