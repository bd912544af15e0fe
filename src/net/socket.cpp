/*
 * Linux socket helpers, each working only on the descriptor the caller passes, with no state
 * shared between calls. They cover gathered writes bounded by a stall limit, waiting for
 * readability against a deadline with an optional wake descriptor, and TCP connections with an
 * optional connect time-out. They also set per-socket send and receive time-outs and ask the
 * kernel's netlink socket diagnostics for a TCP listener on 127.0.0.1. connect_tcp returns a
 * socket whose file status flags are as they were before the connect, so a time-out set afterwards
 * with set_receive_timeout or set_send_timeout governs its blocking reads and writes. Failures
 * carry the system's message through socket_error.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace orvo::net {

// Keeps the kind os_error gives err and prefixes its message, as in "could not wait for the
// WebSocket: <system text>"; an empty `what` returns os_error's error unchanged.
Error socket_error(std::string_view what, int err) {
  Error e = os_error(err);
  if (what.empty()) return e;
  return Error(fmt::format("{}: {}", what, e.message()), e.kind());
}

// ---- writing ----

Result<void> write_parts(int fd, std::span<const std::string_view> parts, std::chrono::milliseconds stall_limit) {
  // With a limit the socket is never blocked on: the wait for room is a poll that can end.
  const int flags = stall_limit.count() > 0 ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL;
  // poll takes int milliseconds, so the limit is capped at 2^30; -1 waits without end. The limit
  // bounds each wait for room, not the whole write: any progress by the peer starts a fresh wait.
  const int wait = stall_limit.count() > 0 ? static_cast<int>(std::min<long long>(stall_limit.count(), 1 << 30)) : -1;
  // Parts beyond 512 go out in later batches, each written fully before the next is built.
  constexpr std::size_t vectors_per_write = 512;  // under IOV_MAX
  std::array<iovec, vectors_per_write> vectors;
  while (!parts.empty()) {
    const std::size_t count = std::min(parts.size(), vectors_per_write);
    for (std::size_t i = 0; i < count; ++i) vectors[i] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
    iovec* next = vectors.data();
    std::size_t left = count;
    while (left > 0) {
      msghdr message{};
      message.msg_iov = next;
      message.msg_iovlen = left;
      ssize_t n = ::sendmsg(fd, &message, flags);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd, POLLOUT, 0};
          int ready = ::poll(&p, 1, wait);
          while (ready < 0 && errno == EINTR) ready = ::poll(&p, 1, wait);
          if (ready == 0)
            return fail("could not write to the WebSocket: the peer took nothing in time", ErrorKind::timed_out);
          continue;
        }
        return std::unexpected(socket_error("could not write to the WebSocket", errno));
      }
      // Skip what was written, whole vectors first, then into a partly written one.
      auto written = static_cast<std::size_t>(n);
      // Example: vectors of 3 and 5 bytes with n = 4 skip the first and leave the second at offset
      // 1 with 4 bytes; zero-length vectors are skipped as well.
      while (left > 0 && written >= next->iov_len) {
        written -= next->iov_len;
        ++next;
        --left;
      }
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + written;
        next->iov_len -= written;
      }
    }
    parts = parts.subspan(count);
  }
  return {};
}

Result<void> write_all(int fd, std::string_view bytes, std::chrono::milliseconds stall_limit) {
  // An empty write returns at once, without touching the socket.
  if (bytes.empty()) return {};
  return write_parts(fd, std::span(&bytes, 1), stall_limit);
}

// ---- waiting ----

Result<Readiness> wait_readable(int fd, int wake_fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so retries after EINTR never extend the deadline;
    // a deadline already past gives one check that does not wait.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::nanoseconds(0);
    const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                        static_cast<long>(left.count() % 1'000'000'000)};
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::ppoll(fds, wake_fd >= 0 ? 2 : 1, &wait, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(socket_error("could not wait for the WebSocket", errno));
    }
    // Any revents counts, so a hang-up or error on fd reports it readable and leaves the read to
    // find out which; without wake_fd the second flag is false.
    return Readiness{fds[0].revents != 0, wake_fd >= 0 && fds[1].revents != 0};
  }
}

// ---- connecting ----

namespace {

// One connection attempt to one address; 0 or the errno it failed with.
int connect_one(const Socket& socket, const addrinfo& address, std::chrono::milliseconds timeout) {
  const int fd = socket.fd();
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking only during the connect, so the wait can be bounded; a failed attempt returns
  // with the flags left set, and connect_tcp moves to the next address without using that
  // descriptor.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    // After EINTR the connection goes on in the background, so it is waited for like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int wait = -1;
      if (timeout.count() > 0) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        wait = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, wait);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n > 0) break;
    }
    int err = 0;
    socklen_t size = sizeof err;
    // Writability only says the attempt ended; SO_ERROR tells success from an error such as
    // ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) return errno;
    if (err != 0) return err;
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) return errno;
  return 0;
}

}  // namespace

Result<Socket> connect_tcp(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout) {
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  addrinfo hints{};
  // Both address families are tried, in getaddrinfo's order; AI_NUMERICSERV takes the port text
  // without a service lookup.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return fail(fmt::format("could not resolve {}: {}", host_text, ::gai_strerror(rc)), ErrorKind::io);
  }
  Socket socket;
  // The last failed attempt's error is reported; ECONNREFUSED remains only if no attempt was made.
  int last_error = ECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Socket candidate(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!candidate.valid()) {
      last_error = errno;
      continue;
    }
    if (int err = connect_one(candidate, *a, timeout); err != 0) {
      last_error = err;
      continue;
    }
    socket = std::move(candidate);
    break;
  }
  ::freeaddrinfo(found);
  if (!socket.valid()) {
    return std::unexpected(
        socket_error({}, last_error).context(fmt::format("could not connect to {}:{}", host_text, port)));
  }
  return socket;
}

namespace {

Result<void> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Example: 1500 ms gives 1 s and 500000 µs; zero gives a zero timeval, which the system takes as
  // no time-out.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(socket_error({}, errno));
  return {};
}

}  // namespace

Result<void> set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}
Result<void> set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}

// ---- listening sockets ----

Result<std::optional<ListeningSocket>> loopback_listener(std::uint16_t port, std::optional<std::uint64_t> cookie) {
  process::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::unexpected(os_error(errno));
  // An exact lookup, not a listing: the kernel finds the socket a connection to that
  // address would reach, and with a cookie answers only for that very socket.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_LISTEN;
  message.request.id.idiag_sport = htons(port);
  message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  // The 64-bit cookie is split into 32-bit words, low first, and joined the same way from the
  // answer: 0x500000007 gives [0] = 7 and [1] = 5.
  message.request.id.idiag_cookie[0] = cookie ? static_cast<std::uint32_t>(*cookie) : INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = cookie ? static_cast<std::uint32_t>(*cookie >> 32) : INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(os_error(errno));

  alignas(nlmsghdr) char answer[8192];
  ssize_t got;
  do {
    got = ::recv(diag.get(), answer, sizeof answer, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(os_error(errno));
  // Only the first message of a single read is examined.
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(header, static_cast<std::size_t>(got)))
    return fail("the socket diagnostics answered nothing", ErrorKind::io);
  if (header->nlmsg_type == NLMSG_ERROR) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail("the socket diagnostics failed", ErrorKind::io);
    // The netlink error field holds a negated errno.
    const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    // Nothing listens there, or the socket of that cookie no longer does.
    if (err == ENOENT || err == ESTALE) return std::nullopt;
    return std::unexpected(os_error(err));
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return fail("the socket diagnostics answered with an unknown message", ErrorKind::io);
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // A socket found in any other state counts as not listening.
  if (found->idiag_state != TCP_LISTEN) return std::nullopt;
  return ListeningSocket{.cookie = found->id.idiag_cookie[0] | std::uint64_t{found->id.idiag_cookie[1]} << 32,
                         .inode = found->idiag_inode};
}

}  // namespace orvo::net
