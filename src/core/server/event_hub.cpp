#include "core/server/event_hub.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/in_order_lookup.h"
#include "core/server/memory_return.h"

namespace orvo::server {
namespace {

// The fixed texts of an event message before its sequence number, around three UUIDs
// written as JSON strings.
constexpr std::string_view kEventStart = "{\"type\":\"event\",\"sessionId\":\"";
constexpr std::string_view kEventRuntime = "\",\"runtimeId\":\"";
constexpr std::string_view kEventEpoch = "\",\"epoch\":\"";
constexpr std::string_view kEventSequence = "\",\"sequence\":";

// Large blocks of event frames, kept for reuse once every connection and the replay
// buffer are done with them. A fast driver's batches are written into memory that was
// written recently, rather than into pages the allocator handed back to the system and
// faults in again.
class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  static constexpr std::size_t kSmallest = 64 * 1024;  // smaller blocks come from the allocator
  // The replay buffer and a client's backlog hold blocks and let go of them in bursts:
  // bounded by bytes, the pool keeps enough of them to serve the publishes that follow.
  static constexpr std::size_t kKeptBlocks = 64;
  static constexpr std::size_t kKeptBytes = 8 * 1024 * 1024;

  // A block of at least `size` bytes; `capacity` is set to its real size.
  std::shared_ptr<char[]> take(std::size_t size, std::size_t& capacity) {
    capacity = size;
    if (size < kSmallest) return std::make_shared_for_overwrite<char[]>(size);
    std::unique_ptr<char[]> bytes;
    {
      std::lock_guard lock(mutex_);
      // The smallest kept block that fits, unless it is more than twice the size.
      auto best = free_.end();
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->capacity >= size && it->capacity <= 2 * size && (best == free_.end() || it->capacity < best->capacity))
          best = it;
      }
      if (best != free_.end()) {
        bytes = std::move(best->bytes);
        capacity = best->capacity;
        kept_bytes_ -= capacity;
        free_.erase(best);
      }
    }
    if (!bytes) {
      capacity = (size + kSmallest - 1) / kSmallest * kSmallest;
      bytes = std::make_unique_for_overwrite<char[]>(capacity);
    }
    char* raw = bytes.release();
    return std::shared_ptr<char[]>(raw,
                                   [pool = shared_from_this(), kept = capacity](char* p) { pool->give_back(p, kept); });
  }

 private:
  struct Free {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
  };
  void give_back(char* p, std::size_t capacity) {
    std::unique_ptr<char[]> bytes(p);
    {
      std::lock_guard lock(mutex_);
      if (free_.size() < kKeptBlocks && kept_bytes_ + capacity <= kKeptBytes) {
        kept_bytes_ += capacity;
        free_.push_back(Free{std::move(bytes), capacity});
        return;
      }
    }
    // Only a block that really goes back to the allocator counts toward giving memory back:
    // a kept one is taken again by the next publish, and trimming for it would make that
    // publish fault its pages in afresh.
    bytes.reset();
    release_memory_after(capacity);
  }

  std::mutex mutex_;
  std::vector<Free> free_;
  std::size_t kept_bytes_ = 0;
};

// A tails buffer larger than this, grown by a big payload, is not kept for the next batch.
// Below it the buffer is reused: a fast driver's batches reach a few hundred KiB, and
// memory given back and taken again costs page faults on every batch.
constexpr std::size_t kKeptTailBytes = 1024 * 1024;

// Remembered outcomes up to this size are kept in preference to larger ones.
constexpr std::size_t kSmallResponseBytes = 64 * 1024;

std::uint64_t saturating_next(std::uint64_t n) { return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1; }

// The path's components without the empty ones that repeated or trailing separators give.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : p) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

bool operator==(const ProjectCatalogEntry& a, const ProjectCatalogEntry& b) {
  return a.name == b.name && a.created_at == b.created_at && components(a.path) == components(b.path);
}

namespace {
struct CatalogId {
  const Uuid& operator()(const std::pair<Uuid, SessionCatalogEntry>& item) const { return item.first; }
};
}  // namespace

