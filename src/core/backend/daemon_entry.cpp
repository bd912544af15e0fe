#include "core/backend/daemon_entry.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/json.h"
#include "base/process.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "core/driver/process_threads.h"
#include "platform/paths.h"
#include "protocol/client_message.h"
#include "protocol/settings.h"

namespace orvo::backend {
namespace {

bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

// How long what the daemon started has to end after SIGTERM once the daemon is gone
// without ending it (killed), before it is killed.
constexpr std::chrono::milliseconds kSweepGrace{3000};

Result<void> write_ready_line(const std::string& address) {
  std::string line = "{\"address\":";
  json::write_string(line, address);
  line += ",\"protocolVersion\":";
  json::write_u64(line, kProtocolVersion);
  line += ",\"pid\":";
  json::write_u64(line, static_cast<std::uint64_t>(::getpid()));
  line += "}\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

// SIGTERM, SIGINT and SIGHUP (a `kill`, Ctrl-C, the terminal it was started from
// closing) stop the daemon through its shutdown path. They are blocked before any thread
// starts, so every thread inherits the block and none is interrupted, and are read from
// a signalfd by a thread of their own; no code runs in a signal handler. Children start
// with an empty signal mask (process::spawn), so they still get these signals by default.
Result<process::UniqueFd> take_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  if (int err = pthread_sigmask(SIG_BLOCK, &stop, nullptr); err != 0) return std::unexpected(os_error(err));
  process::UniqueFd fd(::signalfd(-1, &stop, SFD_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno).context("could not create the daemon's stop-signal signalfd"));
  return fd;
}

// Sets the flag at the first stop signal; a later one finds the daemon stopping already.
void watch_stop_signals(const std::shared_ptr<std::atomic<bool>>& shutdown, const process::UniqueFd& signals) {
  for (;;) {
    signalfd_siginfo info{};
    const ssize_t n = ::read(signals.get(), &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof info)) shutdown->store(true, std::memory_order_release);
    return;
  }
}

Result<void> run_daemon(int argc, char** argv, const BackendBuilder& build_backend, process::UniqueFd stop_signals,
                        bool& help) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto command_line = parse_command_line(args);
  if (!command_line) return std::unexpected(std::move(command_line.error()));
  if (!*command_line) {
    help = true;
    return {};
  }
  CommandLine& options = **command_line;

  // Without a home there is no private place for the task store and the settings; a
  // fixed name in the shared temporary folder would let another user read or plant them.
  auto database_path = default_database_path();
  if (!database_path) return std::unexpected(std::move(database_path.error()));
  auto settings_path = settings::default_path();
  if (!settings_path) return std::unexpected(std::move(settings_path.error()));

  // Many tasks, agents and terminals take many descriptors: the daemon takes what the
  // system allows it, and hands its children the limit it was given. Should the raise
  // fail, the daemon runs with the limit it has.
  (void)process::raise_file_limit();

  // Before the token is read, so that no copy of it is in the memory the sweeper's fork
  // copies (the sweeper clears its copy of the environment); before the first child.
  if (auto swept = process::start_sweeper(kSweepGrace); !swept)
    return std::unexpected(std::move(swept.error()).context("could not start the child process sweeper"));
  auto token = take_token();
  if (!token) return std::unexpected(std::move(token.error()));

  auto listener = server::bind_listener(options.bind_address, options.allow_non_loopback);
  if (!listener) return std::unexpected(std::move(listener.error()));
  if (auto r = write_ready_line(listener->address()); !r) return r;

  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto signal_watcher = spawn_named(
      "orvo-daemon-signals", [shutdown, signals = std::move(stop_signals)] { watch_stop_signals(shutdown, signals); });
  if (!signal_watcher) {
    return std::unexpected(
        std::move(signal_watcher.error()).context("could not start the daemon's stop-signal thread"));
  }
  signal_watcher->detach();
  if (options.parent_pid) {
    auto watcher = spawn_named("orvo-daemon-parent",
                               [shutdown, pid = *options.parent_pid] { watch_parent(shutdown, pid); });
    if (!watcher)
      return std::unexpected(std::move(watcher.error()).context("could not start the daemon's parent watcher thread"));
    watcher->detach();
  }

