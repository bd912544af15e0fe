// Display target, description, command text and file changes of an activity row,
// derived from its kind, title, arguments and the agent's description of the call.

#include "protocol/model/activity_derive.h"

#include <array>

#include "base/utf8.h"
#include "protocol/model/file_changes.h"

namespace orvo {
namespace {

// Argument values nested as containers or JSON text are searched this many levels deep.
constexpr std::size_t kArgumentDepthLimit = 5;
// Counted in characters by utf8::char_count, not in bytes, so multi-byte text is never cut inside
// a character.
constexpr std::size_t kDisplayTextLimit = 240;

// Keys whose values find_argument_text descends into, in this order, but only after no wanted key
// matched directly at the current level; each descent uses up one depth level.
constexpr std::array<std::string_view, 9> kArgumentContainers = {
    "action", "arguments", "args", "input", "params", "rawInput", "raw_input", "toolInput", "tool_input"};
// Used by command_text when the arguments are a JSON object. It also accepts "script", which
// kCommandKeys (the display-target keys for a parsed command source) does not.
constexpr std::array<std::string_view, 3> kCommandTextKeys = {"command", "cmd", "script"};
constexpr std::array<std::string_view, 2> kCommandKeys = {"command", "cmd"};
constexpr std::array<std::string_view, 1> kDescriptionKeys = {"description"};
constexpr std::array<std::string_view, 7> kFileReadKeys = {"filePath",    "file_path",    "path",         "targetFile",
                                                           "target_file", "notebookPath", "notebook_path"};
constexpr std::array<std::string_view, 4> kFileSearchKeys = {"pattern", "query", "regex", "glob"};
constexpr std::array<std::string_view, 4> kFileListKeys = {"path", "directory", "dir", "root"};
constexpr std::array<std::string_view, 2> kSearchKeys = {"query", "queries"};
// Tool rows take their display target from a "title" inside the arguments.
constexpr std::array<std::string_view, 1> kToolKeys = {"title"};

// A command is treated as a patch only when it mentions this word and also contains the begin
// marker below.
constexpr std::string_view kPatchCommand = "apply_patch";
constexpr std::string_view kBeginPatch = "*** Begin Patch";
constexpr std::string_view kEndPatch = "*** End Patch";

// Empty and whitespace-only text both count as blank.
bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

// The command line of a command row's arguments, or nothing when they hold none.
std::optional<std::string> command_text(std::string_view arguments) {
  // The whole arguments text, trimmed at both ends; blank input gives nothing.
  std::string_view trimmed = utf8::trim(arguments);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = json::parse(trimmed);
  // Text that is not JSON is already the command line, e.g. `ls -la` gives "ls -la".
  if (!parsed) return std::string(trimmed);
  const json::Value& v = *parsed;
  switch (v.kind()) {
    // A JSON string gives its content, run through utf8::trimmed_nonblank.
    case json::Kind::string: return utf8::trimmed_nonblank(v.as_string());
    // An argv-style array is joined with single spaces, e.g. ["git","status"] gives "git status".
    // A single non-string element makes the raw trimmed text the result instead.
    case json::Kind::array: {
      std::string joined;
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        if (!e.is_string()) return std::string(trimmed);
        if (!first) joined += ' ';
        joined += e.as_string();
        first = false;
      }
      return utf8::trimmed_nonblank(joined);
    }
    // An object without command, cmd or script text gives nothing, and refresh_activity_metadata
    // then stores that as the row's arguments.
    case json::Kind::object: {
      auto found = find_argument_text(v, kCommandTextKeys, 0);
      return found ? utf8::trimmed_nonblank(*found) : std::nullopt;
    }
    // Numbers, booleans and null keep their raw trimmed text, e.g. `42` gives "42".
    default: return std::string(trimmed);
  }
}

// The apply_patch block run by a command line, when it runs one.
std::optional<std::string_view> patch_in_command(std::string_view command) {
  // The patch begins at the first begin marker, wherever apply_patch appears in the command.
  if (command.find(kPatchCommand) == std::string_view::npos) return std::nullopt;
  const std::size_t begin = command.find(kBeginPatch);
  if (begin == std::string_view::npos) return std::nullopt;
  // The end marker is only looked for after the begin marker, so an earlier end marker is ignored.
  const std::size_t end = command.find(kEndPatch, begin);
  // An unterminated patch runs to the end of the command.
  if (end == std::string_view::npos) return command.substr(begin);
  // The slice keeps the end marker: its length is end + marker size - begin.
  return command.substr(begin, end + kEndPatch.size() - begin);
}

}  // namespace

