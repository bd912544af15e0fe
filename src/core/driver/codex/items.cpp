// Codex thread items as tool rows and background-work entries.

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"
#include "core/driver/codex/codex.h"
#include "core/driver/codex/internal.h"
#include "core/driver/text.h"
#include "core/driver/tool_activity.h"
#include "protocol/helpers.h"
#include "protocol/i18n.h"

namespace orvo::driver::codex {
namespace {

using detail::integer_i64;
using detail::integer_u64;

// Output and argument texts here all pass through activity::truncate_output, so they share one
// length bound.
std::optional<std::string> bounded(std::string_view text) { return activity::truncate_output(text); }

// Fills the single placeholder `name` of catalogue text `key` with `value`.
std::string filled(std::string_view key, std::string_view name, std::string_view value) {
  return i18n::translate_filled(key, {name}, {value});
}

// A command item that stands for one file action: its row kind, its title key, and a pointer into
// the item's own action object, valid only while the item lives.
struct SingleAction {
  ActivityKind kind;
  std::string_view title_key;
  const json::Value* action;
};

// Holds only for a commandExecution whose commandActions array has exactly one element of type
// read, search or listFiles; two actions or any other type leave the item a plain command row.
std::optional<SingleAction> single_command_action(const json::Value& item) {
  if (!type_is(item, {"commandExecution"})) return std::nullopt;
  const json::Value* actions = item.find("commandActions");
  if (!actions || !actions->is_array() || actions->as_array().size() != 1) return std::nullopt;
  const json::Value& action = actions->as_array().front();
  const std::string* type = action.find_text("type");
  if (!type) return std::nullopt;
  if (*type == "read") return SingleAction{ActivityKind::file_read, "activity.read_file", &action};
  if (*type == "search") return SingleAction{ActivityKind::file_search, "activity.search_files", &action};
  if (*type == "listFiles") return SingleAction{ActivityKind::file_list, "activity.list_files", &action};
  return std::nullopt;
}

// A text member that is not blank, trimmed.
std::string pretty(const json::Value& v) { return json::to_pretty_string(v); }

// Maps a subagent's state status to a work status; a missing or unrecognised status reads as
// running.
BackgroundWorkStatus subagent_status(const json::Value& state) {
  const std::string* s = state.find_text("status");
  if (!s) return BackgroundWorkStatus::running;
  if (*s == "pendingInit") return BackgroundWorkStatus::starting;
  if (*s == "running") return BackgroundWorkStatus::running;
  if (*s == "errored" || *s == "notFound") return BackgroundWorkStatus::failed;
  if (*s == "shutdown" || *s == "completed") return BackgroundWorkStatus::completed;
  if (*s == "interrupted") return BackgroundWorkStatus::stopped;
  return BackgroundWorkStatus::running;
}

}  // namespace

// Strings come back as they are and numbers as their JSON text (processId 42 gives "42");
// booleans, null, arrays and objects give none.
std::optional<std::string> value_text(const json::Value* value) {
  if (!value) return std::nullopt;
  switch (value->kind()) {
    case json::Kind::string: return value->as_string();
    case json::Kind::u64:
    case json::Kind::i64:
    case json::Kind::f64: return json::to_string(*value);
    default: return std::nullopt;
  }
}

// Tests lower-cased substrings of the type in this order, so the first match wins:
// "commandExecution" is a command (or a single file action), "mcpToolCall" reaches the tool branch
// through "tool", and "collabAgentToolCall" through "collab". A type that matches nothing gives no
// row.
std::optional<ActivityKind> item_activity_kind(const json::Value& item) {
  const std::string* type = item.find_text("type");
  if (!type) return std::nullopt;
  const std::string lower = utf8::ascii_lower(*type);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("command")) {
    if (auto single = single_command_action(item)) return single->kind;
    return ActivityKind::command;
  }
  if (has("filechange") || has("patch")) return ActivityKind::file_change;
  if (has("websearch")) return ActivityKind::search;
  if (has("plan") || has("todo")) return ActivityKind::plan;
  if (has("tool") || has("collab")) {
    // The "tool" member wins over "name"; when neither is a string, the kind falls back to the
    // generic tool.
    const json::Value* named = item.find("tool");
    if (!named) named = item.find("name");
    if (!named || !named->is_string()) return ActivityKind::tool;
    return activity_kind::from_tool_name(named->as_string());
  }
  return std::nullopt;
}

