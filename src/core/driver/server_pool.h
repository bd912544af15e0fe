#pragma once
// A pool of shared agent servers, one per key: every lease of a key shares one running
// server. The first acquire for a key starts it, concurrent ones wait for that start
// (or for a stop in progress), a dead server is replaced, and dropping the last lease
// stops it. No idle server is kept. A dedicated server has no key and is stopped the
// same way with its last lease.
//
// Each driver keeps a pool of its own, so one driver's stop_all leaves another's servers
// alone; the driver never destroys it (detached driver threads may release leases while
// the process exits).
//
// `Server` has `shutdown()`, which stops it, may be called from any thread and does
// nothing more on later calls; `Alive` is its liveness member, e.g. `&Server::alive`,
// false only once the server is known to have ended: a server whose check cannot be made
// (a moment's shortage of descriptors, say) keeps its slot, and each use checks again.
//
// Locks, in this order and never the other way round:
//   - the table lock (key -> slot): alone and briefly, released before a slot lock;
//   - a slot lock: held while a lease is created (which takes the registry lock) and for
//     the whole of a release's stop (which takes the server's own lock);
//   - the registry lock: held for the whole of stop_all (which takes each server's lock);
//   - the server's own lock.
// Never a slot lock under the registry's or a server's.
//
// Servers tied to the daemon's life: a server runs under a small shell guardian that
// holds a pipe from the daemon on its standard input. When the daemon closes that pipe
// or dies (a SIGKILL or a crash included), the guardian terminates its group (SIGTERM,
// SIGKILL once the grace has passed); when the server dies, the guardian ends at once.
// The guardian leads a process group of its own, which the server and whatever it
// starts belong to; a SIGTERM to that group is how the daemon stops a server.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/process.h"

namespace orvo::driver {

// A path as a key: normalised, so "a//b" and "a/b/" name "a/b".
std::filesystem::path key_path(const std::filesystem::path& p);

// ---------------------------------------------------------------------------------
// The guardian.

// The guardian's script: `sh -c <script> <name> <grace in ms> <executable> <args...>`.
extern const std::string_view guardian_script;

// `executable args...` under the guardian, whose $0 is `name`, in a process group of its
// own, its standard input a pipe from the daemon (the tie) and its standard output and
// error both pipes; once that input has ended, a server that outlives its SIGTERM by
// `grace` is killed with its group. Callers set the environment, folder and other streams
// on top.
process::Command guarded_command(const std::filesystem::path& executable, std::vector<std::string> args,
                                 std::string_view name, std::chrono::milliseconds grace);

// The guardian's child record. Every wait on the guardian goes through it. The guardian is
// reaped only when it is stopped (terminate_locked, abandon_locked): until then its id,
// which is also its group's, stays its own, so the group can be signalled safely.
class ServerProcess {
 public:
  explicit ServerProcess(process::Child child) : child_(std::move(child)), pid_(child_.pid()) {}

