#pragma once
// The helper program's entry: picks one start mode from the arguments, runs it and turns
// its outcome into the exit status.
//
//   mode              chosen when (first that holds)      serves
//   status agent      "status-agent"                      serve_status_agent on stdin
//   MCP child         "mcp" and "mcp-child"               serve_mcp on --socket
//   MCP bridge        "mcp"                               serve_mcp_bridge
//   request child     "request-child"                     serve_session on --socket
//   request bridge    "status" or "request-permissions"   serve_request_bridge
//   socket session    "--socket" followed by a value      serve_session, peer checked
//   one-shot          otherwise                           serve_one_shot
//
// Words match whole arguments anywhere in the list. A failure is reported as the display
// name, ": " and its description on standard error, status 1; in request bridge mode
// instead as a failure Response on standard output (no newline), standard error empty.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::computer_use_helper {

// The argument after the first one equal to `name`; none when absent or last.
std::optional<std::string> command_line_argument(const std::vector<std::string>& args, std::string_view name);
bool has_argument(const std::vector<std::string>& args, std::string_view name);

// The peer check of socket session mode: none when the process at the other end may use
// the helper, else why not ("the peer runs as another user", "the peer has no valid code
// signature", "expected app.orvo.desktop, got …", "expected signing team T1, got none", …).
std::optional<std::string> peer_check(pid_t peer_pid, uid_t peer_uid);

// The arguments the program was started with (set by run; empty before).
const std::vector<std::string>& process_arguments();

// The whole program; `args` is the full argument vector, program path first.
int run(const std::vector<std::string>& args);

}  // namespace orvo::computer_use_helper
