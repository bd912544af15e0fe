/*
 * Renders an application window's accessibility tree as indented text lines, recording each listed
 * element in a shared registry so later calls can refer to it by index. accessibility_text resets
 * the registry for the target, picks the best-matching window, walks it depth-first, then adds the
 * menu bar and, if not yet listed, the focused element. AccessibilityReader turns a snapshot's raw
 * attribute reads into typed accessors; children, detail and append_tree build on these. The
 * registry holds one target's elements at a time behind a lock, and its indexes mean something
 * only until the next reset.
 */
#include "computer_use_helper/accessibility.h"

#include <algorithm>
#include <unordered_set>

#include <utf8proc.h>

#include "base/utf8.h"

namespace orvo::computer_use_helper {
namespace {

using Kind = platform::AXValue::Kind;

// Output caps: the walk adds no line once 5000 exist, each text is cut at 1000 user-perceived
// characters, and the window walk goes at most 30 levels deep.
constexpr std::size_t kMaxLines = 5000;
constexpr std::size_t kMaxTextChars = 1000;
constexpr int kWindowDepth = 30;

// Checked before the role table in detail(); several subroles share one label, so a switch and a
// toggle both read as "toggle button".
constexpr std::pair<std::string_view, std::string_view> kSubroleLabels[] = {
    {"AXStandardWindow", "standard window"},
    {"AXDialog", "dialog"},
    {"AXSystemDialog", "dialog"},
    {"AXCloseButton", "close button"},
    {"AXMinimizeButton", "minimize button"},
    {"AXZoomButton", "full screen button"},
    {"AXFullScreenButton", "full screen button"},
    {"AXSearchField", "text field"},
    {"AXSecureTextField", "secure text field"},
    {"AXToggle", "toggle button"},
    {"AXSwitch", "toggle button"},
    {"AXColumnHeader", "column header"},
};

// An empty label, as for a menu bar item, leaves only the index before the flags and title; roles
// absent here are humanized instead.
constexpr std::pair<std::string_view, std::string_view> kRoleLabels[] = {
    {"AXApplication", "application"},
    {"AXBrowser", "container"},
    {"AXGenericElement", "container"},
    {"AXGroup", "container"},
    {"AXButton", "button"},
    {"AXCheckBox", "toggle button"},
    {"AXCell", "cell"},
    {"AXColumn", "column"},
    {"AXColumnHeader", "column header"},
    {"AXComboBox", "combo box"},
    {"AXDisclosureTriangle", "disclosure triangle"},
    {"AXHeading", "heading"},
    {"AXImage", "image"},
    {"AXLink", "link"},
    {"AXList", "content list"},
    {"AXMenu", "menu"},
    {"AXMenuBar", "menu bar"},
    {"AXMenuBarItem", ""},
    {"AXMenuButton", "menu button"},
    {"AXMenuItem", "menu item"},
    {"AXOutline", "outline"},
    {"AXPopUpButton", "pop up button"},
    {"AXProgressIndicator", "progress indicator"},
    {"AXRadioButton", "radio button"},
    {"AXRadioGroup", "radio group"},
    {"AXRow", "row"},
    {"AXScrollArea", "scroll area"},
    {"AXSheet", "sheet"},
    {"AXSlider", "slider"},
    {"AXSplitGroup", "split group"},
    {"AXStaticText", "text"},
    {"AXTab", "tab"},
    {"AXTabGroup", "tab group"},
    {"AXTable", "table"},
    {"AXTextArea", "text area"},
    {"AXTextField", "text field"},
    {"AXToolbar", "toolbar"},
    {"AXWebArea", "HTML content"},
    {"AXWindow", "window"},
};

// Linear search; the first matching key wins.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::pair<std::string_view, std::string_view> (&table)[N],
                                       std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return std::nullopt;
}

// Missing text counts as empty; Unicode trimming and lower-casing make " Inbox " and "inbox"
// compare equal.
std::string trimmed_lower(std::optional<std::string> text) { return utf8::to_lower(utf8::trim(text.value_or(""))); }

double area(const platform::Rect& r) { return r.width * r.height; }

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// Tests the Unicode upper-case property, so non-ASCII capitals also start a new word in
// humanize_accessibility_identifier.
bool is_upper(char32_t c) { return utf8proc_isupper(static_cast<utf8proc_int32_t>(c)); }

// The first `n` user-perceived characters (extended grapheme clusters) of a valid text;
// none when it has no more than `n`.
std::optional<std::string_view> beyond_characters(std::string_view text, std::size_t n) {
  // Each code point is tested against the previous one for a grapheme break, with utf8proc's state
  // carried across the text, and the first always starts a cluster. Once cluster n+1 starts, the
  // bytes before it are returned. Example: n = 2 on "abc" gives "ab", because 'c' starts cluster
  // 3; on "ab" the result is none.
  std::size_t clusters = 0, offset = 0;
  utf8proc_int32_t state = 0;
  char32_t previous = 0;
  while (offset < text.size()) {
    const utf8::Decoded d = utf8::decode_next(text.substr(offset));
    const bool starts = offset == 0 ||
                        utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                         static_cast<utf8proc_int32_t>(d.code_point), &state);
    if (starts && ++clusters > n) return text.substr(0, offset);
    previous = d.code_point;
    offset += d.length;
  }
  return std::nullopt;
}

}  // namespace