SessionCatalogEntry SessionCatalogEntry::from(const AgentSession& s) {
  return SessionCatalogEntry{s.title, s.auto_title, s.project_id, s.provider,
                             s.model, s.status,     s.created_at, s.last_reply_at};
}

bool SessionCatalogEntry::describes(const AgentSession& s) const {
  return title == s.title && auto_title == s.auto_title && project_id == s.project_id && provider == s.provider &&
         model == s.model && status == s.status && created_at == s.created_at && last_reply_at == s.last_reply_at;
}

OutboundMessage::OutboundMessage(const ServerMessage& message) : OutboundMessage(encode_server_message(message)) {}

OutboundMessage::OutboundMessage(const Result<std::string>& text) {
  if (!text) {
    error_ = std::make_shared<const Error>(text.error());
    return;
  }
  auto block = std::make_shared_for_overwrite<char[]>(net::websocket::max_frame_header + text->size());
  const std::size_t header = net::websocket::put_frame_header(block.get(), net::websocket::Opcode::text, text->size(),
                                                              net::websocket::Role::server);
  std::memcpy(block.get() + header, text->data(), text->size());
  frames_ = std::string_view(block.get(), header + text->size());
  block_ = std::move(block);
}

OutboundMessage OutboundMessage::framed_in_place(std::shared_ptr<std::string> text) {
  const std::size_t room = net::websocket::max_frame_header;
  const std::size_t size = text->size() - room;
  char header[net::websocket::max_frame_header];
  const std::size_t length = net::websocket::put_frame_header(header, net::websocket::Opcode::text, size,
                                                              net::websocket::Role::server);
  char* start = text->data() + (room - length);
  std::memcpy(start, header, length);
  const std::string_view frames(start, length + size);
  return OutboundMessage(std::shared_ptr<const char[]>(std::move(text), start), frames);
}

Result<std::string_view> OutboundMessage::frames() const {
  if (error_) return std::unexpected(*error_);
  return frames_;
}

Result<std::vector<std::string>> OutboundMessage::texts() const {
  if (error_) return std::unexpected(*error_);
  // Read back as a client would, with no size limit.
  constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
  net::websocket::Decoder decoder(net::websocket::Role::client,
                                  net::websocket::Limits{.max_message = unlimited, .max_frame = unlimited});
  decoder.feed(frames_);
  std::vector<std::string> out;
  for (;;) {
    auto message = decoder.next();
    if (!message) return std::unexpected(std::move(message.error()));
    if (!*message) return out;
    out.push_back(std::move((*message)->data));
  }
}

void RuntimeEventHub::publish(const Uuid& session_id, const Uuid& runtime_id, RuntimeEvent event, bool retain) {
  thread_local std::vector<RuntimeEvent> one;
  one.clear();
  one.push_back(std::move(event));
  publish_all(session_id, runtime_id, one, retain);
}

void EventTails::begin(std::string_view kind) {
  constexpr std::string_view open = ",\"event\":{\"kind\":\"";
  constexpr std::string_view close = "\",\"payload\":";
  // A kind is a plain name: the opening of its event is then written in one step.
  if (std::all_of(kind.begin(), kind.end(), [](char c) { return c >= 0x20 && c != '"' && c != '\\'; })) {
    const std::size_t start = text_.size();
    text_.resize(start + open.size() + kind.size() + close.size());
    char* at = text_.data() + start;
    at = std::copy(open.begin(), open.end(), at);
    at = std::copy(kind.begin(), kind.end(), at);
    std::copy(close.begin(), close.end(), at);
    return;
  }
  text_ += ",\"event\":{\"kind\":";
  json::write_string(text_, kind);
  text_ += ",\"payload\":";
}

void EventTails::end() {
  text_ += "}}";
  ends_.push_back(text_.size());
}

void EventTails::abandon() { text_.resize(ends_.empty() ? 0 : ends_.back()); }

void EventTails::add(const RuntimeEvent& event) {
  begin(event.kind);
  json::write(text_, event.payload);
  end();
}

