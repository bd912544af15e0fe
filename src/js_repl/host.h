#pragma once
// What the JavaScript kernel shares with the server, and the bodies of its host
// functions, free of any engine type so that they can be tested alone.
//
//   Instant       a point on the monotonic clock (it stops while the computer sleeps),
//                 wide enough to hold now + 2^64 - 1 ms, so no timeout can overflow it;
//   KernelState   the cells made once by the server and handed to every kernel: the call
//                 in progress, its deadline, the timed-out flag and the Computer Use
//                 helper (computer_use_client.h);
//   TimerTable    one kernel's timers, filled by the timer natives, run by its event loop;
//   host_*        what the natives do once the engine has converted their arguments.
//
// Everything runs on the server's one thread; the locks are there because the server,
// the natives and the interrupt handler all hold the cells, and each is held only while
// its state changes, never across a call into JavaScript.

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvo::js_repl {

struct Instant {
  __int128 ns = 0;  // nanoseconds of CLOCK_MONOTONIC

  static Instant now();
  Instant plus_ms(std::uint64_t ms) const { return Instant{ns + static_cast<__int128>(ms) * 1'000'000}; }
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Sleeps until `until` (at once when it has passed); a signal does not cut the sleep short.
void sleep_until(Instant until);

struct ImageContent {
  std::string data;  // standard Base64
  std::string mime_type;
};

struct ActiveCall {
  std::string output;
  std::vector<ImageContent> images;
  json::Value response_meta = json::Value::object();
  json::Value request_meta = json::Value::object();
};

class ComputerUseClient;

struct KernelState {
  std::mutex call_mu;  // guards active_call
  std::optional<ActiveCall> active_call;
  std::mutex deadline_mu;  // guards deadline
  std::optional<Instant> deadline;
  std::atomic<bool> timed_out{false};
  // Held for a whole sky operation; taken after deadline_mu is released, never with it.
  std::mutex computer_use_mu;  // guards computer_use_client
  std::unique_ptr<ComputerUseClient> computer_use_client;

  KernelState();
  ~KernelState();  // shuts the helper down
  std::optional<Instant> current_deadline();
};

class TimerTable {
 public:
  std::uint32_t schedule(std::uint32_t delay_ms, bool repeat, Instant now);
  void clear(std::uint32_t id);
  void refresh(std::uint32_t id, Instant now);
  // One pass of the event loop: the due ids in order of (due, id); one-shot entries are
  // removed and repeating ones re-armed at `now` + their interval before any callback runs.
  std::vector<std::uint32_t> take_due(Instant now);
  // The earliest due time, none when the table is empty.
  std::optional<Instant> earliest();

  // For tests of the id wrap.
  void set_next_id(std::uint32_t id);

 private:
  struct Entry {
    Instant due;
    std::uint32_t interval_ms = 0;
    bool repeat = false;
  };
  std::mutex mu_;
  std::unordered_map<std::uint32_t, Entry> timers_;
  std::uint32_t next_id_ = 1;
};

// HostEnvelope texts: {"ok":true}, {"ok":true,"value":...}, {"ok":false,"error":"..."}.
std::string envelope_ok();
std::string envelope_value(json::Value value);
std::string envelope_error(std::string_view message);

// __orvoWrite: false when no call is active.
bool host_write(KernelState& state, std::string_view text, bool newline);
// __orvoSetResponseMeta and __orvoEmitImage: the envelope text {"ok":true} or
// {"ok":false,"error":"..."}.
std::string host_set_response_meta(KernelState& state, std::string_view json_text);
std::string host_emit_image(KernelState& state, std::string_view url);

// The image a data URL or file URL names, or the failure text an envelope carries.
// A file is read only when it is a regular file of at most kMaxImageFile bytes: a FIFO
// or a device would block or fill memory where no deadline reaches.
inline constexpr std::uint64_t kMaxImageFile = std::uint64_t{32} << 20;
Result<ImageContent> image_from_url(std::string_view url);

// The process's resident set in bytes (0 when it cannot be read).
std::uint64_t resident_bytes();
// The bytes the C library's allocator has handed out and not been given back, counted
// when they are handed out, touched or not (a large zeroed buffer maps fresh pages that
// stay out of the resident set until written). Walks the allocator's free lists: cheap
// on a usual heap, milliseconds on one with millions of free chunks.
std::uint64_t allocated_bytes();

}  // namespace orvo::js_repl
