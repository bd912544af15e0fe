/*
 * Answers the permission queries and prompts from the simulated desktop. Each query rereads
 * desktop.json and looks up one key under "permissions". Each request only records a prompt event.
 */
#include "computer_use_helper/platform/permissions.h"

#include <string_view>

#include "computer_use_helper/platform/desktop.h"

namespace orvo::computer_use_helper::platform {
namespace {

// A missing "permissions" object, or a missing or non-boolean key, gives false. The state is read
// anew on every call, so a changed desktop.json shows at once.
bool granted(std::string_view key) {
  json::Value state = read_desktop();
  const json::Value* permissions = state.find("permissions");
  if (permissions == nullptr) return false;
  return permissions->find_bool(key).value_or(false);
}

void prompt(std::string_view permission) {
  json::Object fields;
  fields.push_back({"permission", json::Value(permission)});
  record_event("prompt", std::move(fields));
}

}  // namespace

bool screen_capture_allowed() { return granted("screenRecording"); }
bool accessibility_trusted() { return granted("accessibility"); }
void request_screen_capture_access() { prompt("Screen Recording"); }
void request_accessibility_trust() { prompt("Accessibility"); }

}  // namespace orvo::computer_use_helper::platform
