// The permission probe: one request to the installed helper, one reply back.

#include <fmt/format.h>

#include "base/process.h"
#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "core/computer_use/computer_use.h"

namespace orvo::computer_use {

Result<ComputerPermissions> probe_permissions(bool prompt, const ProbeOptions& options) {
  const std::string_view operation = prompt ? "requestPermissions" : "status";
  const std::string request = R"({"operation":")" + std::string(operation) + R"("})";

  auto helper = mcp_server_command();
  if (!helper) return std::unexpected(std::move(helper.error()));

  // The daemon's own environment and folder: the helper is ours, not the user's tool.
  process::Command command(helper->string(), {prompt ? "request-permissions" : "status"});
  command.in = command.out = command.err = process::Stdio::pipe;
  auto child = command_env::spawn(command);
  if (!child) return std::unexpected(std::move(child.error()).context("failed to start " + helper->string()));
  if (!child->stdin_pipe()) return fail("computer-use helper stdin unavailable");

  process::CommunicateOptions io;
  io.input = request;
  io.limit = options.limit;
  // One byte over the reply limit is enough to tell that the reply is too long.
  io.stdout_cap = kMaxHelperReply + 1;
  io.stderr_cap = kMaxHelperStderr;
  auto output = process::communicate(*child, io);
  if (!output) {
    using Stage = process::CommunicateError::Stage;
    if (output.error().stage == Stage::timed_out) {
      return fail(fmt::format("computer-use helper did not answer within {} seconds",
                              std::chrono::duration_cast<std::chrono::seconds>(options.limit).count()),
                  ErrorKind::timed_out);
    }
    // The child's guard kills and reaps it when it is still running.
    return std::unexpected(os_error(output.error().os_error));
  }
  if (output->stdout_bytes.size() > kMaxHelperReply) return fail("computer-use helper returned too much data");
  if (!output->status.success()) {
    return fail("computer-use helper failed: " + std::string(utf8::trim(utf8::lossy(output->stderr_bytes))));
  }
  return permissions_from_helper_reply(output->stdout_bytes);
}

}  // namespace orvo::computer_use
