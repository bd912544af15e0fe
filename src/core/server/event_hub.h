#pragma once
// The runtime event hub: the one place through which task runtimes and terminals reach
// the connected apps. Events are numbered per stream (task, owning app runtime), kept
// for replay when asked, and sent to every subscribed connection; a connection that
// subscribes gets what it missed before any live event, under the same lock.
//
// The same lock also keeps the request router's memory of recent outcomes and its
// catalogue of the task state, whose changes are announced to the other connections.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "core/server/backend_contract.h"
#include "core/server/outbox.h"
#include "protocol/model/catalog.h"
#include "protocol/model/session.h"
#include "protocol/model/stream.h"
#include "protocol/server_message.h"

namespace orvo::server {

// Messages on their way to connections, already encoded as WebSocket frames: a server's
// frames are not masked, so the same bytes serve every client. Copies share the bytes:
// events are encoded once per publish, whatever the number of subscribers and replays,
// and the events published together travel as one item holding all their frames.
class OutboundMessage {
 public:
  // Encodes now; a message that cannot be encoded keeps the error, and the connection
  // that meets it ends as after a failed write.
  explicit OutboundMessage(const ServerMessage& message);
  explicit OutboundMessage(const Result<std::string>& text);
  // One text frame around a text written after net::websocket::max_frame_header bytes
  // left free at the front of `text`: the header goes there, and the text is not copied.
  static OutboundMessage framed_in_place(std::shared_ptr<std::string> text);

  // The frames, one after the other, or why there are none.
  Result<std::string_view> frames() const;
  // The text of each message, in order (for tests and diagnostics).
  Result<std::vector<std::string>> texts() const;
  // Bytes of its frames.
  std::size_t size() const { return frames_.size(); }

 private:
  friend class RuntimeEventHub;  // writes event frames in place
  OutboundMessage(std::shared_ptr<const char[]> block, std::string_view frames)
      : block_(std::move(block)), frames_(frames) {}

  std::shared_ptr<const char[]> block_;  // holds the frames
  std::string_view frames_;
  std::shared_ptr<const Error> error_;  // set when there are no frames
};

// The sending end of one connection's outbound queue; sends never block.
template <>
struct OutboxItemBytes<OutboundMessage> {
  static std::size_t of(const OutboundMessage& m) { return m.size(); }
};
using OutboundSender = OutboxSender<OutboundMessage>;
using OutboundReceiver = OutboxReceiver<OutboundMessage>;

inline constexpr std::size_t kReplayBufferLimit = 4096;
inline constexpr std::size_t kRecentResponseLimit = 2048;

// What the hub keeps in memory at most; the defaults are the daemon's. Counts bound the
// many small items, bytes the few large ones, so neither a flood of events nor large
// answers can grow the daemon without limit. The oldest go first; over the byte budget
// of outcomes, the oldest large one (over 64 KiB) goes before any small one.
struct HubLimits {
  std::size_t replay_events = kReplayBufferLimit;  // per stream
  std::size_t replay_stream_bytes = 16u << 20;     // per stream
  std::size_t replay_total_bytes = 32u << 20;      // over every stream, under a connection's backlog limit
  std::size_t responses = kRecentResponseLimit;
  std::size_t response_bytes = 32u << 20;  // an outcome larger than this is not kept
};

// What the catalogue keeps of a project and of a task: enough to tell whether the app's
// list of them changed.
struct ProjectCatalogEntry {
  std::string name;
  std::filesystem::path path;
  std::uint64_t created_at = 0;
};
// Paths compare component by component: repeated and trailing separators do not count.
bool operator==(const ProjectCatalogEntry& a, const ProjectCatalogEntry& b);

struct SessionCatalogEntry {
  std::string title;
  std::optional<std::string> auto_title;
  Uuid project_id;
  ProviderKind provider = ProviderKind::claude;
  std::optional<std::string> model;
  SessionStatus status = SessionStatus::idle;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_reply_at;

