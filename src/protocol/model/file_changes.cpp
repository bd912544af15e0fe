/*
 * Turns loosely shaped edit descriptions into ActivityFileChange entries merged by path.
 * collect_file_changes walks a JSON value to a fixed depth: strings are parsed as JSON or else
 * read as patch text, arrays are read item by item, and objects are searched through change
 * containers, patch and diff text keys, themselves as a single change, and argument containers.
 * file_change_from_object picks one diff source per object in a fixed order and sets counts only
 * when a diff text results. parse_patch_text scans lines while keeping one pending file, which
 * each file header flushes and starts anew. Every result goes through push_file_change, so
 * repeated paths collapse into one entry.
 */
#include "protocol/model/file_changes.h"

#include <array>

#include "base/utf8.h"

namespace orvo {
namespace {

// Nested values are read down to this depth.
constexpr std::size_t kChangeDepthLimit = 4;

using Keys = std::span<const std::string_view>;

// Keys whose value is either an array of change objects or an object that maps paths to change
// objects.
constexpr std::array<std::string_view, 3> kChangeContainers = {"changes", "fileChanges", "file_changes"};
constexpr std::array<std::string_view, 3> kPatchTextKeys = {"patch", "patchText", "patch_text"};
constexpr std::array<std::string_view, 3> kDiffTextKeys = {"diff", "unifiedDiff", "unified_diff"};
// Containers that are descended into one level deeper, even when the enclosing object already
// yielded a change.
constexpr std::array<std::string_view, 7> kFileArgumentContainers = {"arguments", "args",      "input",     "rawInput",
                                                                     "raw_input", "toolInput", "tool_input"};
constexpr std::array<std::string_view, 9> kPathKeys = {"path",        "filePath",     "file_path",
                                                       "filename",    "fileName",     "targetFile",
                                                       "target_file", "notebookPath", "notebook_path"};
// Wider than kEditOldKeys: a single change object may also name its old text through the content
// and source spellings.
constexpr std::array<std::string_view, 10> kOldTextKeys = {"oldString", "old_string", "oldStr",     "old_str",
                                                           "oldText",   "old_text",   "oldContent", "old_content",
                                                           "oldSource", "old_source"};
constexpr std::array<std::string_view, 10> kNewTextKeys = {"newString", "new_string", "newStr",     "new_str",
                                                           "newText",   "new_text",   "newContent", "new_content",
                                                           "newSource", "new_source"};
// Items of an "edits" list are matched only by the string, str and text spellings.
constexpr std::array<std::string_view, 6> kEditOldKeys = {"oldString", "old_string", "oldStr",
                                                          "old_str",   "oldText",    "old_text"};
constexpr std::array<std::string_view, 6> kEditNewKeys = {"newString", "new_string", "newStr",
                                                          "new_str",   "newText",    "new_text"};
constexpr std::array<std::string_view, 2> kHunkListKeys = {"structuredPatch", "structured_patch"};

// Matching is exact and case-sensitive. For example, "Added" or "rename" give no status.
std::optional<FileChangeStatus> status_word(std::string_view word) {
  if (word == "add" || word == "added" || word == "create" || word == "write") return FileChangeStatus::added;
  if (word == "edit" || word == "update" || word == "modify" || word == "modified") return FileChangeStatus::modified;
  if (word == "delete" || word == "deleted" || word == "remove") return FileChangeStatus::deleted;
  return std::nullopt;
}

// A "kind" string decides on its own. {"kind":"rename","type":"add"} gives no status, because
// "type" is never consulted once kind is a string. A kind object without a "type" text, or a kind
// of any other JSON type, falls through to the top-level "type".
std::optional<FileChangeStatus> change_status(const json::Value& object) {
  if (const json::Value* kind = object.find("kind")) {
    if (const std::string* word = kind->if_string()) return status_word(*word);
    if (kind->is_object()) {
      if (const std::string* type = kind->find_text("type")) return status_word(*type);
    }
  }
  if (const std::string* type = object.find_text("type")) return status_word(*type);
  return std::nullopt;
}

// Only the first character is checked. Context lines, "\" lines and empty lines count as neither.
void count_line(std::string_view line, std::uint64_t& additions, std::uint64_t& deletions) {
  if (line.starts_with('+')) ++additions;
  else if (line.starts_with('-')) ++deletions;
}

// Appends `line` and a line feed while fewer than the limit have been written.
void write_line(std::string& out, std::size_t& written, std::string_view line) {
  // `written` is shared across one whole diff, so the cap limits lines per diff. Callers keep
  // counting additions and deletions past it.
  if (written >= kDiffLineLimit) return;
  out += line;
  out += '\n';
  ++written;
}

std::optional<std::uint64_t> hunk_field(const json::Value& hunk, std::string_view key, std::string_view alt) {
  if (auto v = hunk.find_u64(key)) return v;
  return hunk.find_u64(alt);
}

// Each object hunk with a "lines" array gets a header built from its starts and counts. A missing
// start defaults to 1 and a missing count to the number of lines, so {oldStart:10, lines of 3}
// gives "@@ -10,3 +1,3 @@".
DiffSummary hunks_diff(const json::Array& hunks) {
  DiffSummary s;
  std::string out;
  std::size_t written = 0;
  for (const json::Value& hunk : hunks) {
    const json::Value* lines_value = hunk.is_object() ? hunk.find("lines") : nullptr;
    const json::Array* lines = lines_value ? lines_value->if_array() : nullptr;
    if (!lines) continue;
    // Decided once per hunk, so a hunk that begins under the limit writes its header while its
    // lines are still cut by write_line. Later hunks write nothing, but their lines are still
    // counted.
    const bool write = written < kDiffLineLimit;
    if (write) {
      const std::uint64_t n = lines->size();
      out += "@@ -" + std::to_string(hunk_field(hunk, "oldStart", "old_start").value_or(1)) + "," +
             std::to_string(hunk_field(hunk, "oldLines", "old_lines").value_or(n)) + " +" +
             std::to_string(hunk_field(hunk, "newStart", "new_start").value_or(1)) + "," +
             std::to_string(hunk_field(hunk, "newLines", "new_lines").value_or(n)) + " @@\n";
    }
    for (const json::Value& line : *lines) {
      const std::string* text = line.if_string();
      if (!text) continue;
      count_line(*text, s.additions, s.deletions);
      if (write) write_line(out, written, *text);
    }
  }
  // The diff stays unset only when no hunk had a "lines" array. An empty lines array still leaves
  // its header.
  if (!out.empty()) s.diff = std::move(out);
  return s;
}

// A diff text from the point of its first "@@" line on (or all of it under a bare "@@").
DiffSummary normalized_diff_text(std::string_view text) {
  // Preamble lines such as "--- a/x" and "+++ b/x" before the first "@@" are neither counted nor
  // written. An empty text still yields the bare "@@" line as its diff.
  DiffSummary s;
  const std::vector<std::string_view> lines = split_lines(text);
  std::size_t start = 0;
  while (start < lines.size() && !lines[start].starts_with("@@")) ++start;
  std::string out;
  if (start == lines.size()) {
    start = 0;
    out = "@@\n";
  }
  std::size_t written = 0;
  for (std::size_t i = start; i < lines.size(); ++i) {
    count_line(lines[i], s.additions, s.deletions);
    write_line(out, written, lines[i]);
  }
  if (!out.empty()) s.diff = std::move(out);
  return s;
}

// Counts line feeds plus one for an unterminated last line: "a\nb" gives 2, "a\n" gives 1, ""
// gives 0.
std::size_t line_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

// The last white-space-separated word of a text, empty when it has none.
std::string_view last_word(std::string_view text) {
  // Walks code points so that multi-byte white space is recognized. For "a/foo b/foo " the result
  // is "b/foo", and a path containing spaces keeps only its last part.
  text = utf8::trim_end(text);
  std::size_t start = 0;  // just past the last white space seen
  std::size_t offset = 0;
  for (auto it = utf8::code_points(text).begin(); offset < text.size(); ++it) {
    const std::size_t len = it.length();
    if (utf8::is_whitespace(*it)) start = offset + len;
    offset += len;
  }
  return text.substr(start);
}

// Compared only after diff_header_path has stripped quotes and prefixes.
bool is_dev_null(std::string_view path) { return path == "/dev/null"; }

// A file being read by parse_patch_text. `written` caps its diff lines, and `in_hunk` gates
// counting, so lines before the first hunk of a git diff (index, ---, +++) are never counted.
struct PendingFile {
  std::string path;
  std::optional<FileChangeStatus> status;
  std::string diff;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::size_t written = 0;
  bool in_hunk = false;
};

// Items that yield no change, such as objects without a path, nested arrays or JSON strings, are
// walked again one level deeper.
void read_change_array(const json::Array& items, std::vector<ActivityFileChange>& list, std::size_t depth) {
  for (const json::Value& item : items) {
    if (auto change = file_change_from_object(item, std::nullopt)) push_file_change(list, std::move(*change));
    else collect_file_changes(item, list, depth + 1);
  }
}

}  // namespace

// Only one prefix is removed: "\"a/b/x\"" becomes "b/x".
std::string diff_header_path(std::string_view text) {
  std::string_view s = utf8::trim(text);
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  if (s.starts_with("a/") || s.starts_with("b/")) s.remove_prefix(2);
  return std::string(s);
}

// A linear scan with exact path comparison, so "a/x" and "x" stay separate entries. Counts merge
// as unknown plus 3 giving 3, and 2 plus 3 giving 5.
void push_file_change(std::vector<ActivityFileChange>& list, ActivityFileChange change) {
  for (ActivityFileChange& entry : list) {
    if (entry.path != change.path) continue;
    auto merge_count = [](std::optional<std::uint64_t>& into, const std::optional<std::uint64_t>& added) {
      if (into && added) *into += *added;
      else if (added) into = added;
    };
    merge_count(entry.additions, change.additions);
    merge_count(entry.deletions, change.deletions);
    if (!entry.status) entry.status = change.status;
    if (!entry.diff) entry.diff = std::move(change.diff);
    else if (change.diff) *entry.diff += *change.diff;
    return;
  }
  list.push_back(std::move(change));
}

// Each change goes through push_file_change, so duplicates inside `changes` merge as well.
void extend_file_changes(std::vector<ActivityFileChange>& list, std::vector<ActivityFileChange> changes) {
  for (ActivityFileChange& c : changes) push_file_change(list, std::move(c));
}

// An empty text yields no diff and zero counts. The header and counts cover every line, while only
// the first kDiffLineLimit lines are written: "a\nb\n" added gives "@@ -0,0 +1,2 @@\n+a\n+b\n"
// with 2 additions.
DiffSummary whole_file_diff(std::string_view text, bool added) {
  DiffSummary s;
  if (text.empty()) return s;
  const std::vector<std::string_view> lines = split_lines(text);
  const std::string n = std::to_string(lines.size());
  std::string out = added ? "@@ -0,0 +1," + n + " @@\n" : "@@ -1," + n + " +0,0 @@\n";
  const char prefix = added ? '+' : '-';
  for (std::size_t i = 0; i < lines.size() && i < kDiffLineLimit; ++i) {
    out += prefix;
    out += lines[i];
    out += '\n';
  }
  (added ? s.additions : s.deletions) = lines.size();
  s.diff = std::move(out);
  return s;
}

// Items lacking either an old or a new text are skipped. Counts sum over every edit. Whole
// per-edit diffs are appended while the running line total is under the limit, so the total may
// pass the limit by one edit's lines.
DiffSummary edits_diff(std::span<const json::Value> items) {
  DiffSummary total;
  std::string out;
  std::size_t appended = 0;
  for (const json::Value& item : items) {
    if (!item.is_object()) continue;
    const std::string* old_text = item.find_first_text(kEditOldKeys);
    const std::string* new_text = item.find_first_text(kEditNewKeys);
    if (!old_text || !new_text) continue;
    DiffSummary one = line_diff(*old_text, *new_text);
    total.additions += one.additions;
    total.deletions += one.deletions;
    if (one.diff && appended < kDiffLineLimit) {
      appended += line_count(*one.diff);
      out += *one.diff;
    }
  }
  if (!out.empty()) total.diff = std::move(out);
  return total;
}

std::optional<ActivityFileChange> file_change_from_object(const json::Value& value,
                                                          std::optional<std::string_view> fallback_path) {
  // Returns nullopt for non-objects and for a path that is empty after trimming. Any object with a
  // usable path gives a change, even with no status or diff.
  if (!value.is_object()) return std::nullopt;
  std::string_view raw_path;
  if (const std::string* p = value.find_first_text(kPathKeys)) raw_path = *p;
  else if (fallback_path) raw_path = *fallback_path;
  else return std::nullopt;
  std::string_view path = utf8::trim(raw_path);
  if (path.empty()) return std::nullopt;

  ActivityFileChange change;
  change.path = std::string(path);
  change.status = change_status(value);

  const std::string* diff_text = value.find_first_text(kDiffTextKeys);
  const std::string* old_text = value.find_first_text(kOldTextKeys);
  const std::string* new_text = value.find_first_text(kNewTextKeys);
  const json::Value* content = value.find("content");
  const std::string* content_text = content ? content->if_string() : nullptr;
  const std::string* body = nullptr;
  // Only an added or deleted file uses a whole body, with "content" preferred over a diff text.
  // Such a diff text is then prefixed line by line instead of being read as a diff.
  if (change.status == FileChangeStatus::added || change.status == FileChangeStatus::deleted)
    body = content_text ? content_text : diff_text;

  // Only the first hunk-list key present is looked at.
  const json::Array* hunks = nullptr;
  // If the first key found holds a non-array, the second key is not tried.
  for (std::string_view k : kHunkListKeys) {
    if (const json::Value* v = value.find(k)) {
      hunks = v->if_array();
      break;
    }
  }
  const json::Value* edits = value.find("edits");

  DiffSummary s;
  // Precedence runs hunks, body, diff text, old/new pair, edits list, content. An empty hunk list
  // falls through to the next source.
  if (hunks && !hunks->empty()) s = hunks_diff(*hunks);
  else if (body) s = whole_file_diff(*body, change.status == FileChangeStatus::added);
  else if (diff_text) s = normalized_diff_text(*diff_text);
  else if (old_text && new_text) s = line_diff(*old_text, *new_text);
  else if (edits && edits->is_array()) s = edits_diff(edits->as_array());
  else if (content_text) s = whole_file_diff(*content_text, true);

  // Without a diff, the counts stay unset rather than zero, and push_file_change treats them as
  // unknown.
  if (s.diff) {
    change.diff = std::move(s.diff);
    change.additions = s.additions;
    change.deletions = s.deletions;
  }
  return change;
}

void collect_file_changes(const json::Value& value, std::vector<ActivityFileChange>& list, std::size_t depth) {
  // Depths 0 through kChangeDepthLimit are read, and anything deeper is ignored.
  if (depth > kChangeDepthLimit) return;
  switch (value.kind()) {
    case json::Kind::string: {
      const std::string& text = value.as_string();
      // The trimmed text is tried as JSON first. Only when that fails is the untrimmed text read
      // as a patch.
      if (auto parsed = json::parse(utf8::trim(text))) collect_file_changes(*parsed, list, depth + 1);
      else extend_file_changes(list, parse_patch_text(text));
      return;
    }
    // The array itself stays at the current depth; only items that are not changes go one level
    // deeper.
    case json::Kind::array: read_change_array(value.as_array(), list, depth); return;
    case json::Kind::object: break;
    default: return;
  }
  // Every container key present contributes, and a map's keys serve as paths for entries that name
  // none.
  for (std::string_view key : kChangeContainers) {
    const json::Value* container = value.find(key);
    if (!container) continue;
    if (const json::Array* items = container->if_array()) {
      read_change_array(*items, list, depth);
    } else if (const json::Object* entries = container->if_object()) {
      for (const json::Member& entry : *entries)
        if (auto change = file_change_from_object(entry.value, entry.key)) push_file_change(list, std::move(*change));
    }
  }
  for (std::string_view key : kPatchTextKeys)
    if (const std::string* v = value.find_text(key)) extend_file_changes(list, parse_patch_text(*v));
  // Diff texts are read as patches only when the object is not itself a change, because
  // file_change_from_object already turns a diff text into that change's diff.
  if (auto change = file_change_from_object(value, std::nullopt)) {
    push_file_change(list, std::move(*change));
  } else {
    for (std::string_view key : kDiffTextKeys)
      if (const std::string* v = value.find_text(key)) extend_file_changes(list, parse_patch_text(*v));
  }
  for (std::string_view key : kFileArgumentContainers)
    if (const json::Value* v = value.find(key)) collect_file_changes(*v, list, depth + 1);
}

std::vector<ActivityFileChange> parse_patch_text(std::string_view text) {
  std::vector<ActivityFileChange> result;
  std::optional<PendingFile> pending;

  // Drops files whose path is empty or /dev/null. Counts are set even when zero, while the diff is
  // set only when it is non-empty.
  auto finish = [&] {
    if (!pending) return;
    PendingFile f = std::move(*pending);
    pending.reset();
    if (f.path.empty() || is_dev_null(f.path)) return;
    ActivityFileChange change;
    change.path = std::move(f.path);
    change.status = f.status;
    change.additions = f.additions;
    change.deletions = f.deletions;
    if (!f.diff.empty()) change.diff = std::move(f.diff);
    push_file_change(result, std::move(change));
  };
  // Flushes the previous file first, so every header closes the file before it.
  auto start = [&](std::string path, std::optional<FileChangeStatus> status, bool in_hunk) {
    finish();
    pending.emplace();
    pending->path = std::move(path);
    pending->status = status;
    pending->in_hunk = in_hunk;
  };
  auto rest_after = [](std::string_view line, std::string_view prefix) -> std::optional<std::string_view> {
    if (!line.starts_with(prefix)) return std::nullopt;
    return line.substr(prefix.size());
  };

  for (std::string_view line : split_lines(text)) {
    // Patch-style headers start in a hunk, because their bodies carry "+" lines without any "@@"
    // line.
    if (auto rest = rest_after(line, "*** Add File: ")) {
      start(std::string(utf8::trim(*rest)), FileChangeStatus::added, true);
    } else if (auto rest = rest_after(line, "*** Update File: ")) {
      start(std::string(utf8::trim(*rest)), FileChangeStatus::modified, true);
    } else if (auto rest = rest_after(line, "*** Delete File: ")) {
      start(std::string(utf8::trim(*rest)), FileChangeStatus::deleted, true);
    } else if (auto rest = rest_after(line, "*** Move to: ")) {
      if (pending) pending->path = std::string(utf8::trim(*rest));
    } else if (auto rest = rest_after(line, "diff --git ")) {
      // The path comes from the last word: "diff --git a/src/x b/src/x" gives "src/x". Counting
      // waits for the first "@@".
      start(diff_header_path(last_word(*rest)), std::nullopt, false);
    } else if (line.starts_with("@@")) {
      // "@@" lines before any file are skipped. Otherwise they are written but never counted.
      if (!pending) continue;
      pending->in_hunk = true;
      write_line(pending->diff, pending->written, line);
    } else if (pending && pending->in_hunk) {
      // Inside a hunk, other lines, such as a closing "*** End Patch", are ignored.
      if (line.empty() || line.starts_with(' ') || line.starts_with('\\') || line.starts_with('+') ||
          line.starts_with('-')) {
        count_line(line, pending->additions, pending->deletions);
        write_line(pending->diff, pending->written, line);
      }
    } else if (pending) {
      // Before the first hunk, mode lines set the status. A "+++" path replaces the pending path
      // unless it is /dev/null, so a deleted file keeps its "a/" path.
      if (line.starts_with("new file mode ")) {
        pending->status = FileChangeStatus::added;
      } else if (line.starts_with("deleted file mode ")) {
        pending->status = FileChangeStatus::deleted;
      } else if (auto rest = rest_after(line, "+++ ")) {
        std::string path = diff_header_path(*rest);
        if (!is_dev_null(path)) pending->path = std::move(path);
      }
    } else if (auto rest = rest_after(line, "+++ ")) {
      std::string path = diff_header_path(*rest);
      if (!is_dev_null(path)) start(std::move(path), std::nullopt, false);
    }
  }
  // Flushes the last file, which no later header closed.
  finish();
  return result;
}

}  // namespace orvo