void EventTails::clear() {
  if (!keep_large_ && holds_large_buffer()) {
    release();
    return;
  }
  text_.clear();
  ends_.clear();
}

bool EventTails::holds_large_buffer() const { return text_.capacity() > kKeptTailBytes; }

void EventTails::release() {
  const std::size_t freed = holds_large_buffer() ? text_.capacity() : 0;
  // Swapped, not assigned: assigning an empty string keeps the buffer.
  if (freed > 0) std::string().swap(text_);
  text_.clear();
  ends_.clear();
  release_memory_after(freed);
}

void RuntimeEventHub::publish_all(const Uuid& session_id, const Uuid& runtime_id, std::vector<RuntimeEvent>& events,
                                  bool retain) {
  if (events.empty()) return;
  thread_local EventTails tails;
  tails.clear();
  for (const RuntimeEvent& event : events) tails.add(event);
  events.clear();
  publish_all(session_id, runtime_id, tails, retain);
}

void RuntimeEventHub::publish_all(const Uuid& session_id, const Uuid& runtime_id, EventTails& events, bool retain) {
  if (events.empty()) return;
  // Everything of the event messages but their sequence numbers is written before the
  // lock is taken: the head, the same for every event of the stream, and each event's
  // tail. Under the lock the numbers are chosen and the frames laid out one after the
  // other in a single block, which every subscriber's queue then shares as one item.
  constexpr std::size_t max_sequence_digits = 20;
  std::string head;
  head.append(kEventStart).append(session_id.to_string());
  head.append(kEventRuntime).append(runtime_id.to_string());
  head.append(kEventEpoch).append(epoch_.to_string());
  head.append(kEventSequence);
  const std::string& tails = events.text_;
  const std::vector<std::size_t>& tail_ends = events.ends_;
  const std::size_t count = events.size();
  // Emptied however this ends: the frames are copied into the block before it returns.
  struct Clear {
    EventTails& events;
    ~Clear() { events.clear(); }
  } clear_on_return{events};
  const std::size_t capacity = count * (net::websocket::max_frame_header + head.size() + max_sequence_digits) +
                               tails.size();
  static const auto pool = std::make_shared<BlockPool>();
  std::size_t block_capacity = 0;
  std::shared_ptr<char[]> block = pool->take(capacity, block_capacity);

  // Connections waiting for their queue are woken after the lock is released: a wake-up
  // is a system call, and the lock is shared with every other task's publisher. Blocks
  // that fall out of the replay buffer are freed then too.
  std::vector<std::shared_ptr<WakeFd>> wakes;
  std::vector<RetainedBlock> expired;
  std::unique_lock lock(mutex_);
  auto owner = session_owners_.find(session_id);
  if (owner == session_owners_.end() || owner->second != runtime_id) return;

  const StreamKey key{session_id, runtime_id};
  std::uint64_t& counter = sequences_[key];
  ReplayBuffer* buffer = retain ? &replay_buffers_[key] : nullptr;
  char* out = block.get();
  std::size_t tail_start = 0;
  for (std::size_t i = 0; i < count; ++i) {
    counter = saturating_next(counter);
    char digits[max_sequence_digits];
    const auto digits_size = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, counter).ptr -
                                                      digits);
    const std::size_t tail_size = tail_ends[i] - tail_start;
    char* const frame = out;
    out += net::websocket::put_frame_header(out, net::websocket::Opcode::text, head.size() + digits_size + tail_size,
                                            net::websocket::Role::server);
    std::memcpy(out, head.data(), head.size());
    out += head.size();
    std::memcpy(out, digits, digits_size);
    out += digits_size;
    std::memcpy(out, tails.data() + tail_start, tail_size);
    out += tail_size;
    tail_start = tail_ends[i];
    if (buffer)
      buffer->frames.push_back(RetainedFrame{counter, std::string_view(frame, static_cast<std::size_t>(out - frame))});
  }
  if (buffer) {
    buffer->blocks.push_back(RetainedBlock{block, out, block_capacity, next_publish_++});
    buffer->bytes += buffer->blocks.back().bytes();
    replay_bytes_ += buffer->blocks.back().bytes();
    trim_replay(*buffer, expired);
    trim_replay_total(expired);
  }
  const std::string_view frames(block.get(), static_cast<std::size_t>(out - block.get()));
  const OutboundMessage batch(std::move(block), frames);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    auto queued = it->second.send_deferred(batch);
    if (!queued.queued) {
      it = subscribers_.erase(it);
      continue;
    }
    if (queued.wake) wakes.push_back(it->second.waker());
    ++it;
  }
  lock.unlock();
  for (const auto& wake : wakes) wake->signal();
  if (!expired.empty()) {
    // Pooled blocks count when the pool lets them go; the small ones count here.
    std::size_t freed = 0;
    for (const RetainedBlock& b : expired) {
      if (b.bytes() < BlockPool::kSmallest) freed += b.bytes();
    }
    expired.clear();
    release_memory_after(freed);
  }
}

