/*
 * Reads user-interface elements from the simulated desktop's state and writes changes back to it.
 * An AccessibilitySnapshot keeps one parsed copy of the desktop and indexes its "elements" object
 * by id with pointers into that copy, so attribute, action_names and is_settable each answer with
 * a map lookup and no further file reads. value_of turns a stored JSON value into an AXValue by
 * its shape. set_accessibility_attribute and perform_ax_action work on the live desktop instead of
 * a snapshot, and each records an event only when it succeeds.
 */
#include "computer_use_helper/platform/accessibility.h"

#include "computer_use_helper/platform/desktop.h"

namespace orvo::computer_use_helper::platform {
namespace {

// Integers keep their integer text: 3 gives "3" through the i64 branch, and a value above the i64
// range goes through the u64 branch. Any other number falls back to the writer's text for the
// value.
std::string number_text(const json::Value& v) {
  if (auto i = v.number_i64()) return std::to_string(*i);
  if (auto u = v.number_u64()) return std::to_string(*u);
  return json::to_string(v);
}

// [10, 20] gives (10, 20). A null pointer, a non-array, a length other than two, or an element
// that is not a number gives none.
std::optional<std::pair<double, double>> pair_of(const json::Value* v) {
  if (v == nullptr || !v->is_array() || v->as_array().size() != 2) return std::nullopt;
  auto a = v->as_array()[0].number_f64(), b = v->as_array()[1].number_f64();
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

// A JSON null, and an object that matches no known shape, keep the default Kind::other with empty
// fields.
AXValue value_of(const json::Value& v) {
  AXValue out;
  if (v.is_string()) {
    out.kind = AXValue::Kind::string;
    out.text = v.as_string();
  } else if (v.is_bool()) {
    out.kind = AXValue::Kind::boolean;
    out.boolean = v.as_bool();
  } else if (v.is_number()) {
    out.kind = AXValue::Kind::number;
    // If number_f64 gives nothing, the value stays 0, while number_text still carries the written
    // form.
    out.number = v.number_f64().value_or(0);
    out.number_text = number_text(v);
  } else if (v.is_array()) {
    out.kind = AXValue::Kind::array;
    for (const auto& item : v.as_array()) out.items.push_back(value_of(item));
  } else if (v.is_object()) {
    // Object keys are tried in a fixed order, and the first text key wins: {"ref":"a","url":"b"}
    // is an element with id "a".
    if (const std::string* ref = v.find_text("ref")) {
      out.kind = AXValue::Kind::element;
      out.text = *ref;
    } else if (const std::string* url = v.find_text("url")) {
      out.kind = AXValue::Kind::url;
      out.text = *url;
    } else if (const std::string* attributed = v.find_text("attributed")) {
      out.kind = AXValue::Kind::attributed;
      out.text = *attributed;
    } else {
      // Only the first key whose value passes pair_of is used: {"point":[1],"size":[2,3]} becomes
      // a size of (2, 3), because the point has one number.
      const std::pair<std::string_view, AXValue::Kind> pairs[] = {
          {"point", AXValue::Kind::point}, {"size", AXValue::Kind::size}, {"range", AXValue::Kind::range}};
      for (const auto& [key, kind] : pairs)
        if (auto p = pair_of(v.find(key))) {
          out.kind = kind;
          out.a = p->first;
          out.b = p->second;
          break;
        }
    }
  }
  return out;
}

}  // namespace

AccessibilitySnapshot::AccessibilitySnapshot() : AccessibilitySnapshot(read_desktop()) {}

// The map's pointers point into desktop_, which the snapshot never changes after this constructor.
// A non-object "elements" leaves the map empty, so every lookup misses.
AccessibilitySnapshot::AccessibilitySnapshot(json::Value desktop) : desktop_(std::move(desktop)) {
  if (const json::Value* elements = desktop_.find("elements"); elements && elements->is_object())
    for (const auto& member : elements->as_object()) elements_.emplace(member.key, &member.value);
}

// The first "apps" entry whose pid matches and that has a text "ax" is used. A matching entry
// without "ax" is skipped, and the scan goes on.
AXElement AccessibilitySnapshot::application(pid_t pid) const {
  if (const json::Value* apps = desktop_.find("apps"); apps && apps->is_array())
    for (const auto& app : apps->as_array()) {
      const json::Value* p = app.find("pid");
      if (p == nullptr || p->number_i64() != static_cast<std::int64_t>(pid)) continue;
      if (const std::string* ax = app.find_text("ax")) return AXElement{*ax};
    }
  // An id no element has: every read of it gives nothing.
  return AXElement{"\x01application-" + std::to_string(pid)};
}

// A missing element, a missing "attributes", a missing name and a JSON null all give none.
std::optional<AXValue> AccessibilitySnapshot::attribute(const AXElement& element, std::string_view name) const {
  auto it = elements_.find(element.id);
  if (it == elements_.end()) return std::nullopt;
  const json::Value* attributes = it->second->find("attributes");
  const json::Value* value = attributes ? attributes->find(name) : nullptr;
  if (value == nullptr || value->is_null()) return std::nullopt;
  return value_of(*value);
}

std::vector<std::string> AccessibilitySnapshot::action_names(const AXElement& element) const {
  std::vector<std::string> out;
  auto it = elements_.find(element.id);
  if (it == elements_.end()) return out;
  const json::Value* actions = it->second->find("actions");
  if (actions == nullptr || !actions->is_array()) return out;
  for (const auto& a : actions->as_array()) {
    // A single non-string entry empties the whole list instead of being skipped.
    if (!a.is_string()) return {};
    out.push_back(a.as_string());
  }
  return out;
}

// Non-string entries in "settable" are skipped.
bool AccessibilitySnapshot::is_settable(const AXElement& element, std::string_view name) const {
  auto it = elements_.find(element.id);
  if (it == elements_.end()) return false;
  const json::Value* settable = it->second->find("settable");
  if (settable == nullptr || !settable->is_array()) return false;
  for (const auto& s : settable->as_array())
    if (s.is_string() && s.as_string() == name) return true;
  return false;
}

// The edit runs inside update_desktop's callback on the state it read under the lock. A refused or
// missing element leaves that state as read, but the file is still rewritten with it.
bool set_accessibility_attribute(const AXElement& element, std::string_view name, const json::Value& value) {
  auto folder = desktop_folder();
  if (!folder) return false;
  bool accepted = false;
  auto updated = update_desktop(*folder, [&](json::Value& state) {
    json::Value* elements = state.find("elements");
    json::Value* e = elements ? elements->find(element.id) : nullptr;
    if (e == nullptr || !e->is_object()) return;
    if (const json::Value* refuse = e->find("refuse"); refuse && refuse->is_array())
      for (const auto& r : refuse->as_array())
        if (r.is_string() && r.as_string() == name) return;
    accepted = true;
    json::Value* attributes = e->find("attributes");
    // A missing or non-object "attributes" is replaced with a new object before the value is
    // stored.
    if (attributes == nullptr || !attributes->is_object()) attributes = &e->set("attributes", json::Value::object());
    attributes->set(name, value);
  });
  if (!updated || !accepted) return false;
  json::Object fields;
  fields.push_back(json::Member{"element", json::Value(element.id)});
  fields.push_back(json::Member{"attribute", json::Value(name)});
  fields.push_back(json::Member{"value", value});
  record_event("axSet", std::move(fields));
  return true;
}

// Reads the desktop afresh, so the check sees the current state. The action must be named in
// "actions" and not in "refuse", and only an event is recorded; the state is left unchanged.
bool perform_ax_action(const AXElement& element, std::string_view action) {
  const json::Value desktop = read_desktop();
  const json::Value* elements = desktop.find("elements");
  const json::Value* e = elements ? elements->find(element.id) : nullptr;
  if (e == nullptr || !e->is_object()) return false;
  auto listed = [&](std::string_view key) {
    const json::Value* names = e->find(key);
    if (names == nullptr || !names->is_array()) return false;
    for (const auto& n : names->as_array())
      if (n.is_string() && n.as_string() == action) return true;
    return false;
  };
  if (!listed("actions") || listed("refuse")) return false;
  json::Object fields;
  fields.push_back(json::Member{"element", json::Value(element.id)});
  fields.push_back(json::Member{"action", json::Value(action)});
  record_event("axAction", std::move(fields));
  return true;
}

}  // namespace orvo::computer_use_helper::platform