  static SessionCatalogEntry from(const AgentSession& session);
  // Whether from(session) would equal this entry, without building it.
  bool describes(const AgentSession& session) const;
  friend bool operator==(const SessionCatalogEntry&, const SessionCatalogEntry&) = default;
};

// Events written ahead of publishing as the ends of their event messages, side by side:
// `,"event":{"kind":K,"payload":P}}` each. A publisher that writes its events' JSON
// itself fills this instead of building a RuntimeEvent per event.
class EventTails {
 public:
  // Starts an event of that kind; the caller then appends the payload's JSON to text()
  // and calls end().
  void begin(std::string_view kind);
  std::string& text() { return text_; }
  void end();
  // Drops what was written since the last end(): an event begun but not finished.
  void abandon();
  // The whole of one event, its payload written by the JSON writer.
  void add(const RuntimeEvent& event);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Empties it; a buffer grown large by a big payload is given back, unless it is kept.
  void clear();
  // Whether clear() keeps a large buffer too: for a writer that sends batch after batch
  // of big payloads, where taking fresh memory for every batch costs page faults each
  // time. It then gives the buffer back itself, with release(), once it has a pause.
  void keep_large_buffer(bool keep) { keep_large_ = keep; }
  bool holds_large_buffer() const;
  // Empties it and gives back a buffer grown large.
  void release();

 private:
  friend class RuntimeEventHub;
  std::string text_;
  std::vector<std::size_t> ends_;  // where each event ends in text_
  bool keep_large_ = false;
};

// Outcomes the hub no longer remembers, freed (and their memory given back) when this
// goes: freeing a large task list takes time its request's answer need not wait for.
class ForgottenResponses {
 public:
  ForgottenResponses() = default;
  ForgottenResponses(ForgottenResponses&& o) noexcept
      : outcomes_(std::move(o.outcomes_)), bytes_(std::exchange(o.bytes_, 0)) {}
  ForgottenResponses& operator=(ForgottenResponses&&) = delete;
  ~ForgottenResponses();

 private:
  friend class RuntimeEventHub;
  std::vector<std::shared_ptr<const Outcome>> outcomes_;
  std::size_t bytes_ = 0;
};

class RuntimeEventHub {
 public:
  explicit RuntimeEventHub(Uuid epoch, HubLimits limits = {}) : epoch_(epoch), limits_(limits) {}
  RuntimeEventHub(const RuntimeEventHub&) = delete;
  RuntimeEventHub& operator=(const RuntimeEventHub&) = delete;

  // Names this daemon run in every stream position; fixed for the hub's life.
  const Uuid& epoch() const { return epoch_; }

  // Numbers the event in its stream and sends it to every subscriber; with `retain` it
  // is also kept for replay (the newest 4096 per stream, within the byte budgets). An event whose session has no
  // owner, or another owner, is dropped unnumbered.
  void publish(const Uuid& session_id, const Uuid& runtime_id, RuntimeEvent event, bool retain);
  // Publishes the events in order as publish would one by one, under one lock, with one
  // hand-over to each subscriber's queue; `events` is left empty.
  void publish_all(const Uuid& session_id, const Uuid& runtime_id, std::vector<RuntimeEvent>& events, bool retain);
  // The same for events already written; `events` is left empty.
  void publish_all(const Uuid& session_id, const Uuid& runtime_id, EventTails& events, bool retain);
  // Sends the retained events after each stream's cursor (all of them where no cursor
  // of this epoch names the stream), then registers the sender for live events.
  std::uint64_t subscribe(const std::vector<ReplayCursor>& cursors, OutboundSender sender);
  void unsubscribe(std::uint64_t subscription_id);

  // The runtime becomes the session's owner; every earlier stream of the session is
  // dropped, so numbering starts again at 1.
  void claim_session(const Uuid& session_id, const Uuid& runtime_id);
  // Drops the owner and the session's streams; with `only_if_owner`, only when the owner
  // is `runtime_id`.
  void release_session(const Uuid& session_id, bool only_if_owner, const Uuid& runtime_id);

