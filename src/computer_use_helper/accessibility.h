#pragma once
// An application window as the indexed accessibility text that agents read, and the
// registry that maps the indices of the latest text back to elements.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "computer_use_helper/platform/accessibility.h"
#include "computer_use_helper/platform/shareable_content.h"
#include "computer_use_helper/window_resolution.h"

namespace orvo::computer_use_helper {

using platform::AXElement;

// Carriage returns removed, trimmed; none when empty; past 1000 characters cut to 1000
// and "…".
std::optional<std::string> cleaned_accessibility_text(std::optional<std::string> text);

// "AXScrollToVisible" → "scroll to visible"; "my_custom-Action" → "my custom action".
std::string humanize_accessibility_identifier(std::string_view text);
// The name an action shows among an element's secondary actions.
std::string accessibility_action_name(std::string_view action);

// The elements of the latest state text, by index.
class AccessibilityRegistry {
 public:
  static AccessibilityRegistry& shared();

  void reset(const std::string& bundle_id, pid_t process_id, std::uint32_t window_id);
  std::string add(const AXElement& element);
  std::size_t size();
  // The first index holding the element.
  std::optional<std::string> index_of(const AXElement& element);
  std::optional<AXElement> element(const std::string& index);
  bool belongs(const std::string& bundle_id, pid_t process_id, std::uint32_t window_id);

 private:
  std::mutex lock_;
  std::map<std::string, AXElement> elements_;
  std::vector<std::pair<std::string, AXElement>> ordered_;
  std::optional<std::string> bundle_id_;
  std::optional<pid_t> process_id_;
  std::optional<std::uint32_t> window_id_;
};

// Reads the accessibility of one snapshot of the desktop.
class AccessibilityReader {
 public:
  explicit AccessibilityReader(const platform::AccessibilitySnapshot& ax) : ax_(ax) {}

  std::optional<std::string> string(const AXElement& e, std::string_view name) const;
  std::optional<AXElement> element(const AXElement& e, std::string_view name) const;
  std::optional<bool> boolean(const AXElement& e, std::string_view name) const;
  std::optional<std::string> url_string(const AXElement& e) const;
  static std::optional<std::string> value_string(const std::optional<platform::AXValue>& value);
  std::optional<platform::Rect> frame(const AXElement& e) const;
  std::vector<std::string> actions(const AXElement& e) const;

  std::vector<AXElement> children(const AXElement& e) const;
  std::vector<AXElement> window_candidates(const AXElement& application) const;
  AXElement choose_window(const AXElement& application, const ResolvedAppWindow& resolved) const;
  void append_tree(const AXElement& e, int depth, int maximum_depth, std::vector<std::string>& lines,
                   std::set<std::size_t>& ancestors) const;
  std::string detail(const AXElement& e, const std::string& index) const;

  bool is_semantically_empty_container(const AXElement& e) const;
  bool is_redundant_link_text(const AXElement& kid, const AXElement& parent) const;
  std::optional<std::string> first_url(const AXElement& e, int remaining_depth) const;

 private:
  const platform::AccessibilitySnapshot& ax_;
};

// The state text of the window; refills the registry.
std::string accessibility_text(const ResolvedAppWindow& resolved);

}  // namespace orvo::computer_use_helper