  auto settings = DaemonSettingsStore::load(*settings_path, database_path->parent_path() / "settings.json");
  if (!settings) return std::unexpected(std::move(settings.error().context("could not load daemon settings")));
  auto backend = build_backend(std::move(*settings), *database_path);
  if (!backend) return std::unexpected(std::move(backend.error()));

  server::ServerOptions server_options;
  server_options.allowed_origins.insert(options.allowed_origins.begin(), options.allowed_origins.end());
  server_options.allow_client_shutdown = options.parent_pid.has_value();
  return server::serve(std::move(*listener), std::move(*token), std::move(*backend), shutdown,
                       std::move(server_options));
}

}  // namespace

Result<std::uint32_t> parse_process_id(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string", ErrorKind::invalid_input);
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return fail("invalid digit found in string", ErrorKind::invalid_input);
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string", ErrorKind::invalid_input);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) {
      overflow = true;
      value = 0xFFFFFFFFu + 1ull;  // keep scanning for a bad digit without wrapping
    }
  }
  if (overflow) return fail("number too large to fit in target type", ErrorKind::invalid_input);
  return static_cast<std::uint32_t>(value);
}

Result<std::optional<CommandLine>> parse_command_line(std::span<const std::string> args) {
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--allow-non-loopback") {
      out.allow_non_loopback = true;
    } else if (arg == "--bind") {
      if (!has_value) return fail("--bind requires an address");
      out.bind_address = args[++i];
    } else if (arg == "--parent-pid") {
      if (!has_value) return fail("--parent-pid requires a process id");
      auto pid = parse_process_id(args[++i]);
      if (!pid) return std::unexpected(std::move(pid.error().context("--parent-pid is not a valid process id")));
      out.parent_pid = *pid;
    } else if (arg == "--allow-origin") {
      if (!has_value || is_blank(args[i + 1])) return fail("--allow-origin requires an origin");
      out.allowed_origins.push_back(args[++i]);
    } else if (arg == "--help" || arg == "-h") {
      return std::optional<CommandLine>();
    } else {
      return fail("unknown argument " + debug_quoted(arg));
    }
  }
  return std::optional<CommandLine>(std::move(out));
}

Result<std::string> take_token() {
  const std::string name(kTokenVariable);
  char* value = std::getenv(name.c_str());
  if (!value)
    return std::unexpected(
        Error("environment variable not found").context("Orvo daemon authentication token is missing"));
  std::string token(value);
  if (!utf8::is_valid(token)) {
    return std::unexpected(
        Error(fmt::format("environment variable was not valid unicode: {}", debug_quoted(utf8::lossy(token))))
            .context("Orvo daemon authentication token is missing"));
  }
  // The environment's copy is overwritten before it is removed, so no later reader of
  // this process's memory (or a child's inherited block) finds it.
  std::memset(value, 0, std::strlen(value));
  ::unsetenv(name.c_str());
  return token;
}

void watch_parent(std::shared_ptr<std::atomic<bool>> shutdown, std::uint32_t parent_pid,
                  std::chrono::milliseconds interval) {
  for (;;) {
    if (shutdown->load(std::memory_order_acquire)) return;
    if (::kill(static_cast<pid_t>(parent_pid), 0) != 0 && errno != EPERM) {
      shutdown->store(true, std::memory_order_release);
      return;
    }
    std::this_thread::sleep_for(interval);
  }
}

Result<std::filesystem::path> default_database_path() {
  auto home = platform::home_folder();
  if (!home) return std::unexpected(std::move(home.error()));
  return *platform::data_dir() / "app.db";
}

int run(int argc, char** argv, const BackendBuilder& build_backend) {
  // A write to a socket or pipe whose reader is gone must fail with an error, not end us.
  ::signal(SIGPIPE, SIG_IGN);
  bool help = false;
  auto stop_signals = take_stop_signals();
  Result<void> result = stop_signals ? run_daemon(argc, argv, build_backend, std::move(*stop_signals), help)
                                     : Result<void>(std::unexpected(std::move(stop_signals.error())));
  // Whatever the daemon started and its owners have not ended yet (an agent given its
  // grace after the end of its input, a model discovery still waiting) goes with it.
  process::end_all_children(driver::kInputEndGrace);
  if (!result) {
    std::string report = result.error().fatal_report() + "\n";
    std::fflush(stdout);
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  if (help) {
    std::string usage = std::string(kUsage) + "\n";
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace orvo::backend
