// The project file list for mentions, and the slash commands of the composer.

#include "core/catalog/composer_complete.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <yaml-cpp/yaml.h>

#include "base/process.h"
#include "base/utf8.h"
#include "core/catalog/skills.h"
#include "core/store/atomic_file.h"
#include "platform/user.h"
#include "protocol/i18n.h"

namespace orvo::composer_complete {
namespace fs = std::filesystem;
namespace {

// The root is depth 0. A folder eight levels down is still listed, but the folders inside it are
// popped without being read.
constexpr std::size_t kMaxWalkDepth = 8;
// Matched against every name in the fallback walk, files as well as folders, so a file called
// "build" is skipped too.
constexpr std::array<std::string_view, 7> kSkippedNames = {"out",    "dist",        "build",       "target",
                                                           "vendor", "__pycache__", "node_modules"};

// git's file list, or none when git cannot give one (not a repository, no git, not UTF-8).
std::optional<std::vector<std::string>> git_files(const fs::path& root, std::uint64_t cap) {
  // -z ends each path with a NUL and leaves names unquoted. --others with --exclude-standard adds
  // untracked files that are not ignored.
  process::Command cmd("git", {"-C", root.string(), "ls-files", "--cached", "--others", "--exclude-standard", "-z"});
  auto out = process::run(std::move(cmd));
  // A failed run, a nonzero exit or non-UTF-8 output makes the caller walk the folders instead.
  if (!out || !out->status.success() || !utf8::is_valid(out->stdout_bytes)) return std::nullopt;
  std::vector<std::string> files;
  std::string_view rest = out->stdout_bytes;
  // Stops at cap paths. The empty piece after the final NUL is skipped, not listed.
  while (!rest.empty() && files.size() < cap) {
    auto nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    // A last piece without a NUL leaves nothing behind it and ends the loop.
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    if (!piece.empty()) files.emplace_back(piece);
  }
  return files;
}

// A folder as the system knows it, whatever the path that reached it.
struct FolderIdentity {
  // The device and inode pair that stat reports.
  dev_t device;
  ino_t inode;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// Depth-first walk over an explicit stack. Each pending folder carries its disk path, its path
// relative to the root for output, its depth and its chain of ancestors.
std::vector<std::string> walk_files(const fs::path& root, std::uint64_t cap) {
  struct Folder {
    fs::path disk;
    std::string relative;
    std::size_t depth;
    // The folders from the root down to this one. A link back to one of them would
    // repeat the walk below it once per link at every level: exponential in the links.
    std::vector<FolderIdentity> path;
  };
  std::vector<std::string> files;
  struct stat root_st {};
  // An unreadable root gives an empty list.
  if (::stat(root.c_str(), &root_st) != 0) return files;
  // The root's identity seeds the chain, so a link back to the root is never entered.
  std::vector<Folder> stack{{root, "", 0, {{root_st.st_dev, root_st.st_ino}}}};
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    // Checking the cap here also drains the pending folders quickly once the list is full.
    if (folder.depth > kMaxWalkDepth || files.size() >= cap) continue;
    std::error_code ec;
    fs::directory_iterator it(folder.disk, ec);
    if (ec) continue;
    // An error while iterating ends this folder's listing but not the walk.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec || files.size() >= cap) break;
      std::string name = it->path().filename().string();
      // Dot names are skipped, so hidden folders are never entered.
      if (!utf8::is_valid(name) || name.starts_with('.')) continue;
      if (std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end()) continue;
      std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
      struct stat st {};
      // stat follows symlinks: linked folders are entered and linked files listed. A broken link
      // fails stat and is skipped.
      if (::stat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        const FolderIdentity identity{st.st_dev, st.st_ino};
        // Only the folder's own ancestors are checked, so a folder reached by two separate routes
        // is still walked once per route.
        if (std::find(folder.path.begin(), folder.path.end(), identity) != folder.path.end()) continue;
        // Each child copies its chain, so a chain never holds more than kMaxWalkDepth + 2 entries.
        std::vector<FolderIdentity> path = folder.path;
        path.push_back(identity);
        stack.push_back({it->path(), std::move(relative), folder.depth + 1, std::move(path)});
      } else if (S_ISREG(st.st_mode)) {
        // Sockets, FIFOs and other special files are left out.
        files.push_back(std::move(relative));
      }
    }
  }
  return files;
}

// Folder entries end in "/", so one slash is not counted for them. "src/" and "main.cpp" are both
// depth 0; "src/a/" and "src/x.cpp" are both 1. Folder entries hold at least one slash, so the
// subtraction cannot wrap.
std::size_t depth_of(const ProjectFileEntry& e) {
  std::size_t slashes = static_cast<std::size_t>(std::count(e.path.begin(), e.path.end(), '/'));
  return e.is_dir ? slashes - 1 : slashes;
}

}  // namespace

