/*
 * Learns the user's login-shell environment and uses it to prepare and start child processes.
 * capture_from_shells tries each candidate shell, interactive then not, within one overall
 * deadline, having it write `env -0` into a private temporary file; parse_env0 turns those bytes
 * into pairs kept in a process-wide cache behind a shared mutex. search_directories, command and
 * spawn read that cache: the captured PATH leads the search, then the daemon's own PATH and fixed
 * folders, and spawn resolves a bare program name against the PATH prepared for the child.
 */
#include "core/command_env/command_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/paths.h"
#include "platform/user.h"

namespace orvo::command_env {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCaptureFileVar = "ORVO_SHELL_ENV_CAPTURE_FILE";
// Names set only to steer the capture shell; parse_env0 drops them so they never reach a child's
// environment.
constexpr std::string_view kCaptureVars[] = {kCaptureFileVar, "DISABLE_AUTO_UPDATE", "ZSH_TMUX_AUTOSTARTED",
                                             "ZSH_TMUX_AUTOSTART"};

struct Cache {
  std::shared_mutex mu;
  // Readers take a shared lock and copy; capture and set_shell_environment replace the pairs under
  // an exclusive lock.
  std::vector<EnvPair> pairs;  // empty: nothing captured
};

Cache& cache() {
  static Cache c;
  return c;
}

// What refresh_from_default_shell waits for the login shell.
struct DefaultCaptureLimits {
  std::mutex mu;
  detail::CaptureLimits limits;
};

DefaultCaptureLimits& default_capture_limits() {
  static DefaultCaptureLimits d;
  return d;
}

// Combined with the pid so capture file names differ across threads and processes.
std::atomic<std::uint64_t> capture_counter{0};

// Splits on ':' and skips empty segments, so "a::b:" gives a and b, with no entry for the current
// directory.
void append_path_list(std::vector<fs::path>& out, std::string_view list) {
  while (true) {
    auto colon = list.find(':');
    auto segment = list.substr(0, colon);
    if (!segment.empty()) out.emplace_back(segment);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
}

// Keeps the first copy of each path, so earlier entries keep their priority; the search is
// quadratic in the list length.
void dedupe(std::vector<fs::path>& dirs) {
  std::vector<fs::path> unique;
  unique.reserve(dirs.size());
  for (auto& d : dirs)
    if (std::find(unique.begin(), unique.end(), d) == unique.end()) unique.push_back(std::move(d));
  dirs = std::move(unique);
}

bool regular_file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::size_t component_count(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

// The last pair with the name wins.
std::optional<std::string> env_value(const std::vector<EnvPair>& pairs, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : pairs)
    if (k == name) found = v;
  return found;
}

// What execvp would run for a bare name on `path_list`, skipping empty segments.
std::optional<std::string> lookup_on_path(std::string_view name, std::string_view path_list) {
  std::vector<fs::path> dirs;
  append_path_list(dirs, path_list);
  for (const auto& d : dirs) {
    fs::path candidate = d / name;
    // A candidate must be a regular file the daemon may execute; the first match in list order
    // wins.
    if (regular_file_exists(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Creates the capture file new, private to the user, and closes it.
Result<fs::path> create_capture_file() {
  const fs::path dir = platform::temp_dir();
  for (int tries = 0; tries < 16; ++tries) {
    auto n = capture_counter.fetch_add(1);
    fs::path p = dir / (".orvo-shell-env-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    // O_EXCL makes open fail on any existing name, so the file is always new; mode 0600 keeps it
    // to the user.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    // A taken name moves on to the next counter value, up to 16 tries; any other error ends the
    // search.
    if (errno != EEXIST) return std::unexpected(os_error(errno, OsErrorText::description));
  }
  return fail("no free capture file name", ErrorKind::already_exists);
}

// Why an attempt captured nothing: its shell ran and gave nothing, or it never ran (no
// capture file or no process could be made, or no such shell).
enum class Miss { shell_failed, not_run };

std::expected<std::vector<EnvPair>, Miss> capture_attempt(const fs::path& shell, bool interactive,
                                                          std::chrono::steady_clock::time_point deadline,
                                                          std::chrono::milliseconds poll) {
  auto file = create_capture_file();
  if (!file) return std::unexpected(Miss::not_run);
  // The guard removes the file on every return below.
  TempFileGuard guard(*file);

  process::Command cmd(shell.string());
  if (interactive) cmd.args = {"-i", "-l", "-c"};
  else cmd.args = {"-l", "-c"};
  // The file's path reaches the command through the environment, so it is never spliced into the
  // command text.
  cmd.args.emplace_back("/usr/bin/env -0 > \"$ORVO_SHELL_ENV_CAPTURE_FILE\"");
  cmd.set_env(std::string(kCaptureFileVar), file->string());
  cmd.set_env("DISABLE_AUTO_UPDATE", "true");
  cmd.set_env("ZSH_TMUX_AUTOSTARTED", "true");
  cmd.set_env("ZSH_TMUX_AUTOSTART", "false");
  // Standard input is null, so a start-up script that reads input gets end of file instead of the
  // daemon's input.
  cmd.in = cmd.out = cmd.err = process::Stdio::null;
  cmd.own_process_group = true;
  auto child = command_env::spawn(cmd);
  if (!child) return std::unexpected(Miss::not_run);

  std::optional<process::ExitStatus> status;
  for (;;) {
    auto polled = child->try_wait();
    // try_wait gives an error or an optional status; an error is handled like the deadline
    // passing.
    if (polled && *polled) {
      status = **polled;
      break;
    }
    if (!polled || std::chrono::steady_clock::now() >= deadline) {
      // A shell stuck in its start-up may have started others: the whole group goes.
      child->kill();
      (void)child->wait();
      return std::unexpected(Miss::shell_failed);
    }
    std::this_thread::sleep_for(poll);
  }
  // A non-zero exit counts as a failed shell even if the file was written.
  if (!status->success()) return std::unexpected(Miss::shell_failed);

  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::unexpected(Miss::shell_failed);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(Miss::shell_failed);
  auto pairs = detail::parse_env0(bytes);
  // An empty capture is a failure, so an empty list never reaches the cache, where empty means
  // nothing captured.
  if (pairs.empty()) return std::unexpected(Miss::shell_failed);
  return pairs;
}

}  // namespace

// Priority order: the captured PATH, the daemon's PATH, user tool folders under home, then fixed
// system folders, first copy kept.
std::vector<fs::path> search_directories() {
  std::vector<fs::path> dirs;
  {
    std::shared_lock lock(cache().mu);
    if (auto path = env_value(cache().pairs, "PATH")) append_path_list(dirs, *path);
  }
  if (const char* own = std::getenv("PATH")) append_path_list(dirs, own);
  if (auto home = platform::home_dir()) {
    for (const char* sub : {".local/bin", ".bun/bin", ".cargo/bin", ".local/share/mise/shims", ".volta/bin"})
      dirs.push_back(*home / sub);
  }
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
    dirs.emplace_back(d);
  dedupe(dirs);
  return dirs;
}

std::optional<fs::path> find_executable(const fs::path& name) {
  // A name with several components, such as "bin/tool" or "/usr/bin/env", is checked as given; a
  // single component is searched in search_directories. Only regular-file existence is checked
  // here, not the execute bit.
  auto parts = component_count(name);
  if (parts == 0) return std::nullopt;
  if (parts > 1) {
    if (regular_file_exists(name)) return name;
    return std::nullopt;
  }
  for (const auto& dir : search_directories()) {
    fs::path candidate = dir / name;
    if (regular_file_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> child_search_path(const fs::path& program) {
  auto dirs = search_directories();
  // The program's own folder goes last, so tools beside it are found once the usual folders miss.
  if (auto parent = program.parent_path(); !parent.empty()) dirs.push_back(parent);
  dedupe(dirs);
  std::string joined;
  for (const auto& d : dirs) {
    const std::string& s = d.native();
    // A folder holding ':' cannot be written in a PATH list, so no PATH is offered at all and
    // command keeps the captured one.
    if (s.find(':') != std::string::npos) return std::nullopt;
    if (!joined.empty()) joined += ':';
    joined += s;
  }
  return joined;
}

std::vector<EnvPair> shell_environment() {
  std::shared_lock lock(cache().mu);
  return cache().pairs;
}

process::Command command(const fs::path& program) {
  process::Command cmd(program.string());
  cmd.env = shell_environment();
  if (auto path = child_search_path(program)) cmd.set_env("PATH", std::move(*path));
  return cmd;
}

Result<process::Child> spawn(const process::Command& command) {
  const process::Command* to_start = &command;
  process::Command resolved;
  if (!command.program.empty() && command.program.find('/') == std::string::npos) {
    // posix_spawnp would search the daemon's PATH; the child's own PATH is the one
    // that was prepared for it.
    std::optional<std::string> path_list = env_value(command.env, "PATH");
    // With clear_env set the daemon's PATH is not borrowed, so a command without its own PATH
    // finds nothing and fails with ENOENT.
    if (!path_list && !command.clear_env) {
      if (const char* own = std::getenv("PATH")) path_list = own;
    }
    auto found = lookup_on_path(command.program, path_list.value_or(""));
    if (!found) return std::unexpected(os_error(ENOENT, OsErrorText::description));
    resolved = command;
    // arg0 keeps the bare name the caller gave unless one was already set, while program becomes
    // the resolved path.
    if (!resolved.arg0) resolved.arg0 = command.program;
    resolved.program = std::move(*found);
    to_start = &resolved;
  }

  // SIGCHLD is unblocked in this thread only for the length of process::spawn, and the previous
  // mask is restored whether or not the spawn succeeded.
  sigset_t chld, old;
  if (sigemptyset(&chld) != 0 || sigaddset(&chld, SIGCHLD) != 0)
    return std::unexpected(os_error(errno, OsErrorText::description));
  if (int rc = pthread_sigmask(SIG_UNBLOCK, &chld, &old); rc != 0)
    return std::unexpected(os_error(rc, OsErrorText::description));
  auto child = process::spawn(*to_start);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return child;
}

Result<process::Output> output(process::Command command, std::optional<std::chrono::milliseconds> limit) {
  command.in = process::Stdio::null;
  command.out = process::Stdio::pipe;
  command.err = process::Stdio::pipe;
  // A hung command's children die with it.
  if (limit) command.own_process_group = true;
  auto child = command_env::spawn(command);
  if (!child) return std::unexpected(std::move(child.error()));
  return collect_output(*child, limit);
}

Result<process::Output> collect_output(process::Child& child, std::optional<std::chrono::milliseconds> limit,
                                       int stop) {
  process::CommunicateOptions options;
  options.limit = limit;
  options.stop = stop;
  auto out = process::communicate(child, options);
  if (!out) {
    if (out.error().stage == process::CommunicateError::Stage::timed_out) {
      // Seconds are truncated: a limit of 1500 ms reports "1 seconds".
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*limit).count();
      return fail(fmt::format("process timed out after {} seconds", seconds), ErrorKind::timed_out);
    }
    if (out.error().stage == process::CommunicateError::Stage::stopped) return fail("process was stopped");
    return std::unexpected(out.error().to_error("could not read process output"));
  }
  return std::move(*out);
}

std::optional<fs::path> login_shell() { return platform::login_shell(); }

std::vector<fs::path> shell_candidates() {
  std::vector<fs::path> shells;
  // $SHELL comes first when set and non-empty, then the account's login shell, then /bin/zsh;
  // dedupe keeps the first copy.
  if (const char* s = std::getenv("SHELL"); s != nullptr && *s != '\0') shells.emplace_back(s);
  if (auto own = login_shell()) shells.push_back(std::move(*own));
  shells.emplace_back("/bin/zsh");
  dedupe(shells);
  return shells;
}

fs::path default_terminal_shell() {
  std::vector<fs::path> order;
  if (auto own = login_shell()) order.push_back(std::move(*own));
  for (auto& s : shell_candidates()) order.push_back(std::move(s));
  // The first candidate that exists as a regular file wins; /bin/sh is used when none does.
  for (const auto& s : order)
    if (regular_file_exists(s)) return s;
  return "/bin/sh";
}

std::optional<fs::path> resolve_binary_override(std::string_view text) {
  std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return std::nullopt;
  // Only "~/" is expanded, against the home folder; any other text, a bare name included, goes
  // through find_executable.
  if (trimmed.starts_with("~/")) {
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    fs::path p = *home / trimmed.substr(2);
    if (regular_file_exists(p)) return p;
    return std::nullopt;
  }
  return find_executable(fs::path(trimmed));
}

namespace {

detail::Capture capture_from_default_shell() {
  detail::CaptureLimits limits;
  {
    std::lock_guard lock(default_capture_limits().mu);
    // The limits are copied under the lock so the capture, which waits on shells, runs without
    // holding it.
    limits = default_capture_limits().limits;
  }
  return detail::capture_from_shells(shell_candidates(), limits);
}

}  // namespace

bool refresh_from_default_shell() { return capture_from_default_shell() == detail::Capture::filled; }

bool refresh_from_default_shell_once() {
  static std::mutex mu;
  static std::optional<bool> filled;  // once a shell has run
  std::lock_guard lock(mu);
  // Once an outcome is remembered, every later call returns it without running a shell.
  if (filled) return *filled;
  const detail::Capture got = capture_from_default_shell();
  // When no shell could even be started (as in a moment's shortage of descriptors or
  // processes), nothing was learnt of the user's shells: the next caller tries again.
  if (got != detail::Capture::not_run) filled = got == detail::Capture::filled;
  return got == detail::Capture::filled;
}

TempFileGuard::~TempFileGuard() {
  std::error_code ec;
  fs::remove(path_, ec);
}

ChildProcessGuard::~ChildProcessGuard() {
  // A live child is killed before waiting, so the wait cannot block on it; stdin is closed before
  // the wait and the output pipes after it.
  if (!child.reaped()) child.kill();
  child.stdin_pipe().reset();
  if (!child.reaped()) (void)child.wait();
  child.stdout_pipe().reset();
  child.stderr_pipe().reset();
  extra.reset();
  lines.reset();
}

namespace detail {

Capture capture_from_shells(const std::vector<fs::path>& shells, const CaptureLimits& limits) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers every shell: an interactive attempt gets at most limits.interactive of it,
  // a non-interactive one whatever remains.
  const auto end = Clock::now() + limits.total;
  // The result ranks filled over failed over not_run: if one shell ran and failed and the next
  // could not start, the answer is failed.
  Capture missed = Capture::not_run;
  for (const auto& shell : shells) {
    for (bool interactive : {true, false}) {
      auto now = Clock::now();
      // Once the deadline passes, the remaining shells are not tried.
      if (now >= end) return missed;
      auto deadline = interactive ? std::min(end, now + limits.interactive) : end;
      auto pairs = capture_attempt(shell, interactive, deadline, limits.poll);
      if (pairs) {
        std::unique_lock lock(cache().mu);
        // The first success replaces the whole cache and ends the search.
        cache().pairs = std::move(*pairs);
        return Capture::filled;
      }
      if (pairs.error() == Miss::shell_failed) missed = Capture::failed;
    }
  }
  return missed;
}

bool refresh_from_shells(const std::vector<fs::path>& shells, const CaptureLimits& limits) {
  return capture_from_shells(shells, limits) == Capture::filled;
}

std::vector<EnvPair> parse_env0(std::string_view bytes) {
  std::vector<EnvPair> out;
  while (!bytes.empty()) {
    auto nul = bytes.find('\0');
    std::string_view entry = bytes.substr(0, nul);
    // A last entry without a closing NUL is still read.
    bytes.remove_prefix(nul == std::string_view::npos ? bytes.size() : nul + 1);
    auto eq = entry.find('=');
    // Entries without '=' or with an empty name are dropped; a value may hold '=', so "A=b=c"
    // gives name A and value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = entry.substr(0, eq);
    if (std::find(std::begin(kCaptureVars), std::end(kCaptureVars), name) != std::end(kCaptureVars)) continue;
    out.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  return out;
}

void set_shell_environment(std::vector<EnvPair> pairs) {
  std::unique_lock lock(cache().mu);
  cache().pairs = std::move(pairs);
}

void set_default_capture_limits(CaptureLimits limits) {
  std::lock_guard lock(default_capture_limits().mu);
  default_capture_limits().limits = limits;
}

}  // namespace detail
}  // namespace orvo::command_env
