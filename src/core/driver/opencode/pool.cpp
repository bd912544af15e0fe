// The pool of shared OpenCode servers.

#include "core/driver/opencode/opencode_pool.h"

namespace orvo::driver::opencode {

namespace {

// Never destroyed: detached driver threads may release leases while the process exits.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

Result<Lease> acquire(const std::filesystem::path& executable, const std::filesystem::path& cwd,
                      opencode::ServerTiming timing) {
  return pool().acquire({driver::key_path(executable), driver::key_path(cwd)},
                        [&] { return opencode::start_server(executable, cwd, {}, timing); });
}

Lease dedicated(std::unique_ptr<opencode::OpenCodeServer> server) { return pool().dedicated(std::move(server)); }

void stop_all() { pool().stop_all(); }

}  // namespace orvo::driver::opencode
