/*
 * A scripted Backend double that records each request and answers from its command type. handle
 * appends the call to started_ first and to finished_ just before returning, and notifies changed_
 * each time so that wait_for_finished and gated prompts wake. A Start stores the sender of a new
 * event channel per session in drivers_, whose receiver goes to the real event forwarding. Later
 * prompts, send_event, CloseSession and shutdown use that map. mutex_ guards all recorded state,
 * and stream threads carry their own copies of a sender.
 */
#include "fake_backend.h"

#include <sstream>
#include <variant>

#include "core/backend/driver_events.h"

namespace orvo::testing {

// Moves the stream threads into a local vector under the lock. The vector is destroyed after the
// lock is released, so each jthread's stop request and join happen without holding mutex_.
FakeBackend::~FakeBackend() {
  std::vector<std::jthread> streams;
  {
    std::lock_guard lock(mutex_);
    streams.swap(streams_);
    drivers_.clear();
  }
}

Result<ResponsePayload> FakeBackend::handle(Request request, server::RequestContext context) {
  // command holds the variant index of the request's command, and text is filled only for a
  // Prompt.
  Call call{request.command.value.index(), request.request_id, request.session_id, request.runtime_id, {}};
  if (auto* p = std::get_if<Command::Prompt>(&request.command.value)) call.text = p->prompt;
  {
    std::lock_guard lock(mutex_);
    started_.push_back(call);
  }
  // Notifying after the lock scope ends lets woken waiters take mutex_ at once.
  changed_.notify_all();
  // The lambda records the call as finished, notifies, and passes the result through unchanged. It
  // captures call by reference, so it must run before handle returns.
  auto finish = [&](Result<ResponsePayload> r) {
    {
      std::lock_guard lock(mutex_);
      finished_.push_back(call);
    }
    changed_.notify_all();
    return r;
  };

  auto& command = request.command.value;
  if (std::holds_alternative<Command::Start>(command)) {
    auto [sender, receiver] = driver::event_channel();
    if (auto r = backend::start_event_forwarding(std::move(receiver), std::move(context)); !r)
      return finish(std::unexpected(r.error()));
    std::lock_guard lock(mutex_);
    // A second Start for the same session replaces the sender stored earlier.
    drivers_.insert_or_assign(request.session_id, std::move(sender));
    // finish is not used here because mutex_ is already held; finish would lock it again. The same
    // holds for CloseSession and the missing-driver branch.
    finished_.push_back(call);
    changed_.notify_all();
    return ResponsePayload{payload::Started{true}};
  }
  if (std::holds_alternative<Command::CloseSession>(command)) {
    std::lock_guard lock(mutex_);
    // Only the map's sender is dropped; stream threads keep their own copies until they end.
    drivers_.erase(request.session_id);
    finished_.push_back(call);
    changed_.notify_all();
    return ResponsePayload{payload::Ack{}};
  }
  if (auto* save = std::get_if<Command::SaveTaskState>(&command)) {
    return finish(ResponsePayload{payload::TaskStateSaved{save->sessions}});
  }
  if (std::holds_alternative<Command::LoadTaskState>(command)) {
    return finish(ResponsePayload{payload::TaskState{}});
  }
  if (std::holds_alternative<Command::Prompt>(command)) {
    const std::string& text = call.text;
    if (text == "fail") return finish(fail("scripted failure"));
    if (text.starts_with("gate:")) {
      std::unique_lock lock(mutex_);
      // Waits up to 10 s for the name after the 5-character "gate:" prefix; "gate:a" waits for
      // open_gate("a"). On timeout the prompt still acks.
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_gates_.contains(text.substr(5)); });
    } else if (text.starts_with("emit ") || text.starts_with("stream ")) {
      std::istringstream in(text);
      std::string verb;
      std::size_t count = 0;
      double rate = 0;
      in >> verb >> count >> rate;
      std::lock_guard lock(mutex_);
      auto it = drivers_.find(request.session_id);
      if (it == drivers_.end()) {
        finished_.push_back(call);
        changed_.notify_all();
        return fail("no fake driver for this task");
      }
      if (verb == "emit") {
        // Sends "0", "1", ... synchronously while holding the lock, ignoring each send's result.
        for (std::size_t i = 0; i < count; ++i) (void)it->second.send(driver::event::TextDelta{std::to_string(i)});
      } else {
        streams_.emplace_back([sender = it->second, count, rate](std::stop_token stop) {
          // A rate of 0 or less falls back to 1000 per second. For example, rate 200 gives 1e9/200
          // = 5,000,000 ns.
          auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 / (rate > 0 ? rate : 1000)));
          auto next = std::chrono::steady_clock::now();
          for (std::size_t i = 0; i < count && !stop.stop_requested(); ++i) {
            // next starts at now, so the first delta goes at once. Later ones follow an absolute
            // schedule, so a late wake-up does not push back the deltas after it.
            std::this_thread::sleep_until(next);
            next += period;
            auto now = std::chrono::steady_clock::now().time_since_epoch();
            (void)sender.send(driver::event::TextDelta{
                std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())});
          }
        });
      }
    }
    return finish(ResponsePayload{payload::Ack{}});
  }
  return finish(ResponsePayload{payload::Ack{}});
}

void FakeBackend::shutdown() {
  // drivers is declared before the lock, so it is destroyed after the lock, and the senders are
  // dropped outside mutex_.
  std::unordered_map<Uuid, driver::DriverEventSender, UuidHash> drivers;
  std::lock_guard lock(mutex_);
  ++shutdowns_;
  drivers.swap(drivers_);
}

std::vector<FakeBackend::Call> FakeBackend::started_calls() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::vector<FakeBackend::Call> FakeBackend::finished_calls() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool FakeBackend::wait_for_finished(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns false if fewer than n calls have finished when the limit runs out.
  return changed_.wait_for(lock, limit, [&] { return finished_.size() >= n; });
}

void FakeBackend::open_gate(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    open_gates_.insert(name);
  }
  changed_.notify_all();
}

int FakeBackend::shutdown_count() const {
  std::lock_guard lock(mutex_);
  return shutdowns_;
}

bool FakeBackend::send_event(const Uuid& session_id, driver::DriverEvent event) {
  std::lock_guard lock(mutex_);
  auto it = drivers_.find(session_id);
  if (it == drivers_.end()) return false;
  // True only when the session has a stored sender and its send succeeds.
  return it->second.send(std::move(event)).has_value();
}

}  // namespace orvo::testing
