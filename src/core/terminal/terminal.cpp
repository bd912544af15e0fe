#include "core/terminal/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "core/server/event_hub.h"

namespace orvo::terminal::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the output thread shares with its terminal.
struct DaemonTerminal::Shared {
  std::mutex mutex;      // guards child
  process::Child child;  // the shell; reaped by whoever first sees it exit
  std::atomic<bool> closed{false};
  process::EventFd wake;  // signalled when the terminal is dropped
};

namespace {

constexpr std::size_t kReadSize = 32768;
constexpr std::chrono::milliseconds kRetryPause{4};

winsize size_of(std::uint16_t cols, std::uint16_t rows) {
  winsize w{};
  w.ws_col = std::max<std::uint16_t>(cols, 2);
  w.ws_row = std::max<std::uint16_t>(rows, 1);
  w.ws_xpixel = static_cast<unsigned short>(w.ws_col * 8);
  w.ws_ypixel = static_cast<unsigned short>(w.ws_row * 16);
  return w;
}

// Shells of dropped terminals, until they are reaped: each got SIGHUP at the drop. A
// shell is reaped once it has ended and nothing else runs in its session; whatever of
// the session is still there at the deadline (the shell, its jobs in groups of their own)
// gets SIGKILL. Until then the unreaped shell keeps its session's id taken, so that id is
// safe to signal. One thread serves them all while there are any. Never destroyed, so the
// thread may outlive main.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper;
    return *reaper;
  }

  void add(process::Child child, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    shells_.push_back(Shell{std::move(child), deadline, false});
    if (running_) return;
    auto started = spawn_named("orvo-daemon-terminal-reaper", [this] { run(); });
    if (started) {
      running_ = true;
      started->detach();
    } else {
      // No thread: the shell is killed and reaped here instead.
      for (Shell& s : shells_) {
        s.child.kill();
        (void)s.child.wait();
      }
      shells_.clear();
    }
  }

  void wait_until_empty() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return shells_.empty(); });
  }

 private:
  struct Shell {
    process::Child child;
    Clock::time_point deadline;
    bool killed = false;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (!shells_.empty()) {
      const auto now = Clock::now();
      std::erase_if(shells_, [&](Shell& s) {
        auto ended = s.child.has_ended();
        if (!ended) return true;  // not ours to wait for any more
        if (!s.killed && now >= s.deadline) {
          s.child.kill();
          s.killed = true;
        }
        // Once killed, a process that takes its time to go does not hold the reaper.
        if (!*ended || (!s.killed && s.child.session_has_others())) return false;
        (void)s.child.wait();
        return true;
      });
      if (shells_.empty()) break;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
    }
    running_ = false;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Shell> shells_;
  bool running_ = false;
};

struct OutputThread {
  process::UniqueFd fd;  // the duplicate of the master side
  std::shared_ptr<DaemonTerminal::Shared> shared;
  server::RequestContext publisher;

  void publish(std::string_view kind, json::Value payload) {
    publisher.hub->publish(publisher.session_id, publisher.runtime_id,
                           RuntimeEvent{std::string(kind), std::move(payload)}, false);
  }

  // Waits until the master is readable or the terminal is dropped.
  void wait() {
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {shared->wake.fd(), POLLIN, 0}};
    (void)::poll(fds, 2, -1);
  }

  // Left unreaped: its session's id stays taken until the terminal is dropped, so what
  // the shell left running in the session can still be ended then.
  bool shell_exited() {
    std::lock_guard lock(shared->mutex);
    auto ended = shared->child.has_ended();
    return !ended || *ended;
  }

  void run() {
    std::vector<char> buffer(kReadSize);
    server::EventTails tails;
    while (!shared->closed.load(std::memory_order_acquire)) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        tails.begin("terminalOutput");
        std::string& text = tails.text();
        text += R"({"data":")";
        text += base64::encode(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        text += R"("})";
        tails.end();
        publisher.hub->publish_all(publisher.session_id, publisher.runtime_id, tails, false);
        continue;
      }
      if (n == 0) {
        publish("terminalExited", nullptr);
        return;
      }
      const int err = errno;
      if (err == EAGAIN || err == EINTR || err == ETIMEDOUT) {
        wait();
      } else if (err == EIO) {
        // The shell's side is closed: the shell has ended, or has not opened it yet.
        if (shell_exited()) {
          publish("terminalExited", nullptr);
          return;
        }
        (void)shared->wake.wait_for(kRetryPause);
      } else {
        publish("terminalError", json::Value(os_error(err).message()));
        return;
      }
    }
  }
};

