// A save killed half-way must leave the database at its last committed state.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/store/persistence.h"
#include "support/result.h"
#include "task_store_fixture.h"

namespace orvo::persistence {
namespace {

namespace fs = std::filesystem;
using store_testing::count;
using store_testing::sql_rows;
using store_testing::uuid_n;

// Ten tasks of a thousand messages, each over 900 bytes, make one generation roughly 9 MB of
// message text.
constexpr int kTasks = 10;
constexpr int kMessages = 1000;

// Every title and message of generation g names g, so a mixture is visible.
PersistedState generation(int g) {
  PersistedState state;
  state.projects.push_back(Project{uuid_n(200), "p", "/p", 1});
  const std::string pad(900, 'x');
  for (int t = 0; t < kTasks; ++t) {
    AgentSession s = store_testing::task(uuid_n(static_cast<std::uint8_t>(t + 1)));
    s.title = "gen " + std::to_string(g);
    for (int i = 0; i < kMessages; ++i) {
      Message m = store_testing::message("gen " + std::to_string(g) + " " + pad);
      // Unique per task and message: byte 0 is the task, and bytes 1 and 2 are i's high and low
      // byte. The remaining bytes are the same for every message.
      m.id = Uuid(std::array<std::uint8_t, 16>{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i >> 8),
                                               static_cast<std::uint8_t>(i), 0, 0, 0, 0x40, 0, 0x80});
      s.messages.push_back(std::move(m));
    }
    state.push_session(std::move(s));
  }
  return state;
}

// Returns -1 when stat fails, so a log file that does not exist yet counts as changed once it
// appears.
std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

class CrashTest : public store_testing::TaskStoreTest {};

TEST_F(CrashTest, KilledInTheMiddleOfALargeSaveKeepsTheLastCommit) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child never leaves this loop. It exits only through _exit on a failed pipe write or a
  // failed save, or through the kill.
  if (pid == 0) {
    ::close(pipe_fds[0]);
    StateStore store(db);
    for (int g = 0;; ++g) {
      PersistedState state = generation(g);
      const char byte = static_cast<char>(g);
      // Told just before each save, so that the parent knows the one before committed.
      if (::write(pipe_fds[1], &byte, 1) != 1) ::_exit(2);
      if (!store.save(state)) ::_exit(3);
    }
  }
  ::close(pipe_fds[1]);
  char got = 0;
  // After three bytes (g = 0, 1, 2) generations 0 and 1 have committed, and the save of 2 has
  // begun.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::read(pipe_fds[0], &got, 1), 1) << "the writer stopped early";
  // Generation 2 is being saved: wait for it to reach the log, then kill it.
  const fs::path wal = db.string() + "-wal";
  // Spins until the -wal file's mtime changes or 20 seconds pass, then kills the child whether or
  // not the change was seen.
  const std::int64_t before = mtime_ns(wal);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (mtime_ns(wal) == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(pipe_fds[0]);
  // The child must have died from the signal, not exited with code 2 or 3.
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(sql_rows(db, "PRAGMA integrity_check")[0][0].bytes, "ok");
  StateStore store(db);
  auto state = store.load();
  ORVO_ASSERT_OK(state);
  ASSERT_EQ(state->sessions.size(), static_cast<std::size_t>(kTasks));
  const std::string title = state->sessions[0].title;
  // Generation 1 if the kill came before generation 2 committed, or generation 2 if its commit
  // finished first.
  EXPECT_TRUE(title == "gen 1" || title == "gen 2") << title;
  // Every task and every message must carry that one title; a mixture of generations fails here.
  for (auto& s : state->sessions) {
    ASSERT_TRUE(store.hydrate(s).has_value());
    EXPECT_EQ(s.title, title);
    ASSERT_EQ(s.messages.size(), static_cast<std::size_t>(kMessages));
    for (const auto& m : s.messages) ASSERT_TRUE(m.content.starts_with(title + " ")) << m.content.substr(0, 10);
  }
}

}  // namespace
}  // namespace orvo::persistence