// Carriage returns are dropped before trimming, so CRLF line ends read as LF. Text that is blank
// after trimming counts as absent, letting callers treat blank attributes as missing ones. Longer
// text keeps its first 1000 characters plus an ellipsis.
std::optional<std::string> cleaned_accessibility_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string s;
  s.reserve(text->size());
  for (char c : *text)
    if (c != '\r') s.push_back(c);
  std::string t(utf8::trim(s));
  if (t.empty()) return std::nullopt;
  if (auto head = beyond_characters(t, kMaxTextChars)) return std::string(*head) + "…";
  return t;
}

// Example: "AXMenuBarItem" loses its prefix, gains a space before each capital and is lower-cased,
// giving "menu bar item". Each "_" or "-" becomes one space, and the final trim removes a space
// left at either end.
std::string humanize_accessibility_identifier(std::string_view text) {
  if (text.starts_with("AX")) text.remove_prefix(2);
  std::string out;
  for (char32_t c : utf8::code_points(text)) {
    // A space goes in only after some output that does not already end in one, so a capital after
    // "_" never yields a double space.
    if (is_upper(c) && !out.empty() && out.back() != ' ') out.push_back(' ');
    if (c == '_' || c == '-') {
      if (out.empty() || out.back() != ' ') out.push_back(' ');
    } else {
      // Each code point is lower-cased on its own, so context rules such as final sigma never
      // apply here.
      std::string one;
      utf8::append_utf8(one, c);
      out += utf8::to_lower(one);
    }
  }
  return std::string(utf8::trim(out));
}

std::string accessibility_action_name(std::string_view action) {
  constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"AXRaise", "Raise"},     {"AXIncrement", "Increment"}, {"AXDecrement", "Decrement"},
      {"AXConfirm", "Confirm"}, {"AXCancel", "Cancel"},       {"AXZoomWindow", "zoom the window"}};
  // Actions in the table keep fixed wording; others are humanized and get an upper-case first code
  // point, so "AXScrollLeftByPage" becomes "Scroll left by page".
  if (auto name = lookup(kNames, action)) return std::string(*name);
  std::string h = humanize_accessibility_identifier(action);
  if (h.empty()) return h;
  auto first = utf8::decode_next(h);
  std::string head(h.substr(0, first.length));
  return utf8::to_upper(head) + h.substr(first.length);
}

// ---------------------------------------------------------------------------------

AccessibilityRegistry& AccessibilityRegistry::shared() {
  static AccessibilityRegistry registry;
  return registry;
}

