#pragma once
// Shared `opencode serve` processes: OpenCode tasks that run the same executable in the
// same folder use one server. A lease is a shared handle on a server; the first acquire
// for a key starts it, later ones reuse it (or wait while it starts or stops), and
// dropping the last lease stops it (SIGTERM, SIGKILL after the grace). No idle server
// is kept.
//
// Locks: one table lock (key -> slot), released before a slot lock is taken; each slot
// lock may be held while the server's own lock is taken, and for the whole of a stop.

#include <filesystem>
#include <memory>
#include <utility>

#include "base/error.h"
#include "core/driver/opencode/opencode_session.h"

namespace orvo::opencode_pool {

struct PoolSlot;

// What a lease shares: the server, and the slot it belongs to (none for a dedicated
// server). Its release stops the server and frees the slot for the next start.
class PoolInner {
 public:
  PoolInner(std::unique_ptr<opencode_session::OpenCodeServer> server, std::weak_ptr<PoolSlot> slot);
  PoolInner(const PoolInner&) = delete;
  PoolInner& operator=(const PoolInner&) = delete;
  ~PoolInner();

  opencode_session::OpenCodeServer& server() { return *server_; }

 private:
  void release();

  std::unique_ptr<opencode_session::OpenCodeServer> server_;
  std::weak_ptr<PoolSlot> slot_;
};

using Lease = std::shared_ptr<PoolInner>;

// A lease on the running server of (executable, cwd), starting one when there is none
// or it has died; the start's error unchanged. Paths compare component by component.
Result<Lease> acquire(const std::filesystem::path& executable, const std::filesystem::path& cwd,
                      opencode_session::ServerTiming timing = {});

// A lease on a server of its own (not shared), stopped the same way with its last lease.
Lease dedicated(std::unique_ptr<opencode_session::OpenCodeServer> server);

// Stops every server still running, pooled or dedicated, before the daemon exits: a
// lease held by a thread that outlives the daemon's main would otherwise leave its
// server running. Leases stay valid; their release then finds the server stopped.
void stop_all();

}  // namespace orvo::opencode_pool
