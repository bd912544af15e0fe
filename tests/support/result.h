#pragma once
// Assertions on Result values that show the whole error chain when they fail.

#include <gtest/gtest.h>

#include "base/error.h"

namespace orvo::test_support {

// Takes the std::expected base so that Result<T> and plain std::expected<T, Error> both fit.
template <class T>
::testing::AssertionResult succeeded(const std::expected<T, Error>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << result.error().chain_text();
}

}  // namespace orvo::test_support

#define ORVO_EXPECT_OK(expr) EXPECT_TRUE(::orvo::test_support::succeeded(expr))
#define ORVO_ASSERT_OK(expr) ASSERT_TRUE(::orvo::test_support::succeeded(expr))
