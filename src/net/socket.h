#pragma once
// Blocking socket I/O shared by the daemon's server and by our clients: an owned
// descriptor, writes that retry until every byte is handed to the system (gathered into
// as few system calls as the socket takes), a readiness wait that can also watch a
// wake-up descriptor, and a TCP connect with a time limit.
//
// A closed peer is an error, never SIGPIPE. Errors carry the kind of their errno
// (os_error): those that mean "not in time" (would-block, timed out) ErrorKind::timed_out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/process.h"

namespace orvo::net {

// An owned socket descriptor; closed when the value goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }
  bool valid() const { return static_cast<bool>(fd_); }
  int release() { return fd_.release(); }
  void reset() { fd_.reset(); }

 private:
  process::UniqueFd fd_;
};

// "<what>: <system text> (os error N)", of kind timed_out for would-block and time-outs.
Error socket_error(std::string_view what, int err);

// Writes all of `bytes`; a full socket is waited for. With a `stall_limit` (zero: none)
// the write fails (kind timed_out) once no byte could be handed over for that long, so a
// peer that stops reading cannot hold the writer forever.
Result<void> write_all(int fd, std::string_view bytes, std::chrono::milliseconds stall_limit = {});
// Writes every part, in order, gathered into as few system calls as the socket takes.
Result<void> write_parts(int fd, std::span<const std::string_view> parts, std::chrono::milliseconds stall_limit = {});

struct Readiness {
  bool socket = false;  // `fd` is readable (or at its end, or failed)
  bool wake = false;    // `wake_fd` is readable
};
// Waits until `fd` or `wake_fd` (when not -1) is readable, or `deadline` passes (both
// false then). Nothing is read.
Result<Readiness> wait_readable(int fd, int wake_fd, std::chrono::steady_clock::time_point deadline);

// Opens a blocking TCP connection to `host` (a name or an address literal) at `port`,
// trying each address the resolver gives. `timeout` bounds each connection attempt (zero:
// no limit). Fails with "could not resolve <host>: ...", or with the system error of the
// last attempt under "could not connect to <host>:<port>".
Result<Socket> connect_tcp(std::string_view host, std::uint16_t port,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds{5000});

// A TCP socket that listens, as the kernel names it: its cookie never names another
// socket while the system runs; its inode is what the links of a process's descriptors
// show ("socket:[<inode>]").
struct ListeningSocket {
  std::uint64_t cookie = 0;
  std::uint64_t inode = 0;
};

// The socket a connection to 127.0.0.1:<port> reaches now, asked of the kernel's socket
// diagnostics; none while nothing listens there. With `cookie`, that socket only: none
// once it no longer listens, whatever listens there now. The error is the system's.
Result<std::optional<ListeningSocket>> loopback_listener(std::uint16_t port,
                                                         std::optional<std::uint64_t> cookie = std::nullopt);

// The socket's receive and send time-outs for blocking calls (SO_RCVTIMEO, SO_SNDTIMEO);
// zero waits without limit.
Result<void> set_receive_timeout(int fd, std::chrono::milliseconds timeout);
Result<void> set_send_timeout(int fd, std::chrono::milliseconds timeout);

}  // namespace orvo::net
