// The pool of shared DeepSeek Harness servers.

#include "core/driver/deepseek/deepseek_pool.h"

namespace orvo::driver::deepseek {

namespace {

// Never destroyed: detached threads may release leases while the process exits.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

Result<Lease> acquire(const std::filesystem::path& executable, Timing timing) {
  return pool().acquire(driver::key_path(executable), [&] { return launch(executable, timing); });
}

void stop_all() { pool().stop_all(); }

}  // namespace orvo::driver::deepseek
