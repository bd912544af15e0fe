// The project file list for mentions.

#include "core/catalog/composer_complete.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "base/process.h"
#include "base/utf8.h"

namespace orvo::composer_complete {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxWalkDepth = 8;
constexpr std::array<std::string_view, 7> kSkippedNames = {"out",    "dist",        "build",       "target",
                                                           "vendor", "__pycache__", "node_modules"};

// git's file list, or none when git cannot give one (not a repository, no git, not UTF-8).
std::optional<std::vector<std::string>> git_files(const fs::path& root, std::uint64_t cap) {
  process::Command cmd("git", {"-C", root.string(), "ls-files", "--cached", "--others", "--exclude-standard", "-z"});
  auto out = process::run(std::move(cmd));
  if (!out || !out->status.success() || !utf8::is_valid(out->stdout_bytes)) return std::nullopt;
  std::vector<std::string> files;
  std::string_view rest = out->stdout_bytes;
  while (!rest.empty() && files.size() < cap) {
    auto nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    if (!piece.empty()) files.emplace_back(piece);
  }
  return files;
}

std::vector<std::string> walk_files(const fs::path& root, std::uint64_t cap) {
  struct Folder {
    fs::path disk;
    std::string relative;
    std::size_t depth;
  };
  std::vector<std::string> files;
  std::vector<Folder> stack{{root, "", 0}};
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    if (folder.depth > kMaxWalkDepth || files.size() >= cap) continue;
    std::error_code ec;
    fs::directory_iterator it(folder.disk, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec || files.size() >= cap) break;
      std::string name = it->path().filename().string();
      if (!utf8::is_valid(name) || name.starts_with('.')) continue;
      if (std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end()) continue;
      std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
      std::error_code st_ec;
      fs::file_status st = fs::status(it->path(), st_ec);
      if (st_ec) continue;
      if (fs::is_directory(st)) stack.push_back({it->path(), std::move(relative), folder.depth + 1});
      else if (fs::is_regular_file(st)) files.push_back(std::move(relative));
    }
  }
  return files;
}

std::size_t depth_of(const ProjectFileEntry& e) {
  std::size_t slashes = static_cast<std::size_t>(std::count(e.path.begin(), e.path.end(), '/'));
  return e.is_dir ? slashes - 1 : slashes;
}

}  // namespace

std::vector<ProjectFileEntry> list_project_files(const fs::path& root, std::uint64_t cap) {
  std::vector<std::string> files;
  if (auto listed = git_files(root, cap)) files = std::move(*listed);
  else files = walk_files(root, cap);

  // Each file adds its folders, deepest first, until one is already known.
  std::set<std::string_view> folders;
  for (const std::string& file : files) {
    std::string_view path = file;
    for (auto slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/', slash - 1)) {
      if (!folders.insert(path.substr(0, slash)).second) break;
      if (slash == 0) break;
    }
  }

  std::vector<ProjectFileEntry> entries;
  entries.reserve(folders.size() + files.size());
  for (std::string_view folder : folders) entries.push_back({std::string(folder) + "/", true});
  for (std::string& file : files) entries.push_back({std::move(file), false});
  std::stable_sort(entries.begin(), entries.end(), [](const ProjectFileEntry& a, const ProjectFileEntry& b) {
    std::size_t da = depth_of(a), db = depth_of(b);
    if (da != db) return da < db;
    return a.path < b.path;
  });
  if (entries.size() > cap) entries.resize(static_cast<std::size_t>(cap));
  return entries;
}

}  // namespace orvo::composer_complete
