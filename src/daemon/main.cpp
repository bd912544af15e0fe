#include <memory>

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

int main(int argc, char** argv) { return orvo::backend::run(argc, argv, build_orvo_backend); }
