/*
 * Fills a buffer from the kernel's getrandom and throws rather than leave any byte unfilled.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvo {

void fill_secure_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked, so each pass resumes at the count already
    // filled.
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("secure random source failed: ") + strerrordesc_np(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace orvo
