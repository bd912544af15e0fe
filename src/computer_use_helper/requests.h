#pragma once
// The request protocol's serving loops and its one handler.
//
// serve_session answers frames on a connected socket one after another until the client
// closes at a frame boundary; serve_one_shot answers the one request of its whole input.
// With an `authorization_failure` every request that decodes is refused with
// unauthorizedClient and that text, and the connection stays open.

#include <optional>
#include <string>

#include "base/error.h"
#include "computer_use_helper/wire.h"

namespace orvo::computer_use_helper {

// status, requestPermissions, listTargets, use; fails with the HelperError a client sees.
Result<Response> handle(const Request& request);

// The answer to one request's bytes (a decoding failure, a refusal or handle's answer).
Response answer(std::string_view bytes, const std::optional<std::string>& authorization_failure);

Result<void> serve_session(int fd, const std::optional<std::string>& authorization_failure);
Result<void> serve_one_shot(int input, int output, const std::optional<std::string>& authorization_failure);

}  // namespace orvo::computer_use_helper
