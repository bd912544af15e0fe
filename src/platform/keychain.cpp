/*
 * Looks up no keychain: every service name yields no password.
 */
#include "platform/keychain.h"

namespace orvo::platform {

std::optional<std::string> find_generic_password(std::string_view) { return std::nullopt; }

}  // namespace orvo::platform
