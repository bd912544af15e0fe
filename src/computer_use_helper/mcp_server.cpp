/*
 * Serves the Model Context Protocol as line-delimited JSON-RPC 2.0 over a pair of file
 * descriptors, exposing desktop automation tools. serve_mcp reads one message per line and passes
 * requests and notifications to compute, which answers initialize, tools/list and tools/call. An
 * answer is written only for messages that carry an id. One table drives both the tool list and
 * dispatch: each row pairs a schema shape with a permission level and either an Answer or an Act
 * handler. call_mcp_tool checks the permission, resolves the named app's window for Act handlers,
 * runs the handler and records the app as recently acted on.
 */
#include "computer_use_helper/mcp_server.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"
#include "computer_use_helper/accessibility.h"
#include "computer_use_helper/app_catalogue.h"
#include "computer_use_helper/app_state.h"
#include "computer_use_helper/element_actions.h"
#include "computer_use_helper/platform/accessibility.h"
#include "computer_use_helper/platform/permissions.h"
#include "computer_use_helper/synthetic_input.h"
#include "computer_use_helper/window_resolution.h"
#include "computer_use_helper/wire.h"
#include "rpc/rpc.h"

namespace orvo::computer_use_helper {
namespace {

// Every failed request is answered with this single code, JSON-RPC's internal-error code, carrying
// the failure's message as the error text.
constexpr std::int64_t kErrorCode = -32603;
// Client notifications that need no work: serve_mcp skips them, and mcp_expects_answer treats them
// as never answered.
constexpr std::string_view kInitialized = "notifications/initialized";
constexpr std::string_view kCancelled = "notifications/cancelled";

// Builds a JSON object whose members are pushed in the order given.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [key, value] : members) v.push(std::string(key), value);
  return v;
}

json::Value text_schema() { return object({{"type", "string"}}); }
json::Value number_schema() { return object({{"type", "number"}}); }
json::Value enum_schema(std::initializer_list<std::string_view> names) {
  json::Value values = json::Value::array();
  for (auto n : names) values.push(json::Value(n));
  return object({{"type", "string"}, {"enum", values}});
}

// Gives the schema of each argument by name. Any name not listed here, such as key, text, action,
// value, prefix or suffix, is a plain string. The single-letter aliases sit in the enums beside
// the full names.
json::Value property(std::string_view name) {
  if (name == "app")
    return object({{"type", "string"}, {"description", "App name, full app path, or unambiguous bundle identifier"}});
  if (name == "element_index")
    return object({{"type", "integer"}, {"description", "Element index from get_app_state"}});
  if (name == "disableDiff") return object({{"type", "boolean"}});
  if (name == "click_count") return object({{"type", "integer"}, {"minimum", json::Value(1)}});
  if (name == "mouse_button") return enum_schema({"left", "right", "middle", "l", "r", "m"});
  if (name == "selection_type") return enum_schema({"text", "cursor_before", "cursor_after"});
  if (name == "direction") return enum_schema({"up", "down", "left", "right", "u", "d", "l", "r"});
  if (name == "pages") return object({{"type", "number"}, {"exclusiveMinimum", json::Value(0)}});
  if (name == "x" || name == "y" || name == "from_x" || name == "from_y" || name == "to_x" || name == "to_y")
    return number_schema();
  return text_schema();
}

struct ToolShape {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> properties;
  std::vector<std::string_view> required;
  bool read_only;
};

// With additionalProperties false, the schema rejects unlisted arguments. The required list is
// left out when empty, as for list_apps. readOnlyHint and idempotentHint both follow read_only,
// and every tool is declared non-destructive and closed-world.
json::Value tool(const ToolShape& shape) {
  json::Value properties = json::Value::object();
  for (auto p : shape.properties) properties.push(std::string(p), property(p));
  json::Value schema = object({{"type", "object"}, {"additionalProperties", false}, {"properties", properties}});
  if (shape.required.size() > 0) {
    json::Value required = json::Value::array();
    for (auto r : shape.required) required.push(json::Value(r));
    schema.push("required", required);
  }
  const bool ro = shape.read_only;
  json::Value annotations = object(
      {{"readOnlyHint", ro}, {"idempotentHint", ro}, {"openWorldHint", false}, {"destructiveHint", false}});
  return object(
      {{"name", shape.name}, {"description", shape.description}, {"inputSchema", schema}, {"annotations", annotations}});
}

// Built on first use and shared by every initialize answer. It advertises tools only, with a tool
// list that never changes.
const json::Value& initialize_result() {
  static const json::Value result = object(
      {{"protocolVersion", "2025-06-18"},
       {"capabilities", object({{"tools", object({{"listChanged", false}})}})},
       {"serverInfo", object({{"name", "Orvo Computer Use"}, {"version", "1.0.0"}})}});
  return result;
}

// Routes input to the middle of the window, without an activation click.
Result<void> route_to_window_centre(const ResolvedAppWindow& resolved) {
  // For example, a frame at (100, 200) sized 800 × 600 gives window-local point (400, 300) and
  // screen point (500, 500). The false flag is the same flag that click_element sets only for the
  // right button.
  const auto& frame = resolved.window.frame;
  const Point local{frame.width / 2, frame.height / 2};
  return TargetProcessInputRouting::ensure_inactive_window_routing(
      resolved.process_id, resolved.window.id, Point{frame.x + local.x, frame.y + local.y}, local, false);
}

// The element index as text: a non-empty string as given, a number in decimal.
Result<std::string> element_index(const json::Value* value) {
  // For example, "12" stays "12" and 12 becomes "12". An empty string, null or any other type
  // fails as missing. A number that fits neither integer type keeps its JSON spelling.
  if (value != nullptr && value->is_string() && !value->as_string().empty()) return value->as_string();
  if (value != nullptr && value->is_number()) {
    if (auto i = value->number_i64()) return std::to_string(*i);
    if (auto u = value->number_u64()) return std::to_string(*u);
    return json::to_string(*value);
  }
  return HelperError::invalid_request("Missing element_index");
}

// The element stored under the index by the last state of this very window.
Result<AXElement> look_up_element(const std::string& index, const ResolvedAppWindow& resolved) {
  auto& registry = AccessibilityRegistry::shared();
  std::optional<AXElement> element;
  // An index is used only while the registry's state belongs to the same bundle identifier,
  // process and window. Any other window, or an index the registry lacks, is reported as stale.
  if (registry.belongs(resolved.target.bundleId, resolved.process_id, resolved.target.windowId))
    element = registry.element(index);
  if (!element) return HelperError::invalid_request("Element " + index + " is stale. Call get_app_state again.");
  return *element;
}

// Routes input to the window at the element's centre (the window's when it has no
// frame), without an activation click.
Result<void> route_to_element(const ResolvedAppWindow& resolved, const AXElement& element) {
  // A fresh snapshot reads the element's current frame. The local point is relative to the window
  // origin, as in the window-centre route.
  platform::AccessibilitySnapshot snapshot;
  const auto& window = resolved.window.frame;
  const platform::Rect frame = AccessibilityReader(snapshot).frame(element).value_or(window);
  const Point at{frame.x + frame.width / 2, frame.y + frame.height / 2};
  return TargetProcessInputRouting::ensure_inactive_window_routing(resolved.process_id, resolved.window.id, at,
                                                                   Point{at.x - window.x, at.y - window.y}, false);
}

Result<void> click_element(const json::Value& arguments, const ResolvedAppWindow& resolved) {
  auto index = element_index(arguments.find("element_index"));
  if (!index) return std::unexpected(std::move(index.error()));
  auto element = look_up_element(*index, resolved);
  if (!element) return std::unexpected(std::move(element.error()));
  auto count = click_count(arguments);
  if (!count) return std::unexpected(std::move(count.error()));
  std::optional<std::string_view> button_text;
  if (const std::string* b = arguments.find_text("mouse_button")) button_text = *b;
  const MouseButton button = mouse_button(button_text);
  // A single left click is done as the accessibility press action, so it needs no on-screen
  // position.
  if (*count == 1 && button == MouseButton::left) {
    if (auto routed = route_to_element(resolved, *element); !routed) return routed;
    return perform_accessibility_action(*element, "AXPress");
  }
  // Any other click needs the element's frame and fails without it. The routing call is told
  // whether the button is the right one, and click then sends count clicks at the frame's centre.
  platform::AccessibilitySnapshot snapshot;
  auto frame = AccessibilityReader(snapshot).frame(*element);
  if (!frame) return HelperError::invalid_request("Element " + *index + " has no clickable position");
  const auto& window = resolved.window.frame;
  const Point at{frame->x + frame->width / 2, frame->y + frame->height / 2};
  const Point local{at.x - window.x, at.y - window.y};
  if (auto routed = TargetProcessInputRouting::ensure_inactive_window_routing(resolved.process_id, resolved.window.id,
                                                                              at, local, button == MouseButton::right);
      !routed)
    return routed;
  return click(at, local, *count, button, resolved.window.id, resolved.process_id);
}

Result<void> click_tool(const json::Value& arguments, const ResolvedAppWindow& resolved) {
  // The mere presence of an element_index key selects element mode. A null or empty value
  // therefore fails as a missing index rather than falling back to coordinates.
  return arguments.find("element_index") != nullptr ? click_element(arguments, resolved)
                                                    : perform_coordinate_click(arguments, resolved);
}

Result<void> drag_tool(const json::Value& arguments, const ResolvedAppWindow& resolved) {
  // Builds a single drag action from the four coordinates and performs it on the resolved window;
  // this function does no routing of its own.
  Action action;
  action.type = "drag";
  action.x = number_argument(arguments, "from_x");
  action.y = number_argument(arguments, "from_y");
  action.toX = number_argument(arguments, "to_x");
  action.toY = number_argument(arguments, "to_y");
  return perform({action}, resolved.window, resolved.target);
}

Result<void> press_key_tool(const json::Value& arguments, const ResolvedAppWindow& resolved) {
  auto key = required_string(arguments, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  // The key combination is parsed before routing, so an unparsable key fails without touching the
  // target window.
  auto combination = key_and_modifiers(*key);
  if (!combination) return std::unexpected(std::move(combination.error()));
  if (auto routed = route_to_window_centre(resolved); !routed) return routed;
  return press_key(combination->key, combination->modifiers, resolved.process_id);
}

Result<void> type_text_tool(const json::Value& arguments, const ResolvedAppWindow& resolved) {
  // The route comes first, so a missing text fails after it was set up.
  if (auto routed = route_to_window_centre(resolved); !routed) return routed;
  auto text = required_string(arguments, "text");
  if (!text) return std::unexpected(std::move(text.error()));
  return type_text(*text, resolved.process_id);
}

// The element an element tool acts on, with input already routed to it.
struct TargetElement {
  std::string index;
  AXElement element;
};

// The shared first steps of the element tools: index, lookup, then routing, stopping at the first
// failure. Tool-specific arguments are read only after input has been routed.
Result<TargetElement> routed_element(const json::Value& arguments, const ResolvedAppWindow& resolved) {
  auto index = element_index(arguments.find("element_index"));
  if (!index) return std::unexpected(std::move(index.error()));
  auto element = look_up_element(*index, resolved);
  if (!element) return std::unexpected(std::move(element.error()));
  if (auto routed = route_to_element(resolved, *element); !routed) return std::unexpected(std::move(routed.error()));
  return TargetElement{std::move(*index), std::move(*element)};
}

Result<void> secondary_action_tool(const json::Value& arguments, const ResolvedAppWindow& resolved) {
  auto target = routed_element(arguments, resolved);
  if (!target) return std::unexpected(std::move(target.error()));
  // A missing action is reported after routing has been set up, just as a missing value is in
  // set_value_tool.
  auto action = required_string(arguments, "action");
  if (!action) return std::unexpected(std::move(action.error()));
  return perform_secondary_action(target->element, *action);
}

Result<void> set_value_tool(const json::Value& arguments, const ResolvedAppWindow& resolved) {
  auto target = routed_element(arguments, resolved);
  if (!target) return std::unexpected(std::move(target.error()));
  auto value = required_string(arguments, "value");
  if (!value) return std::unexpected(std::move(value.error()));
  return set_element_value(target->element, target->index, *value);
}

Result<void> select_text_tool(const json::Value& arguments, const ResolvedAppWindow& resolved) {
  auto target = routed_element(arguments, resolved);
  if (!target) return std::unexpected(std::move(target.error()));
  return select_element_text(target->element, arguments);
}

Result<void> scroll_tool(const json::Value& arguments, const ResolvedAppWindow& resolved) {
  auto target = routed_element(arguments, resolved);
  if (!target) return std::unexpected(std::move(target.error()));
  return scroll_accessibility(arguments, target->element, resolved.process_id);
}

Result<json::Value> list_apps_tool(const json::Value&) {
  // The app list appears twice: as JSON text with the solidus escaped for the text item, and
  // unchanged under "apps" in the structured content.
  json::Value apps = app_entries_json(list_targetable_apps());
  json::Value structured = json::Value::object();
  structured.push("apps", apps);
  return mcp_result(escape_solidus(json::to_string(apps)), std::nullopt, std::move(structured));
}

Result<json::Value> get_app_state_tool(const json::Value& arguments) {
  auto app = required_string(arguments, "app");
  if (!app) return std::unexpected(std::move(app.error()));
  auto resolved = resolve_app_window(*app, true);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // disableDiff defaults to false when it is absent.
  const bool disable_diff = arguments.find_bool("disableDiff").value_or(false);
  auto state = capture_app_state(std::move(*resolved), disable_diff);
  if (!state) return std::unexpected(std::move(state.error()));
  json::Value structured = json::Value::object();
  structured.push("app", json::Value(*app));
  structured.push("text", json::Value(state->text));
  structured.push("screenshot", json::Value(state->capture.imageUrl));
  // The text is returned both as a content item and in the structured content. The screenshot URL
  // becomes mcp_result's image item.
  return mcp_result(std::move(state->text), state->capture.imageUrl, std::move(structured));
}

// What a tool needs granted before it reads its arguments.
enum class Permission : std::uint8_t { none, accessibility, screen_recording_and_accessibility };

// A tool that answers by itself.
using Answer = Result<json::Value> (*)(const json::Value& arguments);
// A tool that acts on the window of the app its "app" argument names; it answers the
// empty result.
using Act = Result<void> (*)(const json::Value& arguments, const ResolvedAppWindow& resolved);

// One row per tool: tools/list writes the shapes in this order, and tools/call runs the
// handler of the row with the tool's name and no other.
struct Tool {
  ToolShape shape;
  Permission permission;
  std::variant<Answer, Act> handler;
};

// Built once on first use. The ten names are distinct, so the lookup by name meets exactly one
// row. Only list_apps needs no permission, and only get_app_state needs Screen Recording.
const std::vector<Tool>& tool_table() {
  static const std::vector<Tool> tools = {
      {{"list_apps", "List the visible apps currently running on this Mac.", {}, {}, true},
       Permission::none,
       &list_apps_tool},
      {{"get_app_state",
        "Get an app's current screenshot and accessibility tree. Call this before interacting with the app.",
        {"app", "disableDiff"},
        {"app"},
        true},
       Permission::screen_recording_and_accessibility,
       &get_app_state_tool},
      {{"click",
        "Click an app at screenshot pixel coordinates.",
        {"app", "element_index", "x", "y", "click_count", "mouse_button"},
        {"app"},
        false},
       Permission::accessibility,
       &click_tool},
      {{"drag",
        "Drag between screenshot pixel coordinates.",
        {"app", "from_x", "from_y", "to_x", "to_y"},
        {"app", "from_x", "from_y", "to_x", "to_y"},
        false},
       Permission::accessibility,
       &drag_tool},
      {{"press_key", "Press a key or key combination in the app.", {"app", "key"}, {"app", "key"}, false},
       Permission::accessibility,
       &press_key_tool},
      {{"type_text", "Type literal text into the app.", {"app", "text"}, {"app", "text"}, false},
       Permission::accessibility,
       &type_text_tool},
      {{"perform_secondary_action",
        "Invoke a secondary accessibility action exposed by an element.",
        {"app", "element_index", "action"},
        {"app", "element_index", "action"},
        false},
       Permission::accessibility,
       &secondary_action_tool},
      {{"set_value",
        "Set the value of a settable accessibility element.",
        {"app", "element_index", "value"},
        {"app", "element_index", "value"},
        false},
       Permission::accessibility,
       &set_value_tool},
      {{"select_text",
        "Select matching text in an accessibility element.",
        {"app", "element_index", "text", "prefix", "suffix", "selection_type"},
        {"app", "element_index", "text"},
        false},
       Permission::accessibility,
       &select_text_tool},
      {{"scroll",
        "Scroll an accessibility element in a direction.",
        {"app", "element_index", "direction", "pages"},
        {"app", "element_index", "direction"},
        false},
       Permission::accessibility,
       &scroll_tool},
  };
  return tools;
}

Result<void> check_permission(Permission permission) {
  // Screen Recording is checked first, so a tool missing both permissions reports Screen
  // Recording. Every level other than none also needs Accessibility.
  if (permission == Permission::screen_recording_and_accessibility && !platform::screen_capture_allowed())
    return HelperError::missing_permission("Screen Recording");
  if (permission != Permission::none && !platform::accessibility_trusted())
    return HelperError::missing_permission("Accessibility");
  return {};
}

// What the server answers for one request, or the failure it reports.
Result<json::Value> compute(const std::string& method, const std::optional<json::Value>& params) {
  // Methods are matched exactly, and the params of initialize and tools/list are ignored.
  if (method == "initialize") return initialize_result();
  if (method == "tools/list") return mcp_tool_list();
  if (method == "tools/call") {
    const json::Value* name = params ? params->find("name") : nullptr;
    // tools/call needs params that are an object with a string name. Arguments that are absent or
    // not an object become an empty object, so {"name":"list_apps"} runs with {}.
    if (!params || !params->is_object() || name == nullptr || !name->is_string())
      return HelperError::invalid_request("tools/call requires a tool name");
    const json::Value* arguments = params->find("arguments");
    static const json::Value kNoArguments = json::Value::object();
    return call_mcp_tool(name->as_string(), arguments && arguments->is_object() ? *arguments : kNoArguments);
  }
  return HelperError::invalid_request("Unsupported MCP method: " + method);
}

// Only the first non-whitespace character counts: '{' or '[' passes, and an empty or all-blank
// line fails. This lets serve_mcp refuse scalar JSON such as 42.
bool starts_container(std::string_view line) {
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '{' || c == '[';
  }
  return false;
}

}  // namespace

