#include "computer_use_helper/wire.h"

#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "computer_use_helper/self_bundle.h"

namespace orvo::computer_use_helper {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kClosedMidMessage = "the Orvo connection closed mid-message";
constexpr std::string_view kTooLarge = "request is too large";

}  // namespace

json::ParseResult<Request> Request::decode(std::string_view bytes) {
  // The record reader also takes a record written as an array; a request is an object.
  const auto first = bytes.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && bytes[first] == '[') {
    auto [line, column] = json::position_of(bytes, first + 1);
    return std::unexpected(json::ParseError{"invalid type: sequence, expected struct Request", line, column});
  }
  return json::deserialize_json<Request>(bytes);
}

Response Response::failure(const Error& error) {
  Response r;
  r.error = error.message();
  return r;
}

std::string Response::encode() const {
  // Texts and numbers only: writing a response cannot fail.
  auto text = json::serialize(*this);
  return text ? std::move(*text) : std::string();
}

std::string HelperError::description() const {
  switch (kind) {
    case Case::invalidRequest: return text;
    case Case::ipc: return "Computer Use connection failed: " + text;
    case Case::missingPermission:
      return helper_display_name() + " needs " + text + " access. Open Orvo Settings > Computer Use to grant it.";
    case Case::unauthorizedClient:
      return "Computer Use rejected a request that did not come from a trusted Orvo app: " + text;
    case Case::unsupportedAction: return "Unsupported computer-use action: " + text;
    case Case::targetUnavailable:
      return "The app has no available window. Retry get_app_state, or call list_apps() to confirm the app "
             "identifier.";
    case Case::targetIdentityChanged:
      return "The selected app window changed. Call get_app_state again before interacting.";
    case Case::eventCreationFailed: return "macOS could not create an input event.";
    case Case::captureFailed: return "macOS could not capture the selected app window.";
  }
  return text;
}

Result<bool> StreamReader::fill() {
  // Drop what was consumed, so the buffer holds at most one unfinished message.
  buffer_.erase(0, start_);
  start_ = 0;
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return n > 0;
  }
}

Result<std::optional<std::string>> StreamReader::read_line() {
  std::size_t scanned = 0;  // bytes after start_ known to hold no line feed
  for (;;) {
    std::size_t newline = buffer_.find('\n', start_ + scanned);
    if (newline != std::string::npos) {
      if (newline - start_ > kMaxPayload) return HelperError::ipc(std::string(kTooLarge));
      std::string line = buffer_.substr(start_, newline - start_);
      start_ = newline + 1;
      if (!json::valid_utf8(line)) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
    if (buffer_.size() - start_ > kMaxPayload) return HelperError::ipc(std::string(kTooLarge));
    scanned = buffer_.size() - start_;
    auto more = fill();
    // A read error ends the input like the end of the stream does.
    if (!more || !*more) {
      if (buffer_.size() == start_) return std::optional<std::string>();
      std::string line = buffer_.substr(start_);
      start_ = buffer_.size();
      if (!json::valid_utf8(line)) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
  }
}

Result<std::optional<std::string>> StreamReader::read_exactly(std::size_t count) {
  if (count == 0) return std::optional<std::string>(std::string());
  while (buffer_.size() - start_ < count) {
    auto more = fill();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      if (buffer_.size() == start_) return std::optional<std::string>();
      return HelperError::ipc(std::string(kClosedMidMessage));
    }
  }
  std::string bytes = buffer_.substr(start_, count);
  start_ += count;
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> StreamReader::read_frame() {
  auto header = read_exactly(4);
  if (!header || !*header) return header;
  const auto* b = reinterpret_cast<const unsigned char*>((*header)->data());
  const std::uint32_t length = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                               b[3];
  if (length > kMaxPayload) return HelperError::ipc(std::string(kTooLarge));
  return read_exactly(length);
}

Result<std::string> StreamReader::read_to_end() {
  for (;;) {
    if (buffer_.size() - start_ > kMaxPayload) return HelperError::ipc(std::string(kTooLarge));
    auto more = fill();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  if (buffer_.size() - start_ > kMaxPayload) return HelperError::ipc(std::string(kTooLarge));
  std::string all = buffer_.substr(start_);
  start_ = buffer_.size();
  return all;
}

Result<void> write_frame(int fd, std::string_view payload) {
  if (payload.size() > 0xFFFFFFFFull) return HelperError::ipc("response is too large");
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame.append(payload);
  return process::write_all(fd, frame);
}

Result<void> write_response(int fd, const Response& response) { return process::write_all(fd, response.encode()); }

std::string escape_solidus(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (char c : json_text) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace orvo::computer_use_helper
