#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/thread.h"
#include "base/utf8.h"

extern char** environ;

namespace orvo::process {
namespace {

// Child errors read as the bare description ("No such file or directory").
constexpr OsErrorText kBare = OsErrorText::description;

// Blocks SIGPIPE in this thread while writing to a pipe whose reader may be gone, so a
// closed pipe shows up as EPIPE instead of ending the daemon; a SIGPIPE raised meanwhile
// is consumed before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_;
  bool was_pending_ = false;
};

std::vector<std::string> build_environment(const Command& c) {
  std::vector<std::string> out;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto overridden = [&](std::string_view name) {
    for (const auto& [k, v] : c.env)
      if (k == name) return true;
    for (const auto& k : c.env_remove)
      if (k == name) return true;
    return false;
  };
  if (!c.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      if (!overridden(name_of(entry))) out.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : c.env) {
    // A name given twice keeps its last value.
    std::erase_if(out, [&](const std::string& entry) { return name_of(entry) == k; });
    out.push_back(k + "=" + v);
  }
  return out;
}

struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Creates a pipe for one standard stream; `child_end` is the end the child uses.
int make_pipe(UniqueFd& parent_end, UniqueFd& child_end, bool child_reads) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  parent_end.reset(child_reads ? fds[1] : fds[0]);
  child_end.reset(child_reads ? fds[0] : fds[1]);
  return 0;
}

int milliseconds_until(std::chrono::steady_clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000'000));
}

// What a child leads besides itself; also the sweeper's record of it.
enum class Lead : std::int32_t { nothing = 1, group = 2, session = 3 };

// What /proc/<pid>/stat tells of a process.
struct ProcStat {
  char state = 0;
  pid_t parent = 0, group = 0, session = 0;
};

// Writes "/proc/<pid>/stat" into `path` (at least 32 bytes).
void stat_path(pid_t pid, char* path) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0 && n < 11);
  std::memcpy(path, "/proc/", 6);
  std::size_t p = 6;
  while (n > 0) path[p++] = digits[--n];
  std::memcpy(path + p, "/stat", 6);
}

// Reads the stat line of `pid`; false when there is none (gone) or it cannot be read, and
// then, where given, `failure` holds the error of a read that could not be made (a
// shortage of descriptors, say). Neither a process that is gone nor one this program may
// not read counts as such a failure: where /proc hides other users' processes (hidepid,
// or a security module) a process that may not be read is not this program's own, so it
// is passed over as one that is gone. Raw system calls and the stack only, so that the
// sweeper can use it in a child forked from a program with other threads.
bool read_stat(pid_t pid, ProcStat& out, int* failure = nullptr) {
  auto failed = [failure](int err) {
    if (failure != nullptr && err != ENOENT && err != ESRCH && err != EPERM && err != EACCES) *failure = err;
    return false;
  };
  char path[32];
  stat_path(pid, path);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  char stat[256];
  const ssize_t got = ::read(fd, stat, sizeof stat - 1);
  const int read_error = errno;
  ::close(fd);
  if (got < 0) return failed(read_error);
  if (got == 0) return false;
  stat[got] = '\0';
  // "pid (name) state parent group session ...". The name may hold anything but is at
  // most 15 bytes, and nothing after it holds a ')'.
  const char* close = nullptr;
  for (const char* c = stat; *c != '\0'; ++c)
    if (*c == ')') close = c;
  if (close == nullptr || close[1] != ' ') return false;
  out.state = close[2];
  long fields[3] = {0, 0, 0};  // parent, group, session
  const char* c = close + 3;
  for (long& field : fields) {
    if (*c != ' ') return false;
    ++c;
    const bool negative = *c == '-';
    if (negative) ++c;
    while (*c >= '0' && *c <= '9') field = field * 10 + (*c++ - '0');
    if (negative) field = -field;
  }
  out.parent = static_cast<pid_t>(fields[0]);
  out.group = static_cast<pid_t>(fields[1]);
  out.session = static_cast<pid_t>(fields[2]);
  return true;
}

bool has_ended(const ProcStat& st) { return st.state == 'Z' || st.state == 'X' || st.state == 'x'; }

// Calls visit(number) for each entry of a getdents64 listing of `size` bytes whose name is
// a decimal number below 2^32 (a process id in /proc, a descriptor in /proc/self/fd).
// Nothing but the stack: usable in a child forked or cloned from a program with other
// threads.
template <class Visit>
void for_each_numbered_entry(const char* entries, long size, Visit&& visit) {
  for (long at = 0; at < size;) {
    // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1),
    // then the name.
    unsigned short length = 0;
    __builtin_memcpy(&length, entries + at + 16, sizeof length);
    const char* name = entries + at + 19;
    at += length;
    unsigned long number = 0;
    bool numeric = *name != '\0';
    for (const char* c = name; numeric && *c != '\0'; ++c) {
      numeric = *c >= '0' && *c <= '9' && number <= 0xffffffffUL / 10;
      number = number * 10 + static_cast<unsigned long>(*c - '0');
    }
    if (numeric) visit(number);
  }
}

// Calls visit(pid, stat) for every process of the system that has not ended (zombies are
// left out). 0 when every process could be looked at, else the error of the first look
// that could not be made (the others are visited all the same). As read_stat: usable in
// the sweeper.
template <class Visit>
int for_each_running_process(Visit&& visit) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  int failure = 0;
  alignas(8) char entries[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n < 0 && failure == 0) failure = errno;
    if (n <= 0) break;
    for_each_numbered_entry(entries, n, [&](unsigned long number) {
      if (number == 0 || number > static_cast<unsigned long>(INT_MAX)) return;
      const auto pid = static_cast<pid_t>(number);
      ProcStat st;
      if (!read_stat(pid, st, failure == 0 ? &failure : nullptr) || has_ended(st)) return;
      visit(pid, st);
    });
  }
  ::close(dir);
  return failure;
}

// ---------------------------------------------------------------------------------
// Process identities. A pidfd names one process for good: once that process is reaped,
// its id can go to another one, but the pidfd never follows it there.

#ifndef PIDFD_SIGNAL_PROCESS_GROUP
#define PIDFD_SIGNAL_PROCESS_GROUP (1U << 2)
#endif

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_signal(int pidfd, int signal, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags));
}

