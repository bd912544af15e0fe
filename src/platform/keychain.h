#pragma once
// The login keychain, read-only: the password of a generic item by its service name.
// Linux has no keychain, so this stand-in never finds an item; callers treat that as
// they treat a missing item on the Mac and fall back to their files.

#include <optional>
#include <string>
#include <string_view>

namespace orvo::platform {

// The password text of the generic keychain item of `service`; none when there is no
// such item (always none here).
std::optional<std::string> find_generic_password(std::string_view service);

}  // namespace orvo::platform
