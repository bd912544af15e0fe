// Tool names to activity kinds, and titles that only name a kind.

#include <array>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "protocol/i18n.h"
#include "protocol/model/activity_derive.h"

namespace orvo {
namespace {

// One table row: a normalised tool word and the kind it maps to.
struct Keyword {
  std::string_view word;
  ActivityKind kind;
};

using K = ActivityKind;
// Normalised tool names (lowercase ASCII letters only) and the kind each stands for.
constexpr std::array<Keyword, 59> kKeywords = {{
    {"bash", K::command},
    {"shell", K::command},
    {"command", K::command},
    {"execute", K::command},
    {"terminal", K::command},
    {"runcommand", K::command},
    {"shellcommand", K::command},
    {"executecommand", K::command},
    {"commandexecution", K::command},
    {"runterminalcommand", K::command},

    {"edit", K::file_change},
    {"move", K::file_change},
    {"patch", K::file_change},
    {"write", K::file_change},
    {"create", K::file_change},
    {"delete", K::file_change},
    {"rename", K::file_change},
    {"replace", K::file_change},
    {"fileedit", K::file_change},
    {"editfile", K::file_change},
    {"movefile", K::file_change},
    {"savefile", K::file_change},
    {"multiedit", K::file_change},
    {"writefile", K::file_change},
    {"applypatch", K::file_change},
    {"createfile", K::file_change},
    {"deletefile", K::file_change},
    {"filechange", K::file_change},
    {"renamefile", K::file_change},
    {"strreplace", K::file_change},
    {"notebookedit", K::file_change},

    {"read", K::file_read},
    {"fileread", K::file_read},
    {"readfile", K::file_read},
    {"viewfile", K::file_read},
    {"readtextfile", K::file_read},

    {"find", K::file_search},
    {"glob", K::file_search},
    {"grep", K::file_search},
    {"ripgrep", K::file_search},
    {"findfiles", K::file_search},
    {"filesearch", K::file_search},
    {"searchfiles", K::file_search},
    {"searchinfiles", K::file_search},

    {"ls", K::file_list},
    {"list", K::file_list},
    {"readdir", K::file_list},
    {"filelist", K::file_list},
    {"listfiles", K::file_list},
    {"directorylist", K::file_list},
    {"listdirectory", K::file_list},

    {"search", K::search},
    {"webfetch", K::search},
    {"websearch", K::search},
    {"searchtool", K::search},

    {"todo", K::plan},
    {"plan", K::plan},
    {"todowrite", K::plan},
    {"updateplan", K::plan},
}};

// The word a tool name is looked up by: trimmed, ASCII-lowercased, the last segment after
// "__" (spaces and hyphens counting as underscores), then after the last ':', '.' or '/',
// without underscores.
std::string normalised_tool_word(std::string_view name) {
  // Example: "mcp__Files__Read-File" becomes "mcp__files__read_file", then "read_file" after the
  // last "__", and finally "readfile", which maps to file_read.
  std::string s(utf8::trim(name));
  // Only ASCII A-Z is lowered. Non-ASCII bytes pass through unchanged and so never match a
  // keyword.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == ' ' || c == '-') c = '_';
  }
  // The "__" cut comes first, so a name like "srv__ns:bash" ends up as "bash".
  if (auto at = s.rfind("__"); at != std::string::npos) s.erase(0, at + 2);
  if (auto at = s.find_last_of(":./"); at != std::string::npos) s.erase(0, at + 1);
  // Underscores are removed last, so "run_command" and "RunCommand" both become "runcommand".
  std::erase(s, '_');
  return s;
}

// Compares ASCII letters without regard to case; texts of different byte lengths are never equal.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Exact match on the normalised word. Any name not in the table, e.g. "my_custom_tool", is classed
// as tool.
ActivityKind activity_kind::from_tool_name(std::string_view name) {
  const std::string word = normalised_tool_word(name);
  for (const Keyword& k : kKeywords)
    if (k.word == word) return k.kind;
  return ActivityKind::tool;
}

bool is_generic_activity_title(ActivityKind kind, std::string_view title) {
  if (kind == ActivityKind::tool) {
    // Tool rows treat "Tool" in any ASCII case, or the translated tool label, as generic.
    return equals_ascii_ignoring_case(title, "tool") || title == i18n::translate("activity.tool");
  }
  // A title that classifies to the row's own kind is generic, e.g. "Bash" on a command row. The
  // translated labels below must match exactly, with no trimming.
  if (activity_kind::from_tool_name(title) == kind) return true;
  auto matches = [&](std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys)
      if (title == i18n::translate(key)) return true;
    return false;
  };
  switch (kind) {
    case ActivityKind::command: return matches({"activity.run_command"});
    case ActivityKind::file_change: return matches({"activity.edit_file", "activity.write_file"});
    case ActivityKind::file_read: return matches({"activity.read_file"});
    case ActivityKind::file_search: return matches({"activity.search_files", "activity.find_files"});
    case ActivityKind::file_list: return matches({"activity.list_files"});
    case ActivityKind::plan: return matches({"activity.plan_updated"});
    // Search and reasoning rows have no translated generic labels. Tool rows were already handled
    // above.
    case ActivityKind::search:
    case ActivityKind::reasoning:
    case ActivityKind::tool: return false;
  }
  // Reached only for values outside the enum.
  return false;
}

// Replaces the URL list; no other field of the item is touched.
ActivityItem ActivityItem::with_image_urls(std::vector<std::string> urls) && {
  image_urls = std::move(urls);
  return std::move(*this);
}

}  // namespace orvo