// Whether the process has not been reaped yet (a zombie counts): until then nothing else
// can have its id, nor the id of a group or session it leads.
bool pinned(int pidfd) { return pidfd >= 0 && (pidfd_signal(pidfd, 0, 0) == 0 || errno == EPERM); }

// Sends the signal to every running process of the session but its leader. Only for a
// leader that is not reaped yet: until then no other session can have its id, so what is
// found in it is the leader's. A member may still end and be reaped by someone else
// (a subreaper) after it was seen, and its id go to any other process: each is signalled
// only through a pidfd, and only when the process that pidfd names is found in the
// session again after the open.
void signal_session(pid_t session, int signal) {
  for_each_running_process([&](pid_t pid, const ProcStat& seen) {
    if (seen.session != session || pid == session) return;
    if (detail::on_session_member_found != nullptr) detail::on_session_member_found(pid);
    const int fd = open_pidfd(pid);
    if (fd < 0) return;
    // Read again through the identity now held: what the pidfd's process is in, provided
    // it still holds its id after the read.
    ProcStat st;
    if (read_stat(pid, st) && !has_ended(st) && pinned(fd) && st.session == session) (void)pidfd_signal(fd, signal, 0);
    ::close(fd);
  });
}

}  // namespace

Result<std::vector<pid_t>> group_members(pid_t group) {
  std::vector<pid_t> members;
  const int failure = for_each_running_process([&](pid_t pid, const ProcStat& st) {
    if (st.group == group) members.push_back(pid);
  });
  if (failure != 0) return std::unexpected(orvo::os_error(failure));
  return members;
}

namespace {

// ---------------------------------------------------------------------------------
// The sweeper's side. Everything here runs in the forked child: raw system calls, the
// stack and memory mapped before the fork only.

// One note to the sweeper: a child and what it leads, with its pidfd attached, or lead 0
// when it is about to be reaped (forgotten). A sequenced-packet socket keeps each note
// whole.
struct SweepNote {
  std::int32_t pid;
  std::int32_t lead;
};

// The highest pid the kernel hands out (pid_max cannot be set above it).
constexpr std::size_t kPidLimit = std::size_t{1} << 22;

// What the sweeper holds of one process id.
struct SweepSlot {
  enum Kind : std::uint8_t { none = 0, child, member };
  std::int32_t fd_plus_one;  // its pidfd + 1 (0: none), so that zeroed memory is empty
  Kind kind;
  std::uint8_t lead;     // a child's Lead
  bool seen;             // during a look: found running
  bool group_signalled;  // a child's group was signalled as a whole in this look
  std::int32_t unit;     // a member: the child whose group or session it was found in
  bool in_unit_group;    // a member: found in that child's group (not only its session)
  int fd() const { return fd_plus_one - 1; }
};
constexpr std::size_t kSlotsBytes = kPidLimit * sizeof(SweepSlot);

void sleep_ms(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Signals only processes it holds a pidfd of: the children the owner noted, and, once the
// owner is gone, the processes found in a group or session a noted child leads while that
// group or session is known to still be the child's (see anchored()).
class Sweep {
 public:
  explicit Sweep(SweepSlot* slots) : slots_(slots) {}

  // A note from the owner, with the pidfd it carried (-1 for none).
  void note(const SweepNote& n, int pidfd) {
    if (n.pid <= 1 || static_cast<std::size_t>(n.pid) >= kPidLimit) {
      if (pidfd >= 0) ::close(pidfd);
      return;
    }
    clear(n.pid);
    if (n.lead == 0 || pidfd < 0) {
      if (pidfd >= 0) ::close(pidfd);
      return;
    }
    SweepSlot& s = slots_[n.pid];
    s.fd_plus_one = pidfd + 1;
    s.kind = SweepSlot::child;
    s.lead = static_cast<std::uint8_t>(n.lead);
    if (n.pid >= top_) top_ = n.pid + 1;
  }

  // Finds what is left (taking up the new members of the children's groups and
  // sessions), then sends `signal` (0: none) to it. Whether anything is left.
  bool look(int signal) {
    // Written only where set: a page never written stays unallocated.
    for (pid_t p = 2; p < top_; ++p)
      if (slots_[p].seen) slots_[p].seen = false;
    bool left = false;
    for_each_running_process([&](pid_t pid, const ProcStat& st) {
      if (static_cast<std::size_t>(pid) >= kPidLimit) return;
      SweepSlot& own = slots_[pid];
      if (own.kind != SweepSlot::none) {
        // Still the process noted under this id: it holds the id.
        if (pinned(own.fd())) {
          own.seen = true;
          left = true;
          return;
        }
        // Another process holds the id now: the one noted was reaped, and nothing is left
        // of a group or session it led (their ids would still be taken).
        clear(pid);
      }
      if (take_up(pid, st)) left = true;
    });
    if (signal != 0) send(signal);
    return left;
  }

  // Looks on a short tick, sending `signal` on each, until nothing is left or `limit_ms`
  // has passed.
  bool wait(std::int64_t limit_ms, int signal) {
    using std::chrono::steady_clock;
    const auto end = steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      if (!look(signal)) return false;
      const std::int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now()).count();
      if (left <= 0) return true;
      sleep_ms(left < 20 ? left : 20);
    }
  }

 private:
  void clear(pid_t pid) {
    SweepSlot& s = slots_[pid];
    if (s.fd_plus_one > 0) ::close(s.fd());
    s = SweepSlot{};
  }

  // The child whose group or session `id` names, with `lead` at least as wide; none
  // otherwise.
  const SweepSlot* unit_of(pid_t id, Lead lead) const {
    if (id <= 1 || static_cast<std::size_t>(id) >= kPidLimit) return nullptr;
    const SweepSlot& s = slots_[id];
    return s.kind == SweepSlot::child && s.lead >= static_cast<std::uint8_t>(lead) ? &s : nullptr;
  }

