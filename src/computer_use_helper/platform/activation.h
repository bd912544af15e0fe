#pragma once
// The helper's own application: how it presents itself to the user.

namespace orvo::computer_use_helper::platform {

// Makes the process an accessory application (no Dock icon) and brings it forward,
// ignoring other applications, so that permission prompts show in front. Recorded on the
// simulated desktop as {"type":"activate","pid":<own pid>}.
void activate_as_accessory();

}  // namespace orvo::computer_use_helper::platform
