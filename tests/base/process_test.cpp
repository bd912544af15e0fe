#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "support/children_file_limit.h"
#include "support/eventually.h"
#include "support/freed_id.h"
#include "support/privilege.h"
#include "support/result.h"
#include "support/shortage.h"
#include "support/temp_dir.h"

namespace {

namespace process = orvo::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

process::Command sh(std::string script) { return process::Command("/bin/sh", {"-c", std::move(script)}); }

using TempDir = orvo::test_support::TempDir;
using orvo::test_support::read_file;

// True once the process is gone or a zombie (an orphan's reaper may be slow or absent
// in a container); the wait only guards against one that never ends.
bool ends_soon(pid_t pid) {
  return orvo::test_support::eventually([&] {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
  });
}

using orvo::test_support::children_file_limit;

TEST(Process, ChildrenStartWithTheLimitOfOpenFilesThisProgramWasGiven) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const auto limit = children_file_limit();
  if (limit) {
    EXPECT_EQ(files.rlim_cur, files.rlim_max) << "the program's own limit was not raised";
  }
  auto out = process::run(sh("ulimit -Sn"));
  ORVO_ASSERT_OK(out);
  EXPECT_EQ(out->stdout_bytes, std::to_string(limit.value_or(files.rlim_cur)) + "\n");
}

// A program named without a folder is looked for in this program's PATH: a file found
// there that may not be run is passed over, and counts only when nothing else is found.
TEST(Process, AProgramIsLookedForInPath) {
  TempDir first, second;
  const auto write = [](const fs::path& path, fs::perms perms) {
    std::ofstream(path) << "#!/bin/sh\necho " << path.parent_path().filename().string() << "\n";
    fs::permissions(path, perms);
  };
  write(first.path() / "orvo-both", fs::perms::owner_read);
  write(second.path() / "orvo-both", fs::perms::owner_all);
  write(first.path() / "orvo-denied", fs::perms::owner_read);
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (first.path().string() + ":" + second.path().string() + ":/bin").c_str(), 1);
  const auto both = process::run(process::Command("orvo-both"));
  const auto sh_found = process::run(process::Command("sh", {"-c", "echo found"}));
  const auto missing = process::spawn(process::Command("orvo-missing"));
  const auto denied = process::spawn(process::Command("orvo-denied"));
  ::setenv("PATH", saved.c_str(), 1);

  ORVO_ASSERT_OK(both);
  EXPECT_EQ(both->stdout_bytes, second.path().filename().string() + "\n");
  ORVO_ASSERT_OK(sh_found);
  EXPECT_EQ(sh_found->stdout_bytes, "found\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().root(), "No such file or directory");
  ASSERT_FALSE(denied);
  // As root a file without execute bits still may not be run.
  EXPECT_EQ(denied.error().root(), "Permission denied");
  const auto nameless = process::spawn(process::Command(""));
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().root(), "No such file or directory");
}

// Makes every close_range of this process and its children fail with `error`, as an old
// kernel (ENOSYS) or a container's filter of the calls it does not know (ENOSYS, EPERM)
// does. For good: only in a process of its own.
bool refuse_close_range(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0 &&
         ::syscall(SYS_close_range, 3u, 3u, 0u) != 0 && errno == error;
}

// A child started with a limit of open files other than this program's own holds none
// of this program's descriptors where close_range is refused, as with posix_spawn.
TEST(Process, ChildrenStartWhereClosingTheRestAtOnceIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int error : {ENOSYS, EPERM}) {
    EXPECT_EXIT(
        {
          rlimit files{};
          if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max <= 256) std::_Exit(2);
          files.rlim_cur = 256;
          if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || !process::raise_file_limit()) std::_Exit(3);
          // Two strays a child must not get: the lowest free number and one far above it.
          const int low = ::open("/dev/null", O_RDONLY);
          const int high = ::fcntl(low, F_DUPFD, 1000);
          if (low < 0 || high != 1000) std::_Exit(4);
          if (!refuse_close_range(error)) std::_Exit(5);
          auto out = process::run(sh("for fd in " + std::to_string(low) +
                                     " 1000; do [ -e /proc/self/fd/$fd ] && echo \"stray $fd\"; done; ulimit -Sn"));
          if (!out) {
            std::fprintf(stderr, "%s\n", out.error().chain_text().c_str());
            std::_Exit(6);
          }
          std::fprintf(stderr, "%s", out->stdout_bytes.c_str());
          std::_Exit(out->stdout_bytes == "256\n" ? 0 : 7);
        },
        ::testing::ExitedWithCode(0), "")
        << std::strerror(error);
  }
}

// As refuse_close_range, and a close of descriptor `watched`, which is never open, ends
// the process that makes it (SIGSYS): a start that tries every number one by one, as it
// would for a billion numbers under a high hard limit, is caught at it. 0, or the errno of
// the call refused.
int refuse_close_range_and_watch_close(int watched) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(watched), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
    return errno;
  return 0;
}

// No /proc (an empty file system over it), and close_range refused with a close of
// `watched` caught, as above: 0, or the errno of the call refused. For good: only in a
// process of its own.
int hide_proc_and_watch_close(int watched) {
  if (const int err = orvo::test_support::mount_over_proc("tmpfs")) return err;
  return refuse_close_range_and_watch_close(watched);
}

