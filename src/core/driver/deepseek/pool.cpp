// The pool of shared DeepSeek Harness servers.

#include <condition_variable>
#include <map>
#include <set>

#include "core/driver/deepseek/deepseek_pool.h"

namespace orvo::deepseek_pool {

namespace fs = std::filesystem;

enum class SlotState { empty, starting, ready, stopping };

struct PoolSlot {
  std::mutex mu;
  std::condition_variable changed;
  SlotState state = SlotState::empty;
  std::weak_ptr<PoolInner> ready;
  // The server `ready` names, for its own release to recognise itself (the weak
  // reference has expired by then).
  const PoolInner* ready_inner = nullptr;
};

namespace {

struct Table {
  std::mutex mu;
  std::map<fs::path, std::shared_ptr<PoolSlot>> slots;
};

// Every leased server from its creation until its release has stopped it.
struct Registry {
  std::mutex mu;
  std::set<DeepSeekServer*> servers;
};

// Never destroyed: detached threads may release leases while the process exits.
Table& table() {
  static Table* t = new Table;
  return *t;
}
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// A path as a key: "a//b" and "a/b/" name "a/b".
fs::path key_path(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

std::shared_ptr<PoolSlot> slot_for(const fs::path& executable) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto& slot = t.slots[key_path(executable)];
  if (!slot) slot = std::make_shared<PoolSlot>();
  return slot;
}

}  // namespace

PoolInner::PoolInner(std::unique_ptr<DeepSeekServer> server, std::weak_ptr<PoolSlot> slot)
    : server_(std::move(server)), slot_(std::move(slot)) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.servers.insert(server_.get());
}

PoolInner::~PoolInner() {
  bool stopped = false;
  if (auto slot = slot_.lock()) {
    std::unique_lock lock(slot->mu);
    if (slot->state == SlotState::ready && slot->ready_inner == this) {
      slot->ready.reset();
      slot->ready_inner = nullptr;
      slot->state = SlotState::stopping;
      // Held throughout: an acquirer for the path waits for the stop, then starts anew.
      server_->shutdown();
      slot->state = SlotState::empty;
      slot->changed.notify_all();
      stopped = true;
    }
  }
  if (!stopped) server_->shutdown();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.servers.erase(server_.get());
}

Result<Lease> acquire(const fs::path& executable, Timing timing) {
  std::shared_ptr<PoolSlot> slot = slot_for(executable);
  std::unique_lock lock(slot->mu);
  for (;;) {
    if (slot->state == SlotState::ready) {
      if (Lease lease = slot->ready.lock()) {
        if (lease->server().alive()) return lease;
        // Dead: a new server takes the slot; the old one stops with its last lease.
        slot->ready.reset();
        slot->ready_inner = nullptr;
        slot->state = SlotState::starting;
        lock.unlock();
        lease.reset();
        break;
      }
    } else if (slot->state == SlotState::empty) {
      slot->state = SlotState::starting;
      lock.unlock();
      break;
    }
    slot->changed.wait(lock);
  }

  auto server = launch(executable, timing);
  lock.lock();
  if (!server) {
    slot->state = SlotState::empty;
    slot->changed.notify_all();
    return std::unexpected(std::move(server.error()));
  }
  auto lease = std::make_shared<PoolInner>(std::move(*server), slot);
  slot->ready = lease;
  slot->ready_inner = lease.get();
  slot->state = SlotState::ready;
  slot->changed.notify_all();
  return lease;
}

void stop_all() {
  // Held throughout: a server being released meanwhile stays registered until its own
  // shutdown, which takes the same process lock, has ended.
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (DeepSeekServer* server : r.servers) server->shutdown();
}

}  // namespace orvo::deepseek_pool
