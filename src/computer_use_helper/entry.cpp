/*
 * Chooses the helper's mode from words on the command line and reports failures. run stores the
 * arguments for process_arguments, then tests the modes in a fixed order: status agent, MCP child,
 * MCP bridge, request child, request bridge, socket session with a peer check, and otherwise one
 * request over standard input and output. The order matters: "mcp" together with "mcp-child" is
 * served as the child before the plain "mcp" bridge test, and "request-child" is tested before
 * "request-permissions". Failures go to standard error as one line with status 1, except in
 * request bridge mode.
 */
#include "computer_use_helper/entry.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "computer_use_helper/bridge.h"
#include "computer_use_helper/capture.h"
#include "computer_use_helper/mcp_server.h"
#include "computer_use_helper/platform/activation.h"
#include "computer_use_helper/platform/signing.h"
#include "computer_use_helper/requests.h"
#include "computer_use_helper/self_bundle.h"
#include "computer_use_helper/status_agent.h"
#include "computer_use_helper/wire.h"

namespace orvo::computer_use_helper {
namespace {

// peer_check removes this suffix from the helper's own bundle identifier to get the identifier a
// peer must have; for example, "a.b.computer-use" expects "a.b".
constexpr std::string_view kHelperSuffix = ".computer-use";

// Standard error: "<display name>: <description>\n" in one write; status 1.
int report(const Error& error) {
  std::string line = helper_display_name() + ": " + error.message() + "\n";
  (void)process::write_all(STDERR_FILENO, line);
  return 1;
}

// Request bridge mode answers its failures on standard output, as its caller reads a
// Response there and nothing else.
int report_as_response(const Error& error) {
  (void)write_response(STDOUT_FILENO, Response::failure(error));
  return 1;
}

std::optional<std::string> team_of(const std::optional<json::Value>& info) {
  if (!info) return std::nullopt;
  const std::string* team = info->find_text("team");
  if (!team) return std::nullopt;
  return *team;
}

// A function-local static, filled by run and read back through process_arguments.
std::vector<std::string>& arguments_store() {
  static std::vector<std::string> args;
  return args;
}

int serve_connected(Result<Channel> channel, const std::optional<std::string>& authorization_failure) {
  if (!channel) return report(channel.error());
  auto served = serve_session(channel->fd.get(), authorization_failure);
  // Capture streams are stopped whether or not the session succeeded, before any error is
  // reported.
  CaptureSessions::shared().stop_all();
  if (!served) return report(served.error());
  return 0;
}

}  // namespace

// Uses the first occurrence of the name and returns the next argument whatever it is; a name in
// last place gives nullopt.
std::optional<std::string> command_line_argument(const std::vector<std::string>& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

bool has_argument(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

// Returns the reason for refusing the peer, or nullopt to accept it. The checks run in order:
// user, signature, identifier, the helper's own identifier, then the expected identifier. Teams
// are compared only when this process has a signing team; a peer with no team then fails with
// "none".
std::optional<std::string> peer_check(pid_t peer_pid, uid_t peer_uid) {
  // Another user's process never gets to act on this user's desktop, signed or not.
  if (peer_uid != ::geteuid()) return "the peer runs as another user";
  auto info = platform::signing_information(peer_pid);
  if (!info) return "the peer has no valid code signature";
  const std::string* identifier = info->find_text("identifier");
  if (!identifier) return "the peer has no signing identifier";
  auto own = own_bundle_identifier();
  if (!own || !own->ends_with(kHelperSuffix)) return "the helper bundle identifier is invalid";
  const std::string expected = own->substr(0, own->size() - kHelperSuffix.size());
  if (*identifier != expected) return "expected " + expected + ", got " + *identifier;
  auto own_team = team_of(platform::signing_information(::getpid()));
  if (!own_team) return std::nullopt;
  auto peer_team = team_of(info);
  if (peer_team == own_team) return std::nullopt;
  return "expected signing team " + *own_team + ", got " + peer_team.value_or("none");
}

const std::vector<std::string>& process_arguments() { return arguments_store(); }

int run(const std::vector<std::string>& args) {
  arguments_store() = args;
  const auto has = [&](std::string_view word) { return has_argument(args, word); };
  // socket is empty text when --socket is absent.
  const std::string socket = command_line_argument(args, "--socket").value_or("");

  if (has("status-agent")) return serve_status_agent(STDIN_FILENO);

  if (has("mcp") && has("mcp-child")) {
    auto channel = connected_channel(socket);
    if (!channel) return report(channel.error());
    auto served = serve_mcp(channel->fd.get(), channel->fd.get());
    // Cleanup runs whether or not serving succeeded: capture streams first, then the channel is
    // closed, the registration removed and the status agent stopped, all before any error is
    // reported.
    CaptureSessions::shared().stop_all();
    channel->fd.reset();
    BridgeProcessRegistration::shared().remove();
    StatusAgentProcess::shared().stop();
    if (!served) return report(served.error());
    return 0;
  }

  if (has("mcp")) {
    auto served = serve_mcp_bridge();
    if (!served) return report(served.error());
    return 0;
  }

  if (has("request-child")) {
    if (has("request-permissions")) platform::activate_as_accessory();
    return serve_connected(connected_channel(socket), std::nullopt);
  }

  if (has("status") || has("request-permissions")) {
    auto served = serve_request_bridge(args, STDIN_FILENO, STDOUT_FILENO);
    if (!served) return report_as_response(served.error());
    return 0;
  }

  // Reached only when no mode word was given. The peer check's result is passed on to the session
  // rather than ending the process here.
  if (command_line_argument(args, "--socket")) {
    auto channel = connected_channel(socket);
    if (!channel) return report(channel.error());
    const auto authorization_failure = peer_check(channel->peer_pid, channel->peer_uid);
    return serve_connected(std::move(channel), authorization_failure);
  }

  // Without a socket, one request is served on standard input and output with no authorisation
  // failure.
  auto served = serve_one_shot(STDIN_FILENO, STDOUT_FILENO, std::nullopt);
  CaptureSessions::shared().stop_all();
  if (!served) return report(served.error());
  return 0;
}

}  // namespace orvo::computer_use_helper