Error write_failure(Error cause) { return std::move(cause).context("write terminal input"); }

}  // namespace

Result<std::unique_ptr<DaemonTerminal>> DaemonTerminal::open(const fs::path& cwd, std::uint16_t cols,
                                                             std::uint16_t rows, server::RequestContext publisher,
                                                             TerminalOptions options) {
  std::error_code ec;
  if (!fs::is_directory(cwd, ec)) return fail("terminal working directory does not exist: " + cwd.string());

  process::Command command(utf8::lossy(command_env::default_terminal_shell().string()), {"-l"});
  command.cwd = cwd;
  for (const auto& [name, value] : command_env::shell_environment()) {
    command.env.emplace_back(utf8::lossy(name), utf8::lossy(value));
  }
  command.env.emplace_back("TERM", "xterm-256color");
  command.env.emplace_back("COLORTERM", "truecolor");

  const std::string spawn_context = "spawn terminal in " + cwd.string();
  auto pty_error = [&](int err) { return std::unexpected(os_error(err).context(spawn_context)); };
  // Non-blocking: the output thread waits in poll, where a drop can wake it.
  process::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master) return pty_error(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return pty_error(errno);
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return pty_error(rc);
  const winsize size = size_of(cols, rows);
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) return pty_error(errno);
  command.terminal = fs::path(name);

  // Every descriptor the terminal needs is made before its shell starts: one the system
  // refuses for a moment fails this open alone, and starts no shell only to end it.
  auto wake = process::EventFd::create();
  if (!wake) return std::unexpected(std::move(wake.error()).context("create terminal wake-up eventfd"));
  process::UniqueFd reader(::fcntl(master.get(), F_DUPFD_CLOEXEC, 3));
  if (!reader) return std::unexpected(os_error(errno).context("clone terminal output"));

  auto child = command_env::spawn(command);
  if (!child) return std::unexpected(std::move(child.error()).context(spawn_context));

  std::unique_ptr<DaemonTerminal> terminal(new DaemonTerminal);
  terminal->options_ = options;
  terminal->shell_pid_ = child->pid();
  terminal->shared_ = std::shared_ptr<Shared>(new Shared{{}, std::move(*child), {false}, std::move(*wake)});
  terminal->master_ = std::move(master);

  auto thread = spawn_named(
      "orvo-daemon-terminal-output",
      [out = OutputThread{std::move(reader), terminal->shared_, std::move(publisher)}]() mutable { out.run(); });
  if (!thread) return std::unexpected(std::move(thread.error()).context("start terminal output thread"));
  terminal->output_thread_ = std::move(*thread);
  return terminal;
}

Result<void> DaemonTerminal::write(std::string_view data) {
  if (data.empty()) return {};
  std::lock_guard lock(write_mutex_);
  const auto deadline = Clock::now() + options_.write_limit;
  while (!data.empty()) {
    const ssize_t n = ::write(master_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(write_failure(Error("failed to write whole buffer")));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(write_failure(os_error(errno)));
    // The terminal's input queue is full: the shell is not reading.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected(write_failure(Error(
          fmt::format("the terminal took no input for {} ms", options_.write_limit.count()), ErrorKind::timed_out)));
    }
    pollfd p{master_.get(), POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
  }
  return {};
}

void DaemonTerminal::resize(std::uint16_t cols, std::uint16_t rows) {
  const winsize size = size_of(cols, rows);
  (void)::ioctl(master_.get(), TIOCSWINSZ, &size);
}

DaemonTerminal::~DaemonTerminal() {
  if (!shared_) return;
  shared_->closed.store(true, std::memory_order_release);
  shared_->wake.signal();
  {
    // Only a shell nobody has reaped yet: the pid of a reaped one may belong to another
    // program by now.
    std::lock_guard lock(shared_->mutex);
    if (!shared_->child.reaped() && shared_->child.pid() > 0) {
      ::kill(-shared_->child.pid(), SIGHUP);
      ::kill(shared_->child.pid(), SIGHUP);
    }
  }
  if (output_thread_.joinable()) output_thread_.join();
  master_.reset();
  process::Child shell;
  {
    std::lock_guard lock(shared_->mutex);
    shell = std::move(shared_->child);
  }
  if (shell.pid() > 0 && !shell.reaped())
    Reaper::instance().add(std::move(shell), Clock::now() + options_.hangup_grace);
}

void wait_for_dropped_shells() { Reaper::instance().wait_until_empty(); }

}  // namespace orvo::terminal::platform
