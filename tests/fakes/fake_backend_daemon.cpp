// orvo-daemon's own entry around the test double of its backend: the whole program
// (command line, ready line, server, connections, routing, events) with a scripted
// backend, for whole-program tests and benchmarks until the real backend exists.

#include <memory>

#include "core/backend/daemon_entry.h"
#include "fake_backend.h"

int main(int argc, char** argv) {
  return orvo::backend::run(
      argc, argv,
      [](orvo::DaemonSettingsStore, std::filesystem::path) -> orvo::Result<std::shared_ptr<orvo::server::Backend>> {
        return std::make_shared<orvo::testing::FakeBackend>();
      });
}
