/*
 * Builds the state an agent sees. capture_app_state waits out the settling time after a recent
 * action, resolves the window again, starts capture, takes the screenshot, and passes the
 * accessibility text through AccessibilityDiffStore, so repeat observations come back as a diff
 * keyed by element index. A browser gets its instructions prepended once per application through
 * AppSpecificInstructionsStore. The three stores are process-wide singletons, each guarding its
 * map with its own mutex; the action tools write RecentComputerActionStore through record, and it
 * is read here.
 */
#include "computer_use_helper/app_state.h"

#include <array>
#include <thread>

#include <utf8proc.h>

#include "base/utf8.h"
#include "computer_use_helper/accessibility.h"
#include "computer_use_helper/bridge.h"
#include "computer_use_helper/entry.h"
#include "computer_use_helper/status_agent.h"
#include "computer_use_helper/virtual_cursor.h"

namespace orvo::computer_use_helper {
namespace {

// Compared as prefixes of the lower-cased identifier, so any identifier beginning with one of
// these also counts as a browser.
constexpr std::array<std::string_view, 7> kBrowserPrefixes = {
    "com.apple.safari",           "com.brave.browser", "com.google.chrome",  "com.microsoft.edgemac",
    "company.thebrowser.browser", "net.imput.helium",  "org.mozilla.firefox"};

// Always returns at least one view, and a trailing newline yields a final empty one: "a\nb\n"
// gives "a", "b", "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string unchanged_text(std::string_view text) {
  std::string out = "There has been no change in the accessibility tree for ";
  std::optional<std::string_view> header, focused;
  for (auto line : split_lines(text)) {
    // The header is the first "Window: " line, while the focused line is the last matching one,
    // since later matches overwrite it.
    if (!header && line.starts_with("Window: ")) header = line;
    if (line.starts_with("The focused UI element is ")) focused = line;
  }
  out += header ? std::string(*header) : std::string("the current window.");
  if (focused) (out += '\n') += *focused;
  return out;
}

}  // namespace

const std::string_view kBrowserInstructions =
    "<app_specific_instructions>\n"
    "## Browser Computer Use\n"
    "\n"
    "When navigating to a new website or starting a separate web task, prefer opening a new tab instead of reusing "
    "the current tab; reuse the current tab only when the user explicitly asks to continue there or when the current "
    "page is clearly the right place to continue the existing workflow.\n"
    "</app_specific_instructions>";

bool is_browser(std::string_view bundle_id) {
  const std::string lower = utf8::to_lower(bundle_id);
  for (auto prefix : kBrowserPrefixes)
    if (lower.starts_with(prefix)) return true;
  return false;
}

// Leading tabs and spaces are skipped only for parsing; the stored line keeps its indentation.
// Example: "\t12 button" is stored under key 12. When two lines share an index, the later one
// wins.
std::map<long long, std::string> indexed_accessibility_lines(std::string_view text) {
  std::map<long long, std::string> out;
  for (auto line : split_lines(text)) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == '\t' || line[i] == ' ')) ++i;
    // The run of numeric characters must read as a decimal integer: other numerals in
    // it (a fraction, a Roman numeral) make the line no element line.
    std::size_t j = i;
    bool decimal = true;
    while (j < line.size()) {
      const utf8::Decoded d = utf8::decode_next(line.substr(j));
      // The run spans every numeral category so that a mixed run is rejected whole. Example: "12½
      // cup" runs over "12½", the ½ clears decimal, and the line is skipped instead of being read
      // as 12.
      const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(d.code_point));
      if (category != UTF8PROC_CATEGORY_ND && category != UTF8PROC_CATEGORY_NL && category != UTF8PROC_CATEGORY_NO)
        break;
      decimal = decimal && d.code_point >= '0' && d.code_point <= '9';
      j += d.length;
    }
    // At most 18 digits, so std::stoll never overflows a 64-bit value, whose maximum has 19
    // digits.
    if (j == i || !decimal || j - i > 18) continue;
    out[std::stoll(std::string(line.substr(i, j - i)))] = std::string(line);
  }
  return out;
}

AccessibilityDiffStore& AccessibilityDiffStore::shared() {
  static AccessibilityDiffStore store;
  return store;
}