// The cap bounds the paths gathered and then the final entries, folders included.
std::vector<ProjectFileEntry> list_project_files(const fs::path& root, std::uint64_t cap) {
  std::vector<std::string> files;
  if (auto listed = git_files(root, cap)) files = std::move(*listed);
  else files = walk_files(root, cap);

  // Each file adds its folders, deepest first, until one is already known.
  std::set<std::string_view> folders;
  for (const std::string& file : files) {
    std::string_view path = file;
    // Climbs from the deepest folder. Stopping at the first known one is enough, because its
    // ancestors went in when it did: "a/b/c.txt" adds "a/b" then "a", and "a/b/d.txt" then stops
    // at "a/b". The slash == 0 check keeps slash - 1 from wrapping around.
    for (auto slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/', slash - 1)) {
      // The set holds views into the strings in files, so those strings must stay in place until
      // the folder entries are copied out below.
      if (!folders.insert(path.substr(0, slash)).second) break;
      if (slash == 0) break;
    }
  }

  std::vector<ProjectFileEntry> entries;
  entries.reserve(folders.size() + files.size());
  // Folders are copied out before the files are moved, which keeps the views in the set valid
  // while they are read.
  for (std::string_view folder : folders) entries.push_back({std::string(folder) + "/", true});
  for (std::string& file : files) entries.push_back({std::move(file), false});
  // Depth first, then path, so shallow entries survive the truncation below: "README.md" and
  // "src/" come before "src/main.cpp".
  std::stable_sort(entries.begin(), entries.end(), [](const ProjectFileEntry& a, const ProjectFileEntry& b) {
    std::size_t da = depth_of(a), db = depth_of(b);
    if (da != db) return da < db;
    return a.path < b.path;
  });
  // Truncating after the sort drops the deepest entries first.
  if (entries.size() > cap) entries.resize(static_cast<std::size_t>(cap));
  return entries;
}

// ---------------------------------------------------------------------------------------
// Slash commands