  // Whether the group (or session) that child `unit` leads is still the one the id names.
  // It is while the child is not reaped, or while a process known to be in it still is
  // (the id stays taken as long as anything is in it): the group's own pidfd tells that
  // where the system can signal a group through it, and a member found earlier that is
  // the parent of the process in question tells it everywhere.
  bool anchored(pid_t unit, bool group, pid_t parent) const {
    const SweepSlot& leader = slots_[unit];
    if (pinned(leader.fd())) return true;
    if (group && pidfd_signal(leader.fd(), 0, PIDFD_SIGNAL_PROCESS_GROUP) == 0) return true;
    if (parent <= 1 || static_cast<std::size_t>(parent) >= kPidLimit) return false;
    const SweepSlot& p = slots_[parent];
    return p.kind == SweepSlot::member && p.unit == unit && pinned(p.fd());
  }

  // A running process not noted: taken up as a member when it is in the group or the
  // session of a child. Whether it was.
  bool take_up(pid_t pid, const ProcStat& seen) {
    const bool by_group = unit_of(seen.group, Lead::group) != nullptr;
    if (!by_group && unit_of(seen.session, Lead::session) == nullptr) return false;
    const int fd = open_pidfd(pid);
    if (fd < 0) return false;
    // Read again through the identity now held: what the pidfd's process is in, provided
    // it still holds its id after the read.
    ProcStat st;
    const pid_t unit = by_group ? seen.group : seen.session;
    if (!read_stat(pid, st) || has_ended(st) || !pinned(fd) || (by_group ? st.group : st.session) != unit ||
        !anchored(unit, by_group, st.parent)) {
      ::close(fd);
      return false;
    }
    SweepSlot& s = slots_[pid];
    s.fd_plus_one = fd + 1;
    s.kind = SweepSlot::member;
    s.unit = unit;
    s.in_unit_group = by_group;
    s.seen = true;
    if (pid >= top_) top_ = pid + 1;
    return true;
  }

  void send(int signal) {
    // Groups first: a group signalled as a whole reaches the members it holds at once,
    // also those forked since the last look.
    for (pid_t p = 2; p < top_; ++p) {
      SweepSlot& s = slots_[p];
      if (s.kind != SweepSlot::child) continue;
      s.group_signalled = s.lead >= static_cast<std::uint8_t>(Lead::group) &&
                          pidfd_signal(s.fd(), signal, PIDFD_SIGNAL_PROCESS_GROUP) == 0;
      if (!s.group_signalled) (void)pidfd_signal(s.fd(), signal, 0);
    }
    for (pid_t p = 2; p < top_; ++p) {
      const SweepSlot& s = slots_[p];
      if (s.kind != SweepSlot::member || !s.seen) continue;
      if (s.in_unit_group && slots_[s.unit].group_signalled) continue;
      (void)pidfd_signal(s.fd(), signal, 0);
    }
  }

  SweepSlot* slots_;
  pid_t top_ = 0;
};

// Receives one note and the pidfd it carries; the byte count of recvmsg.
ssize_t receive_note(int socket, SweepNote& note, int& pidfd) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec io{&note, sizeof note};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  pidfd = -1;
  const ssize_t got = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  if (got < 0) return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(&pidfd, CMSG_DATA(c), sizeof(int));
  }
  return got;
}

// Closes the descriptors numbered `first` to `last` that /proc/self/fd lists; 0, or the
// error where the listing could not be read. It is read from its start again after each
// read that closed something: a directory read while its entries go may pass some over.
int close_listed(unsigned first, unsigned last) {
  long dir = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 && errno == EMFILE) {
    // Every number below the limit is taken, `first` among them: closing it makes room.
    ::syscall(SYS_close, first);
    dir = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (dir < 0) return errno;
  alignas(8) char buffer[2048];
  int failure = 0;
  for (bool again = true; again && failure == 0;) {
    again = false;
    if (::syscall(SYS_lseek, dir, 0L, SEEK_SET) != 0) failure = errno;
    while (failure == 0 && !again) {
      const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (got < 0) failure = errno;
      if (got <= 0) break;
      for_each_numbered_entry(buffer, got, [&](unsigned long fd) {
        if (fd < first || fd > last || static_cast<long>(fd) == dir) return;
        ::syscall(SYS_close, fd);
        again = true;
      });
    }
  }
  ::syscall(SYS_close, dir);
  return failure;
}

// The most descriptor numbers looked at one after another where the open ones can be
// neither closed at once nor listed: some milliseconds of polls. A hard limit above it
// (some container runtimes hand on a billion) would hold a start, and the thread that
// asked for it, for many seconds; that start fails instead, as posix_spawn's does.
constexpr rlim_t kMostNumbersLookedAt = rlim_t{1} << 20;

// Closes the descriptors numbered `first` to `last`: 0, or the error why that could not
// be done. Only system calls, and nothing but the caller's stack: a cloned child runs it
// while it still shares this program's memory. Where close_range is refused (a kernel
// before 5.9, or a filter that refuses the calls it does not know, with ENOSYS or EPERM),
// the open descriptors are read from /proc/self/fd; where that cannot be read either, the
// numbers below the hard limit are looked at in batches (poll answers POLLNVAL for one
// that is not open), when there are not too many of them. poll cannot see an O_PATH
// descriptor; this program opens none.
int close_descriptors(unsigned first, unsigned last) {
  if (first > last || ::syscall(SYS_close_range, first, last, 0u) == 0) return 0;
  const int refused = errno;
  const int unlisted = close_listed(first, last);
  if (unlisted == 0) return 0;
  rlimit files{};
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &files) != 0) return errno;
  const rlim_t end = std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(last) + 1);
  // A shortage is what kept the list from being read; otherwise the refusal says most.
  if (end > first && end - first > kMostNumbersLookedAt) return is_resource_shortage(unlisted) ? unlisted : refused;
  constexpr rlim_t kBatch = 256;
  pollfd batch[kBatch];
  // poll takes no more descriptors than the soft limit.
  const rlim_t most = std::max<rlim_t>(1, std::min(kBatch, files.rlim_cur));
  const timespec now{};
  for (rlim_t at = first; at < end;) {
    const rlim_t n = std::min(most, end - at);
    for (rlim_t i = 0; i < n; ++i) batch[i] = pollfd{static_cast<int>(at + i), 0, 0};
    const long polled = ::syscall(SYS_ppoll, batch, n, &now, nullptr, 0);
    if (polled < 0 && errno == EINTR) continue;
    for (rlim_t i = 0; i < n; ++i)
      if (polled < 0 || (batch[i].revents & POLLNVAL) == 0) ::syscall(SYS_close, batch[i].fd);
    at += n;
  }
  return 0;
}

