#pragma once
// The helper's request protocol: its records, its error type and the stream operations
// every serving mode and bridge uses.
//
// Records are written compact, absent optionals left out, the solidus unescaped; they are
// read ignoring keys that are no fields, null counting as absent for optionals.
//
// A frame is a 4-byte big-endian length and that many bytes of JSON. Readers accept at
// most kMaxPayload bytes, in a frame, in a line and in a one-shot input alike: anything
// longer is refused with ipc "request is too large" before it is held in memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/process.h"

namespace orvo::computer_use_helper {

inline constexpr std::size_t kMaxPayload = 25'165'824;

struct Permissions {
  bool screenRecording = false;
  bool accessibility = false;
};

struct Target {
  std::uint32_t windowId = 0;
  std::string bundleId;
  std::optional<std::string> teamId;
  std::string appName;
  std::string windowTitle;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Action {
  std::string type;
  std::optional<double> x, y, toX, toY, deltaX, deltaY;
  std::optional<std::string> text, key;
  std::optional<std::vector<std::string>> modifiers;
  std::optional<std::string> mouseButton;
  std::optional<std::uint64_t> durationMs;
};

struct Request {
  std::string operation;
  std::optional<Target> target;
  std::optional<std::vector<Action>> actions;

  static json::ParseResult<Request> decode(std::string_view bytes);
};

// The latest screenshot of one window, as a preview file holds it.
struct ComputerUsePreviewUpdate {
  Target target;
  std::string imageUrl;
};

struct Response {
  bool success = false;
  std::optional<std::string> error;
  std::optional<Permissions> permissions;
  std::optional<std::vector<Target>> targets;
  std::optional<Target> target;
  std::optional<std::string> imageUrl;
  std::optional<std::string> summary;

  // success false and the error's outermost message, nothing else.
  static Response failure(const Error& error);
  std::string encode() const;
};

// The helper's own failures. An orvo::Error made from one carries its description as
// the outermost message, which is what clients see.
struct HelperError {
  enum class Case : std::uint8_t {
    invalidRequest,      // text
    ipc,                 // text
    missingPermission,   // permission name
    unauthorizedClient,  // text
    unsupportedAction,   // action type
    targetUnavailable,
    targetIdentityChanged,
    eventCreationFailed,
    captureFailed,
  };
  Case kind;
  std::string text;

  std::string description() const;
  Error error() const { return Error(description()); }

  // Failures ready to return from a function that gives a Result.
  static std::unexpected<Error> invalid_request(std::string text) {
    return fail_with(Case::invalidRequest, std::move(text));
  }
  static std::unexpected<Error> ipc(std::string text) { return fail_with(Case::ipc, std::move(text)); }
  static std::unexpected<Error> missing_permission(std::string name) {
    return fail_with(Case::missingPermission, std::move(name));
  }
  static std::unexpected<Error> unauthorized_client(std::string text) {
    return fail_with(Case::unauthorizedClient, std::move(text));
  }
  static std::unexpected<Error> target_unavailable() { return fail_with(Case::targetUnavailable, ""); }
  static std::unexpected<Error> target_identity_changed() { return fail_with(Case::targetIdentityChanged, ""); }
  static std::unexpected<Error> capture_failed() { return fail_with(Case::captureFailed, ""); }
  static std::unexpected<Error> unsupported_action(std::string type) {
    return fail_with(Case::unsupportedAction, std::move(type));
  }
  static std::unexpected<Error> event_creation_failed() { return fail_with(Case::eventCreationFailed, ""); }

 private:
  static std::unexpected<Error> fail_with(Case kind, std::string text) {
    return std::unexpected<Error>(HelperError{kind, std::move(text)}.error());
  }
};

// A buffered reader of lines and frames from a descriptor it does not own. Reading ahead
// is safe because each stream it is given has no other reader.
class StreamReader {
 public:
  explicit StreamReader(int fd) : fd_(fd) {}

