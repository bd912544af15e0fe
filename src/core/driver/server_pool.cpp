// Keys of the pools of shared agent servers, and the guardian that ties each server to
// the daemon's life.

#include "core/driver/server_pool.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/lines.h"
#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "platform/process_info.h"

namespace orvo::driver {

namespace fs = std::filesystem;

fs::path key_path(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// ---------------------------------------------------------------------------------
// The guardian.

// Ties the server to the guardian's standard input: the end of that input (the daemon
// closing the pipe or dying) or a HUP, INT or TERM to the guardian terminates the server,
// and the server's end ends the guardian at once, with the server's own exit status. A
// server still running when the grace (the first argument, in milliseconds) has passed
// after its SIGTERM is killed: with the daemon gone, nobody else would end it.
//
// It waits for whichever ends first: the server, or the reader of its input (a trapped
// signal ends that wait too); then, stopping the server, for the server or the timer of
// the grace, through signals. Every decision comes from the shell's own record of its
// jobs (`wait -n -p` names the job that ended), never from looking at a process id: the
// shell reaps its children as they end, and an id it has reaped may already belong to
// another program. So the guardian signals its jobs only as `kill %N`, which the shell
// skips for a job it has seen end (the server is job 1, the reader job 2; the timer is
// the current job while it runs), and it waits for its helpers before it exits. Its own
// messages (a job's end, say) go nowhere; the server keeps the standard error. A
// function of the user's environment never stands in for a builtin it relies on.
const std::string_view guardian_script = R"(
unset -f kill wait read printf sleep
grace=$1
shift
trap : HUP INT TERM
wait_for() {
  ended=
  until [ -n "$ended" ]; do
    wait -n -p ended "$@"
    status=$?
    if [ -z "$ended" ] && [ "$status" -le 128 ]; then break; fi
  done
}
exec 3<&0 4>&2 2>/dev/null </dev/null
"$@" </dev/null 2>&4 3<&- 4>&- &
server=$!
{ while IFS= read -r _; do :; done; } <&3 >/dev/null 3<&- 4>&- &
reader=$!
exec 3<&- 4>&-
ended=
wait -n -p ended "$server" "$reader"
status=$?
if [ "$ended" != "$server" ]; then
  if [ "$ended" = "$reader" ]; then reader=; fi
  kill -TERM %1
  printf -v ms %03d $((grace % 1000))
  sleep "$((grace / 1000)).$ms" >/dev/null &
  wait_for "$server" "$!"
  if [ "$ended" = "$server" ]; then
    kill -KILL %+
  else
    kill -KILL %1
    wait_for "$server"
  fi
fi
if [ -n "$reader" ]; then kill -KILL %2; fi
wait
exit "$status"
)";

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kMaxServerLine = 65536;

}  // namespace

process::Command guarded_command(const fs::path& executable, std::vector<std::string> args, std::string_view name,
                                 std::chrono::milliseconds grace) {
  // The script needs bash (`wait -n -p`, `printf -v`); started as sh it runs in POSIX
  // mode, which reads no start-up file named by the user's environment (BASH_ENV).
  process::Command command = command_env::command("/bin/bash");
  command.arg0 = "/bin/sh";
  command.args = {"-c", std::string(guardian_script), std::string(name),
                  std::to_string(std::max<long long>(grace.count(), 0)), executable.string()};
  for (std::string& a : args) command.args.push_back(std::move(a));
  command.in = command.out = command.err = process::Stdio::pipe;
  command.own_process_group = true;
  return command;
}

Result<std::optional<process::ExitStatus>> ServerProcess::poll_locked() { return child_.peek(); }

bool ServerProcess::running() {
  std::lock_guard lock(mu_);
  auto st = poll_locked();
  if (!st || *st) return false;
  if (!server_) return true;
  pollfd p{server_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void ServerProcess::watch_server() {
  std::lock_guard lock(mu_);
  if (server_ || child_.reaped()) return;
  // The guardian's children are the server and the reader of its input, a copy of the
  // guardian that runs no program of its own (and, once it stops the server, the timer of
  // the grace). Each is looked at through a pidfd opened first: what is read of a process
  // id counts only while that pidfd's process still runs, as an id that is freed may be
  // taken by another process in between.
  auto own = platform::command_line(pid_);
  auto children = platform::child_processes(pid_);
  if (!own || !children) return;
  for (pid_t child : *children) {
    process::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (!pidfd) continue;
    auto parent = platform::parent_process(child);
    auto line = platform::command_line(child);
    if (!parent || *parent != pid_ || !line || *line == *own) continue;
    pollfd p{pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) continue;
    server_ = std::move(pidfd);
    return;
  }
}

void ServerProcess::end_locked(std::chrono::milliseconds grace) {
  // A failed look leaves the guardian alone: its id may no longer be ours.
  auto ended = child_.has_ended();
  if (!ended || *ended) return;
  ::kill(-pid_, SIGTERM);
  // The stop has begun: from now the guardian has the grace to end, then it and its
  // group are killed.
  if (auto begun = process::EventFd::create()) {
    begun->signal();
    if (child_.wait_ended(begun->fd(), grace)) return;
  }
  child_.kill();
  (void)child_.wait_ended();
}

void ServerProcess::terminate_locked(std::chrono::milliseconds grace) {
  if (child_.reaped()) return;
  end_locked(grace);
  child_.stdin_pipe().reset();
  (void)child_.wait();
}

void ServerProcess::abandon_locked() {
  child_.stdin_pipe().reset();
  // The group outlives a guardian that was killed from outside, and a tool the server
  // started may ignore SIGTERM; whatever is left of it goes too, so nothing keeps
  // running. Not once the guardian is reaped: its id, and the group's, may be another's.
  child_.kill();
  (void)child_.wait();
}

void read_server_lines(process::UniqueFd fd, Sender<std::string> out) {
  // A line past the cap is cut to its first kMaxServerLine bytes and passed on when it
  // ends, in its place.
  lines::Splitter splitter(kMaxServerLine, lines::Splitter::Policy{.overlong = lines::Splitter::Overlong::keep_prefix,
                                                                   .report = lines::Splitter::Report::at_line_end});
  std::vector<lines::Frame> frames;
  auto pass_on = [&] {
    for (lines::Frame& f : frames) {
      // A cut line, like a whole one, loses a "\r" at its end.
      if (f.kind == lines::Frame::Kind::too_long && f.text.ends_with('\r')) f.text.pop_back();
      (void)out.send(utf8::lossy(f.text));
    }
    frames.clear();
  };
  char buffer[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), frames);
    pass_on();
  }
  splitter.finish(frames);
  pass_on();
}

std::optional<std::uint16_t> loopback_url_port(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || utf8::ascii_lower(url.substr(0, colon)) != "http") return std::nullopt;
  url.remove_prefix(colon + 1);
  if (!url.starts_with("//")) return std::nullopt;
  url.remove_prefix(2);
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon == std::string_view::npos || authority.substr(0, port_colon) != "127.0.0.1") return std::nullopt;
  std::string_view digits = authority.substr(port_colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // The scheme's default port counts as none, as URL parsing drops it.
  if (port > 65535 || port == 80) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace orvo::driver
