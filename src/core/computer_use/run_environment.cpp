// The per-run Computer Use environment: process directory, preview monitor, helper
// teardown.

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include "base/base64.h"
#include "base/process.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "core/computer_use/computer_use.h"
#include "core/store/atomic_file.h"
#include "platform/paths.h"
#include "platform/process_info.h"

namespace orvo::computer_use {

namespace fs = std::filesystem;

// Shared by the PreviewMonitor handle and the detached thread's lambda, so it outlives whichever
// of them ends first; `running` is the only signal between the two.
struct PreviewMonitor::State {
  std::atomic<bool> running{true};
  std::mutex mutex;
  std::condition_variable wake;  // cuts the pause short when the monitor is stopped
};

namespace {

// A preview's imageUrl must begin with exactly this text; the base64 payload follows it.
constexpr std::string_view kPngPrefix = "data:image/png;base64,";

// Matches names such as "preview-1.json"; names that are not valid UTF-8 are ignored.
bool is_preview_name(const std::string& name) {
  return utf8::is_valid(name) && name.size() >= 8 && name.starts_with("preview-") && name.ends_with(".json");
}

// A registration's process id: a decimal integer (an optional sign allowed) that fits a
// process id and is greater than 1.
std::optional<pid_t> registration_pid(std::string_view name) {
  // Examples: "+42" gives 42; "1", "0" and "-7" fail the greater-than-1 check; "++5" fails because
  // a second plus remains after the first is stripped; "42x" fails because parsing stops before
  // the end.
  if (!utf8::is_valid(name)) return std::nullopt;
  if (name.starts_with('+')) name.remove_prefix(1);
  std::int32_t value = 0;
  const char* end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, value);
  if (ec != std::errc() || ptr != end || name.empty() || name.starts_with("+")) return std::nullopt;
  if (value <= 1) return std::nullopt;
  return static_cast<pid_t>(value);
}

using FileStamp = std::tuple<std::int64_t, std::int64_t, std::int64_t>;  // mtime s, ns, size

// Polls until `running` clears. Each pass lists the directory, sends changed previews, then sleeps
// for `poll` or until stop() wakes it.
void run_monitor(const fs::path& directory, const PreviewSink& sink, PreviewMonitor::State& state,
                 std::chrono::milliseconds poll) {
  // Last stamp per preview path. Entries are never erased, so a file that returns with an
  // identical stamp is not sent again.
  std::map<fs::path, FileStamp> seen;
  while (state.running.load(std::memory_order_acquire)) {
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    // An error opening or advancing the iterator ends this pass quietly; a missing directory just
    // gives empty passes until the monitor is stopped.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path path = it->path();
      if (!is_preview_name(path.filename().string())) continue;
      struct stat st {};
      // lstat does not follow links, so a symlink is not S_ISREG below and is skipped.
      if (::lstat(path.c_str(), &st) != 0) continue;
      // Only regular files: opening a FIFO left there would stop every later preview.
      if (!S_ISREG(st.st_mode)) continue;
      const FileStamp stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
      // The stamp is stored before the read, so a file that fails to read or decode keeps it and
      // is skipped until its size or mtime changes.
      auto [entry, inserted] = seen.try_emplace(path, stamp);
      if (!inserted) {
        if (entry->second == stamp) continue;
        entry->second = stamp;
      }
      // Files over kMaxPreviewBytes are refused here and, since their stamp is stored, not retried
      // until they change.
      auto bytes = atomic_file::read_regular_file(path, kMaxPreviewBytes);
      if (!bytes) continue;
      auto update = decode_preview_update(*bytes);
      if (!update) continue;
      // Checked again right before the sink, so no preview is delivered after stop() has cleared
      // the flag, even partway through a pass.
      if (!state.running.load(std::memory_order_acquire)) return;
      sink(std::move(*update));
    }
    std::unique_lock lock(state.mutex);
    // The predicate is checked under the mutex that stop() takes to clear the flag, so a stop
    // cannot slip in between the check and the wait and be lost.
    state.wake.wait_for(lock, poll, [&] { return !state.running.load(std::memory_order_acquire); });
  }
}

// Signals the process only while the pidfd still names the process whose executable was
// checked: a pid that is reused after the check is not signalled.
void terminate_if_helper(pid_t pid, const fs::path& identity) {
  // The pidfd is opened before the executable is checked, so a pid reused after that check cannot
  // receive the signal.
  process::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return;
  auto exe = platform::executable_path(pid);
  if (!exe || *exe != identity) return;
  (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0);
}

}  // namespace

Result<ComputerUsePreviewUpdate> decode_preview_update(std::string_view bytes) {
  auto update = json::deserialize_json<ComputerUsePreviewUpdate>(bytes);
  if (!update) return std::unexpected(update.error().to_error().context("Computer Use preview is invalid JSON"));
  if (!update->image_url.starts_with(kPngPrefix)) return fail("Computer Use preview is not a PNG data URL");
  // The payload is decoded only to check that it is valid and non-empty; the update keeps the data
  // URL as received.
  auto png = base64::decode(std::string_view(update->image_url).substr(kPngPrefix.size()));
  if (!png) {
    return std::unexpected(
        Error(png.error(), ErrorKind::invalid_data).context("Computer Use preview contains invalid base64"));
  }
  if (png->empty()) return fail("Computer Use preview is empty");
  return std::move(*update);
}

