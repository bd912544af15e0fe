/*
 * Parses the Computer Use helper's JSON reply and reduces it to the permission state or an error
 * that carries the parse failure, the helper's text or a generic message.
 */
#include "protocol/helper_response.h"

#include "protocol/i18n.h"

namespace orvo {

json::ParseResult<HelperResponse> HelperResponse::parse(std::string_view text) {
  return json::deserialize_json<HelperResponse>(text);
}

Result<ComputerPermissions> permissions_from_helper_reply(std::string_view text) {
  auto reply = HelperResponse::parse(text);
  if (!reply) {
    return std::unexpected(reply.error().to_error().context("computer-use helper returned invalid JSON"));
  }
  if (!reply->success) {
    if (reply->error) return fail(*reply->error);
    return fail(i18n::translate("computer_use.permission_check_failed"));
  }
  // A successful reply without permissions counts as both permissions denied.
  return reply->permissions.value_or(ComputerPermissions{});
}

}  // namespace orvo
