// The skills library and slash-command discovery on generated folders, each timed
// against reading the same files with `find … -type f -exec cat {} +` in the same run:
//   loadSkills' scan over the nine user skill folders, 60 skills in each (a 4 KiB
//   SKILL.md and 10 supporting files of 1 KiB per skill; the scan stops at 500 installs);
//   discoverSlashCommands for claude over 400 command files (project and user folders).
// Figures are medians of warm runs (the files are in the page cache).
//
// Usage: orvo_skills_bench [--runs N]
// Everything happens in a temp folder with HOME pointed into it, removed at the end.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/catalog/composer_complete.h"
#include "core/catalog/skills.h"

using namespace std::chrono;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

double median_ms(int runs, const std::function<void()>& f) {
  f();  // warm the page cache and the allocator
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = steady_clock::now();
    f();
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void cat_all(const std::string& folders) {
  std::string cmd = "find " + folders + " -type f -exec cat {} + > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "skills_bench: %s failed\n", cmd.c_str());
}

std::string skill_text(int i) {
  std::string text = "---\nname: skill-" + std::to_string(i) + "\ndescription: Skill number " + std::to_string(i) +
                     "\nallowed-tools: [Read, Grep, Bash]\n---\n\n";
  while (text.size() < 4096) text += "Step by step instructions for the agent, line after line.\n";
  text.resize(4096);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 21;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  char pattern[] = "/tmp/orvo-skills-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  const fs::path home = root / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("CLAUDE_CONFIG_DIR");
  fs::create_directories(home / ".claude");

  const std::string supporting(1024, 's');
  std::string skill_folders;
  for (const auto& location : skills::user_skill_locations()) {
    for (int i = 0; i < 60; ++i) {
      const fs::path dir = location.dir / ("skill-" + std::to_string(i));
      write(dir / "SKILL.md", skill_text(i));
      for (int f = 0; f < 10; ++f)
        write(dir / (f < 5 ? "refs" : "scripts") / ("file-" + std::to_string(f)), supporting);
    }
    skill_folders += " '" + location.dir.string() + "'";
  }

  const fs::path project = root / "project";
  for (int i = 0; i < 400; ++i) {
    const fs::path dir = i < 200 ? project / ".claude/commands" : home / ".claude/commands";
    write(dir / (i % 4 == 0 ? "ns" : "") / ("cmd-" + std::to_string(i) + ".md"),
          "---\ndescription: Command " + std::to_string(i) + "\nargument-hint: <path>\n---\n\nDo the thing " +
              std::string(300, 'x') + "\n");
  }
  const std::string command_folders = "'" + (project / ".claude/commands").string() + "' '" +
                                      (home / ".claude/commands").string() + "'";

  std::size_t entries = 0, commands = 0;
  const double scan = median_ms(runs, [&] { entries = skills::scan_skills(skills::skill_locations({})).size(); });
  const double scan_cat = median_ms(runs, [&] { cat_all(skill_folders); });
  const double slash = median_ms(
      runs, [&] { commands = composer_complete::discover_slash_commands(ProviderKind::claude, project).size(); });
  const double slash_cat = median_ms(runs, [&] { cat_all(command_folders); });

  std::printf("loadSkills scan, 9 x 60 skills (%zu entries): %.2f ms; find+cat of the same files: %.2f ms (%.2fx)\n",
              entries, scan, scan_cat, scan / scan_cat);
  std::printf("discoverSlashCommands, 400 files (%zu commands): %.2f ms; find+cat of the same files: %.2f ms (%.2fx)\n",
              commands, slash, slash_cat, slash / slash_cat);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
