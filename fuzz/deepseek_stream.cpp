// Any bytes as a DeepSeek Harness server's WebSocket handshake answer, as its frames on
// a connected socket, and as a start-up output line: the checks and the frame reader
// never crash, and the reader ends at the end of the bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "core/driver/deepseek/deepseek_pool.h"
#include "core/driver/deepseek/deepseek_session.h"

using namespace orvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)driver::deepseek::detail::check_handshake(bytes, "dGhlIHNhbXBsZSBub25jZQ==");
  (void)driver::deepseek::detail::ready_port(bytes);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // The server's end: writes the bytes, then reads (and drops) the pongs until the
  // reader is done.
  std::thread server([fd = fds[1], bytes] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  driver::deepseek::EventRouter router;
  auto rx = router.subscribe("a");
  (void)driver::deepseek::detail::read_frames(fds[0], "mux", router);
  ::shutdown(fds[0], SHUT_RDWR);
  server.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