// Where nothing can be closed at once (close_range refused) and /proc/self/fd cannot be
// read (no /proc, here an empty file system over it), a start under the highest hard
// limit the system allows either runs at once holding no stray descriptor, low or near
// that limit, or fails at once with an error: it never holds its thread for a system
// call per number below the limit.
TEST(Process, AStartWhereNothingCanBeClosedAtOnceNorListedIsBounded) {
  constexpr int kWatched = 1000;
  if (auto refused = orvo::test_support::refusal_of([] { return hide_proc_and_watch_close(kWatched); }))
    GTEST_SKIP() << "hiding /proc in a mount namespace of its own is refused here: " << *refused;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto failed = [](int code, const char* step, int err) {
          if (err != 0) std::fprintf(stderr, "%s: %s\n", step, ::strerrordesc_np(err));
          else std::fprintf(stderr, "%s\n", step);
          std::_Exit(code);
        };
        // The system's most where this program may raise its hard limit to it, else the
        // hard limit it has.
        rlimit given{};
        rlimit files{};
        std::ifstream most("/proc/sys/fs/nr_open");
        if (::getrlimit(RLIMIT_NOFILE, &given) != 0) failed(2, "could not read the limit of open files", errno);
        if (!(most >> files.rlim_max)) failed(2, "could not read /proc/sys/fs/nr_open", 0);
        files.rlim_cur = 256;
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
          files.rlim_max = given.rlim_max;
          if (::setrlimit(RLIMIT_NOFILE, &files) != 0) failed(2, "could not lower the soft limit of open files", errno);
        }
        const rlim_t hard = files.rlim_max;
        if (hard <= 2000) failed(3, "the hard limit of open files is 2000 or less", 0);
        if (auto raised = process::raise_file_limit(); !raised) {
          std::fprintf(stderr, "could not raise the limit of open files: %s\n", raised.error().chain_text().c_str());
          std::_Exit(3);
        }
        const int low = ::open("/dev/null", O_RDONLY);
        if (low < 0) failed(4, "could not open /dev/null", errno);
        const int high = ::fcntl(low, F_DUPFD, static_cast<int>(hard - 1));
        if (high != static_cast<int>(hard - 1)) failed(4, "could not take a descriptor at the hard limit", errno);
        if (const int err = hide_proc_and_watch_close(kWatched))
          failed(5, "could not hide /proc and refuse close_range", err);
        // Bash, which takes descriptor numbers of any size: /proc cannot tell here.
        auto out = process::run(process::Command(
            "/bin/bash", {"-c", "for fd in " + std::to_string(low) + " " + std::to_string(high) +
                                    "; do { : <&$fd; } 2>/dev/null && echo \"stray $fd\"; done; ulimit -Sn"}));
        if (!out) {
          // Only where the numbers are too many to look at.
          std::fprintf(stderr, "%s\n", out.error().chain_text().c_str());
          std::_Exit(hard > (rlim_t{1} << 20) + 3 ? 0 : 7);
        }
        std::fprintf(stderr, "%s%s\n", out->stdout_bytes.c_str(), out->status.to_string().c_str());
        std::_Exit(out->status.success() && out->stdout_bytes == "256\n" ? 0 : 8);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Process, EnvironmentInheritedWithOverridesOrReplaced) {
  ::setenv("ORVO_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("ORVO_PROCESS_TEST_DROP", "dropped", 1);
  auto cmd = sh("echo \"${ORVO_PROCESS_TEST_KEEP-none} ${ORVO_PROCESS_TEST_DROP-none} ${ORVO_NEW-none}\"");
  cmd.set_env("ORVO_NEW", "first").set_env("ORVO_NEW", "last");
  cmd.env_remove.push_back("ORVO_PROCESS_TEST_DROP");
  auto out = process::run(cmd);
  ORVO_ASSERT_OK(out);
  EXPECT_EQ(out->stdout_bytes, "kept none last\n");

  cmd.clear_env = true;
  cmd.env = {{"ORVO_NEW", "only"}};
  out = process::run(cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "none none only\n");
  ::unsetenv("ORVO_PROCESS_TEST_KEEP");
  ::unsetenv("ORVO_PROCESS_TEST_DROP");
}

TEST(Process, WorkingDirectoryAndStdin) {
  TempDir dir;
  auto cmd = sh("pwd; cat");
  cmd.cwd = dir.path();
  // More than a pipe holds in both directions: feeding and reading must interleave.
  std::string input(3 * 1024 * 1024, 'x');
  auto out = process::run(cmd, {.input = input, .limit = {}});
  ORVO_ASSERT_OK(out);
  EXPECT_EQ(out->stdout_bytes, fs::canonical(dir.path()).string() + "\n" + input);

  // Without input, stdin is the null device.
  out = process::run(process::Command("/bin/cat"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "");
  EXPECT_TRUE(out->status.success());
}

TEST(Process, ChildStartsWithDefaultSignalsEmptyMaskAndNoStrayDescriptors) {
  struct sigaction ign {
  }, old_pipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  // No close-on-exec, and numbered above anything the child opens itself.
  int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 200);
  ASSERT_GE(stray, 200);

  // The child reads its own state, exec'd directly: a shell would show its own mask,
  // which it blocks wholesale around each fork.
  auto out = process::run(
      process::Command("/bin/cat", {"/proc/self/status", "/proc/self/fdinfo/" + std::to_string(stray)}));

  ::close(stray);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(out) << out.error().chain_text();
  std::string signal_lines;
  std::istringstream lines(out->stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) signal_lines += line + "\n";
  }
  EXPECT_EQ(signal_lines, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  // The descriptor's entry is missing in the child: cat fails on it.
  EXPECT_FALSE(out->status.success()) << "descriptor " << stray << " leaked into the child";
  EXPECT_NE(out->stderr_bytes.find("No such file or directory"), std::string::npos) << out->stderr_bytes;
}

TEST(Process, OwnProcessGroup) {
  auto cmd = sh("cut -d' ' -f5 /proc/$$/stat");
  cmd.own_process_group = true;
  cmd.out = process::Stdio::pipe;
  auto child = process::spawn(cmd);
  ASSERT_TRUE(child);
  auto out = process::communicate(*child);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, std::to_string(child->pid()) + "\n");
}

