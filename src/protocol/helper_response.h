#pragma once
// What the Computer Use helper answers to a status or permission request, and what the
// permission probe makes of that answer.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"

namespace orvo {

// Whether macOS grants the helper the two permissions Computer Use needs.
struct ComputerPermissions {
  bool screen_recording = false;
  bool accessibility = false;
  friend bool operator==(const ComputerPermissions&, const ComputerPermissions&) = default;
};

// The members of the helper's reply that the daemon reads; the helper writes more.
struct HelperResponse {
  bool success = false;
  std::optional<std::string> error;
  std::optional<ComputerPermissions> permissions;

  // Reads the helper's whole standard output as one JSON reply.
  static json::ParseResult<HelperResponse> parse(std::string_view text);
};

// The permission state a helper reply stands for, or the probe's failure: an unreadable
// reply, the helper's own error text, or the generic permission-check text.
Result<ComputerPermissions> permissions_from_helper_reply(std::string_view text);

}  // namespace orvo

namespace orvo::json {

template <>
struct Record<ComputerPermissions> {
  static constexpr std::string_view name = "ComputerPermissions";
  static constexpr auto fields = std::tuple{required("screenRecording", &ComputerPermissions::screen_recording),
                                            required("accessibility", &ComputerPermissions::accessibility)};
};

template <>
struct Record<HelperResponse> {
  static constexpr std::string_view name = "HelperResponse";
  static constexpr auto fields = std::tuple{required("success", &HelperResponse::success),
                                            optional("error", &HelperResponse::error),
                                            optional("permissions", &HelperResponse::permissions)};
};

}  // namespace orvo::json