std::uint64_t RuntimeEventHub::subscribe(const std::vector<ReplayCursor>& cursors, OutboundSender sender) {
  std::lock_guard lock(mutex_);
  // The retained frames after each stream's resume point: sequence numbers increase
  // through a buffer. Frames of one publish lie side by side in their block and are handed
  // over as one item again.
  using Resume = std::deque<RetainedFrame>::const_iterator;
  std::vector<Resume> resumes;
  std::size_t most = 0;  // items, when no two frames share one
  for (const auto& [key, buffer] : replay_buffers_) {
    std::uint64_t resume = 0;
    for (const ReplayCursor& c : cursors) {
      if (c.session_id == key.first && c.runtime_id == key.second && c.epoch == epoch_) {
        resume = c.sequence;
        break;
      }
    }
    resumes.push_back(std::partition_point(buffer.frames.begin(), buffer.frames.end(),
                                           [&](const RetainedFrame& f) { return f.sequence <= resume; }));
    most += static_cast<std::size_t>(buffer.frames.end() - resumes.back());
  }
  std::vector<OutboundMessage> missed;
  missed.reserve(most);
  auto resume = resumes.begin();
  for (const auto& [key, buffer] : replay_buffers_) {
    auto frame = *resume++;
    auto block = buffer.blocks.begin();
    const char* run_end = nullptr;  // where the item being gathered ends
    for (; frame != buffer.frames.end(); ++frame) {
      bool same_block = true;
      while (!block->holds(*frame)) {
        ++block;
        same_block = false;
      }
      if (same_block && run_end == frame->frame.data()) {
        std::string_view& run = missed.back().frames_;
        run = std::string_view(run.data(), run.size() + frame->frame.size());
      } else {
        missed.push_back(OutboundMessage(block->block, frame->frame));
      }
      run_end = frame->frame.data() + frame->frame.size();
    }
  }
  // A closed queue is found again by the next live send.
  (void)sender.send_all(std::move(missed));
  const std::uint64_t id = next_subscription_id_;
  next_subscription_id_ = saturating_next(next_subscription_id_);
  subscribers_.insert_or_assign(id, std::move(sender));
  return id;
}

void RuntimeEventHub::unsubscribe(std::uint64_t subscription_id) {
  std::optional<OutboundSender> dropped;
  std::lock_guard lock(mutex_);
  if (auto it = subscribers_.find(subscription_id); it != subscribers_.end()) {
    dropped.emplace(std::move(it->second));
    subscribers_.erase(it);
  }
}

void RuntimeEventHub::drop_streams(const Uuid& session_id) {
  const StreamKey first{session_id, Uuid::nil()};
  auto erase_session = [&](auto& map) {
    auto it = map.lower_bound(first);
    while (it != map.end() && it->first.first == session_id) it = map.erase(it);
  };
  erase_session(sequences_);
  auto it = replay_buffers_.lower_bound(first);
  while (it != replay_buffers_.end() && it->first.first == session_id) {
    replay_bytes_ -= it->second.bytes;
    it = replay_buffers_.erase(it);
  }
}

