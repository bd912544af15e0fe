/*
 * Formats diagnostic lines for standard error: control characters in peer text become escapes,
 * each message in an error chain is cut to a character count with the dropped bytes noted, and a
 * line is written until it is done or a write fails.
 */
#include "core/server/diagnostics.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.h"

namespace orvo::server {

std::string log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string cut_chain_text(const Error& error, std::size_t max_chars) {
  std::string out;
  for (const std::string& message : error.chain()) {
    if (!out.empty()) out += ": ";
    const std::string_view kept = utf8::truncate_chars(message, max_chars);
    out += kept;
    if (kept.size() < message.size()) out += fmt::format("… ({} more bytes)", message.size() - kept.size());
  }
  return out;
}

void write_stderr_line(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // An interrupted write is retried; any other failure, or a write of zero bytes, drops the rest
    // of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace orvo::server
