// The MCP copy's registration file in the Computer Use process directory.

#include <gtest/gtest.h>

#include "computer_use_helper/bridge.h"
#include "support/temp_dir.h"

namespace orvo::computer_use_helper {
namespace {

namespace fs = std::filesystem;

TEST(BridgeRegistrationTest, OnlyAValidBridgePidInAnExistingDirectoryRegisters) {
  test_support::TempDir dir("orvo-cu-registration");
  struct Case {
    std::string pid;
    bool made;
  } cases[] = {{"1", false}, {"0", false},          {"-5", false},  {"12a", false},
               {"", false},  {"2147483648", false}, {"+123", true}, {"4242", true}};
  for (const auto& c : cases) {
    BridgeProcessRegistration registration;
    registration.activate(
        {"helper", "mcp", "mcp-child", "--bridge-pid", c.pid, "--process-directory", dir.path().string()});
    EXPECT_EQ(!fs::is_empty(dir.path()), c.made) << c.pid;
    if (c.made) {
      EXPECT_TRUE(fs::is_regular_file(dir / c.pid)) << c.pid;
    }
    registration.remove();
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.pid;
  }

  // Without the directory option, or with a directory that does not exist, nothing.
  BridgeProcessRegistration registration;
  registration.activate({"helper", "--bridge-pid", "77"});
  registration.activate({"helper", "--bridge-pid", "77", "--process-directory", (dir / "missing").string()});
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Made once: a second activation does not make the file again once it was removed
  // behind the registration's back.
  registration.activate({"helper", "--bridge-pid", "77", "--process-directory", dir.path().string()});
  ASSERT_TRUE(fs::exists(dir / "77"));
  fs::remove(dir / "77");
  registration.activate({"helper", "--bridge-pid", "77", "--process-directory", dir.path().string()});
  EXPECT_FALSE(fs::exists(dir / "77"));
}

}  // namespace
}  // namespace orvo::computer_use_helper
