#pragma once
// The relaunch-and-relay path. A helper that a caller spawns with `mcp`, `status` or
// `request-permissions` does not do the work itself: it listens on a fresh socket, starts
// a new instance of its own bundle (the copy) that connects to it, and relays.
//
//   socket folder   platform::computer_use_folder(), shared with the daemon's run
//                   folders: orvo-computer-use-<uid> in the user's temporary folder, made
//                   0700 and refused unless it is our own directory, mode 0700, not a
//                   link; the sockets in it are 0600 and named by an upper-case UUID.
//   accepting       only the copy: a connection whose SO_PEERCRED uid is not ours or whose
//                   pid is not the copy's is closed and waiting goes on. Waiting stops when
//                   the copy exits or after kConnectLimit: ipc "the relaunched helper did
//                   not connect".
//   the copy's end  once the bridge has closed its channel the copy sees the end of its
//                   input and exits; the bridge waits kExitGrace for that, then kills it.
//                   The socket file is removed on every way out; the folder stays.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace orvo::computer_use_helper {

inline constexpr std::chrono::milliseconds kConnectLimit{10'000};
inline constexpr std::chrono::milliseconds kExitGrace{2'000};
// sun_path as the helper's protocol fixes it: 104 bytes with the terminating NUL.
inline constexpr std::size_t kMaxSocketPath = 103;

// The private socket folder, created when missing.
Result<std::filesystem::path> socket_folder();

// One listening socket at <socket folder>/<UUID>; closes and removes its file when dropped.
class UnixListener {
 public:
  static Result<UnixListener> create();
  UnixListener(UnixListener&&) noexcept;
  UnixListener& operator=(UnixListener&&) = delete;
  ~UnixListener();

  const std::string& path() const { return path_; }
  int descriptor() const { return fd_.get(); }

 private:
  UnixListener(std::string path, process::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  process::UniqueFd fd_;
};

// A connected socket and the credentials of the process at its other end.
struct Channel {
  process::UniqueFd fd;
  pid_t peer_pid = 0;
  uid_t peer_uid = 0;
};

// Connects to a listening socket (the client side of every child and session mode).
Result<Channel> connected_channel(std::string_view path);

// Accepts the connection of `copy` (see the contract above).
Result<Channel> accept_copy(const UnixListener& listener, process::Child& copy,
                            std::chrono::milliseconds limit = kConnectLimit);

// Starts a new instance of the helper's own bundle with `arguments`.
Result<process::Child> launch_self(const std::vector<std::string>& arguments, bool background);

// Closes the channel, then gives the copy `grace` to exit before killing and reaping it.
void finish_copy(Channel& channel, process::Child& copy, std::chrono::milliseconds grace = kExitGrace);

// MCP bridge mode: relays lines from standard input to the copy and the copy's answers
// to standard output, waiting for an answer only where the copy gives one.
Result<void> serve_mcp_bridge();

// Request bridge mode: relays standard input, whole, as one frame and writes the reply
// frame's payload to standard output.
Result<void> serve_request_bridge(const std::vector<std::string>& args, int input, int output);

// The MCP copy's registration in the Computer Use process directory: an empty file named
// by the bridge's pid, by which the daemon finds the helper to stop when the agent run
// ends. Made at most once per process; neither call fails (errors leave it unmade, and a
// later activate tries again).
class BridgeProcessRegistration {
 public:
  // The process's one registration; other instances are for tests.
  static BridgeProcessRegistration& shared();

  // Creates <--process-directory>/<--bridge-pid> when both options are given, the pid text
  // is a decimal 32-bit integer of at least 2 (a sign allowed, the text kept as given for
  // the name) and the directory exists.
  void activate(const std::vector<std::string>& args);
  void remove();

 private:
  std::mutex lock_;
  std::optional<std::filesystem::path> registration_;
};

}  // namespace orvo::computer_use_helper
