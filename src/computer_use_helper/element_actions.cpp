/*
 * Carries out the acting tools on one accessibility element. Reads go through a fresh
 * AccessibilitySnapshot or AccessibilityReader in each call, writes go through platform
 * accessibility calls, and every refusal becomes an invalid_request HelperError with a message for
 * the caller. Text selection converts the element's value and the search strings to UTF-16, so the
 * offsets it sets in AXSelectedTextRange are counted in UTF-16 code units. Scrolling turns a
 * direction and a page count into pixel deltas aimed at the element's centre.
 */
#include "computer_use_helper/element_actions.h"

#include <utf8proc.h>

#include <cmath>
#include <optional>

#include "base/utf8.h"
#include "computer_use_helper/platform/accessibility.h"
#include "computer_use_helper/synthetic_input.h"
#include "computer_use_helper/wire.h"

namespace orvo::computer_use_helper {
namespace {

// Code points above U+FFFF become surrogate pairs. For example, U+1F600 − 0x10000 = 0xF600, giving
// high 0xD800 + 0x3D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00.
std::u16string utf16(std::string_view text) {
  std::u16string out;
  for (char32_t c : utf8::code_points(text)) {
    if (c > 0xFFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// nullopt whenever find_text yields no text for the key.
std::optional<std::string> optional_text(const json::Value& arguments, std::string_view key) {
  const std::string* text = arguments.find_text(key);
  return text ? std::optional(*text) : std::nullopt;
}

}  // namespace

// Only the blank check trims; the text is returned exactly as given.
Result<std::string> required_string(const json::Value& arguments, std::string_view key) {
  const std::string* text = arguments.find_text(key);
  if (text == nullptr || utf8::trim(*text).empty())
    return HelperError::invalid_request(std::string(key) + " is required");
  return *text;
}

Result<void> perform_accessibility_action(const AXElement& element, std::string_view name) {
  if (!platform::perform_ax_action(element, name))
    return HelperError::invalid_request("The element does not expose the " + std::string(name) + " action");
  return {};
}

std::string normalize_accessibility_action(std::string_view text) {
  const std::string lowered = utf8::to_lower(text);
  std::string out;
  for (char32_t c : utf8::code_points(lowered)) {
    // The utf8proc categories Lu through Lo are the letter categories, so digits, spaces and
    // punctuation are dropped.
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    if (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) utf8::append_utf8(out, c);
  }
  // This runs after lower-casing, so both "AX" and "ax" prefixes are removed.
  if (out.starts_with("ax")) out.erase(0, 2);
  return out;
}

Result<void> perform_secondary_action(const AXElement& element, std::string_view action) {
  const std::string wanted = normalize_accessibility_action(action);
  platform::AccessibilitySnapshot snapshot;
  // Each call reads a fresh snapshot. The first match is performed using the element's own
  // spelling of the action name.
  for (const auto& name : AccessibilityReader(snapshot).actions(element))
    if (normalize_accessibility_action(name) == wanted) return perform_accessibility_action(element, name);
  return HelperError::invalid_request("The element does not expose the " + std::string(action) + " action");
}

Result<void> set_element_value(const AXElement& element, const std::string& index, const std::string& value) {
  platform::AccessibilitySnapshot snapshot;
  // A non-settable attribute and a failed set give the same error.
  if (!snapshot.is_settable(element, "AXValue") ||
      !platform::set_accessibility_attribute(element, "AXValue", json::Value(value)))
    return HelperError::invalid_request("Element " + index + " does not accept a value");
  return {};
}

// The search is non-overlapping: "aa" in "aaa" counts once, at 0, because the next search starts
// at the end of the match. For example, in the value "a b a" with text "a" and prefix " ", only
// the match at 4 has a space before it, giving the range {4, 1}; cursor_after turns that into {5,
// 0}.
Result<void> select_element_text(const AXElement& element, const json::Value& arguments) {
  auto text = required_string(arguments, "text");
  if (!text) return std::unexpected(std::move(text.error()));
  platform::AccessibilitySnapshot snapshot;
  auto current = AccessibilityReader::value_string(snapshot.attribute(element, "AXValue"));
  if (!current) return HelperError::invalid_request("Text was not found in the element");
  const std::u16string value = utf16(*current), wanted = utf16(*text);
  const auto prefix = optional_text(arguments, "prefix"), suffix = optional_text(arguments, "suffix");
  const std::u16string before = prefix ? utf16(*prefix) : u"", after = suffix ? utf16(*suffix) : u"";
  std::optional<std::pair<std::size_t, std::size_t>> found;
  int matches = 0;
  for (std::size_t from = 0; from <= value.size();) {
    const std::size_t at = value.find(wanted, from);
    if (at == std::u16string::npos) break;
    const std::size_t end = at + wanted.size();
    const bool prefix_ok = !prefix ||
                           (before.size() <= at && value.compare(at - before.size(), before.size(), before) == 0);
    const bool suffix_ok = !suffix ||
                           (value.size() - end >= after.size() && value.compare(end, after.size(), after) == 0);
    if (prefix_ok && suffix_ok) {
      ++matches;
      found = std::pair{at, wanted.size()};
    }
    from = wanted.empty() ? at + 1 : end;
  }
  if (matches == 0) return HelperError::invalid_request("Text was not found in the element");
  if (matches > 1) return HelperError::invalid_request("Text is ambiguous in the element");
  // selection_type is only checked after a unique match is found, so a missing or ambiguous text
  // is reported ahead of a bad type.
  const std::string type = optional_text(arguments, "selection_type").value_or("text");
  auto [location, length] = *found;
  if (type == "cursor_before") {
    length = 0;
  } else if (type == "cursor_after") {
    location += length;
    length = 0;
  } else if (type != "text") {
    return HelperError::invalid_request("selection_type must be text, cursor_before, or cursor_after");
  }
  // The attribute is set as {"range": [location, length]}.
  json::Value range = json::Value::array();
  range.push(json::Value(static_cast<std::uint64_t>(location)));
  range.push(json::Value(static_cast<std::uint64_t>(length)));
  json::Value wrapped = json::Value::object();
  wrapped.push("range", std::move(range));
  if (!snapshot.is_settable(element, "AXSelectedTextRange") ||
      !platform::set_accessibility_attribute(element, "AXSelectedTextRange", wrapped))
    return HelperError::invalid_request("The element does not support text selection");
  return {};
}

Result<void> scroll_accessibility(const json::Value& arguments, const AXElement& element, pid_t pid) {
  auto direction_text = required_string(arguments, "direction");
  if (!direction_text) return std::unexpected(std::move(direction_text.error()));
  const std::string direction = utf8::to_lower(*direction_text);
  // pages defaults to 1; NaN, infinity, zero and negative values are rejected.
  const double pages = number_argument(arguments, "pages").value_or(1);
  if (!std::isfinite(pages) || !(pages > 0))
    return HelperError::invalid_request("pages must be a finite number greater than zero");
  // Up and left give positive deltas, down and right negative ones. For example, pages 1.5 down
  // gives dy = −1050. The direction is matched after lower-casing, so "Up" and "U" both work.
  const double amount = pages * 700;
  double dx = 0, dy = 0;
  if (direction == "up" || direction == "u") {
    dy = amount;
  } else if (direction == "down" || direction == "d") {
    dy = -amount;
  } else if (direction == "left" || direction == "l") {
    dx = amount;
  } else if (direction == "right" || direction == "r") {
    dx = -amount;
  } else {
    return HelperError::invalid_request("Unsupported scroll direction: " + direction);
  }
  platform::AccessibilitySnapshot snapshot;
  std::optional<Point> at;
  // When the element has no readable frame, at stays nullopt and scroll gets no position.
  if (auto frame = AccessibilityReader(snapshot).frame(element))
    at = Point{frame->x + frame->width / 2, frame->y + frame->height / 2};
  return scroll(dx, dy, at, pid);
}

}  // namespace orvo::computer_use_helper