[[noreturn]] void run_sweeper(int notes, SweepSlot* slots, std::int64_t grace_ms) {
  ::prctl(PR_SET_NAME, "orvo-sweeper");
  // A Ctrl-C or a hang-up meant for its owner does not end it before its work.
  ::setpgid(0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int s : {SIGHUP, SIGINT, SIGTERM}) ::sigaction(s, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // It needs no environment; its copy of the owner's goes, secrets included.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) std::memset(*e, 0, std::strlen(*e));
  // It holds none of its owner's descriptors: whoever waits for the end of the owner's
  // outputs, or of a child's pipe, is not kept waiting by it.
  if (notes < 3) notes = ::fcntl(notes, F_DUPFD, 3);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd)
    if (null >= 0 && null != fd) ::dup2(null, fd);
  close_descriptors(3, static_cast<unsigned>(notes) - 1);
  close_descriptors(static_cast<unsigned>(notes) + 1, ~0u);
  // One pidfd per live child of the owner.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  Sweep sweep(slots);
  for (;;) {
    SweepNote n{};
    int pidfd = -1;
    const ssize_t got = receive_note(notes, n, pidfd);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the owner is gone
    if (got == sizeof n) sweep.note(n, pidfd);
    else if (pidfd >= 0) ::close(pidfd);
  }
  if (sweep.look(SIGTERM) && sweep.wait(grace_ms, 0)) {
    (void)sweep.look(SIGKILL);
    (void)sweep.wait(1000, SIGKILL);
  }
  ::_exit(0);
}

// ---------------------------------------------------------------------------------

// The children spawned and not yet reaped, with what each leads. Never destroyed:
// detached threads may still reap children while the program exits.
//
// The sweeper is told of them without ever being waited for: notes that its socket does
// not take at once wait in a queue of their own (a child reaped before its note went out
// leaves the queue with it) and go out as the sweeper reads, from a thread that also
// notices the sweeper's end. A note held up by a moment's shortage (no descriptor for
// the child's pidfd, no buffer for the message) waits in the queue too, and is tried
// again a short while later: the child is not left out for it.
class LiveChildren {
 public:
  static LiveChildren& instance() {
    static LiveChildren* live = new LiveChildren;
    return *live;
  }

  void add(pid_t pid, Lead lead) {
    std::lock_guard lock(mu_);
    live_[pid] = lead;
    tell(pid, lead);
  }
  void remove(pid_t pid) {
    std::lock_guard lock(mu_);
    if (live_.erase(pid) != 0) {
      // Before the pid is free again: told while the child is still unreaped.
      tell(pid, std::nullopt);
      if (live_.empty()) emptied_.notify_all();
    }
  }
  void end_all(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu_);
    if (emptied_.wait_for(lock, grace, [&] { return live_.empty(); })) return;
    // Under the lock: none of these can be reaped, and its pid reused, meanwhile.
    for (const auto& [pid, lead] : live_) kill_child(pid, lead);
  }

  Result<void> start_sweeper(std::chrono::milliseconds grace) {
    std::lock_guard lock(mu_);
    if (sweeper_) return {};
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return std::unexpected(os_error(errno));
    UniqueFd ours(ends[0]), theirs(ends[1]);
    auto wake = EventFd::create();
    if (!wake) return std::unexpected(std::move(wake.error()));
    // Mapped here, where allocating is safe; only touched pages take memory.
    void* slots = ::mmap(nullptr, kSlotsBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                         0);
    if (slots == MAP_FAILED) return std::unexpected(os_error(errno));
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ours.release());
      run_sweeper(theirs.get(), static_cast<SweepSlot*>(slots), grace.count());
    }
    const int err = errno;
    ::munmap(slots, kSlotsBytes);
    if (pid < 0) return std::unexpected(os_error(err));
    // Our child, not reaped yet: the pidfd is the sweeper's.
    UniqueFd sweeper_pidfd(open_pidfd(pid));
    ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
    sweeper_ = std::move(ours);
    sweeper_pid_ = pid;
    wake_.emplace(std::move(*wake));
    for (const auto& [child, lead] : live_) tell(child, lead);
    UniqueFd socket(::fcntl(sweeper_.get(), F_DUPFD_CLOEXEC, 3));
    auto watch = spawn_named("orvo-sweeper-watch", [this, pidfd = std::move(sweeper_pidfd),
                                                    socket = std::move(socket)] { watch_sweeper(pidfd, socket); });
    if (watch) watch->detach();
    return {};
  }

  static void kill_child(pid_t pid, Lead lead) {
    if (lead != Lead::nothing) ::kill(-pid, SIGKILL);
    if (lead == Lead::session) signal_session(pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

 private:
  struct Pending {
    SweepNote note;
    UniqueFd pidfd;
    bool pidfd_refused = false;  // goes without one
  };

  // How long notes held up by a shortage wait before they are tried again.
  static constexpr int kShortageRetryMs = 20;

  // With the lock held, so that the notes about one child go out in the order of events.
  void tell(pid_t pid, std::optional<Lead> lead) {
    if (!sweeper_) return;
    if (!lead) {
      // The child's note is not sent yet: neither is needed any more.
      auto queued = std::find_if(pending_.rbegin(), pending_.rend(),
                                 [&](const Pending& p) { return p.note.pid == pid; });
      if (queued != pending_.rend() && queued->note.lead != 0) {
        pending_.erase(std::next(queued).base());
        return;
      }
    }
    // The pidfd is opened as the note goes out (flush): the child is ours and unreaped
    // until then, as its note leaves the queue before the child is reaped.
    Pending note{{pid, lead ? static_cast<std::int32_t>(*lead) : 0}, {}};
    const bool was_empty = pending_.empty();
    pending_.push_back(std::move(note));
    flush();
    if (was_empty && !pending_.empty() && wake_) wake_->signal();
  }

  // With the lock held: sends what is queued, as far as the socket takes it now. Sets
  // `held_by_shortage_` when the first note waits for a shortage to pass.
  void flush() {
    held_by_shortage_ = false;
    while (sweeper_ && !pending_.empty()) {
      Pending& p = pending_.front();
      if (p.note.lead != 0 && !p.pidfd && !p.pidfd_refused) {
        p.pidfd.reset(open_pidfd(p.note.pid));
        if (!p.pidfd) {
          const int err = errno;
          if (orvo::is_resource_shortage(err)) {
            held_by_shortage_ = true;
            return;
          }
          // A system without pidfds: the note goes without one.
          p.pidfd_refused = true;
        }
      }
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      iovec io{&p.note, sizeof p.note};
      msghdr msg{};
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      if (p.pidfd) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        const int fd = p.pidfd.get();
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      }
      if (::sendmsg(sweeper_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof p.note)) {
        pending_.pop_front();
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) {
        // The sweeper is gone: nobody is told any more.
        sweeper_.reset();
        pending_.clear();
        return;
      }
      if (orvo::is_resource_shortage(err)) {
        // No buffer, or too many descriptors in flight, for now: sent again later.
        held_by_shortage_ = true;
        return;
      }
      // Refused for this note alone: the note goes without its pidfd, which leaves that
      // child to its owner, or not at all.
      if (p.pidfd) {
        p.pidfd.reset();
        p.pidfd_refused = true;
      } else {
        pending_.pop_front();
      }
    }
  }

  // The thread beside the sweeper: sends queued notes as the socket (`socket`, a copy of
  // ours) takes them, and reaps the sweeper when it ends (`pidfd`), saying so once.
  void watch_sweeper(const UniqueFd& pidfd, const UniqueFd& socket) {
    for (;;) {
      bool waiting;
      bool held;
      {
        std::lock_guard lock(mu_);
        wake_->clear();
        flush();
        held = sweeper_ && held_by_shortage_;
        waiting = sweeper_ && !pending_.empty() && !held;
      }
      pollfd fds[3] = {{wake_->fd(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}, {-1, POLLOUT, 0}};
      nfds_t n = pidfd ? 2 : 1;
      if (waiting) fds[n++] = {socket.get(), POLLOUT, 0};
      if (::poll(fds, n, held ? kShortageRetryMs : -1) < 0) {
        // Out of memory for the wait itself is a moment's shortage too.
        if (errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kShortageRetryMs));
          continue;
        }
        if (errno == EINTR) continue;
        return;
      }
      if (pidfd && fds[1].revents != 0) break;
    }
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(sweeper_pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(mu_);
      sweeper_.reset();
      pending_.clear();
    }
    const std::string line = fmt::format(
        "orvo: the child process sweeper ended ({}); what this program started is no longer ended "
        "if it is killed\n",
        reaped == sweeper_pid_ ? ExitStatus::from_wait_status(status).to_string() : "not reaped");
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }

  std::mutex mu_;
  std::condition_variable emptied_;
  std::unordered_map<pid_t, Lead> live_;
  UniqueFd sweeper_;
  pid_t sweeper_pid_ = -1;
  std::deque<Pending> pending_;
  bool held_by_shortage_ = false;  // the first note waits for a shortage to pass
  // Wakes the watching thread when notes start to wait.
  std::optional<EventFd> wake_;
};

}  // namespace

