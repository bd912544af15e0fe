#pragma once
// Injectable time and randomness, so code that stamps times or makes secrets can be
// tested with fixed values. Production code takes a Clock& / Random& defaulting to
// real_clock() / system_random().

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>

namespace orvo {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock: what time stamps record.
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // The monotonic clock: what durations and time-outs are measured with.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

Clock& real_clock();

// A clock that moves only when told to. Safe to read and move from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {}) : system_(start) {}
  std::chrono::system_clock::time_point system_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds by);
  // Sets the wall clock only (as a clock adjustment would); the steady clock stays.
  void set_system(std::chrono::system_clock::time_point to);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point system_;
  std::chrono::steady_clock::time_point steady_{};
};

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The kernel's secure source (getrandom). Throws std::runtime_error if it fails.
class SystemRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

Random& system_random();

// A deterministic stream for tests: the same seed gives the same bytes. Not secure.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::mutex mu_;
  std::uint64_t state_;
};

}  // namespace orvo