// Clears all indexes, so no element from the previous target can be looked up afterwards.
void AccessibilityRegistry::reset(const std::string& bundle_id, pid_t process_id, std::uint32_t window_id) {
  std::lock_guard guard(lock_);
  elements_.clear();
  ordered_.clear();
  bundle_id_ = bundle_id;
  process_id_ = process_id;
  window_id_ = window_id;
}

std::string AccessibilityRegistry::add(const AXElement& element) {
  std::lock_guard guard(lock_);
  // Indexes are the decimal count of elements added since the last reset, "0", "1", "2" and on;
  // adding one element twice gives it two indexes.
  std::string index = std::to_string(elements_.size());
  elements_[index] = element;
  ordered_.emplace_back(index, element);
  return index;
}

std::size_t AccessibilityRegistry::size() {
  std::lock_guard guard(lock_);
  return ordered_.size();
}

// Scans in insertion order, so an element added twice reports its earliest index.
std::optional<std::string> AccessibilityRegistry::index_of(const AXElement& element) {
  std::lock_guard guard(lock_);
  for (const auto& [index, e] : ordered_)
    if (e == element) return index;
  return std::nullopt;
}

std::optional<AXElement> AccessibilityRegistry::element(const std::string& index) {
  std::lock_guard guard(lock_);
  auto it = elements_.find(index);
  if (it == elements_.end()) return std::nullopt;
  return it->second;
}

// True only when all three values match those given to the last reset.
bool AccessibilityRegistry::belongs(const std::string& bundle_id, pid_t process_id, std::uint32_t window_id) {
  std::lock_guard guard(lock_);
  return bundle_id_ == bundle_id && process_id_ == process_id && window_id_ == window_id;
}

// ---------------------------------------------------------------------------------

std::optional<std::string> AccessibilityReader::string(const AXElement& e, std::string_view name) const {
  // Numbers come back as their text and booleans as "1" or "0"; a missing attribute or any other
  // kind gives none.
  auto v = ax_.attribute(e, name);
  if (!v) return std::nullopt;
  if (v->kind == Kind::string) return v->text;
  if (v->kind == Kind::number) return v->number_text;
  if (v->kind == Kind::boolean) return v->boolean ? "1" : "0";
  return std::nullopt;
}

std::optional<AXElement> AccessibilityReader::element(const AXElement& e, std::string_view name) const {
  auto v = ax_.attribute(e, name);
  if (!v || v->kind != Kind::element) return std::nullopt;
  // An element-kind value carries the element's identity in its text.
  return AXElement{v->text};
}

std::optional<bool> AccessibilityReader::boolean(const AXElement& e, std::string_view name) const {
  auto v = ax_.attribute(e, name);
  if (!v) return std::nullopt;
  if (v->kind == Kind::boolean) return v->boolean;
  // A number counts as true when non-zero.
  if (v->kind == Kind::number) return v->number != 0;
  return std::nullopt;
}

std::optional<std::string> AccessibilityReader::url_string(const AXElement& e) const {
  auto v = ax_.attribute(e, "AXURL");
  if (!v || (v->kind != Kind::url && v->kind != Kind::string)) return std::nullopt;
  return v->text;
}

// Unlike string(), booleans read as "on" or "off", and attributed strings give their text.
std::optional<std::string> AccessibilityReader::value_string(const std::optional<platform::AXValue>& value) {
  if (!value) return std::nullopt;
  switch (value->kind) {
    case Kind::string:
    case Kind::attributed: return value->text;
    case Kind::boolean: return value->boolean ? "on" : "off";
    case Kind::number: return value->number_text;
    default: return std::nullopt;
  }
}

std::optional<platform::Rect> AccessibilityReader::frame(const AXElement& e) const {
  auto position = ax_.attribute(e, "AXPosition");
  auto size = ax_.attribute(e, "AXSize");
  // Needs a point-kind position and a size-kind size; lacking either gives no frame.
  if (!position || !size || position->kind != Kind::point || size->kind != Kind::size) return std::nullopt;
  return platform::Rect{position->a, position->b, size->a, size->b};
}

