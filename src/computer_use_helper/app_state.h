#pragma once
// get_app_state's pair: a screenshot of the window and its accessibility text, or the
// text's diff against what the agent saw last of the same application.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "computer_use_helper/capture.h"
#include "computer_use_helper/window_resolution.h"

namespace orvo::computer_use_helper {

// Given once per browser and process, in front of its first state text.
extern const std::string_view kBrowserInstructions;

bool is_browser(std::string_view bundle_id);

// Whole lines of a state text by their leading element index.
std::map<long long, std::string> indexed_accessibility_lines(std::string_view text);

// The last state text of each application (by bundle identifier).
class AccessibilityDiffStore {
 public:
  static AccessibilityDiffStore& shared();
  // The text to show for `text`: itself the first time or with `disable_diff`, the
  // unchanged note when nothing changed, else the diff by element index. Stores `text`.
  std::string render(const std::string& text, const std::string& bundle_id, bool disable_diff);

 private:
  std::mutex lock_;
  std::map<std::string, std::string> trees_;
};

// Applications that already received their instructions.
class AppSpecificInstructionsStore {
 public:
  static AppSpecificInstructionsStore& shared();
  // The text the first time for this application (compared in lower case), else none.
  std::optional<std::string> take(std::string_view text, std::string_view app);

 private:
  std::mutex lock_;
  std::set<std::string> injected_;
};

// When the acting tools last acted on each application. Measured on the monotonic clock,
// so a clock set back never stretches the wait past one second.
class RecentComputerActionStore {
 public:
  static RecentComputerActionStore& shared();
  void record(const std::string& bundle_id);
  // Seconds still to wait before observing the application: 0 through 1.
  double remaining_delay(const std::string& bundle_id);

 private:
  std::mutex lock_;
  std::map<std::string, std::chrono::steady_clock::time_point> dates_;
};

struct AppState {
  std::string text;
  Capture capture;
};

Result<AppState> capture_app_state(ResolvedAppWindow resolved, bool disable_diff);

}  // namespace orvo::computer_use_helper
