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

#include <fmt/format.h>

#include "base/lines.h"
#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "net/socket.h"
#include "platform/process_info.h"
#include "protocol/i18n.h"

namespace orvo::driver {

namespace fs = std::filesystem;

fs::path key_path(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// ---------------------------------------------------------------------------------
// The guardian.

// Ties the server to the guardian's standard input and reports the server's end. The
// server is stopped by a SIGTERM to the group (the daemon's stop, or its sweeper when the
// daemon dies) or by the end of that input (the daemon closed the pipe or died): the
// reader of the input then sends SIGTERM to the group itself and, when the grace (the
// first argument, in milliseconds) has passed and the group still runs, SIGKILL: with the
// daemon gone, nobody else would end a server that ignores SIGTERM. The guardian ends
// with the server, at once, with the server's own exit status.
//
// Written for how bash runs it. The guardian waits for nothing but its server, by its id
// (`wait <pid>`), which bash answers from the status it keeps even after the job has left
// its job table. It ignores HUP, INT and TERM once it has started its jobs: a trapped
// signal that cuts a wait short just as the awaited child ends (a SIGTERM to the group
// does both) can lose that child's status, and the wait then never returns. Until then
// they are caught, not ignored, so that the server gets their default actions, and one
// that came before the server was started is passed on to the group. The reader ignores
// them too, so a SIGTERM to the group never ends the grace it keeps; its timer is the time
// limit of a read from its input opened anew for writing as well (so that input never
// ends), which leaves no process of its own behind. Nothing is signalled by a process id:
// the group as `kill 0` from one of its own members, and the reader as a job
// (`kill %?IFS`), which the shell skips once it has seen it end. Its own messages go
// nowhere; the server keeps the standard error. A function of the user's environment
// never stands in for a builtin it relies on.
const std::string_view guardian_script = R"(
unset -f kill wait read printf
printf -v ms %03d $(($1 % 1000))
grace=$(($1 / 1000)).$ms
shift
stop=
trap 'stop=1' HUP INT TERM
exec 3<&0 4>&2 2>/dev/null </dev/null
{ trap '' HUP INT TERM; while IFS= read -r _; do :; done; kill -TERM 0; read -t "$grace" _ <>/dev/stdin; [ $? -le 128 ] || kill -KILL 0; } <&3 >/dev/null 3<&- 4>&- &
"$@" </dev/null 2>&4 3<&- 4>&- &
server=$!
trap '' HUP INT TERM
exec 3<&- 4>&-
if [ -n "$stop" ]; then kill -TERM 0; fi
wait "$server"
status=$?
kill -KILL %?IFS
wait
exit "$status"
)";

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kMaxServerLine = 65536;

// Whether the process of the pidfd has ended; the system's error where the look failed.
Result<bool> pidfd_ended(const process::UniqueFd& pidfd) {
  pollfd p{pidfd.get(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, 0);
    if (ready >= 0) return ready != 0;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

// The first of the candidates that `accepts` (given its id: a Result<bool>) and that
// still runs after it was looked at: a pidfd on it, opened before the look, so that what
// is read of an id counts only for the process that held it throughout (a freed id may be
// taken by another process in between). Empty when none is; the first look's error where
// none is found and a candidate that still runs could not be looked at (a shortage of
// descriptors, say): it may have been the one. A look the system refused for want of
// permission gives way to any other failed look, which may pass when made again.
template <class Accepts>
Result<process::UniqueFd> first_running(const std::vector<pid_t>& candidates, Accepts&& accepts) {
  std::optional<Error> failed;
  auto failure = [&failed](Error e) {
    if (!failed || (failed->kind() == ErrorKind::permission_denied && e.kind() != ErrorKind::permission_denied))
      failed = std::move(e);
  };
  for (pid_t candidate : candidates) {
    process::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, candidate, 0)));
    if (!pidfd) {
      if (errno != ESRCH) failure(os_error(errno));
      continue;
    }
    Result<bool> accepted = accepts(candidate);
    auto ended = pidfd_ended(pidfd);
    if (!ended) {
      failure(std::move(ended.error()));
      continue;
    }
    // One that has ended counts for nothing, whatever was read of its id.
    if (*ended) continue;
    if (!accepted) {
      failure(std::move(accepted.error()));
      continue;
    }
    if (*accepted) return pidfd;
  }
  if (failed) return std::unexpected(std::move(*failed));
  return process::UniqueFd{};
}

}  // namespace

process::Command guarded_command(const fs::path& executable, std::vector<std::string> args, std::string_view name,
                                 std::chrono::milliseconds grace) {
  // The script needs bash (`printf -v`, `read -t` with a fraction, jobs named by their
  // text); started as sh it runs in POSIX mode, which reads no start-up file named by the
  // user's environment (BASH_ENV). A grace of at least a millisecond: a time limit of 0
  // would make the read only look for input, and the grace never end.
  process::Command command = command_env::command("/bin/bash");
  command.arg0 = "/bin/sh";
  command.args = {"-c", std::string(guardian_script), std::string(name),
                  std::to_string(std::max<long long>(grace.count(), 1)), executable.string()};
  for (std::string& a : args) command.args.push_back(std::move(a));
  command.in = command.out = command.err = process::Stdio::pipe;
  command.own_process_group = true;
  return command;
}