void RuntimeEventHub::claim_session(const Uuid& session_id, const Uuid& runtime_id) {
  std::lock_guard lock(mutex_);
  session_owners_.insert_or_assign(session_id, runtime_id);
  drop_streams(session_id);
}

void RuntimeEventHub::release_session(const Uuid& session_id, bool only_if_owner, const Uuid& runtime_id) {
  std::lock_guard lock(mutex_);
  auto owner = session_owners_.find(session_id);
  if (only_if_owner && (owner == session_owners_.end() || owner->second != runtime_id)) return;
  if (owner != session_owners_.end()) session_owners_.erase(owner);
  drop_streams(session_id);
}

void RuntimeEventHub::remember_response(const Uuid& request_id, Outcome outcome, std::size_t bytes) {
  (void)remember_response(request_id, std::make_shared<const Outcome>(std::move(outcome)), bytes);
}

ForgottenResponses::~ForgottenResponses() {
  outcomes_.clear();
  release_memory_after(bytes_);
}

ForgottenResponses RuntimeEventHub::remember_response(const Uuid& request_id, std::shared_ptr<const Outcome> outcome,
                                                      std::size_t bytes) {
  ForgottenResponses dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  // Too large to keep: answered once, and run again if asked again.
  if (bytes > limits_.response_bytes || !outcome) return dropped;
  recent_responses_.push_back(RecentResponse{request_id, std::move(outcome), bytes});
  recent_bytes_ += bytes;
  auto drop = [&](std::deque<RecentResponse>::iterator it) {
    recent_bytes_ -= it->bytes;
    dropped.bytes_ += it->bytes;
    dropped.outcomes_.push_back(std::move(it->outcome));
    recent_responses_.erase(it);
  };
  while (recent_responses_.size() > limits_.responses) drop(recent_responses_.begin());
  // Over the byte budget the oldest large outcome goes first: a burst of large reads
  // must not push out the many small answers a reconnecting client asks for again.
  while (recent_bytes_ > limits_.response_bytes) {
    auto large = std::find_if(recent_responses_.begin(), recent_responses_.end(),
                              [](const RecentResponse& r) { return r.bytes > kSmallResponseBytes; });
    drop(large != recent_responses_.end() ? large : recent_responses_.begin());
  }
  return dropped;
}

std::optional<Outcome> RuntimeEventHub::recall_response(const Uuid& request_id) {
  std::lock_guard lock(mutex_);
  for (auto it = recent_responses_.rbegin(); it != recent_responses_.rend(); ++it) {
    if (it->request_id == request_id) return *it->outcome;
  }
  return std::nullopt;
}

void RuntimeEventHub::trim_replay(ReplayBuffer& buffer, std::vector<RetainedBlock>& expired) {
  // Frames over the count go at once (a stream at its limit drops as many as it gains
  // with every publish), then the blocks that hold none of the frames kept: the same as
  // dropping them one by one below.
  if (buffer.frames.size() > limits_.replay_events) {
    buffer.frames.erase(
        buffer.frames.begin(),
        buffer.frames.begin() + static_cast<std::ptrdiff_t>(buffer.frames.size() - limits_.replay_events));
    while (!buffer.blocks.empty() && (buffer.frames.empty() || !buffer.blocks.front().holds(buffer.frames.front()))) {
      buffer.bytes -= buffer.blocks.front().bytes();
      replay_bytes_ -= buffer.blocks.front().bytes();
      expired.push_back(std::move(buffer.blocks.front()));
      buffer.blocks.pop_front();
    }
  }
  while (!buffer.frames.empty() &&
         (buffer.frames.size() > limits_.replay_events || buffer.bytes > limits_.replay_stream_bytes)) {
    buffer.frames.pop_front();
    // Blocks that no longer hold a kept frame go, which is what lowers the byte count.
    while (!buffer.blocks.empty() && (buffer.frames.empty() || !buffer.blocks.front().holds(buffer.frames.front()))) {
      buffer.bytes -= buffer.blocks.front().bytes();
      replay_bytes_ -= buffer.blocks.front().bytes();
      expired.push_back(std::move(buffer.blocks.front()));
      buffer.blocks.pop_front();
    }
  }
}

