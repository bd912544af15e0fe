/*
 * Dispatches decoded requests to four operations. Requests arrive either as a framed session or as
 * one read-to-end exchange. Every successful answer carries the current permission state. "use"
 * finds the requested window among the capturable ones and checks its identity. It then starts a
 * capture session, performs any actions and tells the status agent. Finally it returns a fresh
 * screenshot, which it also publishes to the preview store.
 */
#include "computer_use_helper/requests.h"

#include "computer_use_helper/bridge.h"
#include "computer_use_helper/capture.h"
#include "computer_use_helper/entry.h"
#include "computer_use_helper/platform/permissions.h"
#include "computer_use_helper/status_agent.h"
#include "computer_use_helper/synthetic_input.h"
#include "computer_use_helper/virtual_cursor.h"
#include "computer_use_helper/window_resolution.h"

namespace orvo::computer_use_helper {
namespace {

// The error text in handle repeats this limit, so the two must change together.
constexpr std::size_t kMaxActions = 16;

// Queried fresh each time, so an answer reflects permissions granted after earlier requests.
Permissions current_permissions() {
  return Permissions{platform::screen_capture_allowed(), platform::accessibility_trusted()};
}

Response answer_with_permissions() {
  Response r;
  r.success = true;
  r.permissions = current_permissions();
  return r;
}

Result<Response> list_targets() {
  Response r = answer_with_permissions();
  r.targets.emplace();
  for (const auto& window : available_windows(platform::shareable_content()))
    r.targets->push_back(target(window, false));
  return r;
}

Result<Response> use(const Target& requested, const std::vector<Action>& actions) {
  const auto content = platform::shareable_content();
  const auto windows = available_windows(content);
  const platform::Window* window = nullptr;
  // The window must be one that available_windows admits, matched by id alone; its identity is
  // checked next.
  for (const auto& w : windows)
    if (w.id == requested.windowId) {
      window = &w;
      break;
    }
  if (window == nullptr) return HelperError::target_unavailable();
  Target current = target(*window, true);
  // The bundle id must always match. A team id is compared only when the request names one.
  if (current.bundleId != requested.bundleId || (requested.teamId && current.teamId != requested.teamId))
    return HelperError::target_identity_changed();
  auto display_index = capture_display(*window, content.displays);
  if (!display_index) return HelperError::target_unavailable();
  const platform::Display& display = content.displays[*display_index];
  const platform::Rect source = source_rect(*window, display);
  BridgeProcessRegistration::shared().activate(process_arguments());
  // The capture session starts before any action runs. If it fails to start, the call ends without
  // performing actions.
  if (auto started = CaptureSessions::shared().start(*window, display, source, current); !started)
    return std::unexpected(std::move(started.error()));
  // An action failure returns at once, so neither the status agent nor the preview store hears of
  // the call.
  if (!actions.empty())
    if (auto done = perform(actions, *window, requested); !done) return std::unexpected(std::move(done.error()));
  StatusAgentProcess::shared().track(current.bundleId, current.appName);
  const Point cursor = VirtualCursorStore::shared().position(window->id, requested.width, requested.height);
  auto shot = capture(*window, display, source, cursor, requested);
  if (!shot) return std::unexpected(std::move(shot.error()));
  // The returned target reports the screenshot's actual size, which replaces the size the request
  // gave.
  current.width = static_cast<std::uint32_t>(shot->width);
  current.height = static_cast<std::uint32_t>(shot->height);
  ComputerUsePreviewStore::publish(current, *shot);
  Response r = answer_with_permissions();
  const std::size_t n = actions.size();
  // For example, three actions in an app named Editor give "Completed 3 actions in Editor.", and
  // no actions give "Captured Editor.".
  r.summary = n == 0
                  ? "Captured " + current.appName + "."
                  : "Completed " + std::to_string(n) + " action" + (n == 1 ? "" : "s") + " in " + current.appName + ".";
  r.target = std::move(current);
  r.imageUrl = std::move(shot->imageUrl);
  return r;
}

}  // namespace

Result<Response> handle(const Request& request) {
  const std::string& op = request.operation;
  // status needs no permission and never prompts.
  if (op == "status") return answer_with_permissions();
  if (op == "requestPermissions") {
    // Both prompts are shown every time, whatever is already granted. Prompting does not wait, so
    // the answer reports the permissions as they stand right afterwards.
    platform::request_screen_capture_access();
    platform::request_accessibility_trust();
    Response r = answer_with_permissions();
    r.summary = "macOS permission prompts requested.";
    return r;
  }
  if (op == "listTargets") {
    // Listing needs only Screen Recording.
    if (!platform::screen_capture_allowed()) return HelperError::missing_permission("Screen Recording");
    return list_targets();
  }
  if (op == "use") {
    if (!request.target) return HelperError::invalid_request("use requires a target");
    // A missing action list counts as zero actions.
    const std::size_t actions = request.actions ? request.actions->size() : 0;
    // The count is checked before any permission, so an oversized request is refused even when
    // nothing is granted.
    if (actions > kMaxActions)
      return HelperError::invalid_request("A computer-use call may contain at most 16 actions");
    if (!platform::screen_capture_allowed()) return HelperError::missing_permission("Screen Recording");
    // Accessibility is required only when there are actions to perform; a capture-only use needs
    // just Screen Recording.
    if (actions > 0 && !platform::accessibility_trusted()) return HelperError::missing_permission("Accessibility");
    // A shared empty list is passed when the request carries none, so use always gets a valid
    // reference.
    static const std::vector<Action> kNone;
    return use(*request.target, request.actions ? *request.actions : kNone);
  }
  return HelperError::invalid_request("Unknown operation: " + op);
}

Response answer(std::string_view bytes, const std::optional<std::string>& authorization_failure) {
  auto request = Request::decode(bytes);
  // Decoding is checked before authorization, so undecodable bytes get the decoding error even
  // from an unauthorized client.
  if (!request) return Response::failure(request.error().to_error());
  if (authorization_failure) return Response::failure(HelperError::unauthorized_client(*authorization_failure).error());
  auto handled = handle(*request);
  // Handler errors become failure responses instead of ending the session.
  if (!handled) return Response::failure(handled.error());
  return std::move(*handled);
}

Result<void> serve_session(int fd, const std::optional<std::string>& authorization_failure) {
  // Held for the whole session, so its destructor runs on every way out of the loop.
  const EndRouteOnExit end_route;
  StreamReader reader(fd);
  for (;;) {
    auto frame = reader.read_frame();
    if (!frame) return std::unexpected(std::move(frame.error()));
    // An empty result means the client closed at a frame boundary, which ends the session
    // successfully. A read error ends it with that error.
    if (!*frame) return {};
    // Only a write failure ends the loop here. Request failures are written as responses and
    // serving continues.
    if (auto w = write_frame(fd, answer(**frame, authorization_failure).encode()); !w) return w;
  }
}

Result<void> serve_one_shot(int input, int output, const std::optional<std::string>& authorization_failure) {
  // The whole input is read before anything is answered, so the writer must close its end.
  auto bytes = StreamReader(input).read_to_end();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_response(output, answer(*bytes, authorization_failure));
}

}  // namespace orvo::computer_use_helper
