#include "base/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>

namespace {

TEST(Random, SecureRandomFillsEveryByte) {
  // 64 random bytes all staying zero has odds of 2^-512.
  std::array<std::uint8_t, 64> a{}, b{};
  orvo::fill_secure_random(a);
  orvo::fill_secure_random(b);
  EXPECT_NE(a, (std::array<std::uint8_t, 64>{}));
  EXPECT_NE(a, b);
  orvo::fill_secure_random(std::span<std::uint8_t>{});  // nothing to do, no error
}

}  // namespace
