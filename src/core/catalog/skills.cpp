// The skills library: scanning the skill folders, and switching skills off, on or away.

#include "core/catalog/skills.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/catalog/composer_complete.h"
#include "platform/trash.h"
#include "platform/user.h"

namespace orvo::skills {
namespace fs = std::filesystem;
namespace {

// The enabled and disabled names of a skill's file; read_skill prefers the first when both exist,
// and set_skill_enabled renames between them.
constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::string_view kDisabledSkillFile = "SKILL.md.disabled";

using composer_complete::hidden_or_not_utf8;
using composer_complete::is_dir_followed;

// Follows symbolic links, and any error reading the entry counts as no file.
bool is_file_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The body cut at the last character boundary at or before the bound, then trimmed.
std::string bounded_body(std::string_view body) {
  if (body.size() > kMaxBodyBytes) {
    // The loop below steps back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on a
    // character's first byte; body[cut] is the first byte dropped, so if it is the second byte of
    // a two-byte character the cut moves back one and that whole character goes.
    std::size_t cut = kMaxBodyBytes;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body = body.substr(0, cut);
  }
  return std::string(utf8::trim(body));
}

std::optional<std::uint64_t> modified_seconds(const fs::path& file) {
  struct stat st {};
  // A time before the epoch gives nothing rather than wrapping to a huge unsigned count.
  if (::stat(file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

struct FileTally {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

// The regular files of a skill folder and its subfolders (hidden ones passed over).
FileTally tally_files(const fs::path& skill_dir) {
  FileTally tally;
  // Walked with an explicit stack; the skill folder itself is depth 0, so folders down to depth
  // kMaxSupportingDepth are listed and deeper ones skipped.
  std::vector<std::pair<fs::path, std::size_t>> stack{{skill_dir, 0}};
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    if (depth > kMaxSupportingDepth || tally.count >= kMaxSupportingFiles) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // The file bound is checked again before each entry, so the count stops at
      // kMaxSupportingFiles even partway through a folder.
      if (ec || tally.count >= kMaxSupportingFiles) break;
      if (hidden_or_not_utf8(it->path().filename().string())) continue;
      struct stat st {};
      // stat follows links, so a linked folder is descended and a linked file is counted at its
      // target's size; entries that cannot be stat'd are passed over.
      if (::stat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.emplace_back(it->path(), depth + 1);
      } else if (S_ISREG(st.st_mode)) {
        ++tally.count;
        tally.bytes += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  return tally;
}

// One skill folder as scanned, before grouping.
struct Found {
  SkillInstall install;
  std::optional<std::string> project;
  std::string name;
  std::string description;
  std::optional<std::string> allowed_tools;
  std::string body;
  FileTally files;
  std::optional<std::uint64_t> modified_at;
};

// Gives nothing when the folder holds neither skill file or read_small_text_file gives no text; an
// install is enabled exactly when its SKILL.md exists.
std::optional<Found> read_skill(const SkillLocation& location, const fs::path& dir, const std::string& folder_name) {
  fs::path skill_file = dir / kSkillFile;
  bool enabled = is_file_followed(skill_file);
  if (!enabled) {
    skill_file = dir / kDisabledSkillFile;
    if (!is_file_followed(skill_file)) return std::nullopt;
  }
  auto text = composer_complete::read_small_text_file(skill_file, kMaxSkillFileBytes);
  if (!text) return std::nullopt;
  // The extra key "allowed-tools" is passed to parse_front_matter, and its value is then taken
  // from the argument_hint member.
  composer_complete::FrontMatter fm = composer_complete::parse_front_matter(*text, "allowed-tools");
  Found found;
  found.install = SkillInstall{location.source, dir, skill_file, enabled};
  found.project = location.project;
  // A skill without a front-matter name takes its folder's name.
  found.name = fm.name ? std::move(*fm.name) : folder_name;
  found.description = fm.description.value_or("");
  found.allowed_tools = std::move(fm.argument_hint);
  found.body = bounded_body(fm.body);
  found.files = tally_files(dir);
  found.modified_at = modified_seconds(skill_file);
  return found;
}

// FNV-1a over length-framed parts: deterministic across runs and builds.
class RowHasher {
 public:
  // Each part is preceded by its length, so the parts "ab","c" and "a","bc" hash differently.
  void bytes(std::string_view b) {
    number(b.size());
    for (unsigned char c : b) mix(c);
  }
  void number(std::uint64_t n) {
    // The eight bytes go lowest first, fixed by the shifts rather than by the host's byte order.
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(n >> (8 * i)));
  }
  std::uint64_t value() const { return h_; }

 private:
  void mix(unsigned char c) {
    h_ ^= c;
    // The 64-bit FNV prime; h_ starts at the 64-bit FNV offset basis.
    h_ *= 0x100000001b3ULL;
  }
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

// Hashes the install count and, for each install, its non-empty path components and enabled flag,
// so adding, moving or toggling any install changes the key; a trailing slash yields an empty
// component, so "/a/b/" and "/a/b" hash alike.
std::uint64_t row_key_of(const std::vector<SkillInstall>& installs) {
  RowHasher h;
  h.number(installs.size());
  for (const SkillInstall& install : installs) {
    std::uint64_t components = 0;
    for (const fs::path& part : install.dir) components += part.empty() ? 0 : 1;
    h.number(components);
    for (const fs::path& part : install.dir) {
      if (!part.empty()) h.bytes(part.native());
    }
    h.number(install.enabled ? 1 : 0);
  }
  return h.value();
}

struct KeyHash {
  std::size_t operator()(const std::pair<std::optional<std::string>, std::string>& k) const {
    std::size_t h = std::hash<std::string>{}(k.second);
    // A key without a project hashes as its name alone; the project's hash is scaled and offset
    // before it is mixed in.
    if (k.first) h ^= std::hash<std::string>{}(*k.first) * 31 + 0x9e3779b9;
    return h;
  }
};

std::unexpected<Error> trash_failure(std::string description) {
  return fail(std::string(platform::kTrashErrorPrefix) + description);
}

}  // namespace

// Order matters: scan_skills fills a row from the first install it meets, so the shared folder
// leads; the Claude folder comes from claude_config_dir and is added even without a home folder.
std::vector<SkillLocation> user_skill_locations() {
  std::vector<SkillLocation> out;
  const auto home = platform::home_dir();
  auto add = [&](fs::path dir, std::optional<ProviderKind> provider) {
    out.push_back(SkillLocation{std::move(dir), std::nullopt, SkillSource{provider}});
  };
  if (home) add(*home / ".agents/skills", std::nullopt);
  if (auto claude = composer_complete::claude_config_dir()) add(*claude / "skills", ProviderKind::claude);
  if (home) {
    add(*home / ".codex/skills", ProviderKind::codex);
    add(*home / ".config/opencode/skills", ProviderKind::open_code);
    add(*home / ".cursor/skills", ProviderKind::cursor);
    add(*home / ".fx/skills", ProviderKind::fx);
    add(*home / ".pi/agent/skills", ProviderKind::pi);
    add(*home / ".omp/agent/skills", ProviderKind::oh_my_pi);
    add(*home / ".config/agents/skills", ProviderKind::amp);
  }
  return out;
}

std::vector<SkillLocation> project_skill_locations(const fs::path& root, const std::string& key) {
  static constexpr std::pair<std::string_view, std::optional<ProviderKind>> kFolders[] = {
      {".agents/skills", std::nullopt},         {".claude/skills", ProviderKind::claude},
      {".codex/skills", ProviderKind::codex},   {".opencode/skills", ProviderKind::open_code},
      {".cursor/skills", ProviderKind::cursor}, {"skills", ProviderKind::fx},
      {".pi/skills", ProviderKind::pi},         {".omp/skills", ProviderKind::oh_my_pi}};
  std::vector<SkillLocation> out;
  // Each location carries the project key, so its skills get project scope and group apart from
  // the user's.
  for (auto [sub, provider] : kFolders) out.push_back(SkillLocation{root / sub, key, SkillSource{provider}});
  return out;
}

std::vector<SkillLocation> skill_locations(const std::vector<SkillProject>& projects) {
  std::vector<SkillLocation> out = user_skill_locations();
  for (const SkillProject& p : projects) {
    auto more = project_skill_locations(p.root, p.name);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

std::vector<SkillEntry> scan_skills(const std::vector<SkillLocation>& locations) {
  std::vector<SkillEntry> entries;
  std::unordered_map<std::pair<std::optional<std::string>, std::string>, std::size_t, KeyHash> by_key;
  std::size_t installs = 0;
  for (const SkillLocation& location : locations) {
    // kMaxInstalls counts skills read across all locations; once it is reached the remaining
    // locations are not opened.
    if (installs >= kMaxInstalls) break;
    std::error_code ec;
    fs::directory_iterator it(location.dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec || installs >= kMaxInstalls) break;
      const std::string folder_name = it->path().filename().string();
      // Hidden or non-UTF-8 names and anything is_dir_followed rejects are passed over and do not
      // count toward kMaxInstalls.
      if (hidden_or_not_utf8(folder_name) || !is_dir_followed(it->path())) continue;
      auto found = read_skill(location, it->path(), folder_name);
      if (!found) continue;
      ++installs;
      // Rows are keyed by project and exact name: "lint" in the user's folders and in project "p"
      // makes two rows, while two agents' user folders holding "lint" share one.
      auto [slot, fresh] = by_key.try_emplace({found->project, found->name}, entries.size());
      if (fresh) {
        SkillEntry e;
        e.name = std::move(found->name);
        e.description = std::move(found->description);
        e.scope = location.scope();
        e.project = std::move(found->project);
        e.enabled = found->install.enabled;
        e.installs.push_back(std::move(found->install));
        e.allowed_tools = std::move(found->allowed_tools);
        e.body = std::move(found->body);
        // The tally includes SKILL.md, so a folder with it and two scripts gives count 3 and two
        // supporting files; a zero count, when nothing could be stat'd, stays zero instead of
        // wrapping.
        e.supporting_files = found->files.count == 0 ? 0 : found->files.count - 1;
        e.total_bytes = found->files.bytes;
        e.modified_at = found->modified_at;
        entries.push_back(std::move(e));
        continue;
      }
      SkillEntry& e = entries[slot->second];
      // A later install only fills gaps: the row is enabled if any install is, and description,
      // body and allowed tools come from the first install that has them.
      e.enabled = e.enabled || found->install.enabled;
      if (e.description.empty()) e.description = std::move(found->description);
      if (e.body.empty()) e.body = std::move(found->body);
      if (!e.allowed_tools) e.allowed_tools = std::move(found->allowed_tools);
      // The newest time wins, a known time replaces an unknown one, and an unknown time never
      // replaces a known one.
      if (!e.modified_at || (found->modified_at && *found->modified_at >= *e.modified_at)) {
        e.modified_at = found->modified_at;
      }
      e.installs.push_back(std::move(found->install));
    }
  }

  // Names are lower-cased once here rather than in every comparison.
  std::vector<std::string> lower(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) lower[i] = utf8::to_lower(entries[i].name);
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // User rows (no project) come first, then projects by key, then lower-cased name; the stable
  // sort keeps scan order for names equal once lower-cased, so "Lint" stays before "lint" if found
  // first.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& pa = entries[a].project;
    const auto& pb = entries[b].project;
    if (pa.has_value() != pb.has_value()) return !pa.has_value();
    if (pa && *pa != *pb) return *pa < *pb;
    return lower[a] < lower[b];
  });
  std::vector<SkillEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));

  std::unordered_map<std::string, std::uint64_t> per_name;
  // Counts exact names across all scopes, so "lint" in the user's folders and in two projects
  // gives each of the three rows duplicates 2.
  for (const SkillEntry& e : sorted) ++per_name[e.name];
  for (SkillEntry& e : sorted) {
    e.duplicates = per_name[e.name] - 1;
    e.row_key = row_key_of(e.installs);
  }
  return sorted;
}

Result<json::Value> write_skills_catalog_field(const std::vector<SkillEntry>& skills) {
  auto list = json::to_value(skills);
  if (!list) return std::unexpected(std::move(list.error()));
  json::Value catalog = json::Value::object();
  catalog.push("skills", std::move(*list));
  return catalog;
}

Result<void> set_skill_enabled(const fs::path& dir, bool enabled) {
  const fs::path skill = dir / kSkillFile;
  const fs::path disabled = dir / kDisabledSkillFile;
  const bool has_skill = is_file_followed(skill);
  if (enabled) {
    // Enabling is a no-op success when SKILL.md already exists, even beside a disabled copy, or
    // when there is nothing to rename.
    if (has_skill || !is_file_followed(disabled)) return {};
    if (std::rename(disabled.c_str(), skill.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
  }
  // Disabling is a no-op success when there is no SKILL.md.
  if (!has_skill) return {};
  if (std::rename(skill.c_str(), disabled.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

Result<void> trash_skills(const std::vector<fs::path>& dirs) {
  for (const fs::path& dir : dirs) {
    // An empty path is refused before any file check.
    if (dir.empty()) return trash_failure("an empty path is not a skill folder");
    // The folder check below applies only when lstat finds the item (a link counts, even a broken
    // one), and then requires either skill file inside.
    struct stat st {};
    // A missing item is left to the Trash, which names the system's error.
    if (::lstat(dir.c_str(), &st) == 0 && !is_file_followed(dir / kSkillFile) &&
        !is_file_followed(dir / kDisabledSkillFile)) {
      return trash_failure(fmt::format("{} is not a skill folder", dir.string()));
    }
    if (auto moved = platform::move_to_trash(dir); !moved) return std::unexpected(std::move(moved.error()));
  }
  return {};
}

}  // namespace orvo::skills

namespace orvo::json {

Value Codec<skills::SkillSource>::to_value(const skills::SkillSource& source) {
  if (!source.provider) return Value("shared");
  Value v = Value::object();
  v.push("provider", Value(provider_kind::wire_name(*source.provider)));
  return v;
}

void Codec<skills::SkillSource>::write(std::string& out, const skills::SkillSource& source) {
  json::write(out, to_value(source));
}

}  // namespace orvo::json
