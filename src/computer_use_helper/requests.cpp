#include "computer_use_helper/requests.h"

#include "computer_use_helper/platform/permissions.h"

namespace orvo::computer_use_helper {
namespace {

constexpr std::size_t kMaxActions = 16;

Permissions current_permissions() {
  return Permissions{platform::screen_capture_allowed(), platform::accessibility_trusted()};
}

Response answer_with_permissions() {
  Response r;
  r.success = true;
  r.permissions = current_permissions();
  return r;
}

// An operation whose checks passed but whose work this build does not carry out.
std::unexpected<Error> not_available(std::string_view name) {
  return HelperError::invalid_request(std::string(name) + " is not available in this build");
}

}  // namespace

Result<Response> handle(const Request& request) {
  const std::string& op = request.operation;
  if (op == "status") return answer_with_permissions();
  if (op == "requestPermissions") {
    platform::request_screen_capture_access();
    platform::request_accessibility_trust();
    Response r = answer_with_permissions();
    r.summary = "macOS permission prompts requested.";
    return r;
  }
  if (op == "listTargets") {
    if (!platform::screen_capture_allowed()) return HelperError::missing_permission("Screen Recording");
    return not_available(op);
  }
  if (op == "use") {
    if (!request.target) return HelperError::invalid_request("use requires a target");
    const std::size_t actions = request.actions ? request.actions->size() : 0;
    if (actions > kMaxActions)
      return HelperError::invalid_request("A computer-use call may contain at most 16 actions");
    if (!platform::screen_capture_allowed()) return HelperError::missing_permission("Screen Recording");
    if (actions > 0 && !platform::accessibility_trusted()) return HelperError::missing_permission("Accessibility");
    return not_available(op);
  }
  return HelperError::invalid_request("Unknown operation: " + op);
}

Response answer(std::string_view bytes, const std::optional<std::string>& authorization_failure) {
  auto request = Request::decode(bytes);
  if (!request) return Response::failure(request.error().to_error());
  if (authorization_failure) return Response::failure(HelperError::unauthorized_client(*authorization_failure).error());
  auto handled = handle(*request);
  if (!handled) return Response::failure(handled.error());
  return std::move(*handled);
}

Result<void> serve_session(int fd, const std::optional<std::string>& authorization_failure) {
  StreamReader reader(fd);
  for (;;) {
    auto frame = reader.read_frame();
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (!*frame) return {};
    if (auto w = write_frame(fd, answer(**frame, authorization_failure).encode()); !w) return w;
  }
}

Result<void> serve_one_shot(int input, int output, const std::optional<std::string>& authorization_failure) {
  auto bytes = StreamReader(input).read_to_end();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_response(output, answer(*bytes, authorization_failure));
}

}  // namespace orvo::computer_use_helper