  std::mutex& mutex() { return mu_; }
  pid_t pid() const { return pid_; }
  // With the mutex held: the guardian's exit once it has ended (seen, not reaped); none
  // while it runs.
  Result<std::optional<process::ExitStatus>> poll_locked();
  // Takes the mutex: whether the server still runs: its guardian has not ended, nor the
  // server's own process once it is known, and the socket it listens on (watch_server)
  // still listens. Only those ends make it false; a look that cannot be made (no
  // descriptor for the socket diagnostics, say) is the error, which tells nothing of the
  // server's end: the use it was asked for fails, and the next one looks again. Does not
  // block.
  //
  // Asked once a connection to the server's port is made and before anything goes over
  // it, a yes means that connection reached the server's own socket: that socket has
  // listened from the start until now (a socket never listens again once closed), and
  // while it did, no other user's socket could listen on that port. A process's end
  // cannot tell that much: the kernel closes a dying server's socket, and frees its port
  // for anyone, a while before the process counts as ended.
  Result<bool> running();
  // Takes the mutex: whether the server's own process, once known (watch_server), has
  // ended; false while it is not known. The system's error where the look failed.
  Result<bool> server_ended();
  // Takes the mutex: learns which process is the server and holds a pidfd on it, so that
  // its end counts at once, not only once its guardian has seen it, and records the
  // socket that listens on 127.0.0.1:`port`, which must be held by a process of the
  // guardian's group. Called when the server has said it listens there, so it runs its
  // own program by then. Where the system lists no children, or the server is not found
  // among the guardian's, the guardian's end counts; where the look for it could not be
  // made, each later check looks for it again until a look is made.
  //
  // Nothing once that socket is watched. What was found instead where the look was made
  // and the port is not the server's (nothing listens there, or another's socket does),
  // or where a process of the group that may hold the socket may not be looked at:
  // running() then says no for good. The system's error where a look could not be made (a
  // shortage of descriptors, say), which claims nothing of the port: it may be asked
  // again.
  Result<std::optional<std::string>> watch_server(std::uint16_t port);
  // With the mutex held: SIGTERM to the group, SIGKILL to the group and the guardian
  // once the grace has passed; returns once the guardian has ended, not reaped.
  void end_locked(std::chrono::milliseconds grace);
  // With the mutex held: end_locked, the input pipe closed, the guardian reaped.
  void terminate_locked(std::chrono::milliseconds grace);
  // With the mutex held: a failed start's (or a forced stop's) end; the input closed, the
  // whole group killed while the guardian still holds its id, the guardian reaped.
  void abandon_locked();
  // The record itself, for the launch that hands its output pipes to the readers.
  process::Child& child() { return child_; }

 private:
  // With the mutex held: the pidfd on the server's process, when it can be found, unless a
  // look for it was made already.
  void find_server_locked();

  std::mutex mu_;
  process::Child child_;
  pid_t pid_;
  process::UniqueFd server_;  // a pidfd on the server's process, once known
  // Whether a look for the server's process was made (it found the server, or showed that
  // it cannot be found); until then each check looks again.
  bool server_sought_ = false;
  std::uint16_t port_ = 0;
  // Whether watch_server made its look: it found the server's socket, or a refusal.
  bool watched() const { return listener_ || !refusal_.empty(); }

  // The cookie of the socket the server listens on, once known.
  std::optional<std::uint64_t> listener_;
  // Why the port was found not to be the server's, once it was (running() then says no
  // for good).
  std::string refusal_;
};

// Where a server of a pool is reached: its loopback port, and its guardian's record, which
// is asked once a connection to that port is made and before a byte goes over it
// (ServerProcess::running): once the server has ended, its port is anyone's to bind.
struct ServerAddress {
  std::uint16_t port = 0;
  // None only for a peer that no guardian runs (a test's server): taken as it is.
  std::shared_ptr<ServerProcess> process{};

  // ServerProcess::running, or true without a guardian's record.
  Result<bool> reaches_server() const {
    if (!process) return true;
    return process->running();
  }
};

// What a use of a server makes of its check (ServerProcess::running): nothing once it
// runs; "errors.agent_exited" once it has ended; the check's own error where it could not
// be made, so that only that use fails.
Result<void> require_running(Result<bool> running);
// Whether a check (ServerProcess::running) says the server has ended; one that could not
// be made says nothing of it.
inline bool known_ended(const Result<bool>& running) { return running && !*running; }

// The pace of a stream of an agent server that tries again after a failed connection
// (or a connection it could not check): the caller pauses between attempts, for as long
// as the server is not known to have ended; a run of failures is reported once.
class StreamRetry {
 public:
  static constexpr std::uint32_t report_after = 25;
  // Counts a failed attempt; true for the one to report: the 25th in a row.
  bool failed() {
    if (failures_ < UINT32_MAX) ++failures_;
    return failures_ == report_after;
  }
  void connected() { failures_ = 0; }

 private:
  std::uint32_t failures_ = 0;
};

// Reads a pipe to its end (so the server never blocks on it), passing each line on,
// repaired to UTF-8 and cut at 64 KiB, while anyone listens.
void read_server_lines(process::UniqueFd fd, Sender<std::string> lines);

// The port of a URL "http://127.0.0.1:<port>" (a path, query or user part may follow or
// precede; the scheme's case does not matter); none for any other host, scheme, a
// missing port or the scheme's default port.
std::optional<std::uint16_t> loopback_url_port(std::string_view url);

template <class Server, class Key, auto Alive>
class ServerPool {
 public:
  class PoolInner;

