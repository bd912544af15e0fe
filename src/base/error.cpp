/*
 * Builds Error values as a chain of messages kept root first and outermost last, so context() only
 * appends and readers walk the vector backward. Also maps errno values and error codes to an
 * ErrorKind and a description.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvo {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) { chain_.push_back(std::move(message)); }

Error& Error::context(std::string message) & {
  chain_.push_back(std::move(message));
  return *this;
}

Error&& Error::context(std::string message) && {
  chain_.push_back(std::move(message));
  return std::move(*this);
}

std::string Error::chain_text() const {
  std::string out;
  // With root "denied" and one context "open x", this gives "open x: denied".
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

std::string Error::fatal_report() const {
  std::string out = "Error: " + message();
  // One message gives no cause section. Two give one indented, unnumbered cause. Three or more
  // number the causes from 0, right-aligned in five columns. The loop starts past the outermost
  // message, which is already printed.
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  const bool numbered = chain_.size() > 2;
  std::size_t n = 0;
  for (auto it = chain_.rbegin() + 1; it != chain_.rend(); ++it, ++n) {
    out += numbered ? fmt::format("\n{:>5}: {}", n, *it) : fmt::format("\n    {}", *it);
  }
  return out;
}

namespace {

ErrorKind errno_kind(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::not_found;
    case EEXIST:
    case ENOTEMPTY: return ErrorKind::already_exists;
    case EINVAL: return ErrorKind::invalid_input;
    case ETIMEDOUT:
    case EAGAIN: return ErrorKind::timed_out;  // EWOULDBLOCK is the same value here
    case EACCES:
    case EPERM: return ErrorKind::permission_denied;
    default: return ErrorKind::io;
  }
}

}  // namespace

bool is_resource_shortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS || err == ETOOMANYREFS;
}

Error os_error(int err, OsErrorText text) {
  // strerrordesc_np does not touch shared buffers, unlike strerror.
  const char* description = strerrordesc_np(err);
  std::string message = description ? std::string(description) : fmt::format("Unknown error {}", err);
  if (text == OsErrorText::numbered) message += fmt::format(" (os error {})", err);
  return Error(std::move(message), errno_kind(err));
}

Error os_error(const std::error_code& ec, OsErrorText text) {
  // Only these two categories carry errno values; codes of any other category keep their own
  // message and the kind `other`.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error(ec.value(), text);
  }
  return Error(ec.message());
}

}  // namespace orvo
