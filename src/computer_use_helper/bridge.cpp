/*
 * Runs the helper as a relay. The bridge makes a private Unix socket, relaunches itself through
 * its application bundle with the socket path, and accepts a connection only from that child with
 * the same user and pid. It then forwards traffic: MCP as newline-ended lines, waiting for an
 * answer only when a request expects one, and permission or status requests as one frame each way.
 * Relay ties the listener, child and channel together, so its destructor closes the channel, waits
 * for or kills the child, and unlinks the socket file. BridgeProcessRegistration lets the child
 * leave a file named after the bridge pid in a process directory.
 */
#include "computer_use_helper/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/utf8.h"
#include "base/uuid.h"
#include "computer_use_helper/entry.h"
#include "computer_use_helper/mcp_server.h"
#include "computer_use_helper/platform/relaunch.h"
#include "computer_use_helper/self_bundle.h"
#include "computer_use_helper/wire.h"
#include "platform/paths.h"

namespace orvo::computer_use_helper {
namespace {

std::string system_text(int err) { return os_error(err, OsErrorText::description).message(); }

Result<sockaddr_un> socket_address(std::string_view path) {
  if (path.size() > kMaxSocketPath) return HelperError::ipc("socket path is too long");
  // The address is zero-filled before the path is copied, so the bytes after the path are zero.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// A descriptor that becomes readable when the process ends; -1 when the kernel has none.
process::UniqueFd exit_watch(pid_t pid) {
  // pidfd_open is a Linux system call; on failure it returns -1, which gives an empty descriptor,
  // and callers then poll by time instead.
  return process::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Whether the copy ended within `limit` (reaped then).
bool wait_exit(process::Child& copy, std::chrono::milliseconds limit) {
  if (copy.reaped()) return true;
  process::UniqueFd watch = exit_watch(copy.pid());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto done = copy.try_wait();
    // A failed try_wait counts as ended, just like an exit.
    if (!done || *done) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Polling the pidfd wakes at exit or at the deadline; without one, the loop checks every 10
    // ms.
    if (watch) {
      pollfd p{watch.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      ::usleep(10'000);
    }
  }
}

}  // namespace

Result<std::filesystem::path> socket_folder() {
  // The daemon keeps its run folders in the same place, under the same rule.
  auto folder = orvo::platform::computer_use_folder();
  // Only invalid-data errors are recast as IPC errors; any other error passes through unchanged.
  if (!folder && folder.error().kind() == ErrorKind::invalid_data) return HelperError::ipc(folder.error().message());
  return folder;
}

Result<UnixListener> UnixListener::create() {
  auto folder = socket_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  // A fresh random upper-case UUID names each socket, so listeners never share a path.
  std::string path = (*folder / utf8::to_upper(Uuid::new_v4().to_string())).string();
  process::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return HelperError::ipc(system_text(errno));
  auto address = socket_address(path);
  if (!address) return std::unexpected(std::move(address.error()));
  ::unlink(path.c_str());
  // The listener owns the path before bind, so each later failure still unlinks the file through
  // its destructor.
  UnixListener listener(path, std::move(fd));
  if (::bind(listener.descriptor(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return HelperError::ipc(system_text(errno));
  ::chmod(path.c_str(), 0600);
  // A backlog of 1 is enough, since only the relaunched child is expected to connect.
  if (::listen(listener.descriptor(), 1) != 0) return HelperError::ipc(system_text(errno));
  return listener;
}

UnixListener::UnixListener(UnixListener&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) {
  // The moved-from path is cleared so that only one object unlinks the socket file.
  o.path_.clear();
}

UnixListener::~UnixListener() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<Channel> connected_channel(std::string_view path) {
  process::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return HelperError::ipc(system_text(errno));
  auto address = socket_address(path);
  if (!address) return std::unexpected(std::move(address.error()));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return HelperError::ipc(system_text(errno));
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the peer's pid and uid; a pid of zero or below is rejected.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
    return HelperError::ipc("could not identify the Orvo process");
  return Channel{std::move(fd), cred.pid, cred.uid};
}

Result<Channel> accept_copy(const UnixListener& listener, process::Child& copy, std::chrono::milliseconds limit) {
  process::UniqueFd watch = exit_watch(copy.pid());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto not_connected = [] { return HelperError::ipc("the relaunched helper did not connect"); };
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return not_connected();
    pollfd fds[2] = {{listener.descriptor(), POLLIN, 0}, {watch.get(), POLLIN, 0}};
    // Without an exit watch the copy's end is looked for every 50 ms.
    const int wait_ms = watch ? static_cast<int>(left.count()) : static_cast<int>(std::min<long>(left.count(), 50));
    // Without an exit watch, only the listener is polled.
    int n = ::poll(fds, watch ? 2 : 1, wait_ms);
    if (n < 0 && errno != EINTR) return HelperError::ipc(system_text(errno));
    if (n > 0 && (fds[0].revents & POLLIN)) {
      process::UniqueFd fd(::accept4(listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        // Interrupted, aborted or not-ready accepts are retried until the deadline.
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return HelperError::ipc(system_text(errno));
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // The connection is kept only when it comes from the same effective user and exactly the
      // launched child's pid.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid() &&
          cred.pid == copy.pid())
        return Channel{std::move(fd), cred.pid, cred.uid};
      continue;  // someone else: closed by going out of scope
    }
    // With a watch, the child's exit fails the wait at once instead of at the deadline; without
    // one, try_wait makes the same check on each pass.
    if (watch ? (n > 0 && fds[1].revents != 0) : false) return not_connected();
    if (!watch) {
      auto done = copy.try_wait();
      if (!done || *done) return not_connected();
    }
  }
}

Result<process::Child> launch_self(const std::vector<std::string>& arguments, bool background) {
  auto bundle = containing_application_bundle();
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  return platform::launch_application(*bundle, arguments, background);
}

void finish_copy(Channel& channel, process::Child& copy, std::chrono::milliseconds grace) {
  // The channel is closed first so the child sees end of input and can exit within the grace
  // period before being killed and reaped.
  channel.fd.reset();
  if (copy.pid() <= 0) return;  // moved from
  if (!wait_exit(copy, grace)) {
    copy.kill();
    (void)copy.wait();
  }
}

namespace {

// The listener, the copy and its connection of one bridge.
struct Relay {
  Relay(UnixListener l, process::Child c, Channel ch)
      : listener(std::move(l)), copy(std::move(c)), channel(std::move(ch)) {}
  Relay(Relay&&) = default;
  UnixListener listener;
  process::Child copy;
  Channel channel;

  ~Relay() { finish_copy(channel, copy); }
};

Result<Relay> relaunch(std::vector<std::string> arguments, bool background) {
  auto listener = UnixListener::create();
  if (!listener) return std::unexpected(std::move(listener.error()));
  // The insert at position 2 needs at least two arguments. ["mcp","mcp-child","--bridge-pid",p]
  // becomes ["mcp","mcp-child","--socket",path,"--bridge-pid",p], while ["request-child","status"]
  // gets the pair appended.
  arguments.insert(arguments.begin() + 2, {"--socket", listener->path()});
  auto copy = launch_self(arguments, background);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto channel = accept_copy(*listener, *copy);
  if (!channel) return std::unexpected(std::move(channel.error()));
  return Relay{std::move(*listener), std::move(*copy), std::move(*channel)};
}

}  // namespace

Result<void> serve_mcp_bridge() {
  // The bridge's own pid is passed so that the child can register it in the process directory.
  std::vector<std::string> arguments{"mcp", "mcp-child", "--bridge-pid", std::to_string(::getpid())};
  const char* directory = std::getenv("ORVO_COMPUTER_USE_PROCESS_DIRECTORY");
  if (directory != nullptr && *directory != '\0') {
    arguments.emplace_back("--process-directory");
    arguments.emplace_back(directory);
  }
  auto relay = relaunch(std::move(arguments), true);
  if (!relay) return std::unexpected(std::move(relay.error()));
  const int channel = relay->channel.fd.get();
  StreamReader input(STDIN_FILENO);
  StreamReader answers(channel);
  for (;;) {
    auto line = input.read_line();
    if (!line) return std::unexpected(std::move(line.error()));
    // End of input on stdin ends the bridge successfully, and Relay's destructor then closes the
    // channel and waits for the child.
    if (!*line) return {};
    (*line)->push_back('\n');
    if (auto w = process::write_all(channel, **line); !w) return w;
    // Messages that expect no answer are not waited on; reading an answer for them would block.
    if (!mcp_expects_answer(**line)) continue;
    auto answer = answers.read_line();
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer) return HelperError::ipc("the Launch Services helper closed the MCP connection");
    (*answer)->push_back('\n');
    if (auto w = process::write_all(STDOUT_FILENO, **answer); !w) return w;
  }
}

Result<void> serve_request_bridge(const std::vector<std::string>& args, int input, int output) {
  const bool permissions = has_argument(args, "request-permissions");
  // A permission request runs in the foreground and a status request in the background.
  auto relay = relaunch({"request-child", permissions ? "request-permissions" : "status"}, !permissions);
  if (!relay) return std::unexpected(std::move(relay.error()));
  // The whole input, read to its end, forms one request, which is sent as a single frame.
  auto request = StreamReader(input).read_to_end();
  if (!request) return std::unexpected(std::move(request.error()));
  const int channel = relay->channel.fd.get();
  if (auto w = write_frame(channel, *request); !w) return w;
  auto reply = StreamReader(channel).read_frame();
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!*reply) return HelperError::ipc("the Launch Services helper closed the permission connection");
  return process::write_all(output, **reply);
}

namespace {

// A decimal signed 32-bit integer: an optional sign, then only digits.
std::optional<std::int32_t> decimal_i32(std::string_view text) {
  // Examples: "+5" gives 5, "-3" gives -3, and "5x", "++5" or a value outside 32 bits gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

BridgeProcessRegistration& BridgeProcessRegistration::shared() {
  static BridgeProcessRegistration instance;
  return instance;
}

void BridgeProcessRegistration::activate(const std::vector<std::string>& args) {
  std::lock_guard guard(lock_);
  // Once a registration is held, every later call returns early.
  if (registration_) return;
  auto directory = command_line_argument(args, "--process-directory");
  auto pid = command_line_argument(args, "--bridge-pid");
  if (!directory || !pid) return;
  auto value = decimal_i32(*pid);
  // A pid below 2 is refused.
  if (!value || *value < 2) return;
  std::error_code ec;
  const auto folder = std::filesystem::path(*directory).lexically_normal();
  if (!std::filesystem::is_directory(folder, ec)) return;
  const auto file = folder / *pid;
  // 0600, not following a link: the daemon's directory is named by our caller.
  ::unlink(file.c_str());
  // The descriptor is closed as soon as it goes out of scope; only the file's existence records
  // the bridge. registration_ is set only on success, so a failed attempt leaves a later call free
  // to try again.
  process::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd) registration_ = file;
}

void BridgeProcessRegistration::remove() {
  std::optional<std::filesystem::path> file;
  {
    std::lock_guard guard(lock_);
    // The path is taken under the lock so that only one caller unlinks it, and the unlink happens
    // outside the lock.
    file.swap(registration_);
  }
  if (file) ::unlink(file->c_str());
}

}  // namespace orvo::computer_use_helper
