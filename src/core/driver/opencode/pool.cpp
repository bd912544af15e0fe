// The pool of shared OpenCode servers.

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/driver/opencode/opencode_pool.h"

namespace orvo::opencode_pool {

namespace fs = std::filesystem;

enum class SlotState { idle, starting, ready, stopping };

struct PoolSlot {
  std::mutex mu;
  std::condition_variable changed;
  SlotState state = SlotState::idle;
  std::weak_ptr<PoolInner> ready;
  // The server `ready` names, for its own release to recognise itself (the weak
  // reference has expired by then).
  const PoolInner* ready_inner = nullptr;
};

namespace {

struct Table {
  std::mutex mu;
  std::map<std::pair<fs::path, fs::path>, std::shared_ptr<PoolSlot>> slots;
};

// Every server of a PoolInner, from its creation until its release has stopped it: a
// release in progress (its lease count already 0) still counts.
struct Registry {
  std::mutex mu;
  std::set<opencode_session::OpenCodeServer*> servers;
};

// Never destroyed: detached driver threads may release leases while the process exits.
Table& table() {
  static Table* t = new Table;
  return *t;
}
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// A path as a key: normalised, so "a//b" and "a/b/" name "a/b".
fs::path key_path(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

std::shared_ptr<PoolSlot> slot_for(const fs::path& executable, const fs::path& cwd) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto& slot = t.slots[{key_path(executable), key_path(cwd)}];
  if (!slot) slot = std::make_shared<PoolSlot>();
  return slot;
}

}  // namespace

PoolInner::PoolInner(std::unique_ptr<opencode_session::OpenCodeServer> server, std::weak_ptr<PoolSlot> slot)
    : server_(std::move(server)), slot_(std::move(slot)) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.servers.insert(server_.get());
}

PoolInner::~PoolInner() {
  release();
  // Only now may stop_all no longer see the server; it is destroyed after this.
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.servers.erase(server_.get());
}

void PoolInner::release() {
  if (auto slot = slot_.lock()) {
    std::unique_lock lock(slot->mu);
    if (slot->state == SlotState::ready && slot->ready_inner == this) {
      slot->ready.reset();
      slot->ready_inner = nullptr;
      slot->state = SlotState::stopping;
      // Held throughout: an acquirer for the key waits for the stop, then starts anew.
      server_->shutdown();
      slot->state = SlotState::idle;
      slot->changed.notify_all();
      return;
    }
  }
  server_->shutdown();
}

Result<Lease> acquire(const fs::path& executable, const fs::path& cwd, opencode_session::ServerTiming timing) {
  std::shared_ptr<PoolSlot> slot = slot_for(executable, cwd);
  std::unique_lock lock(slot->mu);
  for (;;) {
    if (slot->state == SlotState::ready) {
      if (Lease lease = slot->ready.lock()) {
        if (lease->server().running()) return lease;
        // Dead: a new server takes the slot; the old one stops with its last lease.
        slot->ready.reset();
        slot->ready_inner = nullptr;
        slot->state = SlotState::starting;
        lock.unlock();
        lease.reset();
        break;
      }
    } else if (slot->state == SlotState::idle) {
      slot->state = SlotState::starting;
      lock.unlock();
      break;
    }
    slot->changed.wait(lock);
  }

  auto server = opencode_session::start_server(executable, cwd, {}, timing);
  lock.lock();
  if (!server) {
    slot->state = SlotState::idle;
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

Lease dedicated(std::unique_ptr<opencode_session::OpenCodeServer> server) {
  return std::make_shared<PoolInner>(std::move(server), std::weak_ptr<PoolSlot>());
}

void stop_all() {
  // Held throughout: a server being released meanwhile stays registered (and alive)
  // until its shutdown, which waits on the same server lock as this one, has ended.
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (opencode_session::OpenCodeServer* server : r.servers) server->shutdown();
}

}  // namespace orvo::opencode_pool