namespace {

// A description taken from the body is cut to 100 characters and followed by an ellipsis.
constexpr std::size_t kMaxDescriptionChars = 100;
// plugin.json names a plugin; anything larger than this is not a manifest we read.
constexpr std::uint64_t kMaxPluginManifestBytes = 1 << 20;
// The plugin search looks at the skill's own folder and at most eight folders above it.
constexpr std::size_t kMaxPluginSearchFolders = 9;
// Both YAML bounds apply to the whole document, and aliases count each time they are expanded.
constexpr std::size_t kMaxYamlNodes = 100000;
constexpr std::size_t kMaxYamlDepth = 128;

std::string trimmed(std::string_view text) { return std::string(utf8::trim(text)); }

// Returns the first line that is not blank and does not start with '#', trimmed, with a trailing
// CR removed. The length is counted in characters, not bytes. A body made only of blank or heading
// lines gives none.
std::optional<std::string> description_from_body(std::string_view body) {
  for (;;) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view t = utf8::trim(line);
    if (!t.empty() && !t.starts_with('#')) {
      if (utf8::char_count(t) > kMaxDescriptionChars) {
        return std::string(utf8::truncate_chars(t, kMaxDescriptionChars)) + "\u2026";
      }
      return std::string(t);
    }
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// A plain scalar as YAML's core schema types it; quoted and block scalars stay text.
json::Value plain_scalar(const std::string& s) {
  // Only these spellings are booleans under the core schema; "yes" and "on" stay text.
  if (s == "true" || s == "True" || s == "TRUE") return json::Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return json::Value(false);
  // An empty plain scalar is null, as in "key:" with nothing after it.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return json::Value(nullptr);
  std::string_view digits = s;
  bool negative = false;
  // The sign is recorded and stripped so the digit checks below see only the magnitude.
  if (digits.starts_with('-') || digits.starts_with('+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto all_of = [](std::string_view t, auto pred) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
  };
  // Parses an unsigned magnitude, then applies the sign. "-9223372036854775808" has magnitude 2^63
  // and becomes INT64_MIN; one more fails here and falls through to the float path.
  auto integer = [&](std::string_view body, int base) -> std::optional<json::Value> {
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
    if (ec != std::errc{} || end != body.data() + body.size()) return std::nullopt;
    // A positive value stays unsigned even when it fits int64, and from_chars overflow above
    // UINT64_MAX falls through to the float path.
    if (!negative) return json::Value(magnitude);
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return json::Value(magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                              : -static_cast<std::int64_t>(magnitude));
  };
  // Decimal with an optional sign: "+42" gives 42, "-7" gives -7 and "007" gives 7.
  if (all_of(digits, ::isdigit)) {
    if (auto v = integer(digits, 10)) return *v;
  }
  // Hex and octal are read only without a sign: "0x1F" gives 31 and "0o17" gives 15, while "-0x1F"
  // stays text.
  if (!s.starts_with('-') && !s.starts_with('+')) {
    if (s.starts_with("0x") && all_of(std::string_view(s).substr(2), ::isxdigit)) {
      if (auto v = integer(std::string_view(s).substr(2), 16)) return *v;
    }
    if (s.starts_with("0o") && all_of(std::string_view(s).substr(2), [](int c) { return c >= '0' && c <= '7'; })) {
      if (auto v = integer(std::string_view(s).substr(2), 8)) return *v;
    }
  }
  // [-+]? ( . digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
  {
    // Checks the float grammar on the unsigned part, then parses the whole text, sign included,
    // with strtod. ".5" gives 0.5, "1." gives 1.0 and "1e3" gives 1000.0; "e5" and "1e" fail the
    // check. "1e400" overflows to infinity and becomes null.
    std::string_view t = digits;
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++int_digits;
    if (i < t.size() && t[i] == '.') {
      ++i;
      while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++frac_digits;
    }
    bool ok = int_digits + frac_digits > 0;
    if (ok && i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
      std::size_t exp_digits = 0;
      while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp_digits;
      ok = exp_digits > 0;
    }
    if (ok && i == t.size()) {
      double d = std::strtod(s.c_str(), nullptr);
      if (std::isfinite(d)) return json::Value(d);
      return json::Value(nullptr);  // a JSON number cannot be infinite
    }
  }
  // Infinities and NaN have no JSON number.
  if (digits == ".inf" || digits == ".Inf" || digits == ".INF") return json::Value(nullptr);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return json::Value(nullptr);
  // Anything else stays the original text.
  return json::Value(s);
}

// One budget is shared by the whole recursion.
struct YamlBudget {
  std::size_t nodes = 0;
};

// Aliases may point at one node many times over; the budget bounds the expansion.
std::optional<json::Value> convert(const YAML::Node& node, std::size_t depth, YamlBudget& budget) {
  // Every visit counts, so an alias used many times spends the budget each time. Going over fails
  // the whole conversion; no partial result is returned.
  if (++budget.nodes > kMaxYamlNodes || depth > kMaxYamlDepth) return std::nullopt;
  switch (node.Type()) {
    case YAML::NodeType::Null: return json::Value(nullptr);
    case YAML::NodeType::Scalar:
      // A "?" tag marks a plain scalar; quoted and explicitly tagged scalars keep their text.
      if (node.Tag() == "?") return plain_scalar(node.Scalar());
      return json::Value(node.Scalar());
    case YAML::NodeType::Sequence: {
      json::Array items;
      for (const YAML::Node& item : node) {
        auto v = convert(item, depth + 1, budget);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
      return json::Value(std::move(items));
    }
    case YAML::NodeType::Map: {
      json::Object members;
      for (const auto& entry : node) {
        // A key that is not a scalar fails the whole document.
        if (!entry.first.IsScalar()) return std::nullopt;
        auto v = convert(entry.second, depth + 1, budget);
        if (!v) return std::nullopt;
        members.push_back(json::Member{entry.first.Scalar(), std::move(*v)});
      }
      return json::Value(std::move(members));
    }
    // An undefined node yields none.
    case YAML::NodeType::Undefined: break;
  }
  return std::nullopt;
}

// Built-ins carry no argument hint.
void push_builtin(std::vector<SlashCommand>& list, std::string name, std::string description,
                  std::optional<std::string> template_text) {
  list.push_back(SlashCommand{std::move(name), std::move(description), SlashCommandScope::builtin, std::nullopt,
                              std::move(template_text)});
}

void push_claude_builtins(std::vector<SlashCommand>& list) {
  // Claude's own commands carry no template text; only the translated descriptions are filled in.
  static constexpr std::pair<std::string_view, std::string_view> kClaude[] = {
      {"compact", "commands.claude_compact"}, {"context", "commands.claude_context"},
      {"cost", "commands.claude_cost"},       {"init", "commands.claude_init"},
      {"review", "commands.claude_review"},   {"security-review", "commands.claude_security_review"}};
  for (auto [name, key] : kClaude) push_builtin(list, std::string(name), i18n::translate(key), std::nullopt);
}

void push_general_builtins(ProviderKind provider, std::vector<SlashCommand>& list) {
  // The instructions file named in both the description and the prompt depends on the provider.
  const std::string file = provider == ProviderKind::claude ? "CLAUDE.md" : "AGENTS.md";
  push_builtin(list, "init", i18n::translate_filled("commands.init_description", {"instructions_file"}, {file}),
               "Analyze this repository and write " + file +
                   " for coding agents working in it: build, test and lint commands, architecture overview, code "
                   "conventions, and any gotchas. If the file already exists, update it and keep it concise.");
  push_builtin(list, "review", i18n::translate("commands.review_description"),
               "Review the pending changes in this working tree: uncommitted work plus commits not on the default "
               "branch. Look for bugs, regressions, and risky patterns; report findings ordered by severity with "
               "file and line references.");
  push_builtin(list, "commit", i18n::translate("commands.commit_description"),
               "Look at the current working tree, stage the appropriate files, and create a git commit with a clear "
               "message that describes the change and why it was made.");
  // Added only for Codex, and without template text.
  if (provider == ProviderKind::codex) {
    push_builtin(list, "fast", i18n::translate("commands.fast_description"), std::nullopt);
  }
}

// canonical resolves links first, so the climb follows the real folder. At each level the Codex
// manifest is tried before the Claude one, and the first nonblank name wins.
std::optional<std::string> plugin_name(const fs::path& skill_dir) {
  std::error_code ec;
  fs::path folder = fs::canonical(skill_dir, ec);
  if (ec) return std::nullopt;
  for (std::size_t i = 0; i < kMaxPluginSearchFolders; ++i) {
    for (const char* manifest : {".codex-plugin/plugin.json", ".claude-plugin/plugin.json"}) {
      // A missing, oversized or non-UTF-8 manifest, invalid JSON or a missing name moves on to the
      // next candidate.
      auto text = read_small_text_file(folder / manifest, kMaxPluginManifestBytes);
      if (!text) continue;
      auto doc = json::parse(*text);
      if (!doc) continue;
      const std::string* name = doc->find_text("name");
      if (!name) continue;
      if (auto t = utf8::trimmed_nonblank(*name)) return t;
    }
    // The filesystem root has no relative path; the climb ends there.
    if (!folder.has_relative_path()) break;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

// Near-first uses the enum's own order. Builtin-first moves builtin to 0 and shifts every other
// scope up by one.
int scope_rank_near_first(SlashCommandScope s) { return static_cast<int>(s); }
int scope_rank_builtin_first(SlashCommandScope s) {
  return s == SlashCommandScope::builtin ? 0 : static_cast<int>(s) + 1;
}

}  // namespace

bool hidden_or_not_utf8(const std::string& name) { return !utf8::is_valid(name) || name.starts_with('.'); }

// Follows links; any error counts as not a folder.
bool is_dir_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The read is bounded by max_bytes, and text that is not valid UTF-8 gives none.
std::optional<std::string> read_small_text_file(const fs::path& path, std::uint64_t max_bytes) {
  auto bytes = atomic_file::read_regular_file(path, max_bytes);
  if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::optional<json::Value> yaml_to_json(std::string_view text) {
  // yaml-cpp throws on malformed input, and any such exception becomes none.
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    YamlBudget budget;
    return convert(doc, 0, budget);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Scalars become text, and an array of strings becomes "[a, b]". Null, objects and arrays holding
// anything but strings give none, and so does a value that trims to blank.
std::optional<std::string> front_matter_text(const json::Value& value) {
  std::string text;
  switch (value.kind()) {
    case json::Kind::null: return std::nullopt;
    case json::Kind::boolean: text = value.as_bool() ? "true" : "false"; break;
    case json::Kind::u64:
    case json::Kind::i64:
    case json::Kind::f64:
    case json::Kind::big_integer: text = json::to_string(value); break;
    case json::Kind::string: text = value.as_string(); break;
    case json::Kind::array: {
      text = "[";
      bool first = true;
      for (const json::Value& item : value.as_array()) {
        if (!item.is_string()) return std::nullopt;
        if (!first) text += ", ";
        text += item.as_string();
        first = false;
      }
      text += "]";
      break;
    }
    case json::Kind::object: return std::nullopt;
  }
  return utf8::trimmed_nonblank(text);
}

// Needs text starting with "---" and a later line starting with "---"; otherwise the whole text is
// the body. "---\ndescription: Do X\n---\nBody" gives description "Do X" and body "Body".
FrontMatter parse_front_matter(std::string_view text, std::string_view hint_key) {
  FrontMatter out;
  out.body = std::string(text);
  if (text.size() <= 2 || !text.starts_with("---")) return out;
  std::string_view after = text.substr(3);
  // The first "\n---" after the opening dashes closes the block.
  auto close = after.find("\n---");
  if (close == std::string_view::npos) return out;
  // YAML that fails to parse or is not a map is ignored, but the block is still cut from the body.
  if (auto doc = yaml_to_json(after.substr(0, close)); doc && doc->is_object()) {
    for (const json::Member& m : doc->as_object()) {
      auto value = front_matter_text(m.value);
      if (!value) continue;
      // Only name, description and the hint_key field are kept; other keys are dropped.
      if (m.key == "name") out.name = std::move(value);
      else if (m.key == "description") out.description = std::move(value);
      else if (m.key == hint_key) out.argument_hint = std::move(value);
    }
  }
  // Skips "\n---", then any further dashes on that line, then leading whitespace.
  std::string_view body = after.substr(close + 4);
  while (body.starts_with('-')) body.remove_prefix(1);
  out.body = std::string(utf8::trim_start(body));
  return out;
}

std::optional<fs::path> claude_config_dir() {
  // CLAUDE_CONFIG_DIR is used only when it is absolute, valid UTF-8 and an existing folder.
  // Otherwise ~/.claude is tried, and failing that there is none.
  if (const char* env = std::getenv("CLAUDE_CONFIG_DIR"); env && env[0] == '/' && utf8::is_valid(env)) {
    if (is_dir_followed(env)) return fs::path(env);
  }
  if (auto home = platform::home_dir(); home && is_dir_followed(*home / ".claude")) return *home / ".claude";
  return std::nullopt;
}

// Depth-first over folders. Subfolder names become segments joined by ':', so "git/commit.md"
// becomes "git:commit".
void collect_command_files(const fs::path& folder, SlashCommandScope scope, bool include_template,
                           std::vector<SlashCommand>& list) {
  struct Pending {
    fs::path dir;
    std::vector<std::string> segments;
  };
  std::vector<Pending> stack{{folder, {}}};
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    // kMaxSlashCommands bounds the shared list, which already holds entries from earlier sources,
    // so a late source may add nothing.
    if (current.segments.size() > kMaxNamespaceDepth || list.size() >= kMaxSlashCommands) continue;
    std::error_code ec;
    fs::directory_iterator it(current.dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec || list.size() >= kMaxSlashCommands) break;
      const std::string name = it->path().filename().string();
      if (hidden_or_not_utf8(name)) continue;
      // Folders are followed through links. Only the namespace depth bounds a looping link.
      if (is_dir_followed(it->path())) {
        auto segments = current.segments;
        segments.push_back(name);
        stack.push_back({it->path(), std::move(segments)});
        continue;
      }
      if (!name.ends_with(".md")) continue;
      auto text = read_small_text_file(it->path(), kMaxCommandFileBytes);
      if (!text) continue;
      FrontMatter fm = parse_front_matter(*text);
      std::string command_name;
      for (const std::string& s : current.segments) command_name += s + ":";
      // Drops the ".md" suffix checked above.
      command_name += name.substr(0, name.size() - 3);
      SlashCommand command;
      command.name = std::move(command_name);
      // A front-matter description is preferred, then the first line of the body, then an empty
      // string.
      command.description = fm.description ? std::move(*fm.description) : description_from_body(fm.body).value_or("");
      command.argument_hint = std::move(fm.argument_hint);
      // The template is kept only when asked for; the Claude sources pass false.
      if (include_template) command.template_ = trimmed(fm.body);
      command.scope = scope;
      list.push_back(std::move(command));
    }
  }
}

// Reads one level only. Each visible subfolder with a readable SKILL.md is one skill, named from
// its front matter or else from its folder.
void collect_skill_commands(ProviderKind provider, const fs::path& folder, std::vector<SlashCommand>& list) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || list.size() >= kMaxSlashCommands) break;
    const std::string name = it->path().filename().string();
    if (hidden_or_not_utf8(name) || !is_dir_followed(it->path())) continue;
    // A skill file has no bound of its own here; the skills library's is used.
    auto text = read_small_text_file(it->path() / "SKILL.md", skills::kMaxSkillFileBytes);
    if (!text) continue;
    FrontMatter fm = parse_front_matter(*text);
    SlashCommand command;
    command.name = fm.name ? std::move(*fm.name) : name;
    command.description = fm.description.value_or("");
    command.scope = SlashCommandScope::skill;
    // A Codex skill without ':' takes its plugin's name as a prefix: skill "lint" in plugin
    // "tools" becomes "tools:lint".
    if (provider == ProviderKind::codex && command.name.find(':') == std::string::npos) {
      if (auto plugin = plugin_name(it->path())) command.name = *plugin + ":" + command.name;
    }
    list.push_back(std::move(command));
  }
}

// Provider-specific sources come first, then the shared .agents skills, the orvo commands and the
// general built-ins. Ties between duplicate names are settled after collection.
std::vector<SlashCommand> discover_slash_commands(ProviderKind provider, const fs::path& project_root) {
  using S = SlashCommandScope;
  std::vector<SlashCommand> list;
  const std::optional<fs::path> home = platform::home_dir();
  const std::optional<fs::path> claude = claude_config_dir();
  auto project = [&](std::string_view sub) { return project_root / sub; };
  auto commands = [&](const fs::path& dir, S scope, bool with_template) {
    collect_command_files(dir, scope, with_template, list);
  };
  auto skills = [&](const fs::path& dir) { collect_skill_commands(provider, dir, list); };
  auto home_commands = [&](std::string_view sub, S scope, bool with_template) {
    if (home) commands(*home / sub, scope, with_template);
  };
  auto home_skills = [&](std::string_view sub) {
    if (home) skills(*home / sub);
  };

  switch (provider) {
    case ProviderKind::amp: home_skills(".config/agents/skills"); break;
    case ProviderKind::claude:
      commands(project(".claude/commands"), S::project, false);
      if (claude) commands(*claude / "commands", S::user, false);
      skills(project(".claude/skills"));
      if (claude) skills(*claude / "skills");
      push_claude_builtins(list);
      break;
    case ProviderKind::codex:
      skills(project(".codex/skills"));
      home_commands(".codex/prompts", S::user, true);
      home_skills(".codex/skills");
      break;
    case ProviderKind::cursor:
      commands(project(".cursor/commands"), S::project, true);
      skills(project(".cursor/skills"));
      home_commands(".cursor/commands", S::user, true);
      home_skills(".cursor/skills");
      break;
    case ProviderKind::deep_seek:
    case ProviderKind::grok:
    case ProviderKind::kimi: break;
    case ProviderKind::fx:
      for (const char* sub : {"skills", ".opencode/skills", ".codex/skills", ".claude/skills", ".claw/skills"}) {
        skills(project(sub));
      }
      for (const char* sub :
           {".fx/skills", ".config/opencode/skills", ".codex/skills", ".claude/skills", ".claw/skills"}) {
        home_skills(sub);
      }
      break;
    case ProviderKind::open_code:
      commands(project(".opencode/command"), S::project, true);
      skills(project(".opencode/skills"));
      skills(project(".claude/skills"));
      home_commands(".config/opencode/command", S::user, true);
      home_skills(".config/opencode/skills");
      home_skills(".claude/skills");
      break;
    case ProviderKind::oh_my_pi:
      commands(project(".omp/commands"), S::project, true);
      skills(project(".omp/skills"));
      home_commands(".omp/agent/commands", S::user, true);
      home_skills(".omp/agent/skills");
      break;
    case ProviderKind::pi:
      commands(project(".pi/prompts"), S::project, true);
      skills(project(".pi/skills"));
      home_commands(".pi/agent/prompts", S::user, true);
      home_skills(".pi/agent/skills");
      break;
  }
  skills(project(".agents/skills"));
  home_skills(".agents/skills");
  commands(project(".orvo/commands"), S::project, true);
  home_commands(".config/orvo/commands", S::user, true);
  push_general_builtins(provider, list);

  // Fewer than two entries need no sorting or removal of duplicates.
  if (list.size() < 2) return list;
  auto by = [](int (*rank)(S)) {
    return [rank](const SlashCommand& a, const SlashCommand& b) {
      int ra = rank(a.scope), rb = rank(b.scope);
      if (ra != rb) return ra < rb;
      return a.name < b.name;
    };
  };
  // Sorting before removing duplicates decides which one is kept. For a repeated name, the scope
  // lowest in the enum wins; within one scope, the alphabetical order of names decides, and the
  // stable sort keeps equal entries in collection order.
  std::stable_sort(list.begin(), list.end(), by(scope_rank_near_first));
  std::unordered_set<std::string> seen;
  std::vector<SlashCommand> kept;
  kept.reserve(list.size());
  for (SlashCommand& c : list) {
    if (seen.insert(c.name).second) kept.push_back(std::move(c));
  }
  // Final order: built-ins first, then the other scopes in enum order, with names ascending inside
  // each.
  std::stable_sort(kept.begin(), kept.end(), by(scope_rank_builtin_first));
  return kept;
}

}  // namespace orvo::composer_complete