// The text item always comes first. An image item is added only when the URL has a comma and what
// follows it decodes as base64. That image is re-encoded and labelled image/png whatever the URL's
// prefix said. isError is always false, since serve_mcp sends failures as JSON-RPC errors.
json::Value mcp_result(std::string text, const std::optional<std::string>& image_url,
                       std::optional<json::Value> structured) {
  json::Value content = json::Value::array();
  json::Value item = json::Value::object();
  item.push("type", json::Value("text"));
  item.push("text", json::Value(std::move(text)));
  content.push(std::move(item));
  if (image_url) {
    const auto comma = image_url->find(',');
    if (comma != std::string::npos) {
      if (auto bytes = base64::decode(std::string_view(*image_url).substr(comma + 1))) {
        json::Value image = json::Value::object();
        image.push("type", json::Value("image"));
        image.push("data", json::Value(base64::encode(*bytes)));
        image.push("mimeType", json::Value("image/png"));
        content.push(std::move(image));
      }
    }
  }
  json::Value result = json::Value::object();
  result.push("content", std::move(content));
  result.push("isError", json::Value(false));
  if (structured) result.push("structuredContent", std::move(*structured));
  return result;
}

// Follows serve_mcp's answering rule: true only for a decoded request whose method is neither of
// the two skipped notifications. Blank, undecodable, notification and answer lines give false.
bool mcp_expects_answer(std::string_view line) {
  auto decoded = rpc::decode(line);
  if (!decoded || !*decoded) return false;
  const auto* request = std::get_if<rpc::Request>(&**decoded);
  return request != nullptr && request->method != kInitialized && request->method != kCancelled;
}