void end_all_children(std::chrono::milliseconds grace) { LiveChildren::instance().end_all(grace); }

Result<void> start_sweeper(std::chrono::milliseconds grace) { return LiveChildren::instance().start_sweeper(grace); }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<EventFd> EventFd::create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return std::unexpected(orvo::os_error(errno));
  return EventFd(std::move(fd));
}

void EventFd::signal() const {
  std::uint64_t one = 1;
  // Only a full counter makes this fail, and a full counter already wakes the reader.
  [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

void EventFd::clear() const {
  std::uint64_t value;
  [[maybe_unused]] auto n = ::read(fd_.get(), &value, sizeof value);
}

bool EventFd::wait_for(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 1'000'000)));
    if (rc > 0) return true;
    if (rc == 0 && left <= 0) return false;
    if (rc < 0 && errno != EINTR) return false;
  }
}

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::to_string() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    std::string out = fmt::format("signal: {}", *s);
    if (const char* abbrev = sigabbrev_np(*s)) out += fmt::format(" (SIG{})", abbrev);
    if (core_dumped()) out += " (core dumped)";
    return out;
  }
  return fmt::format("unrecognized wait status: {} {:#x}", raw_, raw_);
}

Command& Command::set_env(std::string name, std::string value) {
  env.emplace_back(std::move(name), std::move(value));
  return *this;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      own_session_(o.own_session_),
      status_(std::exchange(o.status_, std::nullopt)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    destroy();
    pid_ = std::exchange(o.pid_, -1);
    own_group_ = o.own_group_;
    own_session_ = o.own_session_;
    status_ = std::exchange(o.status_, std::nullopt);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { destroy(); }

void Child::destroy() noexcept {
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ <= 0 || status_) return;
  if (reap(WNOHANG) == 0 && !status_) {
    kill();
    (void)reap(0);
  }
  // A failed reap: the child is no longer ours to reap (for instance SIGCHLD ignored);
  // its pid must not be signalled any more.
  pid_ = -1;
}

int Child::reap(int flags) {
  if (status_) return 0;
  // First only seen to have ended, so that it leaves the list while its pid is still
  // taken; then reaped.
  siginfo_t info{};
  for (;;) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (flags & WNOHANG)) == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    LiveChildren::instance().remove(pid_);
    return err;
  }
  if (info.si_pid == 0) return 0;  // still running
  LiveChildren::instance().remove(pid_);
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? errno : ECHILD;
  }
  status_ = ExitStatus::from_wait_status(st);
  return 0;
}

Result<ExitStatus> Child::wait() {
  if (int e = reap(0)) return std::unexpected(orvo::os_error(e, kBare));
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (int e = reap(WNOHANG)) return std::unexpected(orvo::os_error(e, kBare));
  return status_;
}

Result<bool> Child::has_ended() {
  auto status = peek();
  if (!status) return std::unexpected(std::move(status.error()));
  return status->has_value();
}

Result<std::optional<ExitStatus>> Child::peek() const {
  std::optional<ExitStatus> status;
  if (int e = peek_status(status)) return std::unexpected(orvo::os_error(e, kBare));
  return status;
}

