#pragma once
// A Backend double for the server's tests, for a daemon program built around it and
// for benchmarks. It records every call and answers from a small script:
//  - start: starts a fake driver whose events go through the real event forwarding;
//  - prompt "emit N": the task's driver sends N text deltas "0".."N-1";
//  - prompt "stream N RATE": a driver thread sends N text deltas, RATE per second, each
//    carrying the steady-clock time of its sending in nanoseconds;
//  - prompt "gate:NAME": waits (at most 10 s) until the test opens that gate;
//  - prompt "fail": fails with "scripted failure";
//  - closeSession: stops the task's driver; its event channel closes;
//  - saveTaskState: answers taskStateSaved with the tasks it was given;
//  - loadTaskState: answers taskState with no projects and no tasks;
//  - everything else: ack.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/driver/event.h"
#include "core/server/backend_contract.h"

namespace orvo::testing {

class FakeBackend : public server::Backend {
 public:
  struct Call {
    std::size_t command = 0;  // index in the command list
    Uuid request_id;
    Uuid session_id;
    Uuid runtime_id;
    std::string text;  // the prompt, when there is one
  };

  ~FakeBackend() override;

  Result<ResponsePayload> handle(Request request, server::RequestContext context) override;
  void shutdown() override;

  // Calls in the order they began / ended.
  std::vector<Call> started_calls() const;
  std::vector<Call> finished_calls() const;
  // Waits until at least `n` calls have ended.
  bool wait_for_finished(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void open_gate(const std::string& name);
  int shutdown_count() const;
  // Sends an event through the task's fake driver; false when it has none.
  bool send_event(const Uuid& session_id, driver::DriverEvent event);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> started_;
  std::vector<Call> finished_;
  std::set<std::string> open_gates_;
  std::unordered_map<Uuid, driver::DriverEventSender, UuidHash> drivers_;
  std::vector<std::jthread> streams_;
  int shutdowns_ = 0;
};

}  // namespace orvo::testing