// Splits identifiers into words: "commandExecution" becomes "Command Execution" and "web_search"
// becomes "Web search". A run of hyphens and underscores gives one space, and an ASCII capital
// after the first character gets a space before it. Empty input gives the literal "Activity".
std::string humanize_identifier(std::string_view s) {
  std::string t;
  bool first = true;
  for (auto it = utf8::code_points(s).begin(), end = utf8::code_points(s).end(); it != end; ++it) {
    char32_t c = *it;
    if (c == '-' || c == '_') {
      if (t.empty() || t.back() != ' ') t.push_back(' ');
    } else if (c >= 'A' && c <= 'Z' && !first) {
      t.push_back(' ');
      t.push_back(static_cast<char>(c));
    } else {
      utf8::append_utf8(t, c);
    }
    first = false;
  }
  if (t.empty()) return "Activity";
  // head is the byte length of the first code point, so a multi-byte first letter is upper-cased
  // whole.
  const std::size_t head = utf8::decode_next(t).length;
  return utf8::to_upper(std::string_view(t).substr(0, head)) + t.substr(head);
}

std::string web_search_title(const json::Value& item) {
  const json::Value* action = item.find("action");
  // With no action at all, the generic text is used at once, without counting results.
  if (!action) return i18n::translate("activity.searched_web");
  const std::string* type = action->is_object() ? action->find_text("type") : nullptr;
  if (type && *type == "search") {
    std::optional<std::string> query = trimmed_text(*action, "query");
    // With no usable query, the first string in queries that is not blank after trimming is used
    // instead.
    if (!query) {
      if (const json::Value* queries = action->find("queries"); queries && queries->is_array()) {
        for (const json::Value& q : queries->as_array()) {
          if (!q.is_string()) continue;
          std::string_view s = utf8::trim(q.as_string());
          if (!s.empty()) {
            query = std::string(s);
            break;
          }
        }
      }
    }
    if (query) return filled("activity.search_for", "query", *query);
    return i18n::translate("activity.searched_web");
  }
  if (type && *type == "openPage") {
    if (auto url = trimmed_text(*action, "url")) return filled("activity.open_url", "url", *url);
    return i18n::translate("activity.opened_web_page");
  }
  if (type && *type == "findInPage") {
    auto pattern = trimmed_text(*action, "pattern");
    auto url = trimmed_text(*action, "url");
    if (pattern && url) return i18n::translate_filled("activity.find_in_url", {"pattern", "url"}, {*pattern, *url});
    if (pattern) return filled("activity.find_on_page", "pattern", *pattern);
    if (url) return filled("activity.search_within_url", "url", *url);
    return i18n::translate("activity.searched_within_page");
  }
  // Any other action type, or a non-object action, falls back to counting results: one result
  // gives the singular text, two or more the plural with the count, and none the generic text.
  const json::Value* results = item.find("results");
  const std::size_t n = results && results->is_array() ? results->as_array().size() : 0;
  if (n == 1) return filled("activity.browsed_page", "count", "1");
  if (n > 1) return filled("activity.browsed_pages", "count", std::to_string(n));
  return i18n::translate("activity.browsed_web");
}

// Picks the first that applies: the single file action's title, the command text, a trimmed query,
// the web-search title, an MCP call's non-blank arguments.title, then the tool or the type made
// readable, and last the generic text.
std::string item_title(const json::Value& item) {
  if (!item.is_object()) return i18n::translate("activity.activity");
  if (auto single = single_command_action(item)) return i18n::translate(single->title_key);
  if (const std::string* command = item.find_text("command")) return *command;
  if (auto query = trimmed_text(item, "query")) return filled("activity.search_for", "query", *query);
  if (type_is(item, {"webSearch"})) return web_search_title(item);
  if (type_is(item, {"mcpToolCall"})) {
    if (const std::string* t = pointer_text(item, "/arguments/title")) {
      std::string_view s = utf8::trim(*t);
      if (!s.empty()) return std::string(s);
    }
  }
  if (const std::string* tool = item.find_text("tool")) return humanize_identifier(*tool);
  if (const std::string* type = item.find_text("type")) return humanize_identifier(*type);
  return i18n::translate("activity.activity");
}