TEST(Process, DroppedChildIsKilledWithItsGroup) {
  TempDir dir;
  auto pidfile = dir.path() / "grandchild";
  auto cmd = sh("sleep 30 & echo $! > " + pidfile.string() + "; echo started; wait");
  cmd.own_process_group = true;
  cmd.out = process::Stdio::pipe;
  pid_t pid;
  {
    auto child = process::spawn(cmd);
    ASSERT_TRUE(child);
    pid = child->pid();
    char c;
    ASSERT_EQ(::read(child->stdout_pipe().get(), &c, 1), 1);  // the grandchild exists
  }
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped
  pid_t grandchild = std::stoi(read_file(pidfile));
  EXPECT_TRUE(ends_soon(grandchild));
}

// A child leading its own group whose grandchild, recorded in `pidfile`, sleeps on;
// `then` is what the child does once the grandchild runs.
process::Child group_with_grandchild(const fs::path& pidfile, const std::string& then) {
  auto cmd = sh("sleep 300 & echo $! > " + pidfile.string() + ".tmp; mv " + pidfile.string() + ".tmp " +
                pidfile.string() + "; " + then);
  cmd.own_process_group = true;
  auto child = process::spawn(cmd);
  EXPECT_TRUE(child.has_value());
  EXPECT_TRUE(orvo::test_support::eventually([&] { return fs::exists(pidfile); }));
  return child ? std::move(*child) : process::Child();
}