const json::Value& mcp_tool_list() {
  // Built once from the table, so the listed order is the table order and stays fixed while
  // running.
  static const json::Value list = [] {
    json::Value tools = json::Value::array();
    for (const Tool& row : tool_table()) tools.push(tool(row.shape));
    return object({{"tools", tools}});
  }();
  return list;
}

Result<json::Value> call_mcp_tool(std::string_view name, const json::Value& arguments) {
  const auto& tools = tool_table();
  auto row = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.shape.name == name; });
  // The checks run in a fixed order: unknown tool, then permission, then arguments. A missing
  // permission is therefore reported before any argument error.
  if (row == tools.end()) return HelperError::invalid_request("Unknown MCP tool: " + std::string(name));
  if (auto granted = check_permission(row->permission); !granted) return std::unexpected(std::move(granted.error()));
  // Answer handlers get the raw arguments and resolve any app themselves. Act handlers share the
  // app resolution below.
  if (const Answer* answer = std::get_if<Answer>(&row->handler)) return (*answer)(arguments);
  auto app = required_string(arguments, "app");
  if (!app) return std::unexpected(std::move(app.error()));
  auto resolved = resolve_app_window(*app, true);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto acted = std::get<Act>(row->handler)(arguments, *resolved);
  if (!acted) return std::unexpected(std::move(acted.error()));
  // Only a successful action is recorded, under the resolved bundle identifier. The answer is an
  // empty text item with no image and no structured content.
  RecentComputerActionStore::shared().record(resolved->target.bundleId);
  return mcp_result("", std::nullopt, std::nullopt);
}