  // The bytes before the next line feed (a carriage return stays in the line); at the
  // end of the stream, what is left when that is not empty. None at the end, after a read
  // error, or for a line that is not UTF-8. Fails with ipc "request is too large" for a
  // line longer than kMaxPayload bytes.
  Result<std::optional<std::string>> read_line();
  // Exactly `count` bytes; none when the stream ends before the first; ipc "the Orvo
  // connection closed mid-message" when it ends after some; read errors pass on.
  Result<std::optional<std::string>> read_exactly(std::size_t count);
  // One frame's payload; none at a clean end (before a header, or right after one).
  Result<std::optional<std::string>> read_frame();
  // Everything up to the end of the stream, at most kMaxPayload bytes.
  Result<std::string> read_to_end();

 private:
  // Reads more into the buffer; false at the end of the stream.
  Result<bool> fill();

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;  // consumed bytes at the front of buffer_
};

// The 4-byte length and the payload, in one write.
Result<void> write_frame(int fd, std::string_view payload);
// The JSON text with every "/" written "\\/" (the writer of files and lines that others
// read with the platform's reader, which escapes the solidus).
std::string escape_solidus(std::string_view json_text);
// The encoded response, no newline.
Result<void> write_response(int fd, const Response& response);

}  // namespace orvo::computer_use_helper

namespace orvo::json {

template <>
struct Record<computer_use_helper::Permissions> {
  using T = computer_use_helper::Permissions;
  static constexpr std::string_view name = "Permissions";
  static constexpr auto fields = std::tuple{required("screenRecording", &T::screenRecording),
                                            required("accessibility", &T::accessibility)};
};

template <>
struct Record<computer_use_helper::Target> {
  using T = computer_use_helper::Target;
  static constexpr std::string_view name = "Target";
  static constexpr auto fields = std::tuple{required("windowId", &T::windowId),
                                            required("bundleId", &T::bundleId),
                                            optional("teamId", &T::teamId).skip_none(),
                                            required("appName", &T::appName),
                                            required("windowTitle", &T::windowTitle),
                                            required("width", &T::width),
                                            required("height", &T::height)};
};

template <>
struct Record<computer_use_helper::ComputerUsePreviewUpdate> {
  using T = computer_use_helper::ComputerUsePreviewUpdate;
  static constexpr std::string_view name = "ComputerUsePreviewUpdate";
  static constexpr auto fields = std::tuple{required("target", &T::target), required("imageUrl", &T::imageUrl)};
};

template <>
struct Record<computer_use_helper::Action> {
  using T = computer_use_helper::Action;
  static constexpr std::string_view name = "Action";
  static constexpr auto fields = std::tuple{required("type", &T::type),
                                            optional("x", &T::x).skip_none(),
                                            optional("y", &T::y).skip_none(),
                                            optional("toX", &T::toX).skip_none(),
                                            optional("toY", &T::toY).skip_none(),
                                            optional("deltaX", &T::deltaX).skip_none(),
                                            optional("deltaY", &T::deltaY).skip_none(),
                                            optional("text", &T::text).skip_none(),
                                            optional("key", &T::key).skip_none(),
                                            optional("modifiers", &T::modifiers).skip_none(),
                                            optional("mouseButton", &T::mouseButton).skip_none(),
                                            optional("durationMs", &T::durationMs).skip_none()};
};

template <>
struct Record<computer_use_helper::Request> {
  using T = computer_use_helper::Request;
  static constexpr std::string_view name = "Request";
  static constexpr auto fields = std::tuple{required("operation", &T::operation),
                                            optional("target", &T::target).skip_none(),
                                            optional("actions", &T::actions).skip_none()};
};

template <>
struct Record<computer_use_helper::Response> {
  using T = computer_use_helper::Response;
  static constexpr std::string_view name = "Response";
  static constexpr auto fields = std::tuple{required("success", &T::success),
                                            optional("error", &T::error).skip_none(),
                                            optional("permissions", &T::permissions).skip_none(),
                                            optional("targets", &T::targets).skip_none(),
                                            optional("target", &T::target).skip_none(),
                                            optional("imageUrl", &T::imageUrl).skip_none(),
                                            optional("summary", &T::summary).skip_none()};
};

}  // namespace orvo::json
