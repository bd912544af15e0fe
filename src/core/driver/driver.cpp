/*
 * Default rollback and fork for transports that lack them: each fails at once with a message and
 * leaves the conversation untouched.
 */
#include "core/driver/driver.h"

namespace orvo::driver {

Result<std::optional<ProviderResumeCursor>> DriverControl::rollback(std::uint64_t) {
  return fail("conversation rollback is not supported by this provider transport");
}

Result<ProviderResumeCursor> DriverControl::fork(std::uint64_t) {
  return fail("conversation forking is not supported by this provider transport");
}

}  // namespace orvo::driver