Result<void> serve_mcp(int input, int output) {
  // A guard held for the whole loop, destroyed on every return path.
  const EndRouteOnExit end_route;
  StreamReader reader(input);
  for (;;) {
    auto line = reader.read_line();
    if (!line) return std::unexpected(std::move(line.error()));
    // End of input ends serving successfully; a read error ends it with that error.
    if (!*line) return {};
    auto decoded = rpc::decode(**line);
    // Undecodable text ends the session rather than getting an error answer. So does JSON that is
    // not an object or array, checked below. A line that decodes to nothing is skipped.
    if (!decoded) return std::unexpected(decoded.error().to_error());
    if (!starts_container(**line))
      return fail("the JSON text is neither an object nor an array", ErrorKind::invalid_data);
    if (!*decoded) continue;
    const json::Value* id = nullptr;
    const std::string* method = nullptr;
    const std::optional<json::Value>* params = nullptr;
    if (auto* r = std::get_if<rpc::Request>(&**decoded)) {
      id = &r->id;
      method = &r->method;
      params = &r->params;
    } else if (auto* n = std::get_if<rpc::Notification>(&**decoded)) {
      method = &n->method;
      params = &n->params;
    } else {
      continue;  // an answer or an object without a method
    }
    // This check runs before compute, so these two methods are skipped even when sent with an id.
    if (*method == kInitialized || *method == kCancelled) continue;
    // Notifications run their method too; only the presence of an id decides whether anything is
    // written.
    auto result = compute(*method, *params);
    if (id == nullptr) continue;  // a request without an id is carried out but not answered
    // A failure becomes a JSON-RPC error with the fixed code and the failure's message, and no
    // data member.
    std::string out = result ? rpc::encode_result(rpc::Dialect::jsonrpc2, *id, std::move(*result))
                             : rpc::encode_error(rpc::Dialect::jsonrpc2, *id,
                                                 rpc::ErrorObject{kErrorCode, result.error().message(), std::nullopt});
    // A failed write, such as when the peer has gone away, ends serving with that error.
    if (auto w = process::write_all(output, out); !w) return w;
  }
}

}  // namespace orvo::computer_use_helper
