// Grok Build's generated title, looked for in its session files after successful turns.

#include "base/thread.h"
#include "core/driver/acp/acp.h"
#include "core/driver/acp/grok_session.h"

namespace orvo::driver::acp {

namespace {

// Each entry of the schedule is one wait before one more look, so the looks fall at the running
// sums of the waits. When no home was given it is resolved anew on every look. A look that finds
// no home, no title or a read error just moves on to the next wait. However the loop ends, the
// state leaves running: found after a title, idle otherwise.
void run_grok_title_refresh(std::optional<std::filesystem::path> home, std::string session_id,
                            std::shared_ptr<GrokTitleShared> shared, DriverEventSender events,
                            std::vector<std::chrono::milliseconds> schedule) {
  for (std::chrono::milliseconds wait : schedule) {
    // A released driver ends the refresh at once.
    if (shared->stop.wait_for(wait)) break;
    std::filesystem::path root;
    if (home) {
      root = *home;
    } else if (auto found = grok_home_path()) {
      root = std::move(*found);
    } else {
      continue;
    }
    auto title = grok_generated_title_in(root, session_id);
    if (!title || !*title) continue;
    // The state becomes found before the send, so a later start_grok_title_refresh, which only
    // starts from idle, does not start another refresh.
    shared->state.store(GrokTitleState::found);
    // Stop is checked under send_mu, so a releaser that sets stop while holding the same lock
    // knows no title can follow it.
    std::lock_guard lock(shared->send_mu);
    if (!shared->stop.is_set()) (void)events.send(event::AutoTitleUpdated{std::move(**title)});
    return;
  }
  shared->state.store(GrokTitleState::idle);
}

}  // namespace

void start_grok_title_refresh(const std::optional<std::filesystem::path>& home, std::string session_id,
                              std::shared_ptr<GrokTitleShared> shared, DriverEventSender events,
                              std::vector<std::chrono::milliseconds> schedule) {
  GrokTitleState expected = GrokTitleState::idle;
  // Only a call that moves the state from idle to running starts a thread; a running refresh or an
  // already found title makes this a no-op.
  if (!shared->state.compare_exchange_strong(expected, GrokTitleState::running)) return;
  auto thread = spawn_named("orvo-grok-title", [home, session_id = std::move(session_id), shared,
                                                events = std::move(events), schedule = std::move(schedule)]() mutable {
    run_grok_title_refresh(std::move(home), std::move(session_id), std::move(shared), std::move(events),
                           std::move(schedule));
  });
  // A thread that could not be spawned puts the state back to idle, so a later call may try again.
  if (!thread) {
    shared->state.store(GrokTitleState::idle);
    return;
  }
  thread->detach();
}

}  // namespace orvo::driver::acp
