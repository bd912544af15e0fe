#pragma once
// A raw-socket HTTP server on the loopback interface that answers one request with
// scripted bytes, for testing clients byte by byte.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "net/socket.h"

namespace orvo::test_support {

// A listening socket on a port of the loopback interface the system chose.
struct LoopbackListener {
  net::Socket socket;
  std::uint16_t port = 0;
};
inline LoopbackListener listen_on_loopback() {
  LoopbackListener out{net::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(out.socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(out.socket.fd(), 4), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(out.socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  out.port = ntohs(addr.sin_port);
  return out;
}

// Accepts one connection, reads one request (its head and Content-Length bytes, none
// without that field), writes `answer`, then closes the connection, or with `keep_open`
// holds it until the client closes or the server is released.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string answer, bool keep_open = false)
      : answer_(std::move(answer)), keep_open_(keep_open) {
    LoopbackListener listener = listen_on_loopback();
    listener_ = std::move(listener.socket);
    port_ = listener.port;
    thread_ = std::thread([this] { run(); });
  }
  ~RawHttpServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // What the client sent (complete once the client has its answer).
  const std::string& received() const { return received_; }

 private:
  void run() {
    int c = ::accept(listener_.fd(), nullptr, nullptr);
    if (c < 0) return;
    conn_ = c;
    char block[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || received_.size() < want) {
      ssize_t n = ::recv(c, block, sizeof block, 0);
      if (n <= 0) break;
      received_.append(block, static_cast<std::size_t>(n));
      if (auto end = received_.find("\r\n\r\n"); end != std::string::npos && want == std::string::npos) {
        auto cl = received_.find("Content-Length: ");
        want = end + 4 + (cl == std::string::npos || cl > end ? 0 : std::stoul(received_.substr(cl + 16)));
      }
    }
    ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    if (keep_open_)
      while (::recv(c, block, sizeof block, 0) > 0) {
      }
    ::close(c);
  }

  std::string answer_;
  bool keep_open_;
  net::Socket listener_;
  std::uint16_t port_ = 0;
  int conn_ = -1;
  std::string received_;
  std::thread thread_;
};

}  // namespace orvo::test_support
