/*
 * Checks the defaults DriverControl gives a driver that overrides only its required methods.
 * Steering is reported as supported, rollback and fork fail with fixed messages, and the remaining
 * optional calls accept their arguments without failing.
 */
#include "core/driver/driver.h"

#include <memory>

#include <gtest/gtest.h>

namespace orvo::driver {
namespace {

// A driver that implements only what every driver must.
class MinimalDriver : public DriverControl {
 public:
  Result<void> prompt(std::string) override { return {}; }
  Result<void> steer(std::string) override { return {}; }
  void cancel() override {}
  void respond(std::string, std::string) override {}
  // Returns false for any options passed in.
  bool apply_options(SessionOptions) override { return false; }
};

TEST(DriverControl, Defaults) {
  // Held through the base pointer, so each call not overridden by MinimalDriver reaches the
  // DriverControl default.
  std::shared_ptr<DriverControl> d = std::make_shared<MinimalDriver>();
  EXPECT_TRUE(d->supports_steer());
  // Rollback and fork fail whatever count they are given; only the error text is checked.
  auto rolled = d->rollback(1);
  ASSERT_FALSE(rolled.has_value());
  EXPECT_EQ(rolled.error().message(), "conversation rollback is not supported by this provider transport");
  auto forked = d->fork(2);
  ASSERT_FALSE(forked.has_value());
  EXPECT_EQ(forked.error().message(), "conversation forking is not supported by this provider transport");

  // The others take their arguments and change nothing.
  d->cancel_computer_use();
  d->refresh_background_work();
  d->stop_background_work(BackgroundWorkKey{BackgroundWorkKind::monitor, "m1"}, "c1");
  d->respond_user_input("r1", {UserInputAnswer{"q", {"a"}}});
  d->run_computer_tool(WireComputerToolRequest{"call", "click", json::Value()});
  d->reject_computer_tool(WireComputerToolRequest{"call", "click", json::Value()}, "no");
}

}  // namespace
}  // namespace orvo::driver
