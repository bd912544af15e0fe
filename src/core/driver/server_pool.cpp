// Keys of the pools of shared agent servers, and the guardian that ties each server to
// the daemon's life.

#include "core/driver/server_pool.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/lines.h"
#include "base/utf8.h"
#include "core/command_env/command_env.h"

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
// closing the pipe or dying) terminates the server, and the server's death ends the
// guardian within about a second, with the server's own exit status. A server still
// running when the grace (the first argument, in milliseconds) has passed after its
// SIGTERM is killed: with the daemon gone, nobody else would end it.
const std::string_view guardian_script = R"(
grace=$1
shift
parent=$$
child=
watcher=
cleanup() {
  trap - EXIT HUP INT TERM
  if [ -n "$watcher" ]; then kill -TERM "$watcher" 2>/dev/null || true; fi
  status=0
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
    ticks=$(( (grace + 99) / 100 ))
    while kill -0 "$child" 2>/dev/null; do
      if [ "$ticks" -le 0 ]; then
        kill -KILL "$child" 2>/dev/null || true
        break
      fi
      sleep 0.1
      ticks=$((ticks - 1))
    done
    wait "$child" 2>/dev/null
    status=$?
  fi
  exit "$status"
}
trap cleanup EXIT HUP INT TERM
"$@" </dev/null &
child=$!
(
  while kill -0 "$child" 2>/dev/null; do sleep 1; done
  kill -TERM "$parent" 2>/dev/null || true
) &
watcher=$!
while IFS= read -r _; do :; done
)";

namespace {

// The guardian's standard streams can only be pipes or the null device here; a system
// without bash falls back to its sh.
fs::path guardian_shell() {
  std::error_code ec;
  return fs::exists("/bin/bash", ec) ? fs::path("/bin/bash") : fs::path("/bin/sh");
}

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kMaxServerLine = 65536;

}  // namespace

process::Command guarded_command(const fs::path& executable, std::vector<std::string> args, std::string_view name,
                                 std::chrono::milliseconds grace) {
  process::Command command = command_env::command(guardian_shell());
  // Debian's sh (dash) does not reap the server while it waits in `read`, so the watcher
  // would see a zombie forever; bash started as sh does, and stays POSIX.
  command.arg0 = "/bin/sh";
  command.args = {"-c", std::string(guardian_script), std::string(name),
                  std::to_string(std::max<long long>(grace.count(), 0)), executable.string()};
  for (std::string& a : args) command.args.push_back(std::move(a));
  command.in = command.out = command.err = process::Stdio::pipe;
  command.own_process_group = true;
  return command;
}

Result<std::optional<process::ExitStatus>> ServerProcess::poll_locked() { return child_.try_wait(); }

bool ServerProcess::running() {
  std::lock_guard lock(mu_);
  auto st = poll_locked();
  return st && !*st;
}

void ServerProcess::terminate_locked(std::chrono::milliseconds grace) {
  if (child_.reaped()) return;
  if (!child_.terminate(SIGTERM, grace)) {
    child_.kill();
    (void)child_.wait();
  }
  child_.stdin_pipe().reset();
}

void ServerProcess::abandon_locked() {
  child_.stdin_pipe().reset();
  // The group outlives a guardian that was killed from outside; whatever is left of
  // it goes too, so nothing keeps running.
  ::kill(-pid_, SIGKILL);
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
