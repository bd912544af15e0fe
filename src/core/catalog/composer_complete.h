#pragma once
// What the composer offers: when the user mentions a file, the project's files and the
// folders that hold them; when the user types "/", the commands the chosen agent
// understands. Also the front-matter reading of Markdown command and skill files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "protocol/model/provider.h"
#include "protocol/workspace_result.h"

namespace orvo::composer_complete {

// The project's files (git's tracked and untracked-but-not-ignored files; outside git a
// walk of at most eight levels that skips hidden entries and build or dependency
// folders), plus every folder holding a listed file ("src/"), shallow first and then in
// byte order, at most `cap` entries. Never fails: at worst the list is empty.
std::vector<ProjectFileEntry> list_project_files(const std::filesystem::path& root, std::uint64_t cap);

// Bounds of one discovery: commands collected, bytes of a command file, namespace folders.
inline constexpr std::size_t kMaxSlashCommands = 500;
inline constexpr std::uint64_t kMaxCommandFileBytes = 65536;
inline constexpr std::size_t kMaxNamespaceDepth = 3;

// The project's and the user's command files, the installed skills and the built-in
// commands for `provider`: built-ins first, then project, user and skill commands, each
// group by name; of two commands of one name the nearer (project over user over skill
// over built-in) is kept. Never fails: missing or unreadable folders give nothing.
std::vector<SlashCommand> discover_slash_commands(ProviderKind provider, const std::filesystem::path& project_root);

// Appends the commands of one command folder and its namespace folders (at most three
// levels, "git/commit.md" giving git:commit); `include_template` gives each command its
// file's body as the text the app sends in its place.
void collect_command_files(const std::filesystem::path& folder, SlashCommandScope scope, bool include_template,
                           std::vector<SlashCommand>& list);

// Appends one Skill command per skill folder (holding SKILL.md) of `folder`. For codex a
// skill inside a plugin (.codex-plugin/plugin.json or .claude-plugin/plugin.json in its
// folder or up to eight folders above) is named "<plugin>:<skill>".
void collect_skill_commands(ProviderKind provider, const std::filesystem::path& folder,
                            std::vector<SlashCommand>& list);

// The Claude configuration folder: $CLAUDE_CONFIG_DIR when absolute and a folder, else
// ~/.claude when it exists; none otherwise.
std::optional<std::filesystem::path> claude_config_dir();

// The "---" block at the start of a Markdown file, read as YAML, and the text after it.
struct FrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;  // "argument-hint", or the key passed in
  std::string body;
  friend bool operator==(const FrontMatter&, const FrontMatter&) = default;
};
FrontMatter parse_front_matter(std::string_view text, std::string_view hint_key = "argument-hint");

// A front-matter value as one line of text: scalars as written (numbers in decimal), a
// list of texts as "[a, b]"; none for null, mappings, mixed lists and blank results.
std::optional<std::string> front_matter_text(const json::Value& value);

// A YAML document as a JSON value: plain true/false, numbers and null typed, quoted
// scalars kept as text, mapping keys as their text. None when the text is not valid
// YAML, holds no document or grows past the reader's bounds (nesting, node count).
std::optional<json::Value> yaml_to_json(std::string_view text);

// A file's bytes when it is a regular file (links followed) of at most `max_bytes`
// holding UTF-8 text; none otherwise. Reads at most `max_bytes` + 1 bytes, and never
// waits on a pipe or a device.
std::optional<std::string> read_small_text_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// A folder entry that scans skip: hidden (a leading dot) or not UTF-8.
bool hidden_or_not_utf8(const std::string& name);

// Whether the path names a folder, links followed; false on any error.
bool is_dir_followed(const std::filesystem::path& p);

}  // namespace orvo::composer_complete