std::optional<std::string> find_argument_text(const json::Value& value, std::span<const std::string_view> keys,
                                              std::size_t depth) {
  // Depth 5 is the last level that returns nothing. This stops recursion through JSON nested
  // inside strings.
  if (depth >= kArgumentDepthLimit) return std::nullopt;
  switch (value.kind()) {
    // A string that parses as JSON is searched one level deeper. If it does not parse, or nothing
    // in it matches, the string itself is the result when it is not blank. So a plain string in an
    // array matches whatever keys were asked for.
    case json::Kind::string: {
      const std::string& s = value.as_string();
      if (auto parsed = json::parse(s)) {
        if (auto found = find_argument_text(*parsed, keys, depth + 1)) return found;
      }
      return utf8::trimmed_nonblank(s);
    }
    // The first array element that yields text wins.
    case json::Kind::array:
      for (const json::Value& e : value.as_array())
        if (auto found = find_argument_text(e, keys, depth + 1)) return found;
      return std::nullopt;
    case json::Kind::object: break;
    // Numbers, booleans and null never yield text.
    default: return std::nullopt;
  }
  // Keys are tried in the caller's order, so an earlier key wins when several are present. A key
  // counts when it holds a non-blank string, or an array whose first non-blank string is taken.
  // The string is returned untrimmed.
  for (std::string_view key : keys) {
    const json::Value* v = value.find(key);
    if (!v) continue;
    if (const std::string* s = v->if_string(); s && !is_blank(*s)) return *s;
    if (const json::Array* items = v->if_array()) {
      for (const json::Value& e : *items)
        if (const std::string* s = e.if_string(); s && !is_blank(*s)) return *s;
    }
  }
  // Containers are only searched when no wanted key matched at this level.
  for (std::string_view key : kArgumentContainers) {
    if (const json::Value* v = value.find(key))
      if (auto found = find_argument_text(*v, keys, depth + 1)) return found;
  }
  return std::nullopt;
}

// The text is walked by byte offset while the iterator yields code points; each step advances by
// that code point's byte length.
std::string compact_display_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t offset = 0;
  for (auto it = utf8::code_points(text).begin(); offset < text.size(); ++it) {
    const std::size_t len = it.length();
    // A space is only owed once something has been written, and it is only emitted before the next
    // visible character. This drops leading and trailing white space, e.g. "  a \n b  " gives "a
    // b".
    if (utf8::is_whitespace(*it)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(offset, len));
    }
    offset += len;
  }
  // Example: 300 characters keep 239 and gain "…", giving 240.
  if (utf8::char_count(out) > kDisplayTextLimit) {
    std::string cut(utf8::truncate_chars(out, kDisplayTextLimit - 1));
    cut += "\u2026";
    return cut;
  }
  return out;
}

std::optional<std::string> fallback_activity_display_target(ActivityKind kind, std::string_view title) {
  std::string_view t = utf8::trim(title);
  // A title that only names the kind, such as a translated "Read file", never becomes the target.
  if (t.empty() || is_generic_activity_title(kind, t)) return std::nullopt;
  if (kind != ActivityKind::file_read && kind != ActivityKind::file_list) return std::nullopt;
  // Any slash or backslash makes the title a path.
  if (t.find_first_of("/\\") != std::string_view::npos) return compact_display_text(t);
  // A single path component names a file when it has an extension.
  if (t != "." && t != ".." && t.find('.', 1) != std::string_view::npos) return compact_display_text(t);
  return std::nullopt;
}