std::vector<std::string> AccessibilityReader::actions(const AXElement& e) const { return ax_.action_names(e); }

std::vector<AXElement> AccessibilityReader::children(const AXElement& e) const {
  std::vector<AXElement> out;
  const auto role = string(e, "AXRole");
  // Links and the window control buttons are treated as leaves and report no children.
  if (role == "AXLink") return out;
  if (auto subrole = string(e, "AXSubrole");
      subrole && is_one_of(*subrole, {"AXCloseButton", "AXFullScreenButton", "AXMinimizeButton", "AXZoomButton"}))
    return out;
  // Children are gathered from several attributes; the same element found under more than one is
  // kept once, at its first position, by hash.
  std::vector<std::string_view> attributes = {
      "AXChildren", "AXChildrenInNavigationOrder", "AXVisibleChildren", "AXContents", "AXRows", "AXColumns", "AXTabs"};
  // Windows also gather their titlebar, default and cancel buttons, so these are listed even when
  // only these attributes hold them.
  if (role == "AXWindow")
    for (auto a : {"AXToolbarButton", "AXCloseButton", "AXFullScreenButton", "AXZoomButton", "AXMinimizeButton",
                   "AXDefaultButton", "AXCancelButton"})
      attributes.push_back(a);
  std::unordered_set<std::size_t> seen;
  auto take = [&](const std::string& id) {
    AXElement child{id};
    if (seen.insert(child.hash()).second) out.push_back(std::move(child));
  };
  for (auto name : attributes) {
    auto v = ax_.attribute(e, name);
    if (!v) continue;
    if (v->kind == Kind::element) take(v->text);
    // An array is taken only when every item is an element; a mixed array is skipped whole.
    if (v->kind == Kind::array && std::all_of(v->items.begin(), v->items.end(),
                                              [](const platform::AXValue& i) { return i.kind == Kind::element; }))
      for (const auto& item : v->items) take(item.text);
  }
  return out;
}

// Order: AXWindows items, then the focused window, the main window and the application's children,
// each window-role element once. This order settles ties in choose_window.
std::vector<AXElement> AccessibilityReader::window_candidates(const AXElement& application) const {
  std::vector<AXElement> out;
  std::unordered_set<std::size_t> seen;
  auto consider = [&](const std::optional<AXElement>& e) {
    if (e && string(*e, "AXRole") == "AXWindow" && seen.insert(e->hash()).second) out.push_back(*e);
  };
  if (auto windows = ax_.attribute(application, "AXWindows"); windows && windows->kind == Kind::array)
    for (const auto& item : windows->items)
      if (item.kind == Kind::element) consider(AXElement{item.text});
  consider(element(application, "AXFocusedWindow"));
  consider(element(application, "AXMainWindow"));
  for (const auto& child : children(application)) consider(child);
  return out;
}