std::string AccessibilityDiffStore::render(const std::string& text, const std::string& bundle_id, bool disable_diff) {
  std::optional<std::string> previous;
  {
    std::lock_guard guard(lock_);
    // The new text is stored under the lock before any comparison, so a disabled diff still
    // becomes the baseline for the next call.
    auto [it, inserted] = trees_.try_emplace(bundle_id, text);
    if (!inserted) previous = std::exchange(it->second, text);
  }
  if (disable_diff || !previous) return text;
  if (*previous == text) return unchanged_text(text);
  const auto old_lines = indexed_accessibility_lines(*previous);
  const auto new_lines = indexed_accessibility_lines(text);
  std::string changes;
  auto add = [&](std::string_view sign, const std::string& line) {
    if (!changes.empty()) changes += '\n';
    (changes += sign) += line;
  };
  // Merges the two index-sorted maps. An index only in the old text gives "- ", one only in the
  // new text gives "+ ", and a shared index whose line changed gives both. Example: old {1:"1 a",
  // 2:"2 b"} and new {2:"2 c", 3:"3 d"} give "- 1 a", "- 2 b", "+ 2 c", "+ 3 d". Lines without an
  // index take no part.
  auto o = old_lines.begin();
  auto n = new_lines.begin();
  while (o != old_lines.end() || n != new_lines.end()) {
    if (n == new_lines.end() || (o != old_lines.end() && o->first < n->first)) {
      add("- ", o++->second);
    } else if (o == old_lines.end() || n->first < o->first) {
      add("+ ", n++->second);
    } else {
      if (o->second != n->second) {
        add("- ", o->second);
        add("+ ", n->second);
      }
      ++o;
      ++n;
    }
  }
  return "<accessibility_diff>\n" + changes + "\n</accessibility_diff>";
}

AppSpecificInstructionsStore& AppSpecificInstructionsStore::shared() {
  static AppSpecificInstructionsStore store;
  return store;
}

std::optional<std::string> AppSpecificInstructionsStore::take(std::string_view text, std::string_view app) {
  std::lock_guard guard(lock_);
  // insert reports false when the lower-cased name is already present, so case variants of one
  // application share a single delivery.
  if (!injected_.insert(utf8::to_lower(app)).second) return std::nullopt;
  return std::string(text);
}

RecentComputerActionStore& RecentComputerActionStore::shared() {
  static RecentComputerActionStore store;
  return store;
}

void RecentComputerActionStore::record(const std::string& bundle_id) {
  std::lock_guard guard(lock_);
  dates_[bundle_id] = std::chrono::steady_clock::now();
}

double RecentComputerActionStore::remaining_delay(const std::string& bundle_id) {
  std::lock_guard guard(lock_);
  auto it = dates_.find(bundle_id);
  if (it == dates_.end()) return 0;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second).count();
  // Example: an action 0.3 s ago leaves 0.7 s to wait; after more than 1 s the result is 0.
  return std::clamp(1.0 - elapsed, 0.0, 1.0);
}

Result<AppState> capture_app_state(ResolvedAppWindow resolved, bool disable_diff) {
  // After sleeping, the window is resolved again by bundle identifier, because the action may have
  // changed it. The identifier is copied since `resolved` is overwritten by the result.
  if (double wait = RecentComputerActionStore::shared().remaining_delay(resolved.target.bundleId); wait > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    const std::string bundle_id = resolved.target.bundleId;
    auto fresh = resolve_app_window(bundle_id, false);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    resolved = std::move(*fresh);
  }
  auto display_index = capture_display(resolved.window, resolved.content.displays);
  if (!display_index) return HelperError::capture_failed();
  const platform::Display& display = resolved.content.displays[*display_index];
  const platform::Rect source = source_rect(resolved.window, display);
  // Registers the bridge process file once per process; later calls return without work.
  BridgeProcessRegistration::shared().activate(process_arguments());
  if (auto started = CaptureSessions::shared().start(resolved.window, display, source, resolved.target); !started)
    return std::unexpected(std::move(started.error()));
  StatusAgentProcess::shared().track(resolved.target.bundleId, resolved.target.appName);
  const Point cursor = VirtualCursorStore::shared().position(resolved.window.id, resolved.target.width,
                                                             resolved.target.height);
  auto shot = capture(resolved.window, display, source, cursor, resolved.target);
  if (!shot) return std::unexpected(std::move(shot.error()));
  ComputerUsePreviewStore::publish(resolved.target, *shot);
  // accessibility_text refills the registry, so the indices in the returned text match what the
  // registry holds for later actions.
  std::string text = AccessibilityDiffStore::shared().render(accessibility_text(resolved), resolved.target.bundleId,
                                                             disable_diff);
  // The instructions are prepended only to a browser's first state text in this process, even when
  // that text is a diff or the unchanged note.
  if (is_browser(resolved.target.bundleId))
    if (auto instructions = AppSpecificInstructionsStore::shared().take(kBrowserInstructions, resolved.target.bundleId))
      text = *instructions + "\n" + text;
  return AppState{std::move(text), std::move(*shot)};
}

}  // namespace orvo::computer_use_helper
