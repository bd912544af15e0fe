#include "core/driver/help_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/driver/fakes.h"

namespace orvo::driver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HelpProbe, AnOptionCountsOnlyWhole) {
  struct Case {
    std::string_view help;
    bool named;
  };
  const Case cases[] = {
      {"  --effort <value>  reasoning effort\n", true},
      {"      --mode=<value>\n  --effort, -e\n", true},
      {"Options:\n  --effort", true},
      {"  --effort-level <value>\n", false},
      {"  --no-effort\n", false},
      {"  --efforts\n", false},
      {"  -m, --mode <value>\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(help_names_option(c.help, "--effort"), c.named) << c.help;
}

// A program that records each run and prints its help on standard error.
void write_program(const fs::path& program, const fs::path& log, std::string_view help) {
  driver_test::write_file(
      program, "#!/bin/sh\necho run >> '" + log.string() + "'\nprintf '%s' '" + std::string(help) + "' >&2\n");
  fs::permissions(program, fs::perms::owner_all);
}

TEST(HelpProbe, AsksEachProgramOnceUntilItIsReplaced) {
  driver_test::TempDir dir;
  const fs::path program = dir.path() / "agent";
  const fs::path log = dir.path() / "runs.log";
  write_program(program, log, "usage: agent [--effort <value>]\n");
  EXPECT_EQ(probe_option(program, "--effort"), true);
  EXPECT_EQ(probe_option(program, "--approve"), false);
  EXPECT_EQ(driver_test::read_file(log), "run\n");

  // An update puts another program at the same path: it is asked again.
  write_program(program, log, "usage: agent [--approve] [--mode <mode>]\n");
  EXPECT_EQ(probe_option(program, "--effort"), false);
  EXPECT_EQ(probe_option(program, "--approve"), true);
  EXPECT_EQ(driver_test::read_file(log), "run\nrun\n");

  // A probe cut off at its limit is not kept: the next start asks again.
  const fs::path hung = dir.path() / "hung";
  driver_test::write_file(hung, "#!/bin/sh\necho hung >> '" + log.string() + "'\nexec sleep 60\n");
  fs::permissions(hung, fs::perms::owner_all);
  EXPECT_EQ(probe_option(hung, "--effort", HelpProbe{{"--help"}, 1500ms}), false);
  EXPECT_EQ(probe_option(hung, "--effort", HelpProbe{{"--help"}, 1500ms}), false);
  EXPECT_EQ(driver_test::read_file(log), "run\nrun\nhung\nhung\n");
  EXPECT_EQ(probe_option(dir.path() / "missing", "--effort"), false);

  // One that ends by a signal (killed for want of memory) printed no whole help: the
  // start fails on its own, and the next one asks again.
  const fs::path killed = dir.path() / "killed";
  driver_test::write_file(killed, "#!/bin/sh\necho killed >> '" + log.string() + "'\nkill -KILL $$\n");
  fs::permissions(killed, fs::perms::owner_all);
  for (int start = 0; start < 2; ++start) {
    auto offered = probe_option(killed, "--effort");
    ASSERT_FALSE(offered) << "start " << start << ": " << *offered;
    EXPECT_EQ(offered.error().chain_text(), "it ended by signal: 9 (SIGKILL) when asked for its help");
  }
  EXPECT_EQ(driver_test::read_file(log), "run\nrun\nhung\nhung\nkilled\nkilled\n");
}

}  // namespace
}  // namespace orvo::driver
