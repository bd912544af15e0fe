// The line diff of file-change rows against `git diff --no-index --minimal` on the same
// two files, in one run: two 20,000-line files with 1% of their lines changed. Prints the
// best of several runs of each, the ratio, and the memory the comparison needs at 20,000
// and at 200,000 lines (it must grow linearly). Exits 1 when the diff takes more than
// twice git's time or the counts differ from git's.
//
//   orvo_line_diff_bench [lines=20000] [runs=7]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/process.h"
#include "protocol/model/line_diff.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string source_text(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i)
    text += "    value_" + std::to_string(i) + " = compute(" + std::to_string(i % 97) + ");\n";
  return text;
}

// About 1% of the lines replaced, deleted or followed by a new line.
std::string changed(const std::string& text, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> roll(0, 99), op(0, 2);
  std::string out;
  int n = 0;
  for (auto line : orvo::split_lines(text)) {
    if (roll(rng) == 0) {
      switch (op(rng)) {
        case 0: out += "    replaced_" + std::to_string(n++) + "();\n"; break;
        case 1: break;
        default: (out += line) += "\n    inserted_" + std::to_string(n++) + "();\n"; break;
      }
    } else {
      (out += line) += '\n';
    }
  }
  return out;
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Peak memory of one comparison, measured in a child so that earlier peaks do not hide it.
long comparison_kib(const std::string& a, const std::string& b) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long before = peak_rss_kib();
    volatile auto d = orvo::line_diff(a, b).additions;
    (void)d;
    const long grown = peak_rss_kib() - before;
    (void)!::write(fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(fds[1]);
  long grown = -1;
  (void)!::read(fds[0], &grown, sizeof grown);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return grown;
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::string a = source_text(lines);
  const std::string b = changed(a, 11);

  // Memory first, in children of a process that has not compared anything yet, so that
  // no memory freed by earlier runs hides what a comparison needs.
  const std::string big_a = source_text(lines * 10);
  const std::string big_b = changed(big_a, 12);
  const long small_kib = comparison_kib(a, b);
  const long big_kib = comparison_kib(big_a, big_b);

  const auto dir = std::filesystem::temp_directory_path() / ("orvo-line-diff-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a") << a;
  std::ofstream(dir / "b") << b;
  std::ofstream(dir / "gitconfig").flush();

  double ours = 1e99, git = 1e99;
  orvo::DiffSummary summary;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    summary = orvo::line_diff(a, b);
    ours = std::min(ours, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::string numstat;
  for (int i = 0; i < runs; ++i) {
    orvo::process::Command cmd("git", {"diff", "--no-index", "--minimal", "--numstat", "--", "a", "b"});
    cmd.cwd = dir;
    cmd.set_env("HOME", dir.string()).set_env("GIT_CONFIG_GLOBAL", (dir / "gitconfig").string());
    cmd.set_env("GIT_CONFIG_NOSYSTEM", "1");
    const auto t0 = Clock::now();
    auto out = orvo::process::run(std::move(cmd));
    git = std::min(git, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!out) {
      std::fprintf(stderr, "git failed: %s\n", out.error().message().c_str());
      return 2;
    }
    numstat = out->stdout_bytes;
  }
  std::filesystem::remove_all(dir);

  unsigned long git_adds = 0, git_dels = 0;
  std::sscanf(numstat.c_str(), "%lu\t%lu", &git_adds, &git_dels);
  const bool same_counts = git_adds == summary.additions && git_dels == summary.deletions;
  std::printf("lines %d: line_diff %.2f ms, git diff --minimal %.2f ms, ratio %.2f\n", lines, ours, git, ours / git);
  std::printf("counts: ours +%lu -%lu, git +%lu -%lu%s\n", static_cast<unsigned long>(summary.additions),
              static_cast<unsigned long>(summary.deletions), git_adds, git_dels, same_counts ? "" : "  MISMATCH");

  std::printf("peak memory of one comparison: %ld KiB at %d lines, %ld KiB at %d lines (inputs %zu and %zu bytes)\n",
              small_kib, lines, big_kib, lines * 10, a.size(), big_a.size());
  return same_counts && ours <= 2 * git ? 0 : 1;
}
