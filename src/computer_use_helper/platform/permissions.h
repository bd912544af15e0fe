#pragma once
// The two privacy permissions the helper needs, as the simulated desktop grants them:
// desktop.json {"permissions":{"screenRecording":bool,"accessibility":bool}}, a missing
// or non-boolean entry counting as not granted. Asking shows a prompt (recorded as the
// event {"type":"prompt","permission":<name>}) and never waits for the user's answer.

namespace orvo::computer_use_helper::platform {

// Whether the helper may capture the screen; never prompts.
bool screen_capture_allowed();
// Whether the helper is trusted for the Accessibility interface; never prompts.
bool accessibility_trusted();

// Prompt for Screen Recording access.
void request_screen_capture_access();
// Prompt for Accessibility trust.
void request_accessibility_trust();

}  // namespace orvo::computer_use_helper::platform