AXElement AccessibilityReader::choose_window(const AXElement& application, const ResolvedAppWindow& resolved) const {
  const auto candidates = window_candidates(application);
  // With no window candidate, the application itself becomes the root of the walk.
  if (candidates.empty()) return application;
  const std::string key = trimmed_lower(resolved.target.windowTitle);
  const platform::Rect w = resolved.window.frame;
  const auto focused = element(application, "AXFocusedWindow");
  const auto main = element(application, "AXMainWindow");
  // The number must be non-negative and, truncated to 32 bits, equal the target window id.
  auto number_matches = [&](const AXElement& c, std::string_view name) {
    auto v = ax_.attribute(c, name);
    return v && v->kind == Kind::number && v->number >= 0 &&
           static_cast<std::uint32_t>(static_cast<std::uint64_t>(v->number)) == resolved.target.windowId;
  };
  auto score = [&](const AXElement& c) {
    double s = 0;
    // A window number match outweighs every other signal combined; matching both attributes gives
    // 2,000,000.
    if (number_matches(c, "AXWindowNumber")) s = 1'000'000;
    if (number_matches(c, "_AXWindowNumber")) s += 1'000'000;
    const std::string t = trimmed_lower(string(c, "AXTitle"));
    // An exact title match adds 100,000, containment either way 50,000; a blank title on either
    // side adds nothing.
    if (!key.empty()) {
      if (t == key) {
        s += 100'000;
      } else if (!t.empty() && (t.find(key) != std::string::npos || key.find(t) != std::string::npos)) {
        s += 50'000;
      }
    }
    if (auto a = frame(c); a && a->width > 0 && a->height > 0) {
      const platform::Rect i = a->intersection(w);
      // 20,000 times intersection over union. Example: an 800×600 target and a 400×600 candidate
      // inside it share 240,000 of a 480,000 union, adding 10,000.
      if (!i.empty()) s += 20'000 * area(i) / std::max(1.0, area(*a) + area(w) - area(i));
      // Up to 5,000 for similar size: the smaller-over-larger width ratio times the height ratio;
      // the example above gives 0.5 × 1, so 2,500.
      s += 5'000 * (std::min(a->width, w.width) / std::max(1.0, std::max(a->width, w.width))) *
           (std::min(a->height, w.height) / std::max(1.0, std::max(a->height, w.height)));
      // Frames under 80 wide or 60 high lose 10,000.
      if (a->width < 80 || a->height < 60) s -= 10'000;
    }
    // Focus and main status add small amounts that only settle near-ties.
    if (focused && c == *focused) s += 200;
    if (main && c == *main) s += 100;
    return s;
  };
  std::size_t best = 0;
  double best_score = score(candidates[0]);
  for (std::size_t i = 1; i < candidates.size(); ++i)
    if (double s = score(candidates[i]); s > best_score) {
      best = i;
      best_score = s;
    }
  return candidates[best];
}

// A group or generic element with no title, description, value or URL left after cleaning.
// append_tree drops it when childless and replaces it with its only child.
bool AccessibilityReader::is_semantically_empty_container(const AXElement& e) const {
  const auto role = string(e, "AXRole");
  if (!role || (*role != "AXGroup" && *role != "AXGenericElement")) return false;
  return !cleaned_accessibility_text(string(e, "AXTitle")) && !cleaned_accessibility_text(string(e, "AXDescription")) &&
         !cleaned_accessibility_text(value_string(ax_.attribute(e, "AXValue"))) &&
         !cleaned_accessibility_text(url_string(e));
}

// A static text child repeating its link's title, or the link's description when there is no
// title, is skipped so the text prints once.
bool AccessibilityReader::is_redundant_link_text(const AXElement& kid, const AXElement& parent) const {
  if (string(parent, "AXRole") != "AXLink" || string(kid, "AXRole") != "AXStaticText") return false;
  auto kid_text = cleaned_accessibility_text(string(kid, "AXTitle"));
  if (!kid_text) kid_text = cleaned_accessibility_text(value_string(ax_.attribute(kid, "AXValue")));
  auto parent_text = cleaned_accessibility_text(string(parent, "AXTitle"));
  if (!parent_text) parent_text = cleaned_accessibility_text(string(parent, "AXDescription"));
  return kid_text && parent_text && *kid_text == *parent_text;
}

// Depth-first: the element's own URL before any child's, at most remaining_depth levels below it.
std::optional<std::string> AccessibilityReader::first_url(const AXElement& e, int remaining_depth) const {
  if (remaining_depth < 0) return std::nullopt;
  if (auto url = cleaned_accessibility_text(url_string(e))) return url;
  for (const auto& child : children(e))
    if (auto url = first_url(child, remaining_depth - 1)) return url;
  return std::nullopt;
}