int Child::peek_status(std::optional<ExitStatus>& status) const {
  status = status_;
  if (status || pid_ <= 0) return 0;
  siginfo_t info{};
  for (;;) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno != EINTR) return errno;
  }
  if (info.si_pid == 0) return 0;
  // The wait status that reaping it will give.
  const int raw = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8
                                             : (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
  status = ExitStatus::from_wait_status(raw);
  return 0;
}

bool Child::session_has_others() const {
  if (!own_session_ || pid_ <= 0 || status_) return false;
  bool found = false;
  for_each_running_process(
      [&](pid_t pid, const ProcStat& st) { found = found || (st.session == pid_ && pid != pid_); });
  return found;
}

Result<ExitStatus> Child::terminate(int signal, std::chrono::milliseconds grace) {
  auto ended = try_wait();
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (*ended) return **ended;
  ::kill(own_group_ ? -pid_ : pid_, signal);
  if (auto waited = wait_ended_within(grace); !waited) return std::unexpected(std::move(waited.error()));
  return wait();
}

Result<void> Child::wait_ended(int ending, std::chrono::milliseconds grace) {
  return wait_ended_by(std::nullopt, ending, grace);
}

Result<void> Child::wait_ended_within(std::chrono::milliseconds grace) {
  return wait_ended_by(std::chrono::steady_clock::now() + grace, -1, {});
}

Result<void> Child::wait_ended_by(std::optional<std::chrono::steady_clock::time_point> deadline, int ending,
                                  std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  if (status_ || pid_ <= 0) return {};
  // A pidfd wakes the poll when the child ends; without one, the child is looked at on a
  // short tick.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  constexpr int kTickMs = 20;
  bool killed = false;
  for (;;) {
    auto ended = has_ended();
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (*ended) return {};
    if (deadline && !killed && Clock::now() >= *deadline) {
      kill();
      killed = true;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    const bool watch_ending = ending >= 0 && !deadline;
    if (watch_ending) fds[n++] = {ending, POLLIN, 0};
    int timeout = pidfd ? -1 : kTickMs;
    if (deadline && !killed) {
      const int left = milliseconds_until(*deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) return std::unexpected(orvo::os_error(errno, kBare));
    if (watch_ending && fds[n - 1].revents != 0) deadline = Clock::now() + grace;
  }
}

void Child::kill() {
  if (pid_ <= 0 || status_) return;
  LiveChildren::kill_child(pid_, own_session_ ? Lead::session : own_group_ ? Lead::group : Lead::nothing);
}

namespace {

// What the child does to its descriptors before the program runs, in order.
struct FileAction {
  enum class Kind { dup, open, chdir, close_from } kind;
  int fd = -1;  // dup: the descriptor to copy; close_from: the first to close
  int target = -1;
  const char* path = nullptr;  // open, chdir
  int flags = 0;
};

// The soft limit of open files that children start with, when it differs from this
// program's own (raise_file_limit); RLIM_INFINITY while it does not.
std::atomic<rlim_t> children_file_limit{RLIM_INFINITY};

int run_posix_spawn(pid_t& pid, const Command& command, const std::vector<FileAction>& actions, short flags,
                    char* const* argv, char* const* envp) {
  SpawnAttrs sa;
  int rc = 0;
  for (const FileAction& a : actions) {
    switch (a.kind) {
      case FileAction::Kind::dup: rc = posix_spawn_file_actions_adddup2(&sa.actions, a.fd, a.target); break;
      case FileAction::Kind::open:
        rc = posix_spawn_file_actions_addopen(&sa.actions, a.target, a.path, a.flags, 0);
        break;
      case FileAction::Kind::chdir: rc = posix_spawn_file_actions_addchdir_np(&sa.actions, a.path); break;
      case FileAction::Kind::close_from: rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, a.fd); break;
    }
    if (rc != 0) return rc;
  }
  sigset_t empty, all;
  sigemptyset(&empty);
  // Every signal back to its default, including the two that the C library keeps for
  // itself: sigfillset leaves those out, and posix_spawn would hand them on ignored.
  std::memset(&all, 0xff, sizeof all);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  if (flags & POSIX_SPAWN_SETPGROUP) posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setflags(&sa.attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  return posix_spawnp(&pid, command.program.c_str(), &sa.actions, &sa.attr, argv, envp);
}

// What a child started with its own limit of open files needs, all made before it is
// cloned: it shares this program's memory until it runs its program, and may only make
// system calls meanwhile.
struct CloneStart {
  const std::vector<FileAction>* actions;
  short flags;
  std::vector<std::string> paths;  // where to look for the program, in order
  char* const* argv;
  char* const* envp;
  rlimit files;
  int error = 0;  // why the program could not be run
};

// The kernel's form of a signal action, for SIG_DFL only: the C library's own refuses
// the signals it keeps for itself.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

[[noreturn]] void clone_fail(CloneStart& start, int err) {
  start.error = err;
  ::syscall(SYS_exit, 127);
  __builtin_unreachable();
}

int clone_child(void* arg) {
  CloneStart& start = *static_cast<CloneStart*>(arg);
  // Every signal back to its default before any can be let through: a handler of this
  // program must not run here.
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction dfl{nullptr, 0, nullptr, 0};  // SIG_DFL
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
  }
  if ((start.flags & POSIX_SPAWN_SETSID) && ::syscall(SYS_setsid) < 0) clone_fail(start, errno);
  if ((start.flags & POSIX_SPAWN_SETPGROUP) && ::syscall(SYS_setpgid, 0, 0) != 0) clone_fail(start, errno);
  for (const FileAction& a : *start.actions) {
    switch (a.kind) {
      case FileAction::Kind::dup:
        if (a.fd == a.target) {
          if (::syscall(SYS_fcntl, a.fd, F_SETFD, 0) != 0) clone_fail(start, errno);
        } else if (::syscall(SYS_dup3, a.fd, a.target, 0) < 0) {
          clone_fail(start, errno);
        }
        break;
      case FileAction::Kind::open: {
        const long fd = ::syscall(SYS_openat, AT_FDCWD, a.path, a.flags, 0);
        if (fd < 0) clone_fail(start, errno);
        if (fd != a.target) {
          if (::syscall(SYS_dup3, fd, a.target, 0) < 0) clone_fail(start, errno);
          ::syscall(SYS_close, fd);
        }
        break;
      }
      case FileAction::Kind::chdir:
        if (::syscall(SYS_chdir, a.path) != 0) clone_fail(start, errno);
        break;
      case FileAction::Kind::close_from:
        if (const int err = close_descriptors(static_cast<unsigned>(a.fd), ~0u); err != 0) clone_fail(start, err);
        break;
    }
  }
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &start.files, nullptr) != 0) clone_fail(start, errno);
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  // As a search of PATH does: a place that cannot be searched or entered is passed over,
  // and a program found but not allowed counts only when nothing else is found.
  bool denied = false;
  for (const std::string& path : start.paths) {
    ::syscall(SYS_execve, path.c_str(), start.argv, start.envp);
    const int err = errno;
    if (err == EACCES) denied = true;
    else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT)
      clone_fail(start, err);
  }
  clone_fail(start, denied ? EACCES : ENOENT);
}

