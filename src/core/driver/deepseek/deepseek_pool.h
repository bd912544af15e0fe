#pragma once
// Shared DeepSeek Harness web servers: every task (and catalogue query) that runs the
// same executable uses one server. A lease is a shared handle on it; the first acquire
// starts it, concurrent ones wait for that start, and dropping the last lease stops it.
// No idle server is kept.
//
// The Harness runs under the pools' guardian (server_pool.h), tied to the daemon's life;
// when the Harness dies (or its socket no longer listens while it runs on), the process
// monitor reports it.
//
// The pool itself is driver::ServerPool, keyed by the executable's path; a server's own
// lock there is its guardian's process lock.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "core/driver/deepseek/deepseek_session.h"
#include "core/driver/server_pool.h"

namespace orvo::driver::deepseek {

// The guardian's child record (shared with the other pools).
using ServerProcess = driver::ServerProcess;

// A running Harness server: its guardian, its event router and stream control, its port.
class DeepSeekServer {
 public:
  DeepSeekServer(std::shared_ptr<ServerProcess> process, std::shared_ptr<deepseek::EventRouter> router,
                 std::shared_ptr<deepseek::EventStreamControl> control, std::uint16_t port, Timing timing);
  DeepSeekServer(const DeepSeekServer&) = delete;
  DeepSeekServer& operator=(const DeepSeekServer&) = delete;
  ~DeepSeekServer();

  std::uint16_t port() const { return port_; }
  // The port with the check each connection to it makes (driver::ServerAddress).
  driver::ServerAddress address() const { return {port_, process_}; }
  deepseek::EventRouter& router() { return *router_; }
  ServerProcess& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  // Whether the server still runs and listens on its own socket (ServerProcess::running):
  // false only once it is known to have ended; a check that could not be made keeps it.
  bool alive();
  // Streams stopped, sockets closed, the guardian's group terminated. Later calls do
  // nothing more.
  void shutdown();

 private:
  std::shared_ptr<ServerProcess> process_;
  std::shared_ptr<deepseek::EventRouter> router_;
  std::shared_ptr<deepseek::EventStreamControl> control_;
  std::uint16_t port_;
  Timing timing_;
};

using Pool = driver::ServerPool<DeepSeekServer, std::filesystem::path, &DeepSeekServer::alive>;
// What leases share: the server (server()) and the slot it came from.
using PoolInner = Pool::PoolInner;
using Lease = Pool::Lease;

// A lease on the running server of the executable, starting one when there is none or
// it has died; a failed start's error unchanged. Paths compare component by component.
Result<Lease> acquire(const std::filesystem::path& executable, Timing timing = {});

// Starts one server and waits for its ready line. No process outlives a failed start.
Result<std::unique_ptr<DeepSeekServer>> launch(const std::filesystem::path& executable, Timing timing = {});

// Stops every server still running before the daemon exits. Leases stay valid.
void stop_all();

namespace detail {
// The guardian's $0.
inline constexpr std::string_view kGuardianName = "orvo-dsh-guardian";
// The port of a ready line ("dsh web: http://127.0.0.1:<port>/", trimmed); none otherwise.
std::optional<std::uint16_t> ready_port(std::string_view line);
}  // namespace detail

}  // namespace orvo::driver::deepseek