// Builds one line from the element's attributes. It starts with the index, label, parenthesized
// flags and title, then adds comma-separated Description, URL or Value, Placeholder, Help and
// Secondary Actions parts. Example: a disabled button titled "Save", with help "Save the file" and
// no extra actions, gives "7 button (disabled) Save, Help: Save the file".
std::string AccessibilityReader::detail(const AXElement& e, const std::string& index) const {
  const std::string role = string(e, "AXRole").value_or("AXUIElement");
  const auto subrole = string(e, "AXSubrole");
  const auto role_description = string(e, "AXRoleDescription");
  std::string label;
  // The label comes from the role description "column header", else the subrole table, else the
  // role table, else the humanized role.
  if (role_description && utf8::to_lower(*role_description) == "column header") {
    label = "column header";
  } else if (auto l = subrole ? lookup(kSubroleLabels, *subrole) : std::nullopt) {
    label = *l;
  } else if (auto r = lookup(kRoleLabels, role)) {
    label = *r;
  } else {
    label = humanize_accessibility_identifier(role);
  }
  const auto raw_value = ax_.attribute(e, "AXValue");
  auto value = value_string(raw_value);
  auto title = string(e, "AXTitle");
  auto description = string(e, "AXDescription");
  // Static text holds its words in the value; they are moved into the title so they print once,
  // without a Value part.
  if (role == "AXStaticText") {
    if (!title || title->empty()) title = value;
    value.reset();
  } else if (is_one_of(role, {"AXButton", "AXGroup", "AXImage", "AXMenuBarItem", "AXPopUpButton"})) {
    // For these roles, a missing title is taken from the description, which is then dropped so it
    // does not print twice.
    if (!title || title->empty()) {
      title = description;
      description.reset();
    }
  }
  // Cleaning runs after the moves, so each text is trimmed and capped whichever field it ends in.
  title = cleaned_accessibility_text(title);
  description = cleaned_accessibility_text(description);
  value = cleaned_accessibility_text(value);
  const auto placeholder = cleaned_accessibility_text(string(e, "AXPlaceholderValue"));
  const auto help = cleaned_accessibility_text(string(e, "AXHelp"));
  auto url = cleaned_accessibility_text(url_string(e));
  // A window with no URL of its own shows the first URL found up to four levels below it.
  if (!url && role == "AXWindow") url = first_url(e, 4);

  std::vector<std::string_view> flags;
  // An unknown state (none) sets neither flag.
  if (boolean(e, "AXEnabled") == false) flags.push_back("disabled");
  if (boolean(e, "AXSelected") == true) flags.push_back("selected");
  // Only these roles can be marked settable, and then the raw value's kind adds a type word.
  if (is_one_of(role, {"AXComboBox", "AXTab", "AXTextArea", "AXTextField"}) && raw_value &&
      ax_.is_settable(e, "AXValue")) {
    flags.push_back("settable");
    if (raw_value->kind == Kind::boolean) flags.push_back("boolean");
    if (raw_value->kind == Kind::string || raw_value->kind == Kind::attributed) flags.push_back("string");
    if (raw_value->kind == Kind::number) flags.push_back("number");
  }

  std::string line = index;
  if (!label.empty()) (line += ' ') += label;
  if (!flags.empty()) {
    line += " (";
    for (std::size_t i = 0; i < flags.size(); ++i) (line += i ? ", " : "") += flags[i];
    line += ')';
  }
  if (title) (line += ' ') += *title;
  // Comparing optionals treats a missing title as different from any description.
  if (description && description != title) line += ", Description: " + *description;
  if (url) {
    // A URL replaces the value part; on a link it is printed as the Value.
    line += (role == "AXLink" ? ", Value: " : ", URL: ") + *url;
  } else if (value && value != title && value != description) {
    line += ", Value: " + *value;
  }
  if (placeholder) line += ", Placeholder: " + *placeholder;
  if (help) line += ", Help: " + *help;
  // Menu bars and their items list no actions; press, show menu and scroll to visible are left out
  // for every element.
  if (role != "AXMenuBar" && role != "AXMenuBarItem") {
    std::string shown;
    for (const auto& action : actions(e)) {
      if (action == "AXPress" || action == "AXShowMenu" || action == "AXScrollToVisible") continue;
      (shown += shown.empty() ? "" : ", ") += accessibility_action_name(action);
    }
    if (!shown.empty()) line += ", Secondary Actions: " + shown;
  }
  return line;
}

