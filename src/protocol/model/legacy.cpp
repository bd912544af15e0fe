// Upgrading a task stored by an older version to the current record.

#include <algorithm>

#include "base/utf8.h"
#include "protocol/i18n.h"
#include "protocol/model/session.h"

namespace orvo {
namespace {

// Codex answers mark citations as U+E200 "cite" U+E202 ... U+E201.
constexpr std::string_view kMarkerOpen = "\xEE\x88\x80";   // U+E200
// Only spans that open with kMarkerOpen and close with kMarkerClose are examined.
constexpr std::string_view kMarkerClose = "\xEE\x88\x81";  // U+E201
constexpr std::string_view kMarkerPart = "\xEE\x88\x82";   // U+E202

// Copies the text, dropping each marker span whose part before the first kMarkerPart is exactly
// "cite". Other spans are kept verbatim, and an opening marker with no close keeps the rest of the
// text unchanged. For example, "A", then a cite span, then "B" gives "AB".
std::string without_citations(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find(kMarkerOpen, pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    const std::size_t inner = open + kMarkerOpen.size();
    const std::size_t close = text.find(kMarkerClose, inner);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    std::string_view body = text.substr(inner, close - inner);
    std::string_view first_part = body.substr(0, body.find(kMarkerPart));
    const std::size_t after = close + kMarkerClose.size();
    if (first_part != "cite") out.append(text.substr(open, after - open));
    pos = after;
  }
  return out;
}

// The resume cursor an older store meant by a bare session id.
ProviderResumeCursor cursor_from_session_id(ProviderKind provider, std::string id) {
  // Providers whose cursor has a second field get it unset, since a bare id carries nothing for
  // it.
  switch (provider) {
    case ProviderKind::amp: return {cursor::Amp{std::move(id), std::nullopt}};
    case ProviderKind::claude: return {cursor::Claude{std::move(id), std::nullopt}};
    case ProviderKind::codex: return {cursor::Codex{std::move(id)}};
    case ProviderKind::cursor: return {cursor::Cursor{std::move(id), std::nullopt}};
    case ProviderKind::deep_seek: return {cursor::DeepSeek{std::move(id)}};
    case ProviderKind::fx: return {cursor::Fx{std::move(id)}};
    case ProviderKind::open_code: return {cursor::OpenCode{std::move(id)}};
    case ProviderKind::grok: return {cursor::Grok{std::move(id)}};
    case ProviderKind::kimi: return {cursor::Kimi{std::move(id)}};
    case ProviderKind::oh_my_pi: return {cursor::OhMyPi{std::move(id), std::nullopt}};
    case ProviderKind::pi: return {cursor::Pi{std::move(id), std::nullopt}};
  }
  // Reached only for a value outside the listed enumerators, which then gets the cursor::Claude
  // form.
  return {cursor::Claude{std::move(id), std::nullopt}};
}

// Kinds are reassigned only among file_change, search and tool, and only when the title names a
// non-tool kind.
void migrate_activity(ActivityItem& item) {
  if (item.kind == ActivityKind::search && utf8::trim(item.title) == "Search for")
    item.title = i18n::translate("activity.browsed_web");
  const ActivityKind named = activity_kind::from_tool_name(item.title);
  if (named != ActivityKind::tool &&
      (item.kind == ActivityKind::file_change || item.kind == ActivityKind::search || item.kind == ActivityKind::tool))
    item.kind = named;
  // Older rows kept the call's arguments in the detail.
  if (!item.arguments && !item.output && !item.failed && item.detail && json::parse(*item.detail)) {
    item.arguments = std::move(item.detail);
    item.detail.reset();
  }
  // Runs last so that the metadata reflects the new kind and the moved arguments.
  item.refresh_activity_metadata();
}

// Blocks that follow the same message of the same turn become one.
std::vector<TranscriptBlock> merged_blocks(std::vector<TranscriptBlock> blocks) {
  std::vector<TranscriptBlock> out;
  for (TranscriptBlock& b : blocks) {
    if (!out.empty() && out.back().after_message == b.after_message && out.back().turn_id == b.turn_id) {
      auto& into = out.back().activities;
      into.insert(into.end(), std::make_move_iterator(b.activities.begin()),
                  std::make_move_iterator(b.activities.end()));
    } else {
      out.push_back(std::move(b));
    }
  }
  return out;
}

// One completed turn per user message, holding the messages up to the next one.
void turns_from_messages(AgentSession& s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.messages.size(); ++i)
    if (s.messages[i].role == MessageRole::user) starts.push_back(i);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t begin = starts[k];
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.messages.size();
    AgentTurn turn;
    turn.id = Uuid::new_v4();
    turn.turn_count = k + 1;
    turn.status = TurnStatus::completed;
    turn.provider_turn_started = true;
    turn.started_at = s.messages[begin].created_at;
    // The turn completes at the latest creation time among its messages, not at the time of its
    // last message.
    std::uint64_t last = 0;
    for (std::size_t i = begin; i < end; ++i) {
      last = std::max(last, s.messages[i].created_at);
      s.messages[i].turn_id = turn.id;
    }
    turn.completed_at = last;
    // Blocks whose after_message lies in (begin, end] join the turn, so a block with after_message
    // 0 gets none.
    for (TranscriptBlock& b : s.transcript_blocks)
      if (begin < b.after_message && b.after_message <= end) b.turn_id = turn.id;
    s.turns.push_back(std::move(turn));
  }
}

}  // namespace

// Blocks are merged before their activities are migrated. Turns are rebuilt only when none are
// stored; stored turns instead get their checkpoint totals recomputed from their files.
void AgentSession::migrate_legacy_state() {
  if (runtime_mode == RuntimeMode::plan) {
    runtime_mode = RuntimeMode::ask;
    interaction_mode = InteractionMode::plan;
  }
  if (!provider_cursor) {
    // Clears the stored session id, so it is not kept alongside the new cursor.
    std::optional<std::string> id = std::exchange(provider_session_id, std::nullopt);
    if (id) provider_cursor = cursor_from_session_id(provider, std::move(*id));
  }
  // Rewrites only assistant messages that contain an opening marker.
  if (provider == ProviderKind::codex) {
    for (Message& m : messages)
      if (m.role == MessageRole::assistant && m.content.find(kMarkerOpen) != std::string::npos)
        m.content = without_citations(m.content);
  }
  transcript_blocks = merged_blocks(std::move(transcript_blocks));
  for (TranscriptBlock& b : transcript_blocks)
    for (ActivityItem& item : b.activities) migrate_activity(item);
  if (turns.empty()) {
    turns_from_messages(*this);
  } else {
    for (AgentTurn& t : turns) {
      if (!t.checkpoint) continue;
      // Totals are reset first, so that stale stored totals never add to the sum of the files.
      t.checkpoint->additions = t.checkpoint->deletions = 0;
      for (const CheckpointFile& f : t.checkpoint->files) {
        t.checkpoint->additions += f.additions;
        t.checkpoint->deletions += f.deletions;
      }
    }
  }
}

}  // namespace orvo