// Text parts and printed parts are joined with a blank line between them; a text part without a
// text member adds nothing.
std::optional<std::string> content_output(const json::Value& content) {
  if (!content.is_array()) return std::nullopt;
  std::string joined;
  bool any = false;
  auto add = [&](std::string_view piece) {
    if (any) joined += "\n\n";
    joined += piece;
    any = true;
  };
  for (const json::Value& part : content.as_array()) {
    if (part.is_object()) {
      const std::string* type = part.find_text("type");
      // Image parts are skipped here; item_image_urls turns them into URLs.
      if (type && (*type == "image" || *type == "inputImage")) continue;
      if (type && *type == "text") {
        if (const std::string* text = part.find_text("text")) add(*text);
        continue;
      }
    }
    // Non-object parts, and parts whose type is neither image nor text, are pretty-printed and
    // bounded one by one before the joined text is bounded again.
    if (auto printed = bounded(pretty(part))) add(*printed);
  }
  return bounded(joined);
}

// For commands, the exit code and the non-blank output are combined, with trailing whitespace
// trimmed from the output: exit 0 with no output gives the exit-code text alone. For MCP calls, an
// error message comes first, then structuredContent, then content.
std::optional<std::string> item_output(const json::Value& item) {
  if (type_is(item, {"commandExecution"})) {
    const std::string* aggregated = item.find_text("aggregatedOutput");
    std::string_view o = aggregated ? std::string_view(*aggregated) : std::string_view();
    std::optional<std::int64_t> code = integer_i64(item.find("exitCode"));
    const bool has_output = !utf8::trim(o).empty();
    std::optional<std::string> text;
    if (code && has_output) {
      text = i18n::translate_filled("activity.output_with_exit_code", {"output", "code"},
                                    {utf8::trim_end(o), std::to_string(*code)});
    } else if (code) {
      text = filled("activity.exit_code", "code", std::to_string(*code));
    } else if (has_output) {
      text = std::string(utf8::trim_end(o));
    }
    if (!text) return std::nullopt;
    return bounded(*text);
  }
  if (type_is(item, {"mcpToolCall"})) {
    if (const std::string* message = pointer_text(item, "/error/message")) return bounded(*message);
    // A result that is not an object gives no output, even when content elsewhere could be read.
    if (const json::Value* result = present(item, "result")) {
      if (!result->is_object()) return std::nullopt;
      if (const json::Value* structured = present(*result, "structuredContent")) return bounded(pretty(*structured));
      if (const json::Value* content = present(*result, "content")) return content_output(*content);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Any one of four signs marks a failure: status "failed", success false, an error member, or a
// non-zero exit code; a missing exit code or exit 0 is not a failure.
bool item_failed(const json::Value& item) {
  if (!item.is_object()) return false;
  if (const std::string* status = item.find_text("status"); status && *status == "failed") return true;
  if (const json::Value* success = item.find("success"); success && success->is_bool() && !success->as_bool())
    return true;
  if (present(item, "error")) return true;
  if (auto code = integer_i64(item.find("exitCode")); code && *code != 0) return true;
  return false;
}

std::optional<std::string> item_detail(const json::Value& item, const std::optional<std::string>& output) {
  // A failed item shows the first non-blank line of its output; when the output has no such line,
  // the cwd, path or status lookup below is used instead.
  if (item_failed(item) && output) {
    if (auto line = first_nonblank_line(*output)) return line;
  }
  // File changes get no detail besides the failure line; for other items, the first text among
  // cwd, path and status is used, in that order.
  if (!item.is_object() || type_is(item, {"fileChange"})) return std::nullopt;
  for (std::string_view key : {"cwd", "path", "status"})
    if (const std::string* t = item.find_text(key)) return *t;
  return std::nullopt;
}

// Only file changes, MCP calls and commands have arguments; for a command, an object of command,
// cwd and the single action is built in that order, and an empty object gives none.
std::optional<std::string> item_arguments(const json::Value& item) {
  if (type_is(item, {"fileChange"})) {
    if (const json::Value* changes = present(item, "changes")) return bounded(pretty(*changes));
    return std::nullopt;
  }
  if (type_is(item, {"mcpToolCall"})) {
    if (const json::Value* arguments = present(item, "arguments")) return bounded(pretty(*arguments));
    return std::nullopt;
  }
  if (type_is(item, {"commandExecution"})) {
    json::Value args = json::Value::object();
    if (const json::Value* command = item.find("command")) args.push("command", *command);
    if (const json::Value* cwd = item.find("cwd")) args.push("cwd", *cwd);
    if (auto single = single_command_action(item)) args.push("action", *single->action);
    if (args.as_object().empty()) return std::nullopt;
    return bounded(pretty(args));
  }
  return std::nullopt;
}

// A URL member is taken as it is; otherwise base64 data becomes a data URL, with image/png when no
// MIME type is given. For example, data "xyz" gives "data:image/png;base64,xyz".
std::optional<std::string> image_part_url(const json::Value& part) {
  if (const json::Value* url = part.find_first({"imageUrl", "image_url", "url"}); url && url->is_string()) {
    return url->as_string();
  }
  const std::string* data = part.find_text("data");
  if (!data) return std::nullopt;
  const json::Value* mime = part.find_first({"mimeType", "mime_type"});
  std::string type = mime && mime->is_string() ? mime->as_string() : "image/png";
  return "data:" + type + ";base64," + *data;
}

// Only image and inputImage parts of an MCP call's result.content are read, and parts that yield
// no URL are skipped.
std::vector<std::string> item_image_urls(const json::Value& item) {
  std::vector<std::string> urls;
  if (!type_is(item, {"mcpToolCall"})) return urls;
  const json::Value* content = json::pointer(item, "/result/content");
  if (!content || !content->is_array()) return urls;
  for (const json::Value& part : content->as_array()) {
    const std::string* type = part.is_object() ? part.find_text("type") : nullptr;
    if (!type || (*type != "image" && *type != "inputImage")) continue;
    if (auto url = image_part_url(part)) urls.push_back(std::move(*url));
  }
  return urls;
}

// An item whose kind is not recognised gives no row; otherwise title, output, images, detail and
// arguments are read from the same item, and the row carries the item's id when it has one.
std::optional<ActivityItem> item_activity(const json::Value& item, bool completed) {
  auto kind = item_activity_kind(item);
  if (!kind) return std::nullopt;
  std::string title = item_title(item);
  std::optional<std::string> output = item_output(item);
  std::vector<std::string> images = item_image_urls(item);
  // Output is read before detail, since a failed item's detail is taken from the first line of its
  // output.
  std::optional<std::string> detail = item_detail(item, output);
  std::optional<std::string> source_id;
  if (const std::string* id = item.find_text("id")) source_id = *id;
  ActivityItem row = ActivityItem::new_(std::move(source_id), *kind, std::move(title), std::move(detail), completed)
                         .with_arguments(item_arguments(item))
                         .with_activity_source(&item)
                         .with_output(std::move(output))
                         .with_image_urls(std::move(images));
  row.failed = item_failed(item);
  return row;
}

std::optional<BackgroundWorkItem> command_background_item(const json::Value& item, bool completed) {
  if (!type_is(item, {"commandExecution"})) return std::nullopt;
  const std::string* id = item.find_text("id");
  if (!id) return std::nullopt;
  const std::string* command = item.find_text("command");
  std::string title = command ? *command : i18n::translate("background.command");
  // A running command stays running until the completed flag is set; after that, item_failed
  // decides between failed and completed.
  BackgroundWorkStatus status = !completed          ? BackgroundWorkStatus::running
                                : item_failed(item) ? BackgroundWorkStatus::failed
                                                    : BackgroundWorkStatus::completed;
  BackgroundWorkItem entry = BackgroundWorkItem::create(*id, title, status);
  entry.command = std::move(title);
  if (const std::string* cwd = item.find_text("cwd")) entry.cwd = *cwd;
  if (const std::string* out = item.find_text("aggregatedOutput"); out && !out->empty()) entry.output = *out;
  entry.duration_ms = integer_u64(item.find_first({"durationMs", "duration_ms"}));
  // An exit code outside the 32-bit range is left out instead of being narrowed.
  if (auto code = integer_i64(item.find("exitCode")); code && *code >= INT32_MIN && *code <= INT32_MAX)
    entry.exit_code = static_cast<std::int32_t>(*code);
  // processId may be a string or a number; either becomes the control id as text.
  entry.control_id = value_text(item.find("processId"));
  entry.origin_activity_id = *id;
  return entry;
}

// Makes one entry per member of agentsStates, keyed by the member name. The title, role, model,
// parent and origin are shared by all entries, and each entry's own state sets its status and
// detail.
std::vector<BackgroundWorkItem> subagent_background_items(const json::Value& item) {
  std::vector<BackgroundWorkItem> out;
  if (!type_is(item, {"collabAgentToolCall"})) return out;
  std::string title = i18n::translate("background.subagent");
  if (const std::string* prompt = item.find_text("prompt")) {
    // The title is the prompt's first non-blank line cut to 96 characters; without one, the
    // generic subagent text stays.
    if (auto line = first_nonblank_line(*prompt)) title = truncate_chars(*line, 96);
  }
  std::optional<std::string> source_id, model, parent_id, role;
  if (const std::string* t = item.find_text("id")) source_id = *t;
  if (const std::string* t = item.find_text("model")) model = *t;
  if (const std::string* t = item.find_text("senderThreadId")) parent_id = *t;
  // The role is made readable from whichever of agentType, role or tool find_first returns, and
  // only when that value is a string.
  if (const json::Value* r = item.find_first({"agentType", "role", "tool"}); r && r->is_string()) {
    role = humanize_identifier(r->as_string());
  }
  const json::Value* states = item.find("agentsStates");
  // Without an agentsStates object, no entries come back, even though the shared fields were
  // already read.
  if (!states || !states->is_object()) return out;
  for (const json::Member& m : states->as_object()) {
    BackgroundWorkItem entry = BackgroundWorkItem::create(m.key, title, subagent_status(m.value));
    entry.key.kind = BackgroundWorkKind::subagent;
    if (const std::string* message = m.value.find_text("message"); message && !message->empty())
      entry.detail = *message;
    entry.origin_activity_id = source_id;
    entry.role = role;
    entry.model = model;
    entry.parent_id = parent_id;
    entry.background = true;
    out.push_back(std::move(entry));
  }
  return out;
}

// A terminal entry needs both an id (itemId or id) and a processId, each a string or a number;
// without either, there is no entry. A kept entry is always running and can be stopped.
std::optional<BackgroundWorkItem> terminal_background_item(const json::Value& entry) {
  auto id = value_text(entry.find_first({"itemId", "id"}));
  if (!id) return std::nullopt;
  auto control = value_text(entry.find("processId"));
  if (!control) return std::nullopt;
  const std::string* command = entry.find_text("command");
  std::string title = command ? *command : i18n::translate("background.process");
  BackgroundWorkItem item = BackgroundWorkItem::create(*id, title, BackgroundWorkStatus::running);
  item.command = std::move(title);
  std::vector<std::string> parts;
  if (auto pid = entry.find_u64("osPid")) parts.push_back(fmt::format("PID {}", *pid));
  if (const json::Value* cpu = entry.find("cpuPercent")) {
    if (auto f = cpu->number_f64()) parts.push_back(fmt::format("CPU {:.1f}%", *f));
  }
  // RSS in KB is shown in MB with one decimal and a floor of 0.1: 2048 gives "2.0 MB", and 10
  // gives "0.1 MB" rather than "0.0 MB".
  if (auto rss = entry.find_u64("rssKb")) {
    parts.push_back(fmt::format("{:.1f} MB", std::max(static_cast<double>(*rss) / 1024.0, 0.1)));
  }
  // The PID, CPU and memory parts that are present are joined with a spaced middle dot; with none
  // of them, the detail stays empty.
  if (!parts.empty()) item.detail = fmt::format("{}", fmt::join(parts, "  \u00b7  "));
  if (const std::string* cwd = entry.find_text("cwd")) item.cwd = *cwd;
  item.control_id = std::move(control);
  item.background = true;
  item.can_stop = true;
  return item;
}

}  // namespace orvo::driver::codex