// Writes one tab per depth level. ancestors holds hashes on the current path only, so a cycle
// stops at the repeat while an element reached through another parent is still listed. Nothing is
// added past maximum_depth or once 5000 lines exist.
void AccessibilityReader::append_tree(const AXElement& e, int depth, int maximum_depth, std::vector<std::string>& lines,
                                      std::set<std::size_t>& ancestors) const {
  if (depth > maximum_depth) return;
  if (lines.size() >= kMaxLines) return;
  const std::size_t h = e.hash();
  if (!ancestors.insert(h).second) return;
  std::vector<AXElement> kids;
  for (auto& k : children(e))
    if (!(is_semantically_empty_container(k) && children(k).empty())) kids.push_back(std::move(k));
  // The empty container gets no line and no index; its only child takes its place at the same
  // depth.
  if (kids.size() == 1 && is_semantically_empty_container(e)) {
    append_tree(kids.front(), depth, maximum_depth, lines, ancestors);
  } else {
    // Registered before the line is built, so the printed index is the one the registry returns.
    const std::string index = AccessibilityRegistry::shared().add(e);
    lines.push_back(std::string(static_cast<std::size_t>(depth), '\t') + detail(e, index));
    const auto role = string(e, "AXRole");
    for (const auto& k : kids) {
      if (is_redundant_link_text(k, e)) continue;
      if (role == "AXMenuBar") {
        const auto title = cleaned_accessibility_text(string(k, "AXTitle"));
        // Two menus are skipped under the menu bar by their cleaned title.
        if (title == "Apple" || title == "AppKit Debug") continue;
      }
      append_tree(k, depth + 1, maximum_depth, lines, ancestors);
    }
  }
  // Leaving the path lets the element appear again under another parent.
  ancestors.erase(h);
}

std::string accessibility_text(const ResolvedAppWindow& resolved) {
  auto& registry = AccessibilityRegistry::shared();
  // Resetting first makes indexes start at "0" and makes belongs() answer for this target.
  registry.reset(resolved.target.bundleId, resolved.process_id, resolved.target.windowId);
  const platform::AccessibilitySnapshot snapshot;
  const AccessibilityReader reader(snapshot);
  const AXElement application = snapshot.application(resolved.process_id);
  // Asks web content to expose its whole tree; never set back.
  platform::set_accessibility_attribute(application, "AXEnhancedUserInterface", json::Value(true));
  const AXElement window = reader.choose_window(application, resolved);
  std::vector<std::string> lines;
  std::set<std::size_t> ancestors;
  // Each walk starts with an empty path.
  reader.append_tree(window, 0, kWindowDepth, lines, ancestors);
  if (auto menu_bar = reader.element(application, "AXMenuBar")) {
    ancestors.clear();
    // The menu bar sits at depth 0 and its items at depth 1; nothing deeper is listed.
    reader.append_tree(*menu_bar, 0, 1, lines, ancestors);
  }
  const auto focused = reader.element(application, "AXFocusedUIElement");
  // The focused element gets a line of its own, with no children, only when the walks did not
  // already list it.
  if (focused && !registry.index_of(*focused)) {
    ancestors.clear();
    reader.append_tree(*focused, 0, 0, lines, ancestors);
  }
  // The text is a header line with window title and app name, then the tree lines joined by
  // newlines, then a closing sentence with the focused element's line when it has an index.
  std::string text = "Window: \"" + resolved.target.windowTitle + "\", App: " + resolved.target.appName + ".\n";
  for (std::size_t i = 0; i < lines.size(); ++i) (text += i ? "\n" : "") += lines[i];
  if (focused)
    if (auto index = registry.index_of(*focused))
      text += "\nThe focused UI element is " + reader.detail(*focused, *index);
  return text;
}

}  // namespace orvo::computer_use_helper