TEST(Process, WaitEndedLeavesTheChildUnreapedAndEndsItOnlyAfterTheGrace) {
  TempDir dir;
  // Ending by itself: seen ended, still unreaped, so its group can be ended before the reap.
  process::Child quick = group_with_grandchild(dir.path() / "quick", "exit 3");
  ORVO_ASSERT_OK(quick.wait_ended());
  EXPECT_FALSE(quick.reaped());
  EXPECT_EQ(::kill(quick.pid(), 0), 0) << "the ended child's pid is still held";
  quick.kill();
  auto quick_status = quick.wait();
  ORVO_ASSERT_OK(quick_status);
  EXPECT_EQ(quick_status->code(), std::optional<int>(3));
  EXPECT_TRUE(ends_soon(std::stoi(read_file(dir.path() / "quick"))));

  // Told to end: nothing happens until the grace has passed, then it goes with its group.
  auto ending = process::EventFd::create();
  ORVO_ASSERT_OK(ending);
  process::Child stubborn = group_with_grandchild(dir.path() / "stubborn", "trap '' TERM HUP; wait");
  const auto told = std::chrono::steady_clock::now();
  std::jthread tell([&] { ending->signal(); });
  ORVO_ASSERT_OK(stubborn.wait_ended(ending->fd(), 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - told, 300ms);
  auto stubborn_status = stubborn.wait();
  ORVO_ASSERT_OK(stubborn_status);
  EXPECT_EQ(stubborn_status->signal(), std::optional<int>(SIGKILL));
  EXPECT_TRUE(ends_soon(std::stoi(read_file(dir.path() / "stubborn"))));
}

TEST(Process, TerminateSignalsTheGroupOrTheChildAndKillsOnlyAfterTheGrace) {
  TempDir dir;
  // Leading a group: the signal reaches the whole group, and the child ends by it.
  process::Child group = group_with_grandchild(dir.path() / "group", "wait");
  auto group_status = group.terminate(SIGTERM, 60s);
  ORVO_ASSERT_OK(group_status);
  EXPECT_EQ(group_status->signal(), std::optional<int>(SIGTERM));
  EXPECT_TRUE(group.reaped());
  EXPECT_TRUE(ends_soon(std::stoi(read_file(dir.path() / "group"))));

  // Not leading one: the signal asked for goes to the child itself.
  auto plain = process::spawn(sh("exec sleep 300"));
  ORVO_ASSERT_OK(plain);
  auto plain_status = plain->terminate(SIGINT, 60s);
  ORVO_ASSERT_OK(plain_status);
  EXPECT_EQ(plain_status->signal(), std::optional<int>(SIGINT));

  // Ignoring it: killed with its group once the grace has passed, not before.
  const fs::path deaf = dir.path() / "deaf";
  process::Child stubborn = group_with_grandchild(dir.path() / "stubborn",
                                                  "trap '' TERM; : > " + deaf.string() + "; wait; exec sleep 300");
  ASSERT_TRUE(orvo::test_support::eventually([&] { return fs::exists(deaf); }));
  const auto told = std::chrono::steady_clock::now();
  auto stubborn_status = stubborn.terminate(SIGTERM, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - told, 300ms);
  ORVO_ASSERT_OK(stubborn_status);
  EXPECT_EQ(stubborn_status->signal(), std::optional<int>(SIGKILL));

  // Already ended: only reaped, with its own status.
  auto ended = process::spawn(sh("exit 3"));
  ORVO_ASSERT_OK(ended);
  ORVO_ASSERT_OK(ended->wait_ended());
  auto ended_status = ended->terminate(SIGTERM, 60s);
  ORVO_ASSERT_OK(ended_status);
  EXPECT_EQ(ended_status->code(), std::optional<int>(3));
}

TEST(Process, EndAllChildrenGivesAGraceThenKillsWhatIsStillRunningWithItsGroup) {
  TempDir dir;
  // Held by its owner, as a request thread holds a program it waits for.
  process::Child held = group_with_grandchild(dir.path() / "held", "wait");
  auto plain = process::spawn(sh("exec sleep 300"));
  ORVO_ASSERT_OK(plain);
  // One that ends and is reaped within the grace is left to its owner.
  auto quick = process::spawn(sh("exit 0"));
  ORVO_ASSERT_OK(quick);
  std::jthread owner([&] { (void)quick->wait(); });
  const auto began = std::chrono::steady_clock::now();
  process::end_all_children(3s);
  // The grace is used up: the two sleepers were still there.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
  owner.join();
  auto quick_status = quick->wait();
  ORVO_ASSERT_OK(quick_status);
  EXPECT_TRUE(quick_status->success());
  auto held_status = held.wait();
  ORVO_ASSERT_OK(held_status);
  EXPECT_EQ(held_status->signal(), std::optional<int>(SIGKILL));
  EXPECT_TRUE(ends_soon(std::stoi(read_file(dir.path() / "held"))));
  auto plain_status = plain->wait();
  ORVO_ASSERT_OK(plain_status);
  EXPECT_EQ(plain_status->signal(), std::optional<int>(SIGKILL));

  // With nothing left, it returns at once.
  const auto again = std::chrono::steady_clock::now();
  process::end_all_children(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 20s) << "waited although no child was left";
}

// What is still running a moment later: the pids given that are neither gone nor zombies.
std::vector<pid_t> running_of(const std::vector<pid_t>& pids) {
  std::vector<pid_t> out;
  for (pid_t p : pids)
    if (!orvo::test_support::process_ended(p)) out.push_back(p);
  return out;
}

// Kills what a test started and may have left running, also when the test fails. Each
// process is held by a pidfd from the moment it is named: once it has ended and been
// reaped its id is anyone's, and the kill must not follow the id to another process.
struct KillAtEnd {
  std::vector<process::UniqueFd> held;
  pid_t child = -1;  // ours: also reaped
  void add(pid_t pid) { held.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }
  ~KillAtEnd() {
    for (const process::UniqueFd& p : held)
      if (p) (void)::syscall(SYS_pidfd_send_signal, p.get(), SIGKILL, nullptr, 0);
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
};

// The children of `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::istringstream listed(
      read_file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children"));
  for (pid_t p; listed >> p;) out.push_back(p);
  return out;
}

// The sweeper among the program's children, once it has named itself.
pid_t sweeper_of(pid_t program) {
  pid_t found = -1;
  (void)orvo::test_support::eventually(
      [&] {
        for (pid_t p : children_of(program))
          if (read_file("/proc/" + std::to_string(p) + "/comm") == "orvo-sweeper\n") found = p;
        return found > 0;
      },
      60s);
  return found;
}

TEST(Sweeper, WhatAKilledProgramStartedEndsWithItButWhatItReapedIsLeftAlone) {
  TempDir dir;
  const fs::path job = dir.path() / "job.py";
  // Ignores SIGTERM and SIGHUP; leads a group of its own when told to.
  std::ofstream(job) << "import os, signal, sys, time\n"
                        "if sys.argv[2] == 'own': os.setpgid(0, 0)\n"
                        "for s in (signal.SIGTERM, signal.SIGHUP): signal.signal(s, signal.SIG_IGN)\n"
                        "open(sys.argv[1] + '.tmp', 'w').write(str(os.getpid()))\n"
                        "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
                        "time.sleep(300)\n";
  const auto path = [&](const char* name) { return (dir.path() / name).string(); };
  constexpr auto kGrace = 400ms;

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  KillAtEnd cleanup;
  // The program the sweeper serves, killed as the daemon may be: a copy of this one.
  cleanup.child = ::fork();
  ASSERT_GE(cleanup.child, 0);
  if (cleanup.child == 0) {
    ::close(ready[0]);
    if (!process::start_sweeper(kGrace)) ::_exit(2);
    std::vector<process::Child> held;
    auto start = [&](std::string script, bool group, bool session) {
      process::Command command = sh(std::move(script));
      command.own_process_group = group;
      command.new_session = session;
      auto child = process::spawn(command);
      if (!child) ::_exit(3);
      held.push_back(std::move(*child));
    };
    start("exec sleep 300", false, false);
    // A tool that ignores SIGTERM, in its agent's group.
    start("/usr/bin/python3 " + job.string() + " " + path("member") + " same & wait", true, false);
    // A terminal's job that ignores hang-ups, in a group of its own in the shell's session.
    start("/usr/bin/python3 " + job.string() + " " + path("job") + " own & wait", false, true);
    // Reaped, and so forgotten, although what it started still runs in its group.
    start("sleep 300 & echo $! > " + path("left") + ".tmp; mv " + path("left") + ".tmp " + path("left"), true, false);
    if (!held.back().wait()) ::_exit(4);
    std::ofstream(path("children")) << held[0].pid() << ' ' << held[1].pid() << ' ' << held[2].pid();
    // Python's start can take seconds on a loaded machine; a child that never writes its
    // file leaves the pipe unwritten, which the test reports.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (const char* file : {"member", "job", "left"}) {
      while (!fs::exists(path(file))) {
        if (std::chrono::steady_clock::now() > deadline) ::_exit(5);
        std::this_thread::sleep_for(5ms);
      }
    }
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  const bool started = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ASSERT_TRUE(started) << "the program did not start its children";

  std::vector<pid_t> ours;
  std::istringstream children(read_file(path("children")));
  for (pid_t p; children >> p;) ours.push_back(p);
  ASSERT_EQ(ours.size(), 3u);
  for (const char* file : {"member", "job"}) ours.push_back(std::stoi(read_file(path(file))));
  const pid_t left = std::stoi(read_file(path("left")));
  const pid_t sweeper = sweeper_of(cleanup.child);
  for (pid_t p : ours) cleanup.add(p);
  cleanup.add(left);
  ASSERT_GT(sweeper, 0) << "no sweeper among the program's children";
  cleanup.add(sweeper);
  EXPECT_EQ(running_of(ours), ours);

  ASSERT_EQ(::kill(cleanup.child, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  ::waitpid(cleanup.child, nullptr, 0);
  cleanup.child = -1;
  EXPECT_TRUE(orvo::test_support::eventually([&] { return running_of(ours).empty(); }))
      << "still running: " << ::testing::PrintToString(running_of(ours));
  // The two that ignore SIGTERM were given their grace.
  EXPECT_GE(std::chrono::steady_clock::now() - killed, kGrace);
  EXPECT_TRUE(ends_soon(sweeper));
  EXPECT_FALSE(orvo::test_support::process_ended(left)) << "a forgotten group was signalled";
}

// Reads from `fd` up to a line feed, waiting at most `limit` in all; what came before it,
// or none.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// A forked copy of this test program, standing for the daemon: it runs `body` (given the
// ends of its two pipes: from the test, to the test) and then waits to be killed. Killed
// and reaped at the end, also when the test fails.
class Program {
 public:
  template <class Body>
  explicit Program(Body body) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(in[1]);
      ::close(out[0]);
      body(in[0], out[1]);
      for (;;) ::pause();
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Program() {
    kill();
    ::close(to_);
    ::close(from_);
  }
  pid_t pid() const { return pid_; }
  void tell(char c) const { (void)!::write(to_, &c, 1); }
  std::optional<std::string> line(std::chrono::milliseconds limit = 60s) const { return read_line(from_, limit); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

void say(int fd, const std::string& line) { (void)!::write(fd, (line + "\n").data(), line.size() + 1); }

char heard(int fd) {
  char c = 0;
  (void)!::read(fd, &c, 1);
  return c;
}

TEST(Sweeper, AnIdFreedAndTakenByAnotherProcessIsNeverSignalled) {
  if (auto refused = orvo::test_support::refusal_to_choose_process_ids())
    GTEST_SKIP() << "choosing the next process id (ns_last_pid) is refused here: " << *refused;
  constexpr int kChildren = 6;
  // A subreaper, as a user's service manager is, adopts and reaps at once what the
  // program leaves behind when it is killed.
  Program reaper([](int, int out) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (::fork() == 0) {
      if (!process::start_sweeper(300ms)) ::_exit(2);
      std::vector<process::Child> held;
      std::string ids = std::to_string(::getpid());
      for (int i = 0; i < kChildren; ++i) {
        // Ends a second after its input closes, as an agent may.
        process::Command command = sh("read _; sleep 1");
        command.in = process::Stdio::pipe;
        command.own_process_group = i % 2 == 1;
        command.new_session = i == kChildren - 1;
        auto child = process::spawn(command);
        if (!child) ::_exit(3);
        ids += " " + std::to_string(child->pid());
        held.push_back(std::move(*child));
      }
      say(out, ids);
      for (;;) ::pause();
    }
    for (;;)
      if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) ::_exit(0);
  });
  auto line = reaper.line();
  ASSERT_TRUE(line) << "the program did not start its children";
  std::istringstream ids(*line);
  pid_t program = 0;
  ids >> program;
  std::vector<pid_t> ours;
  for (pid_t p; ids >> p;) ours.push_back(p);
  ASSERT_EQ(ours.size(), static_cast<std::size_t>(kChildren));
  const pid_t sweeper = sweeper_of(program);
  ASSERT_GT(sweeper, 0);

  // Taken off the processor, as on a loaded machine, while the program dies and its
  // children end and are reaped by the subreaper; then their ids go to other processes.
  KillAtEnd cleanup;
  cleanup.add(sweeper);
  ASSERT_EQ(::kill(sweeper, SIGSTOP), 0);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  for (pid_t p : ours)
    ASSERT_TRUE(orvo::test_support::eventually([&] { return !fs::exists("/proc/" + std::to_string(p)); }, 60s));
  std::vector<process::Child> others;
  for (pid_t p : ours) {
    others.push_back(orvo::test_support::start_under_freed_id(p));
    ASSERT_EQ(others.back().pid(), p) << "could not start a process under a freed id";
  }
  ASSERT_EQ(::kill(sweeper, SIGCONT), 0);
  EXPECT_TRUE(ends_soon(sweeper));
  for (process::Child& other : others) {
    auto status = other.try_wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(*status) << "the process under a freed id ended: " << (*status)->to_string();
  }
}

// A job of a session left to this process (a subreaper): killed and reaped at the end
// unless the test reaped it.
struct AdoptedJob {
  pid_t id = -1;
  bool reaped = false;
  AdoptedJob() = default;
  AdoptedJob(const AdoptedJob&) = delete;
  AdoptedJob& operator=(const AdoptedJob&) = delete;
  ~AdoptedJob() {
    if (reaped || id <= 0) return;
    ::kill(id, SIGKILL);
    ::waitpid(id, nullptr, 0);
  }
};

// The job that ends as soon as a kill's look has found it: reaped here, and another
// program started under its id, before the kill goes on.
struct JobFreedOnLook {
  AdoptedJob* job = nullptr;
  bool found = false;
  process::Child other;
};
JobFreedOnLook* job_freed_on_look = nullptr;

// The parent of `pid`, from /proc; -1 when it cannot be read.
pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

TEST(Process, KillingASessionReachesItsJobsButNotAProcessUnderTheIdOfOneReapedMeanwhile) {
  if (auto refused = orvo::test_support::refusal_to_choose_process_ids())
    GTEST_SKIP() << "choosing the next process id (ns_last_pid) is refused here: " << *refused;
  // Here, as a user's service manager is, the subreaper that adopts a session's orphaned
  // jobs and reaps them as they end: at any moment, also while the session is killed.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Restore {
    ~Restore() {
      process::detail::on_session_member_found = nullptr;
      job_freed_on_look = nullptr;
      ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
  } restore;
  process::detail::on_session_member_found = [](pid_t found) {
    JobFreedOnLook* freed = job_freed_on_look;
    if (freed == nullptr || found != freed->job->id || freed->found) return;
    freed->found = true;
    if (::kill(found, SIGKILL) != 0 || ::waitpid(found, nullptr, 0) != found) return;
    freed->job->reaped = true;
    freed->other = orvo::test_support::start_under_freed_id(found);
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Two jobs in groups of their own in the shell's session, each left behind by the
    // subshell that started it; each tells its id once it is in its group.
    process::Command command = sh(
        R"sh(job() { (perl -e '$| = 1; setpgrp(0, 0); print "$$\n"; exec "sleep", "300"' &); }; job; job; exec sleep 300)sh");
    command.in = process::Stdio::null;
    command.out = process::Stdio::pipe;
    command.new_session = true;
    auto leader = process::spawn(command);
    ORVO_ASSERT_OK(leader);
    AdoptedJob freed_job, kept_job;
    for (AdoptedJob* job : {&freed_job, &kept_job}) {
      const auto line = read_line(leader->stdout_pipe().get(), 60s);
      ASSERT_TRUE(line) << "a job did not start";
      job->id = std::stoi(*line);
      ASSERT_TRUE(orvo::test_support::eventually([&] { return parent_of(job->id) == ::getpid(); }))
          << "the job was not left to this process";
    }

    JobFreedOnLook freed;
    freed.job = &freed_job;
    job_freed_on_look = &freed;
    leader->kill();
    job_freed_on_look = nullptr;
    ASSERT_TRUE(freed.found) << "the kill did not find the job in the session";
    ASSERT_TRUE(freed_job.reaped);
    ASSERT_EQ(freed.other.pid(), freed_job.id) << "could not start a process under the freed id";
    // A process that a SIGKILL has reached drops a later stop and ends instead: whichever
    // comes first tells, without a wait on time.
    ASSERT_EQ(::kill(freed_job.id, SIGSTOP), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(freed_job.id), &info, WEXITED | WSTOPPED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_STOPPED) << "the process under the freed id was killed";

    ASSERT_TRUE(orvo::test_support::eventually([&] { return orvo::test_support::process_ended(kept_job.id); }))
        << "the job still running was not killed";
    int kept_status = 0;
    ASSERT_EQ(::waitpid(kept_job.id, &kept_status, 0), kept_job.id);
    kept_job.reaped = true;
    EXPECT_TRUE(WIFSIGNALED(kept_status) && WTERMSIG(kept_status) == SIGKILL) << kept_status;
    auto status = leader->wait();
    ORVO_ASSERT_OK(status);
    EXPECT_EQ(status->signal(), std::optional<int>(SIGKILL));
  }
}

// Whether `holder` holds a pidfd of `pid`.
bool holds_pidfd_of(pid_t holder, pid_t pid) {
  const fs::path dir = "/proc/" + std::to_string(holder) + "/fdinfo";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (read_file(entry.path()).find("\nPid:\t" + std::to_string(pid) + "\n") != std::string::npos) return true;
  }
  return false;
}

// How many notes (eight bytes each, as the sweeper's) a socket like the sweeper's takes
// before a send would block: the kernel's buffer sizes decide, so it is measured.
int notes_a_socket_holds() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return -1;
  const std::int32_t note[2] = {1, 0};
  int held = 0;
  while (::send(ends[0], note, sizeof note, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof note)) ++held;
  ::close(ends[0]);
  ::close(ends[1]);
  return held;
}

TEST(Sweeper, AStoppedSweeperNeverHoldsUpTheProgramAndIsToldEverythingOnceItReads) {
  // Each run below is told twice (started, reaped) while the socket has room: twice as
  // many notes as it holds. Not more: every run is a process started, which a loaded
  // machine makes slow.
  const int runs = notes_a_socket_holds();
  ASSERT_GT(runs, 0);
  Program program([runs](int in, int out) {
    if (!process::start_sweeper(300ms)) ::_exit(2);
    say(out, "started");
    heard(in);
    for (int i = 0; i < runs; ++i)
      if (!process::run(process::Command("/bin/true"))) ::_exit(3);
    process::Command command = sh("exec sleep 300");
    command.own_process_group = true;
    static auto held = process::spawn(command);
    if (!held) ::_exit(4);
    say(out, std::to_string(held->pid()));
  });
  ASSERT_TRUE(program.line());
  const pid_t sweeper = sweeper_of(program.pid());
  ASSERT_GT(sweeper, 0);
  KillAtEnd cleanup;
  cleanup.add(sweeper);
  ASSERT_EQ(::kill(sweeper, SIGSTOP), 0);
  program.tell('g');
  auto held = program.line(120s);
  ::kill(sweeper, SIGCONT);
  ASSERT_TRUE(held) << "the program waited for its stopped sweeper";
  const pid_t child = std::stoi(*held);
  cleanup.add(child);
  // The notes held back go out as the sweeper reads again.
  ASSERT_TRUE(orvo::test_support::eventually([&] { return holds_pidfd_of(sweeper, child); }, 60s));
  program.kill();
  EXPECT_TRUE(ends_soon(child));
  EXPECT_TRUE(ends_soon(sweeper));
}

// A child started while no descriptor can be had for its pidfd is told to the sweeper
// once one can: it still ends with the program.
TEST(Sweeper, AChildStartedInAShortageOfDescriptorsIsToldOnceItPasses) {
  Program program([](int in, int out) {
    if (!process::start_sweeper(300ms)) ::_exit(2);
    say(out, "started");
    heard(in);
    // The lowest free descriptors taken first: the child's own start (its libraries)
    // has room under the limit it inherits.
    for (int fd = 0; fd >= 0 && fd < 16;) fd = ::open("/dev/null", O_RDONLY);
    static std::optional<process::Child> held;
    {
      orvo::test_support::DescriptorShortage shortage(0);
      if (!shortage.active()) ::_exit(3);
      process::Command command = sh("exec sleep 300");
      command.own_process_group = true;
      auto spawned = process::spawn(command);
      if (!spawned) ::_exit(4);
      held.emplace(std::move(*spawned));
    }
    say(out, std::to_string(held->pid()));
  });
  ASSERT_TRUE(program.line());
  const pid_t sweeper = sweeper_of(program.pid());
  ASSERT_GT(sweeper, 0);
  KillAtEnd cleanup;
  cleanup.add(sweeper);
  program.tell('g');
  auto said = program.line(120s);
  ASSERT_TRUE(said) << "the program could not start its child";
  const pid_t child = std::stoi(*said);
  cleanup.add(child);
  ASSERT_TRUE(orvo::test_support::eventually([&] { return holds_pidfd_of(sweeper, child); }, 60s))
      << "the sweeper was never told of the child";
  program.kill();
  EXPECT_TRUE(ends_soon(child));
  EXPECT_TRUE(ends_soon(sweeper));
}

TEST(Sweeper, ASweeperThatEndsIsReapedAndReportedOnce) {
  TempDir dir;
  const fs::path err = dir.path() / "stderr";
  Program program([&](int in, int out) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    if (!process::start_sweeper(300ms)) ::_exit(2);
    say(out, "started");
    heard(in);
    // Children still start, untold.
    auto ran = process::run(process::Command("/bin/true"));
    say(out, ran && ran->status.success() ? "ran" : "failed");
  });
  ASSERT_TRUE(program.line());
  const pid_t sweeper = sweeper_of(program.pid());
  ASSERT_GT(sweeper, 0);
  ASSERT_EQ(::kill(sweeper, SIGKILL), 0);
  EXPECT_TRUE(orvo::test_support::eventually(
      [&] {
        const auto children = children_of(program.pid());
        return std::find(children.begin(), children.end(), sweeper) == children.end();
      },
      60s))
      << "the sweeper was not reaped";
  program.tell('g');
  EXPECT_EQ(program.line(), std::optional<std::string>("ran"));
  const std::string said = read_file(err);
  EXPECT_NE(said.find("sweeper ended (signal: 9 (SIGKILL))"), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

TEST(Process, ExitStatusText) {
  struct Case {
    std::string script;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", "exit status: 0"},
      {"exit 3", "exit status: 3"},
      {"kill -9 $$", "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto out = process::run(sh(c.script));
    ASSERT_TRUE(out) << c.script;
    EXPECT_EQ(out->status.to_string(), c.text) << c.script;
  }
}

TEST(Process, MissingProgram) {
  auto out = process::run_process(process::Command("/nonexistent/orvo-program"), 5s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "could not start process");
  EXPECT_EQ(out.error().root(), "No such file or directory");
  EXPECT_EQ(out.error().kind(), orvo::ErrorKind::not_found);
}

TEST(Communicate, AStopEndsTheChildWithItsGroupAndDropsTheOutput) {
  TempDir dir;
  auto stop = process::EventFd::create();
  ORVO_ASSERT_OK(stop);
  process::Command command = sh("sleep 300 & echo $! > " + (dir.path() / "grandchild").string() +
                                "; echo partial; wait");
  command.out = command.err = process::Stdio::pipe;
  command.own_process_group = true;
  auto child = process::spawn(command);
  ORVO_ASSERT_OK(child);
  // The file exists before the shell has written the id into it: the stop waits for the
  // whole line.
  std::jthread stopper([&] {
    if (orvo::test_support::eventually([&] { return read_file(dir.path() / "grandchild").ends_with('\n'); }))
      stop->signal();
  });
  process::CommunicateOptions options;
  options.limit = 300s;
  options.stop = stop->fd();
  auto out = process::communicate(*child, options);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().stage, process::CommunicateError::Stage::stopped);
  EXPECT_TRUE(child->reaped());
  EXPECT_TRUE(ends_soon(std::stoi(read_file(dir.path() / "grandchild"))));
}

TEST(RunProcess, OutputsAreCappedWithoutBlockingTheChild) {
  auto out = process::run_process(sh("head -c 5242880 /dev/zero; head -c 307200 /dev/zero >&2"), 30s);
  ORVO_ASSERT_OK(out);
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_bytes.size(), 1'048'576u);
  EXPECT_EQ(out->stderr_bytes.size(), 262'144u);
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  auto pidfile = dir.path() / "grandchild";
  auto start = std::chrono::steady_clock::now();
  auto out = process::run_process(sh("sleep 30 & echo $! > " + pidfile.string() + "; echo partial; sleep 30"), 1s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "process timed out after 1 seconds");
  EXPECT_EQ(out.error().kind(), orvo::ErrorKind::timed_out);
  EXPECT_GE(elapsed, 1s);
  // Cut off at the limit, not left to run its 30 s: several times the 1 s limit.
  EXPECT_LT(elapsed, 10s);
  EXPECT_TRUE(ends_soon(std::stoi(read_file(pidfile))));
}

TEST(RunProcess, DescendantHoldingThePipeIsBoundedByTheLimit) {
  // The child exits at once; the grandchild in its group keeps stdout open.
  auto cmd = sh("echo done; sleep 30 &");
  cmd.own_process_group = true;
  auto start = std::chrono::steady_clock::now();
  auto out = process::run(cmd, {.input = {}, .limit = 300ms});
  ORVO_ASSERT_OK(out);
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_bytes, "done\n");
  // Not held for the grandchild's 30 s: the bound is many times the 300 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(FailureText, DescribesTheFailedRun) {
  auto out = process::run_process(sh("exit 3"), 5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(process::failure_text(*out), "process exited with exit status: 3");

  out = process::run_process(sh("kill -9 $$"), 5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(process::failure_text(*out), "process exited with signal: 9 (SIGKILL)");

  out = process::run_process(sh("printf '  \\033[31mfatal:\\033[0m bad \\377thing\\n' >&2; exit 1"), 5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(process::failure_text(*out), "fatal: bad \xEF\xBF\xBDthing");

  process::ProcessOutput long_output;
  long_output.status = process::ExitStatus::from_code(1);
  std::string e_acute = "\xC3\xA9";
  for (int i = 0; i < 5000; ++i) long_output.stderr_bytes += e_acute;
  std::string expected;
  for (int i = 0; i < 4000; ++i) expected += e_acute;
  EXPECT_EQ(process::failure_text(long_output), expected + "\n\u2026output truncated");
  long_output.stderr_bytes.resize(4000 * e_acute.size());
  EXPECT_EQ(process::failure_text(long_output), expected);
}

TEST(FailureText, StripAnsi) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"a\x1b[?25lb", "ab"},               // private parameter, final 'l'
      {"a\x1b[12", "a"},                   // unfinished: dropped to the end
      {"a\x1b]0;t\x07", "a\x1b]0;t\x07"},  // not CSI: kept
      {"end\x1b", "end\x1b"},
      {"\x1b[\xC3\xA9m", ""},  // a non-final character inside the sequence
  };
  for (const auto& c : cases) EXPECT_EQ(process::strip_ansi(c.in), c.out);
}

TEST(EventFd, SignalsCoalesceUntilClearedAndWakeAWaiterInAnotherThread) {
  auto wake = process::EventFd::create();
  ORVO_ASSERT_OK(wake);
  EXPECT_GE(wake->fd(), 0);
  EXPECT_EQ(::fcntl(wake->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_FALSE(wake->wait_for(0ms));
  EXPECT_FALSE(wake->wait_for(20ms));

  wake->signal();
  wake->signal();
  EXPECT_TRUE(wake->wait_for(0ms));
  EXPECT_TRUE(wake->wait_for(0ms)) << "waiting does not consume";
  wake->clear();
  EXPECT_FALSE(wake->wait_for(0ms)) << "one clear takes every signal so far";
  wake->clear();  // clearing an unsignalled one neither blocks nor fails

  std::jthread later([&] { wake->signal(); });
  EXPECT_TRUE(wake->wait_for(10s));
}

}  // namespace
