#pragma once
// Named threads. The full name lives in a thread-local for diagnostics and tests; the
// OS gets a copy cut to its 15-byte limit at a character boundary.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace orvo {

inline constexpr std::size_t kOsThreadNameMax = 15;

// The longest prefix of `name` that fits the OS limit without splitting a character.
std::string_view os_thread_name(std::string_view name);

// Names the calling thread. Allocates nothing: a thread that is short of memory at its
// start still runs what it was started for.
void set_current_thread_name(std::string_view name);
// The full name given to this thread, or the OS name when none was given.
std::string current_thread_name();

// Starts a thread that names itself before running `f`. `f` may take a
// std::stop_token, which is the returned jthread's. When the system refuses a thread the
// error (kind io) holds the system's message, and `f` is dropped unrun.
template <class F>
Result<std::jthread> spawn_named(std::string name, F&& f) {
  try {
    return std::jthread([name = std::move(name), f = std::forward<F>(f)](std::stop_token stop) mutable {
      set_current_thread_name(name);
      if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
        std::invoke(f, std::move(stop));
      } else {
        std::invoke(f);
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(Error(e.code().message(), ErrorKind::io));
  }
}

}  // namespace orvo
