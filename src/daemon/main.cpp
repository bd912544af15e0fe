#include "core/server/daemon_entry.h"

namespace {

// Opens the task store and builds OrvoBackend over it and the settings. Neither the task
// store nor OrvoBackend is part of this build yet, so start-up stops here with the error
// the backend gives when it cannot load its tasks.
orvo::Result<std::shared_ptr<orvo::server::Backend>> build_orvo_backend(orvo::DaemonSettingsStore settings,
                                                                        std::filesystem::path database_path) {
  (void)settings;
  (void)database_path;
  return std::unexpected(orvo::Error("the task store is not part of this build yet")
                             .context("could not load Orvo task database"));
}

}  // namespace

int main(int argc, char** argv) { return orvo::daemon::run(argc, argv, build_orvo_backend); }