 private:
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

 public:
  // What leases share: the server, and the slot it belongs to (none for a dedicated
  // server). Its release stops the server and frees the slot for the next start.
  class PoolInner {
   public:
    PoolInner(ServerPool& pool, std::unique_ptr<Server> server, std::weak_ptr<PoolSlot> slot)
        : pool_(pool), server_(std::move(server)), slot_(std::move(slot)) {
      std::lock_guard lock(pool_.registry_mu_);
      pool_.servers_.insert(server_.get());
    }
    PoolInner(const PoolInner&) = delete;
    PoolInner& operator=(const PoolInner&) = delete;
    ~PoolInner() {
      release();
      // Only now may stop_all no longer see the server; it is destroyed after this.
      std::lock_guard lock(pool_.registry_mu_);
      pool_.servers_.erase(server_.get());
    }

    Server& server() { return *server_; }

   private:
    void release() {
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

    ServerPool& pool_;
    std::unique_ptr<Server> server_;
    std::weak_ptr<PoolSlot> slot_;
  };

  using Lease = std::shared_ptr<PoolInner>;

  ServerPool() = default;
  ServerPool(const ServerPool&) = delete;
  ServerPool& operator=(const ServerPool&) = delete;

  // A lease on the running server of `key`, starting one with `launch()` (a
  // Result<std::unique_ptr<Server>>, called without any pool lock) when there is none or
  // it has died; a failed start's error unchanged, and the next acquire tries again.
  template <class Launch>
  Result<Lease> acquire(const Key& key, Launch&& launch) {
    std::shared_ptr<PoolSlot> slot = slot_for(key);
    std::unique_lock lock(slot->mu);
    for (;;) {
      if (slot->state == SlotState::ready) {
        if (Lease lease = slot->ready.lock()) {
          if (std::invoke(Alive, lease->server())) return lease;
          // Dead: a new server takes the slot; the old one stops with its last lease.
          slot->ready.reset();
          slot->ready_inner = nullptr;
          slot->state = SlotState::starting;
          lock.unlock();
          lease.reset();
          break;
        }
        // Expired: its release is about to take the slot and stop it.
      } else if (slot->state == SlotState::idle) {
        slot->state = SlotState::starting;
        lock.unlock();
        break;
      }
      slot->changed.wait(lock);
    }

    auto server = std::forward<Launch>(launch)();
    lock.lock();
    if (!server) {
      slot->state = SlotState::idle;
      slot->changed.notify_all();
      return std::unexpected(std::move(server.error()));
    }
    auto lease = std::make_shared<PoolInner>(*this, std::move(*server), slot);
    slot->ready = lease;
    slot->ready_inner = lease.get();
    slot->state = SlotState::ready;
    slot->changed.notify_all();
    return lease;
  }

  // A lease on a server of its own (not shared).
  Lease dedicated(std::unique_ptr<Server> server) {
    return std::make_shared<PoolInner>(*this, std::move(server), std::weak_ptr<PoolSlot>());
  }

  // Stops every server of the pool still running, pooled or dedicated. Leases stay
  // valid; their release then finds the server stopped.
  void stop_all() {
    // Held throughout: a server being released meanwhile stays registered (and alive)
    // until its own shutdown, which takes the same server lock as this one's, has ended.
    std::lock_guard lock(registry_mu_);
    for (Server* server : servers_) server->shutdown();
  }

 private:
  std::shared_ptr<PoolSlot> slot_for(const Key& key) {
    std::lock_guard lock(table_mu_);
    auto& slot = slots_[key];
    if (!slot) slot = std::make_shared<PoolSlot>();
    return slot;
  }

  std::mutex table_mu_;
  std::map<Key, std::shared_ptr<PoolSlot>> slots_;
  // Every server of a PoolInner, from its creation until its release has stopped it: a
  // release in progress (its lease count already 0) still counts.
  std::mutex registry_mu_;
  std::set<Server*> servers_;
};

}  // namespace orvo::driver
