#pragma once
// A program that takes a loopback port as soon as it is free, as any local user may once
// the server that held it has ended, and keeps what connects to it in its backlog, never
// accepted, so that a test sees whether anything reached it and what was sent.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "net/socket.h"

namespace orvo::test_support {

// Whether this process may make a socket as another user (root).
inline bool can_play_another_user() { return ::geteuid() == 0; }

// The unprivileged user a squatter of another user runs as.
inline constexpr uid_t kNobody = 65534;

struct Squatter {
  Squatter() : Squatter(0) {}
  // The port (0: one the system picks); with `user`, the socket is made and bound by a
  // process of that user (root only), as another user's program would, and handed over.
  explicit Squatter(std::uint16_t wanted, std::optional<uid_t> user = std::nullopt) {
    socket = user ? bound_as(*user, wanted) : bound(wanted);
    if (!socket.valid()) return;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // Whether anyone has connected (a connection waits in the backlog, never accepted).
  bool reached() const {
    if (!socket.valid()) return false;
    pollfd p{socket.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // What was sent on the connections waiting in the backlog so far (they are taken).
  std::string sent() const {
    std::string out;
    if (!socket.valid()) return out;
    while (reached()) {
      net::Socket c(::accept4(socket.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!c.valid()) break;
      char block[4096];
      for (ssize_t n; (n = ::recv(c.fd(), block, sizeof block, 0)) > 0;) out.append(block, static_cast<std::size_t>(n));
    }
    return out;
  }

  net::Socket socket;
  std::uint16_t port = 0;

 private:
  // One byte with room for one descriptor beside it.
  struct DescriptorMessage {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{.msg_name = nullptr,
                  .msg_namelen = 0,
                  .msg_iov = &data,
                  .msg_iovlen = 1,
                  .msg_control = control,
                  .msg_controllen = sizeof control,
                  .msg_flags = 0};
    DescriptorMessage() = default;
    DescriptorMessage(const DescriptorMessage&) = delete;
  };

  // A listening socket on 127.0.0.1:`wanted`; none when the port is taken.
  static net::Socket bound(std::uint16_t wanted) {
    net::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wanted);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.fd(), 16) != 0) s.reset();
    return s;
  }

  // bound(), in a child that has become `user` first; the socket comes back over a
  // socket pair. Only system calls in the child: the test's process has other threads.
  static net::Socket bound_as(uid_t user, std::uint16_t wanted) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(1);
      net::Socket s = bound(wanted);
      if (!s.valid()) ::_exit(2);
      const int fd = s.fd();
      DescriptorMessage m;
      cmsghdr* c = CMSG_FIRSTHDR(&m.header);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      ::_exit(::sendmsg(pair[1], &m.header, 0) == 1 ? 0 : 3);
    }
    ::close(pair[1]);
    net::Socket received;
    if (child > 0) {
      DescriptorMessage m;
      if (::recvmsg(pair[0], &m.header, MSG_CMSG_CLOEXEC) == 1)
        if (cmsghdr* c = CMSG_FIRSTHDR(&m.header); c && c->cmsg_type == SCM_RIGHTS) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
          received = net::Socket(fd);
        }
      ::waitpid(child, nullptr, 0);
    }
    ::close(pair[0]);
    return received;
  }
};

}  // namespace orvo::test_support