// Where posix_spawnp would look for the program: itself when it names a folder, else
// each folder of this program's PATH.
std::vector<std::string> program_paths(const std::string& program) {
  // Nothing is found for no name (rather than each folder itself, which may not be run).
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    out.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return out;
}

// posix_spawnp, but the child's soft limit of open files is `files` before its program
// runs: posix_spawn has no such attribute.
int run_with_file_limit(pid_t& pid, const Command& command, const std::vector<FileAction>& actions, short flags,
                        char* const* argv, char* const* envp, rlim_t files) {
  CloneStart start{&actions, flags, program_paths(command.program), argv, envp, {}, 0};
  if (::getrlimit(RLIMIT_NOFILE, &start.files) != 0) return errno;
  start.files.rlim_cur = std::min(files, start.files.rlim_max);
  constexpr std::size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // No signal reaches the child before it has put every handler back to its default.
  sigset_t all, before;
  std::memset(&all, 0xff, sizeof all);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &before, _NSIG / 8);
  // This thread waits until the child runs its program or gives up (CLONE_VFORK).
  const int child = ::clone(clone_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_error = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, nullptr, _NSIG / 8);
  ::munmap(stack, kStack);
  if (child < 0) return clone_error;
  if (start.error != 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return start.error;
  }
  pid = child;
  return 0;
}

}  // namespace

Result<void> raise_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return std::unexpected(orvo::os_error(errno, kBare));
  if (files.rlim_cur >= files.rlim_max) return {};
  const rlim_t given = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return std::unexpected(orvo::os_error(errno, kBare));
  children_file_limit.store(given, std::memory_order_relaxed);
  return {};
}

Result<Child> spawn(const Command& command) {
  std::vector<std::string> argv_store;
  argv_store.reserve(command.args.size() + 1);
  argv_store.push_back(command.arg0.value_or(command.program));
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store = build_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  Child child;
  UniqueFd child_in, child_out, child_err;
  std::vector<FileAction> actions;

  struct Stream {
    Stdio mode;
    int target;
    UniqueFd* parent_end;
    UniqueFd* child_end;
    bool child_reads;
  };
  const Stream streams[] = {
      {command.in, STDIN_FILENO, &child.in_, &child_in, true},
      {command.out, STDOUT_FILENO, &child.out_, &child_out, false},
      {command.err, STDERR_FILENO, &child.err_, &child_err, false},
  };
  for (const auto& s : streams) {
    if (command.terminal) break;
    if (s.mode == Stdio::pipe) {
      if (int rc = make_pipe(*s.parent_end, *s.child_end, s.child_reads); rc != 0)
        return std::unexpected(orvo::os_error(rc, kBare));
      actions.push_back({.kind = FileAction::Kind::dup, .fd = s.child_end->get(), .target = s.target});
    } else if (s.mode == Stdio::null) {
      actions.push_back({.kind = FileAction::Kind::open,
                         .target = s.target,
                         .path = "/dev/null",
                         .flags = s.child_reads ? O_RDONLY : O_WRONLY});
    }
  }
  if (command.terminal) {
    // The session is made before the file actions run, so opening the terminal without
    // O_NOCTTY makes it the new session's controlling terminal.
    actions.push_back(
        {.kind = FileAction::Kind::open, .target = STDIN_FILENO, .path = command.terminal->c_str(), .flags = O_RDWR});
    actions.push_back({.kind = FileAction::Kind::dup, .fd = STDIN_FILENO, .target = STDOUT_FILENO});
    actions.push_back({.kind = FileAction::Kind::dup, .fd = STDIN_FILENO, .target = STDERR_FILENO});
  }
  if (command.cwd) actions.push_back({.kind = FileAction::Kind::chdir, .path = command.cwd->c_str()});
  // Descriptors opened elsewhere without close-on-exec must not leak into the child: a
  // stray copy of another child's pipe would hold that pipe open.
  actions.push_back({.kind = FileAction::Kind::close_from, .fd = 3});

  // A session leader also leads its group, and may not be moved to another one.
  short flags = 0;
  if (command.terminal || command.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
  }

  pid_t pid = -1;
  const rlim_t files = children_file_limit.load(std::memory_order_relaxed);
  const int rc = files == RLIM_INFINITY
                     ? run_posix_spawn(pid, command, actions, flags, argv.data(), envp.data())
                     : run_with_file_limit(pid, command, actions, flags, argv.data(), envp.data(), files);
  if (rc != 0) return std::unexpected(orvo::os_error(rc, kBare));
  child.pid_ = pid;
  child.own_session_ = command.new_session || command.terminal.has_value();
  child.own_group_ = command.own_process_group || child.own_session_;
  LiveChildren::instance().add(pid, child.own_session_ ? Lead::session
                                    : child.own_group_ ? Lead::group
                                                       : Lead::nothing);
  return child;
}

Error CommunicateError::to_error(std::string message) const {
  if (stage == Stage::timed_out) return Error(std::move(message), ErrorKind::timed_out);
  if (stage == Stage::stopped) return Error(std::move(message));
  return orvo::os_error(os_error, kBare).context(std::move(message));
}