void RuntimeEventHub::trim_replay_total(std::vector<RetainedBlock>& expired) {
  while (replay_bytes_ > limits_.replay_total_bytes) {
    ReplayBuffer* oldest = nullptr;
    for (auto& [key, buffer] : replay_buffers_) {
      if (!buffer.blocks.empty() && (!oldest || buffer.blocks.front().order < oldest->blocks.front().order)) {
        oldest = &buffer;
      }
    }
    if (!oldest) return;
    // The oldest publish goes whole: its frames, then its block.
    const RetainedBlock& first = oldest->blocks.front();
    while (!oldest->frames.empty() && first.holds(oldest->frames.front())) oldest->frames.pop_front();
    oldest->bytes -= first.bytes();
    replay_bytes_ -= first.bytes();
    expired.push_back(std::move(oldest->blocks.front()));
    oldest->blocks.pop_front();
  }
}

void RuntimeEventHub::broadcast_task_state_changed(std::uint64_t skip) {
  revision_ = saturating_next(revision_);
  const OutboundMessage message(ServerMessage{TaskStateChanged{revision_}});
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (it->first != skip && it->second.send(message)) {
      it = subscribers_.erase(it);
    } else {
      ++it;
    }
  }
}

void RuntimeEventHub::announce_task_state_changed(std::uint64_t skip) {
  std::lock_guard lock(mutex_);
  broadcast_task_state_changed(skip);
}

void RuntimeEventHub::record_saved_task_state(const std::vector<Project>& projects,
                                              const std::vector<AgentSession>& sessions, std::uint64_t skip) {
  std::lock_guard lock(mutex_);
  bool changed = false;
  for (const Project& p : projects) {
    ProjectCatalogEntry entry{p.name, p.path, p.created_at};
    auto [it, inserted] = project_catalog_.try_emplace(p.id, entry);
    if (!inserted) {
      if (!(it->second == entry)) changed = true;
      it->second = std::move(entry);
    } else {
      changed = true;
    }
  }
  // Compared in place: most of a save's tasks are as the catalogue has them already.
  InOrderLookup<std::pair<Uuid, SessionCatalogEntry>, CatalogId> at;
  for (const AgentSession& s : sessions) {
    const std::optional<std::size_t> i = at.find(session_catalog_, s.id);
    if (!i) {
      at.added(s.id, session_catalog_.size());
      session_catalog_.emplace_back(s.id, SessionCatalogEntry::from(s));
      changed = true;
    } else if (!session_catalog_[*i].second.describes(s)) {
      session_catalog_[*i].second = SessionCatalogEntry::from(s);
      changed = true;
    }
  }
  if (changed) broadcast_task_state_changed(skip);
}

void RuntimeEventHub::rebuild_task_catalog(const std::vector<Project>& projects,
                                           const std::vector<AgentSession>& sessions) {
  std::lock_guard lock(mutex_);
  project_catalog_.clear();
  for (const Project& p : projects)
    project_catalog_.insert_or_assign(p.id, ProjectCatalogEntry{p.name, p.path, p.created_at});
  // The catalogue becomes the list, in its order. Updated in place while the list follows
  // it, as a list loaded again mostly does: rebuilding every entry would free and allocate
  // them all.
  std::size_t i = 0;
  for (; i < sessions.size() && i < session_catalog_.size(); ++i) {
    const AgentSession& s = sessions[i];
    auto& [id, entry] = session_catalog_[i];
    if (id != s.id) break;
    if (!entry.describes(s)) entry = SessionCatalogEntry::from(s);
  }
  session_catalog_.erase(session_catalog_.begin() + static_cast<std::ptrdiff_t>(i), session_catalog_.end());
  for (; i < sessions.size(); ++i)
    session_catalog_.emplace_back(sessions[i].id, SessionCatalogEntry::from(sessions[i]));
}

std::size_t RuntimeEventHub::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

std::uint64_t RuntimeEventHub::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

}  // namespace orvo::server
