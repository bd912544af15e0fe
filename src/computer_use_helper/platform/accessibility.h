#pragma once
// Other applications' user-interface elements, as the Accessibility interface shows them.
//
// On the simulated desktop an application's element is named by its "apps"[].ax id and
// every element lives in desktop.json's "elements": {id: {"attributes": {name: value},
// "actions": [names], "settable": [attribute names], "refuse": [action names that
// fail]}}. Attribute values: a string, true/false (a boolean), a number, {"ref":id} (an
// element), an array of values, {"url":text}, {"attributed":text} (an attributed
// string), {"point":[x,y]}, {"size":[w,h]}, {"range":[location,length]}. One id is one
// element: equal ids are equal elements with equal hashes.
//
// An AccessibilitySnapshot reads desktop.json once; the elements of one state text are
// all read from it, so that a tree of thousands of elements does not parse the file
// thousands of times.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace orvo::computer_use_helper::platform {

struct AXElement {
  std::string id;
  friend bool operator==(const AXElement&, const AXElement&) = default;
  std::size_t hash() const { return std::hash<std::string>{}(id); }
};

// One attribute value, by its kind.
struct AXValue {
  enum class Kind : std::uint8_t {
    string,
    boolean,
    number,
    element,
    array,
    url,
    attributed,
    point,
    size,
    range,
    other
  };
  Kind kind = Kind::other;
  std::string text;            // string, url, attributed; the element's id
  bool boolean = false;        // boolean
  double number = 0;           // number
  std::string number_text;     // number, as the platform writes it
  double a = 0, b = 0;         // point (x, y), size (w, h), range (location, length)
  std::vector<AXValue> items;  // array
};

class AccessibilitySnapshot {
 public:
  // The desktop as it is now.
  AccessibilitySnapshot();
  explicit AccessibilitySnapshot(json::Value desktop);

  // The element of the application with this pid: its "ax" id, or an element that
  // exposes nothing.
  AXElement application(pid_t pid) const;
  std::optional<AXValue> attribute(const AXElement& element, std::string_view name) const;
  std::vector<std::string> action_names(const AXElement& element) const;
  bool is_settable(const AXElement& element, std::string_view name) const;

 private:
  json::Value desktop_;
  std::unordered_map<std::string, const json::Value*> elements_;
};

// Sets an attribute of an application's element on the desktop; false when the element
// is missing, lists the attribute in its "refuse", or the desktop cannot be written.
// Recorded as {"type":"axSet","element","attribute","value"}.
bool set_accessibility_attribute(const AXElement& element, std::string_view name, const json::Value& value);

// Performs a listed, unrefused action of an element; false otherwise. Recorded as
// {"type":"axAction","element","action"}.
bool perform_ax_action(const AXElement& element, std::string_view action);

}  // namespace orvo::computer_use_helper::platform