std::expected<Output, CommunicateError> communicate(Child& child, const CommunicateOptions& options) {
  using Clock = std::chrono::steady_clock;
  using Stage = CommunicateError::Stage;
  std::optional<Clock::time_point> deadline;
  if (options.limit) deadline = Clock::now() + *options.limit;

  // A pidfd lets poll wake up when the child ends; without one, the status is polled on
  // a short tick.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child.pid(), 0)));
  constexpr int kTickMs = 40;

  UniqueFd& in = child.stdin_pipe();
  UniqueFd& out = child.stdout_pipe();
  UniqueFd& err = child.stderr_pipe();
  std::size_t written = 0;
  if (in) {
    if (options.input.empty()) in.reset();
    else fcntl(in.get(), F_SETFL, fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  }

  Output result;
  char buf[8192];
  auto read_into = [&](UniqueFd& fd, std::string& sink, std::size_t cap) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      std::size_t keep = sink.size() < cap ? std::min<std::size_t>(static_cast<std::size_t>(n), cap - sink.size()) : 0;
      sink.append(buf, keep);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();  // end of file, or a read error: keep what was read
    }
  };

  // The child is left unreaped until the end, so that its group stays ours to signal
  // while a descendant still holds its pipes.
  for (;;) {
    std::optional<ExitStatus> status;
    if (int e = child.peek_status(status)) return std::unexpected(CommunicateError{Stage::wait, e});
    const bool ended = status.has_value();
    if (ended && !out && !err) break;

    int timeout = -1;
    if (deadline) {
      if (Clock::now() >= *deadline) {
        if (!ended) {
          child.kill();
          (void)child.reap(0);
          return std::unexpected(CommunicateError{Stage::timed_out, 0});
        }
        // The child is done; what still holds its pipes is a descendant.
        if (child.owns_group()) ::kill(-child.pid(), SIGKILL);
        break;
      }
      timeout = milliseconds_until(*deadline);
    }
    if (!ended && !pidfd) timeout = timeout < 0 ? kTickMs : std::min(timeout, kTickMs);

    pollfd fds[5];
    int nfds = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_stop = -1;
    if (out) i_out = nfds, fds[nfds++] = {out.get(), POLLIN, 0};
    if (err) i_err = nfds, fds[nfds++] = {err.get(), POLLIN, 0};
    if (in) i_in = nfds, fds[nfds++] = {in.get(), POLLOUT, 0};
    if (options.stop >= 0) i_stop = nfds, fds[nfds++] = {options.stop, POLLIN, 0};
    if (pidfd && !ended) fds[nfds++] = {pidfd.get(), POLLIN, 0};
    if (nfds == 0) {
      // Only waiting for the child, without a way to be woken: sleep one tick.
      timeout = timeout < 0 ? kTickMs : std::min(timeout, kTickMs);
    }
    int r = ::poll(fds, static_cast<nfds_t>(nfds), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CommunicateError{Stage::wait, errno});
    }
    if (i_stop >= 0 && fds[i_stop].revents) {
      child.kill();
      (void)child.reap(0);
      return std::unexpected(CommunicateError{Stage::stopped, 0});
    }
    if (i_out >= 0 && fds[i_out].revents) read_into(out, result.stdout_bytes, options.stdout_cap);
    if (i_err >= 0 && fds[i_err].revents) read_into(err, result.stderr_bytes, options.stderr_cap);
    if (i_in >= 0 && fds[i_in].revents) {
      SigpipeBlock block;
      ssize_t n = ::write(in.get(), options.input.data() + written, options.input.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        if (written == options.input.size()) in.reset();
      } else if (n == 0) {
        return std::unexpected(CommunicateError{Stage::write_input, EIO});
      } else if (errno != EINTR && errno != EAGAIN) {
        return std::unexpected(CommunicateError{Stage::write_input, errno});
      }
    }
  }
  in.reset();
  out.reset();
  err.reset();
  if (int e = child.reap(0)) return std::unexpected(CommunicateError{Stage::wait, e});
  result.status = *child.status_;
  return result;
}

namespace {

Error communicate_error(const CommunicateError& e, std::optional<std::chrono::milliseconds> limit) {
  switch (e.stage) {
    case CommunicateError::Stage::write_input: return e.to_error("could not write to process");
    case CommunicateError::Stage::wait: return e.to_error("could not wait for process");
    case CommunicateError::Stage::stopped: return e.to_error("process was stopped");
    case CommunicateError::Stage::timed_out: break;
  }
  auto secs = limit ? std::chrono::duration_cast<std::chrono::seconds>(*limit).count() : 0;
  return e.to_error(fmt::format("process timed out after {} seconds", secs));
}

}  // namespace

Result<Output> run(Command command, const RunOptions& options) {
  command.in = options.input ? Stdio::pipe : Stdio::null;
  command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  auto child = options.spawner ? options.spawner(command) : spawn(command);
  if (!child) return std::unexpected(std::move(child.error()).context("could not start process"));
  CommunicateOptions co;
  if (options.input) co.input = *options.input;
  co.limit = options.limit;
  co.stdout_cap = options.stdout_cap;
  co.stderr_cap = options.stderr_cap;
  auto out = communicate(*child, co);
  if (!out) return std::unexpected(communicate_error(out.error(), options.limit));
  return std::move(*out);
}

Result<ProcessOutput> run_process(Command command, std::chrono::seconds limit, Spawner spawner,
                                  std::optional<std::string> input) {
  command.own_process_group = true;
  RunOptions options;
  options.input = std::move(input);
  options.spawner = spawner;
  options.limit = limit;
  options.stdout_cap = kStdoutCap;
  options.stderr_cap = kStderrCap;
  return run(std::move(command), options);
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
      if (j == text.size()) break;  // unfinished sequence: dropped to the end
      i = j;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string failure_text(const ProcessOutput& output) {
  std::string cleaned = strip_ansi(utf8::lossy(output.stderr_bytes));
  std::string_view text = utf8::trim(cleaned);
  if (text.empty()) return "process exited with " + output.status.to_string();
  constexpr std::size_t kMaxChars = 4000;
  std::string_view head = utf8::truncate_chars(text, kMaxChars);
  std::string out(head);
  if (head.size() < text.size()) out += "\n\u2026output truncated";
  return out;
}

}  // namespace orvo::process