Result<fs::path> create_process_directory() {
  // A random name under the per-user parent, so runs never share a directory.
  const fs::path directory = platform::computer_use_folder_path() / Uuid::new_v4().simple();
  auto not_created = [&](Error cause) {
    return std::unexpected(
        std::move(cause).context("could not create Computer Use process directory " + directory.string()));
  };
  auto not_secured = [&](Error cause) {
    return std::unexpected(
        std::move(cause).context("could not secure Computer Use process directory " + directory.string()));
  };
  // The parent is shared by every run of this user and by the helper's sockets; another
  // user (or a link planted by one) there could swap the run's directory under it.
  if (auto parent = platform::computer_use_folder(); !parent) {
    // An invalid_data failure from the parent check is reported as "could not secure"; any other
    // kind as "could not create".
    if (parent.error().kind() == ErrorKind::invalid_data) return not_secured(std::move(parent.error()));
    return not_created(std::move(parent.error()));
  }
  // Private from the start: never a moment in which another user could open it.
  if (::mkdir(directory.c_str(), 0700) != 0) return not_created(os_error(errno));
  // mkdir's mode is reduced by the umask; chmod sets exactly 0700, retrying only when interrupted
  // by a signal.
  while (::chmod(directory.c_str(), 0700) != 0) {
    if (errno != EINTR) return not_secured(os_error(errno));
  }
  return directory;
}

// The current monitor is stopped before taking over the other's state, so two threads never report
// to one handle.
PreviewMonitor& PreviewMonitor::operator=(PreviewMonitor&& o) noexcept {
  if (this != &o) {
    stop();
    state_ = std::move(o.state_);
  }
  return *this;
}

void PreviewMonitor::stop() {
  if (!state_) return;
  {
    // The flag is cleared under the mutex so that a monitor thread between its predicate check and
    // its sleep still sees the notify.
    std::lock_guard lock(state_->mutex);
    state_->running.store(false, std::memory_order_release);
  }
  state_->wake.notify_all();
  // Only this handle's reference is dropped; the thread keeps its own copy of the state until it
  // returns.
  state_.reset();
}

bool PreviewMonitor::running() const { return state_ && state_->running.load(std::memory_order_acquire); }

Result<PreviewMonitor> start_preview_monitor(fs::path process_directory, PreviewSink sink,
                                             std::chrono::milliseconds poll) {
  auto state = std::make_shared<PreviewMonitor::State>();
  auto thread = spawn_named("orvo-computer-use-preview",
                            [directory = std::move(process_directory), sink = std::move(sink), state, poll] {
                              run_monitor(directory, sink, *state, poll);
                            });
  if (!thread) {
    return std::unexpected(std::move(thread.error()).context("failed to start the Computer Use preview monitor"));
  }
  // Detached: neither stop() nor the destructor joins, so the thread may run one more step after
  // the handle is gone.
  thread->detach();
  return PreviewMonitor(std::move(state));
}

void terminate_helper_processes(const fs::path& process_directory, const fs::path& helper_command) {
  std::error_code ec;
  // Canonical, to match the resolved path platform::executable_path reports; if resolving fails,
  // the given path is compared as it is.
  fs::path identity = fs::canonical(helper_command, ec);
  if (ec) identity = helper_command;

  // Collected first, so files are removed only after the directory iteration has finished.
  std::vector<std::pair<fs::path, pid_t>> registrations;
  fs::directory_iterator it(process_directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // Only regular files count as registrations; links and directories are passed over.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto pid = registration_pid(it->path().filename().string())) registrations.emplace_back(it->path(), *pid);
  }
  for (const auto& [file, pid] : registrations) {
    terminate_if_helper(pid, identity);
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

// owned_ moves to the new object, so the moved-from runtime's destructor does nothing.
ComputerUseRuntime::ComputerUseRuntime(ComputerUseRuntime&& o) noexcept
    : command(std::move(o.command)),
      js_repl(std::move(o.js_repl)),
      skill_file(std::move(o.skill_file)),
      process_directory(std::move(o.process_directory)),
      monitor(std::move(o.monitor)),
      owned_(std::exchange(o.owned_, false)) {}

ComputerUseRuntime::~ComputerUseRuntime() {
  // A default-built runtime has an empty directory and no cleanup to do.
  if (!owned_ || process_directory.empty()) return;
  // Helpers go first, while their registration files still exist; the directory is removed last.
  terminate_helper_processes(process_directory, command);
  monitor.stop();
  std::error_code ignored;
  fs::remove_all(process_directory, ignored);
}

Result<ComputerUseRuntime> prepare_runtime(PreviewSink sink) {
  // Built empty, so an early return below leaves nothing for its destructor to clean up.
  ComputerUseRuntime runtime;
  auto command = mcp_server_command();
  if (!command) return std::unexpected(std::move(command.error()));
  auto js_repl = js_repl_server_path();
  if (!js_repl) return std::unexpected(std::move(js_repl.error()));
  auto skills = skill_root_path();
  if (!skills) return std::unexpected(std::move(skills.error()));
  auto directory = create_process_directory();
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto monitor = start_preview_monitor(*directory, std::move(sink));
  if (!monitor) {
    std::error_code ignored;
    // The runtime does not yet hold the directory, so it is removed here instead of by the
    // destructor.
    fs::remove_all(*directory, ignored);
    return std::unexpected(std::move(monitor.error()));
  }
  runtime.command = std::move(*command);
  runtime.js_repl = std::move(*js_repl);
  // Only this file's path is formed; whether it exists is checked by skill_root_path.
  runtime.skill_file = *skills / "orvo-computer-use" / "SKILL.md";
  runtime.process_directory = std::move(*directory);
  runtime.monitor = std::move(*monitor);
  return runtime;
}

}  // namespace orvo::computer_use