Result<std::optional<process::ExitStatus>> ServerProcess::poll_locked() { return child_.peek(); }

Result<bool> ServerProcess::running() {
  std::lock_guard lock(mu_);
  auto st = poll_locked();
  if (!st) return std::unexpected(std::move(st.error()).context("could not check that the agent server still runs"));
  if (*st) return false;
  if (watched()) find_server_locked();
  if (server_) {
    auto ended = pidfd_ended(server_);
    if (!ended)
      return std::unexpected(std::move(ended.error()).context("could not check that the agent server still runs"));
    if (*ended) return false;
  }
  if (!refusal_.empty()) return false;
  if (!listener_) return true;
  // Only the kernel's word that the socket of that cookie is gone ends the server; a look
  // that fails (no descriptor for it, no memory for the answer) says nothing of it.
  auto still = net::loopback_listener(port_, *listener_);
  if (!still) {
    return std::unexpected(std::move(still.error())
                               .context(fmt::format("could not check that the agent server still listens on "
                                                    "local port {}",
                                                    port_)));
  }
  return still->has_value();
}

Result<bool> ServerProcess::server_ended() {
  std::lock_guard lock(mu_);
  if (watched()) find_server_locked();
  if (!server_) return false;
  return pidfd_ended(server_);
}

Result<void> require_running(Result<bool> running) {
  if (!running) return std::unexpected(std::move(running.error()));
  if (!*running) return fail(i18n::translate("errors.agent_exited"));
  return {};
}

Result<std::optional<std::string>> ServerProcess::watch_server(std::uint16_t port) {
  std::lock_guard lock(mu_);
  if (watched()) return listener_ ? std::nullopt : std::optional<std::string>(refusal_);
  port_ = port;
  find_server_locked();
  if (child_.reaped()) return std::optional<std::string>("the server has ended");
  // The socket that listens there now is the server's only when a process of the
  // guardian's group holds it: the group is the guardian's for as long as the guardian
  // is not reaped.
  auto found = net::loopback_listener(port);
  if (!found) return std::unexpected(std::move(found.error()).context("could not look at the server's socket"));
  if (!*found) {
    refusal_ = fmt::format("nothing listens on local port {}", port);
    return refusal_;
  }
  const std::uint64_t inode = (*found)->inode;
  auto members = process::group_members(pid_);
  if (!members) {
    return std::unexpected(std::move(members.error()).context("could not look at the processes of the server's group"));
  }
  auto holder = first_running(*members, [&](pid_t member) -> Result<bool> {
    auto holds = platform::holds_socket(member, inode);
    if (!holds || !*holds) return holds;
    return ::getpgid(member) == pid_;
  });
  const std::string unknown_holder = fmt::format("could not look at which process holds the socket on local port {}",
                                                 port);
  // A process of the group whose descriptors may not be read (another user's, or the
  // server itself where it is not dumpable) may hold the socket: that will not change,
  // so the port is refused, saying why.
  if (!holder && holder.error().kind() == ErrorKind::permission_denied) {
    refusal_ = unknown_holder + ": " + holder.error().chain_text();
    return refusal_;
  }
  if (!holder) return std::unexpected(std::move(holder.error()).context(unknown_holder));
  if (!*holder) {
    refusal_ = fmt::format("the socket listening on local port {} is not the server's", port);
    return refusal_;
  }
  listener_ = (*found)->cookie;
  return std::nullopt;
}

void ServerProcess::find_server_locked() {
  if (server_sought_ || child_.reaped()) return;
  // The guardian's children are the server and the reader of its input, a copy of the
  // guardian that runs no program of its own (its grace timer is a read, not a process).
  // A kernel that lists no children makes the look, and the guardian's end counts.
  auto own = platform::command_line(pid_);
  if (!own) return;
  auto children = platform::child_processes(pid_);
  if (!children) {
    server_sought_ = children.error().kind() == ErrorKind::not_found;
    return;
  }
  auto server = first_running(*children, [&](pid_t child) -> Result<bool> {
    auto parent = platform::parent_process(child);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto line = platform::command_line(child);
    if (!line) return std::unexpected(std::move(line.error()));
    return *parent == pid_ && *line != *own;
  });
  if (!server) return;
  server_ = std::move(*server);
  server_sought_ = true;
}

void ServerProcess::end_locked(std::chrono::milliseconds grace) {
  // A failed look leaves the guardian alone: its id may no longer be ours.
  auto ended = child_.has_ended();
  if (!ended || *ended) return;
  ::kill(-pid_, SIGTERM);
  // From now the guardian has the grace to end, then it and its group are killed.
  if (child_.wait_ended_within(grace)) return;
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
