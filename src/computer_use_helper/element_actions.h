#pragma once
// What the acting tools do to one accessibility element: its actions, its value, its
// text selection, and scrolling it.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "computer_use_helper/accessibility.h"

namespace orvo::computer_use_helper {

// The argument as given, when it is a text that is not blank; else "<key> is required".
Result<std::string> required_string(const json::Value& arguments, std::string_view key);

// Fails with "The element does not expose the <name> action".
Result<void> perform_accessibility_action(const AXElement& element, std::string_view name);

// Lower-cased, letters only, a leading "ax" dropped: "AXShowMenu" and "show menu" both
// give "showmenu".
std::string normalize_accessibility_action(std::string_view text);

// The first of the element's actions that matches `action` once both are normalised.
Result<void> perform_secondary_action(const AXElement& element, std::string_view action);

// Sets "AXValue" to the text; `index` names the element in the failure.
Result<void> set_element_value(const AXElement& element, const std::string& index, const std::string& value);

// Selects the one occurrence of "text" (narrowed by "prefix" and "suffix") in the
// element's value, as "selection_type" asks.
Result<void> select_element_text(const AXElement& element, const json::Value& arguments);

// One scroll of "pages" × 700 pixels in "direction" at the element's centre.
Result<void> scroll_accessibility(const json::Value& arguments, const AXElement& element, pid_t pid);

}  // namespace orvo::computer_use_helper