  // `bytes` is what the outcome costs to keep (its encoded size); one larger than the
  // whole budget is not kept.
  void remember_response(const Uuid& request_id, Outcome outcome, std::size_t bytes = 0);
  // The same, sharing an outcome the caller also keeps: a large answer is not copied.
  // The older outcomes it pushes out are handed back, for the caller to free once its
  // answer is on its way.
  [[nodiscard]] ForgottenResponses remember_response(const Uuid& request_id, std::shared_ptr<const Outcome> outcome,
                                                     std::size_t bytes = 0);
  std::optional<Outcome> recall_response(const Uuid& request_id);

  // Task-state announcements, each one step under the lock. `skip` is the subscription
  // of the requester, which is not told.
  void announce_task_state_changed(std::uint64_t skip);
  // Merges what a save reported into the catalogue; announces when an entry was added
  // or changed.
  void record_saved_task_state(const std::vector<Project>& projects, const std::vector<AgentSession>& sessions,
                               std::uint64_t skip);
  // Replaces the catalogue by what a load reported (no announcement).
  void rebuild_task_catalog(const std::vector<Project>& projects, const std::vector<AgentSession>& sessions);

  // For tests and diagnostics.
  std::size_t subscriber_count() const;
  std::uint64_t revision() const;

 private:
  using StreamKey = std::pair<Uuid, Uuid>;  // (session, runtime)

  // The caller holds the lock.
  void broadcast_task_state_changed(std::uint64_t skip);
  void drop_streams(const Uuid& session_id);
  struct RetainedBlock;
  struct ReplayBuffer;
  // Drops the buffer's oldest frames while it is over its limits, moving the blocks no
  // longer needed to `expired`.
  void trim_replay(ReplayBuffer& buffer, std::vector<RetainedBlock>& expired);
  // The same over every buffer, oldest publish first, while the total is over its budget.
  void trim_replay_total(std::vector<RetainedBlock>& expired);

  const Uuid epoch_;
  const HubLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, OutboundSender> subscribers_;
  std::unordered_map<Uuid, Uuid, UuidHash> session_owners_;
  std::map<StreamKey, std::uint64_t> sequences_;
  // What a stream keeps for replay: its newest frames, and the blocks they lie in (each
  // block holds the frames of one publish, side by side).
  struct RetainedFrame {
    std::uint64_t sequence = 0;
    std::string_view frame;
  };
  struct RetainedBlock {
    std::shared_ptr<const char[]> block;
    const char* end = nullptr;  // of its frames
    std::size_t capacity = 0;   // of the block, which a reused one can have beyond its frames
    std::uint64_t order = 0;    // of its publish, over every stream
    // What it counts against the replay budgets: the memory it holds.
    std::size_t bytes() const { return capacity; }
    bool holds(const RetainedFrame& f) const {
      std::less<const char*> before;
      return !before(f.frame.data(), block.get()) && before(f.frame.data(), end);
    }
  };
  struct ReplayBuffer {
    std::deque<RetainedFrame> frames;  // oldest first
    std::deque<RetainedBlock> blocks;  // oldest first; those holding a kept frame
    std::size_t bytes = 0;             // of its blocks
  };
  std::map<StreamKey, ReplayBuffer> replay_buffers_;
  std::size_t replay_bytes_ = 0;  // of every buffer's blocks
  std::uint64_t next_publish_ = 0;
  struct RecentResponse {
    Uuid request_id;
    std::shared_ptr<const Outcome> outcome;
    std::size_t bytes = 0;
  };
  std::deque<RecentResponse> recent_responses_;
  std::size_t recent_bytes_ = 0;
  std::unordered_map<Uuid, ProjectCatalogEntry, UuidHash> project_catalog_;
  // In the order last listed: a list sent back in that order is compared in one pass.
  std::vector<std::pair<Uuid, SessionCatalogEntry>> session_catalog_;
  std::uint64_t revision_ = 0;
  std::uint64_t next_subscription_id_ = 0;
};

}  // namespace orvo::server
