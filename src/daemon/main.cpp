#include <memory>  // before the test below: __GLIBC__ comes with the C library's headers
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/backend/backend.h"
#include "core/backend/daemon_entry.h"

namespace {

orvo::Result<std::shared_ptr<orvo::server::Backend>> build_orvo_backend(orvo::DaemonSettingsStore settings,
                                                                        std::filesystem::path database_path) {
  auto backend = orvo::backend::OrvoBackend::create(
      std::move(settings), std::make_unique<orvo::persistence::StateStore>(std::move(database_path)));
  if (!backend) return std::unexpected(std::move(backend.error()));
  return std::shared_ptr<orvo::server::Backend>(std::move(*backend));
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // A large task list makes blocks of tens of megabytes on every save and load. Taken
  // from the heap, their pages are reused by the next request until the daemon is quiet
  // and hands them back (see release_memory_after); mapped for each request, they would
  // be faulted in afresh every time.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
#endif
  return orvo::backend::run(argc, argv, build_orvo_backend);
}
