#include "platform/process_info.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace orvo::platform {
namespace {

TEST(ProcessInfo, AChildIsListedWithItsParentAndItsArguments) {
  // A program name with a ')' and a blank, as /proc/<pid>/stat shows it inside its
  // parentheses.
  test_support::TempDir dir;
  const std::filesystem::path program = dir.path() / "odd) 1 2";
  std::filesystem::create_symlink("/bin/sleep", program);
  process::Command command(program.string(), {"60"});
  command.in = command.out = command.err = process::Stdio::null;
  auto child = process::spawn(command);
  ASSERT_TRUE(child) << child.error().message();

  auto children = child_processes(::getpid());
  ASSERT_TRUE(children) << children.error().message();
  EXPECT_THAT(*children, ::testing::Contains(child->pid()));
  auto parent = parent_process(child->pid());
  ASSERT_TRUE(parent) << parent.error().message();
  EXPECT_EQ(*parent, ::getpid());
  // The spawn returns while the new program may still be setting up its arguments.
  Result<std::string> line;
  EXPECT_TRUE(test_support::eventually([&] {
    line = command_line(child->pid());
    return !line || !line->empty();
  }));
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, program.string() + std::string("\0"
                                                  "60\0",
                                                  4));

  child->kill();
  (void)child->wait();
  EXPECT_FALSE(parent_process(child->pid()));
  EXPECT_FALSE(command_line(child->pid()));
}

}  // namespace
}  // namespace orvo::platform
