// The permission probe's time limit, with the fake helper hanging. (Everything else of
// the probe is shown through orvo-daemon in tests/integration/computer_use_test.cpp.)

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/computer_use/computer_use.h"
#include "support/app_bundle.h"
#include "support/temp_dir.h"

namespace orvo::computer_use {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::TempDir;

TEST(ComputerUsePermissionProbe, AHelperThatNeverAnswersIsKilledAtTheLimit) {
  TempDir tmp;
  test_support::FakeAppBundle bundle(tmp.path());
  test_support::write_file(tmp / "script.json", R"({"hang":true})");
  ScopedEnv env;
  env.set("ORVO_APP_EXECUTABLE", bundle.executable().string())
      .set("HOME", (tmp / "home").string())
      .set("FAKE_HELPER_SCRIPT", (tmp / "script.json").string());
  const auto start = std::chrono::steady_clock::now();
  auto probed = probe_permissions(false, ProbeOptions{.limit = 1s});
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message(), "computer-use helper did not answer within 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace orvo::computer_use
