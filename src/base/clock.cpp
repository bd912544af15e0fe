/*
 * Provides the process-wide real clock and secure random source as function-local statics. A
 * manual clock keeps its wall and steady time points under one mutex. A splitmix64 generator gives
 * bytes that depend only on its seed and on the sequence of fill calls.
 */
#include "base/clock.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvo {

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
  std::lock_guard lock(mu_);
  return system_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  // Both points move by the same duration, each cast to its clock's own resolution.
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

void ManualClock::set_system(std::chrono::system_clock::time_point to) {
  std::lock_guard lock(mu_);
  system_ = to;
}

void SystemRandom::fill(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from `filled`; EINTR is
    // retried, and any other failure throws.
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("secure random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
}

Random& system_random() {
  static SystemRandom random;
  return random;
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  // splitmix64: tiny, and the same bytes on every platform.
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Each 64-bit value gives eight bytes, low byte first. A shorter tail drops the rest of that
    // value, so filling 3 and then 5 bytes differs from filling 8 at once.
    for (int b = 0; b < 8 && i < out.size(); ++b, ++i) out[i] = static_cast<std::uint8_t>(z >> (8 * b));
  }
}

}  // namespace orvo
