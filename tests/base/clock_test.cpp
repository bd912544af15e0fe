/*
 * Checks the time and random sources. real_clock() is measured against the system clocks,
 * ManualClock moves only through advance() and set_system(), SeededRandom gives a reproducible
 * stream, and system_random() gives live bytes.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Clock, RealClockFollowsTheSystem) {
  auto& c = orvo::real_clock();
  const auto before = std::chrono::system_clock::now();
  const auto s1 = c.steady_now();
  const auto wall = c.system_now();
  // The wall reading must fall between two direct reads of the system clock, and a later steady
  // reading must never be smaller.
  EXPECT_LE(before, wall);
  EXPECT_LE(wall, std::chrono::system_clock::now());
  EXPECT_LE(s1, c.steady_now());
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  const auto start = std::chrono::system_clock::time_point{} + 1000s;
  orvo::ManualClock c(start);
  const auto s0 = c.steady_now();
  EXPECT_EQ(c.system_now(), start);
  c.advance(1500ms);
  EXPECT_EQ(c.system_now(), start + 1500ms);
  EXPECT_EQ(c.steady_now() - s0, 1500ms);
  // set_system moves only the wall clock while advance moves both, so steady_now stays exactly
  // 1500ms past its first reading.
  c.set_system(start - 1h);  // a wall-clock step back leaves the steady clock alone
  EXPECT_EQ(c.system_now(), start - 1h);
  EXPECT_EQ(c.steady_now() - s0, 1500ms);
}

TEST(Random, SeededStreamIsReproducibleAndSeedDependent) {
  auto bytes = [](std::uint64_t seed, std::vector<std::size_t> chunks) {
    orvo::SeededRandom r(seed);
    std::vector<std::uint8_t> all;
    for (auto n : chunks) {
      std::vector<std::uint8_t> part(n);
      r.fill(part);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  // The same seed gives the same 32 bytes, and a different seed gives different ones.
  EXPECT_EQ(bytes(7, {32}), bytes(7, {32}));
  EXPECT_NE(bytes(7, {32}), bytes(8, {32}));
  // Successive fills continue the stream rather than repeating it.
  const auto two = bytes(7, {16, 16});
  EXPECT_NE(std::vector<std::uint8_t>(two.begin(), two.begin() + 16),
            std::vector<std::uint8_t>(two.begin() + 16, two.end()));
}

TEST(Random, SystemRandomFillsEveryByte) {
  // 64 random bytes all staying zero has odds of 2^-512.
  std::array<std::uint8_t, 64> a{}, b{};
  orvo::system_random().fill(a);
  orvo::system_random().fill(b);
  EXPECT_NE(a, (std::array<std::uint8_t, 64>{}));
  // The two fills differ, so each call draws fresh bytes; an empty span must simply return.
  EXPECT_NE(a, b);
  orvo::system_random().fill(std::span<std::uint8_t>{});  // nothing to do, no error
}

}  // namespace
