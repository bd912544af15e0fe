#pragma once
// Shared `opencode serve` processes: OpenCode tasks that run the same executable in the
// same folder use one server. A lease is a shared handle on a server; the first acquire
// for a key starts it, later ones reuse it (or wait while it starts or stops), and
// dropping the last lease stops it (SIGTERM, SIGKILL after the grace). No idle server
// is kept.
//
// The pool itself is driver::ServerPool, keyed by (executable, cwd).

#include <filesystem>
#include <memory>
#include <utility>

#include "base/error.h"
#include "core/driver/opencode/opencode_session.h"
#include "core/driver/server_pool.h"

namespace orvo::driver::opencode {

using Pool = driver::ServerPool<opencode::OpenCodeServer, std::pair<std::filesystem::path, std::filesystem::path>,
                                &opencode::OpenCodeServer::alive>;
// What a lease shares: the server, and the slot it belongs to (none for a dedicated
// server). Its release stops the server and frees the slot for the next start.
using PoolInner = Pool::PoolInner;
using Lease = Pool::Lease;

// A lease on the running server of (executable, cwd), starting one when there is none
// or it has died; the start's error unchanged. Paths compare component by component.
Result<Lease> acquire(const std::filesystem::path& executable, const std::filesystem::path& cwd,
                      opencode::ServerTiming timing = {});

// A lease on a server of its own (not shared), stopped the same way with its last lease.
Lease dedicated(std::unique_ptr<opencode::OpenCodeServer> server);

// Stops every server still running, pooled or dedicated, before the daemon exits: a
// lease held by a thread that outlives the daemon's main would otherwise leave its
// server running. Leases stay valid; their release then finds the server stopped.
void stop_all();

}  // namespace orvo::driver::opencode
