#pragma once
// The skills library: every skill installed for the user or a project in every agent's
// skill folders, grouped by name, and switching skills off and on (SKILL.md renamed to
// SKILL.md.disabled and back) or moving them to the Trash.
//
// A skill is a folder holding SKILL.md (Markdown with a "---" front matter) and any
// supporting files. The scan never fails: unreadable folders and files are passed over.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "protocol/command.h"
#include "protocol/model/provider.h"

namespace orvo::skills {

// Bounds of one scan.
inline constexpr std::size_t kMaxInstalls = 500;
inline constexpr std::uint64_t kMaxSkillFileBytes = 262144;
inline constexpr std::size_t kMaxSupportingFiles = 500;
inline constexpr std::size_t kMaxSupportingDepth = 6;
inline constexpr std::size_t kMaxBodyBytes = 32768;

enum class SkillScope : std::uint8_t { user, project };

// The agent whose folder holds a skill; none for the shared .agents/skills folders.
struct SkillSource {
  std::optional<ProviderKind> provider;
  friend bool operator==(const SkillSource&, const SkillSource&) = default;
};

struct SkillLocation {
  std::filesystem::path dir;
  std::optional<std::string> project;  // the app's key of the project; none for the user's folders
  SkillSource source;
  SkillScope scope() const { return project ? SkillScope::project : SkillScope::user; }
};

struct SkillInstall {
  SkillSource source;
  std::filesystem::path dir;
  std::filesystem::path skill_file;  // SKILL.md, or SKILL.md.disabled when only that exists
  bool enabled = false;
  friend bool operator==(const SkillInstall&, const SkillInstall&) = default;
};

// One row of the library: every install of one name within one project (or the user's).
struct SkillEntry {
  std::string name;
  std::string description;
  SkillScope scope = SkillScope::user;
  std::optional<std::string> project;
  std::vector<SkillInstall> installs;  // in scan order
  bool enabled = false;                // any install is
  std::optional<std::string> allowed_tools;
  std::string body;                          // at most kMaxBodyBytes
  std::uint64_t supporting_files = 0;        // of the first install
  std::uint64_t total_bytes = 0;             // of the first install, the skill file included
  std::optional<std::uint64_t> modified_at;  // whole seconds since the epoch
  std::uint64_t duplicates = 0;              // other entries of exactly this name
  std::uint64_t row_key = 0;                 // the same installs in the same state, the same key
  friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};

// The user's skill folders: ~/.agents/skills (shared), then each agent's.
std::vector<SkillLocation> user_skill_locations();
// A project's skill folders, in the library's order.
std::vector<SkillLocation> project_skill_locations(const std::filesystem::path& root, const std::string& key);
// The user's folders, then each project's.
std::vector<SkillLocation> skill_locations(const std::vector<SkillProject>& projects);

// The library: user entries first, then by project key, each group by lower-cased name.
std::vector<SkillEntry> scan_skills(const std::vector<SkillLocation>& locations);

// {"skills": [...]}, the value of the skillsCatalog payload's "catalog". Fails only for a
// path that is not UTF-8.
Result<json::Value> write_skills_catalog_field(const std::vector<SkillEntry>& skills);

// Renames SKILL.md to SKILL.md.disabled (off) or back (on); a folder already in that
// state, or holding neither file, is left alone. A failed rename gives the system's text.
Result<void> set_skill_enabled(const std::filesystem::path& dir, bool enabled);

// Moves each skill folder to the Trash, in order; the first failure ends it, the folders
// moved before it stay in the Trash. A path that is not a skill folder (holding SKILL.md
// or SKILL.md.disabled) is refused, so a stray or empty path cannot trash anything else.
Result<void> trash_skills(const std::vector<std::filesystem::path>& dirs);

}  // namespace orvo::skills

namespace orvo::json {

template <>
struct Enum<skills::SkillScope> {
  static constexpr std::string_view name = "SkillScope";
  static constexpr std::array<std::string_view, 2> names = {"user", "project"};
};

// "shared", or {"provider": the agent's wire name}. Written only.
template <>
struct Codec<skills::SkillSource> {
  static void write(std::string& out, const skills::SkillSource& source);
  static Value to_value(const skills::SkillSource& source);
};

template <>
struct Record<skills::SkillInstall> {
  static constexpr std::string_view name = "SkillInstall";
  static constexpr auto fields = std::tuple{
      required("source", &skills::SkillInstall::source), required("dir", &skills::SkillInstall::dir),
      required("skillFile", &skills::SkillInstall::skill_file), required("enabled", &skills::SkillInstall::enabled)};
};

template <>
struct Record<skills::SkillEntry> {
  using T = skills::SkillEntry;
  static constexpr std::string_view name = "SkillEntry";
  static constexpr auto fields = std::tuple{required("name", &T::name),
                                            required("description", &T::description),
                                            required("scope", &T::scope),
                                            optional("project", &T::project),
                                            required("installs", &T::installs),
                                            required("enabled", &T::enabled),
                                            optional("allowedTools", &T::allowed_tools),
                                            required("body", &T::body),
                                            required("supportingFiles", &T::supporting_files),
                                            required("totalBytes", &T::total_bytes),
                                            optional("modifiedAt", &T::modified_at),
                                            required("duplicates", &T::duplicates),
                                            required("rowKey", &T::row_key)};
};

}  // namespace orvo::json
