#pragma once
// Paths of the fake programs and a few helpers shared by the driver tests; the file and
// environment fixtures are the shared ones.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "support/eventually.h"
#include "support/squatter.h"
#include "support/temp_dir.h"

namespace orvo::driver_test {

inline std::filesystem::path fake(const char* name) {
  return std::filesystem::path(ORVO_TEST_SOURCE_DIR) / "fakes" / name;
}

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

using test_support::eventually;

// How a fake server (fake_opencode.py, fake_dsh.py) stops listening on its port, and who
// takes the port then: the tests of what reaches that program.
struct PortLoss {
  const char* name;
  bool closes_socket;  // the server closes its socket (SIGUSR1) and runs on; else it is
                       // killed while its guardian is held back (SIGSTOP), as a loaded
                       // machine may hold it, until the test sends SIGCONT
  bool other_user;     // the port is taken by a program of another user

  // Whether the case can run here (another user's socket needs root); says so if not.
  bool runs_here() const {
    if (!other_user || test_support::can_play_another_user()) return true;
    std::cerr << "skipped \"" << name << "\": a socket of another user needs root\n";
    return false;
  }
  void cause(pid_t server, pid_t guardian) const {
    if (closes_socket) {
      ::kill(server, SIGUSR1);
    } else {
      ::kill(guardian, SIGSTOP);
      ::kill(server, SIGKILL);
    }
  }
  // The squatter that has taken the port as soon as it was free; none within 30 s.
  std::optional<test_support::Squatter> squatter_on(std::uint16_t port) const {
    const std::optional<uid_t> user = other_user ? std::optional(test_support::kNobody) : std::nullopt;
    std::optional<test_support::Squatter> squatter;
    if (!eventually([&] { return squatter.emplace(port, user).socket.valid(); }, std::chrono::seconds(30)))
      squatter.reset();
    return squatter;
  }
};

// How many threads of this process have the name (as the system keeps it, cut short).
inline std::size_t threads_named(std::string_view name) {
  const std::string comm = std::string(os_thread_name(name)) + "\n";
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
    if (read_file(task.path() / "comm") == comm) ++n;
  return n;
}

}  // namespace orvo::driver_test