// Each call draws a fresh v4 id. Arguments are not set here, so the only derived field is a target
// taken from the title.
ActivityItem ActivityItem::new_(std::optional<std::string> source_id, ActivityKind kind, std::string title,
                                std::optional<std::string> detail, bool complete) {
  ActivityItem item;
  item.id = Uuid::new_v4();
  item.source_id = std::move(source_id);
  item.kind = kind;
  item.title = std::move(title);
  item.detail = std::move(detail);
  item.complete = complete;
  item.display_target = fallback_activity_display_target(kind, item.title);
  return item;
}

// Replaces the arguments wholesale and rederives the kind, target, description, file changes and
// output fields from them.
ActivityItem ActivityItem::with_arguments(std::optional<std::string> text) && {
  arguments = std::move(text);
  refresh_activity_metadata();
  return std::move(*this);
}

// A null source leaves the item as it is. Unlike with_arguments, this skips the title fallback and
// the output refresh.
ActivityItem ActivityItem::with_activity_source(const json::Value* source) && {
  if (source) refresh_argument_fields(*source);
  return std::move(*this);
}

// Fields are only overwritten when something is found, so earlier values survive a miss.
void ActivityItem::refresh_argument_fields(const json::Value& value) {
  auto set_target = [&](std::span<const std::string_view> keys) {
    if (auto found = find_argument_text(value, keys, 0)) display_target = compact_display_text(*found);
  };
  switch (kind) {
    case ActivityKind::file_change: {
      std::vector<ActivityFileChange> found;
      collect_file_changes(value, found, 0);
      // An empty result keeps any changes already on the row.
      if (!found.empty()) file_changes = std::move(found);
      return;
    }
    // Command rows get both a target and a description from the same value.
    case ActivityKind::command:
      set_target(kCommandKeys);
      if (auto found = find_argument_text(value, kDescriptionKeys, 0))
        display_description = compact_display_text(*found);
      return;
    case ActivityKind::file_read: set_target(kFileReadKeys); return;
    case ActivityKind::file_search: set_target(kFileSearchKeys); return;
    case ActivityKind::file_list: set_target(kFileListKeys); return;
    case ActivityKind::search: set_target(kSearchKeys); return;
    case ActivityKind::tool: set_target(kToolKeys); return;
    // Reasoning and plan rows take nothing from their arguments.
    case ActivityKind::reasoning:
    case ActivityKind::plan: return;
  }
}

void ActivityItem::refresh_activity_metadata() {
  // Changes from an earlier refresh are dropped unless the row is a file change.
  if (kind != ActivityKind::file_change) file_changes.clear();
  bool command_step = true;
  // JSON arguments fill the fields by kind. Non-JSON arguments on a file-change row are read as
  // raw patch text.
  if (arguments && !is_blank(*arguments)) {
    const std::string trimmed(utf8::trim(*arguments));
    if (auto parsed = json::parse(trimmed)) {
      refresh_argument_fields(*parsed);
    } else if (kind == ActivityKind::file_change) {
      auto found = parse_patch_text(trimmed);
      if (!found.empty()) file_changes = std::move(found);
      command_step = false;
    }
  }
  // Command rows have their arguments rewritten to the bare command line, which then overrides any
  // target taken from the parsed JSON. An object without command text leaves the arguments empty.
  if (command_step && kind == ActivityKind::command && arguments) {
    arguments = command_text(*arguments);
    if (arguments) {
      display_target = compact_display_text(*arguments);
      // A command that runs a patch with at least one parsed change becomes a file-change row. Its
      // target and description are cleared, and the title fallback below gives nothing for file
      // changes, so the target stays empty.
      if (auto patch = patch_in_command(*arguments)) {
        auto found = parse_patch_text(*patch);
        if (!found.empty()) {
          kind = ActivityKind::file_change;
          file_changes = std::move(found);
          display_target.reset();
          display_description.reset();
        }
      }
    }
  }
  // The title is used only when the arguments gave no target.
  if (!display_target) display_target = fallback_activity_display_target(kind, title);
  // Runs last, after the kind may have changed above.
  refresh_output_fields();
}

}  // namespace orvo
