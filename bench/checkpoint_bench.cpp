// Turn checkpoints on large repositories: capture_turn_start plus capture_turn on
// generated repositories of 10,000 and 100,000 small files (committed once, then 10 of
// them edited), timed against `git stash create` on the same tree in the same run.
// The target is within 2 times `git stash create`. The snapshot trees must equal the
// stash's tree, and a snapshot whose private index is not seeded from the user's index
// (timed once, for comparison) must give the same tree.
//
// Usage: orvo_checkpoint_bench [--small-only] [--runs N]
// Everything happens in a temp folder with HOME and git's global configuration pointed
// into it; the folder is removed at the end.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "core/git/checkpoint.h"
#include "core/git/checkpoint_internal.h"

using namespace std::chrono;
using namespace orvo;
namespace fs = std::filesystem;

namespace {

constexpr int kEdited = 10;
constexpr int kFilesPerDir = 100;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "checkpoint_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T need(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().chain_text());
  return std::move(*r);
}
void need(Result<void> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().chain_text());
}

std::string git(const fs::path& cwd, checkpoint::GitArgs args, const char* what) {
  return need(checkpoint::run_git_trimmed(cwd, args), what);
}

fs::path file_path(const fs::path& repo, int i) {
  char name[64];
  std::snprintf(name, sizeof name, "d%04d/f%03d.txt", i / kFilesPerDir, i % kFilesPerDir);
  return repo / name;
}

// Writes the files straight to disk and commits them with one `add -A`.
void generate(const fs::path& repo, int files) {
  git(repo.parent_path(), {"init", "-q", repo.string()}, "git init");
  for (int d = 0; d * kFilesPerDir < files; ++d) fs::create_directories(file_path(repo, d * kFilesPerDir).parent_path());
  for (int i = 0; i < files; ++i) {
    std::ofstream out(file_path(repo, i), std::ios::binary);
    out << "file " << i << "\nsecond line\n";
    if (!out) die("cannot write " + file_path(repo, i).string());
  }
  git(repo, {"add", "-A"}, "git add");
  git(repo, {"commit", "-q", "-m", "generated"}, "git commit");
  // Pack the objects now, as a user's repository would be, rather than leaving git to do
  // it in a detached background run that overlaps the timed rounds (gc.auto is 0 below).
  git(repo, {"gc", "-q"}, "git gc");
  // Entries written in the same second as the index are racily clean and re-hashed by
  // every later run; a user's index is normally past that. Wait the second out, then let
  // `status` rewrite the index.
  std::this_thread::sleep_for(milliseconds(1100));
  git(repo, {"status", "--porcelain"}, "git status");
}

void edit(const fs::path& repo, int files) {
  for (int k = 0; k < kEdited; ++k) {
    int i = static_cast<int>(static_cast<long long>(files) * k / kEdited + 7);
    std::ofstream(file_path(repo, i), std::ios::binary | std::ios::app) << "edited\n";
  }
}

double ms(steady_clock::duration d) { return duration<double, std::milli>(d).count(); }

struct Times {
  double best;
  double median;
};
Times summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

steady_clock::duration timed(const std::function<void()>& f) {
  auto start = steady_clock::now();
  f();
  return steady_clock::now() - start;
}

// Returns true when the target was met and the trees matched.
bool bench_case(const fs::path& root, int files, int runs) {
  fs::path repo = root / ("repo-" + std::to_string(files));
  std::printf("== %d files, %d edited ==\n", files, kEdited);
  auto gen = timed([&] { generate(repo, files); });
  edit(repo, files);
  std::printf("generate + commit: %.0f ms\n", ms(gen));

  std::string stash_tree;
  auto stash = [&] {
    std::string commit = git(repo, {"stash", "create"}, "git stash create");
    if (commit.empty()) die("git stash create saw no changes");
    stash_tree = git(repo, {"rev-parse", commit + "^{tree}"}, "rev-parse stash tree");
  };
  bool trees_ok = true;
  steady_clock::duration start_part{};  // capture_turn_start's share of the last round
  auto checkpoints = [&](bool check) {
    Uuid task = Uuid::new_v4();
    start_part = timed([&] { need(checkpoint::capture_turn_start(repo, task, 1), "capture_turn_start"); });
    Checkpoint c = need(checkpoint::capture_turn(repo, task, 1), "capture_turn");
    if (!check) return;
    // Nothing changed during the turn, so it counts no files.
    if (!c.files.empty()) {
      std::printf("MISMATCH: the turn counted %zu files, expected none\n", c.files.size());
      trees_ok = false;
    }
    for (const std::string& ref : {checkpoint::turn_start_ref(task, 1), checkpoint::turn_ref(task, 1)}) {
      std::string tree = git(repo, {"rev-parse", ref + "^{tree}"}, "rev-parse snapshot tree");
      if (tree != stash_tree) {
        std::printf("MISMATCH: %s has tree %s, git stash create %s\n", ref.c_str(), tree.c_str(), stash_tree.c_str());
        trees_ok = false;
      }
    }
    need(checkpoint::delete_all_session_refs(repo, task), "delete refs");
  };

  // One untimed round of each warms the caches both read.
  stash();
  checkpoints(true);

  std::vector<double> stash_ms, checkpoint_ms, start_ms;
  for (int r = 0; r < runs; ++r) {
    stash_ms.push_back(ms(timed(stash)));
    checkpoint_ms.push_back(ms(timed([&] { checkpoints(false); })));
    start_ms.push_back(ms(start_part));
  }
  checkpoints(true);

  // The same snapshot with a private index filled by read-tree alone.
  std::string head = git(repo, {"rev-parse", "HEAD"}, "rev-parse HEAD");
  std::string unseeded, seeded;
  auto unseeded_time = timed([&] {
    unseeded = need(checkpoint::detail::snapshot_worktree(repo, head, "bench", {}, checkpoint::detail::IndexSeed::none),
                    "unseeded snapshot");
  });
  seeded = need(checkpoint::detail::snapshot_worktree(repo, head, "bench", {}, checkpoint::detail::IndexSeed::user_index),
                "seeded snapshot");
  std::string unseeded_tree = git(repo, {"rev-parse", unseeded + "^{tree}"}, "rev-parse unseeded tree");
  std::string seeded_tree = git(repo, {"rev-parse", seeded + "^{tree}"}, "rev-parse seeded tree");
  if (unseeded_tree != stash_tree || seeded_tree != stash_tree) {
    std::printf("MISMATCH: seeded tree %s, unseeded tree %s, git stash create %s\n", seeded_tree.c_str(),
                unseeded_tree.c_str(), stash_tree.c_str());
    trees_ok = false;
  }

  Times s = summarize(stash_ms), c = summarize(checkpoint_ms), st = summarize(start_ms);
  double ratio = c.median / s.median;
  std::printf("git stash create:                        median %8.1f ms  best %8.1f ms\n", s.median, s.best);
  std::printf("capture_turn_start + capture_turn:       median %8.1f ms  best %8.1f ms\n", c.median, c.best);
  std::printf("  of which capture_turn_start:           median %8.1f ms  best %8.1f ms\n", st.median, st.best);
  std::printf("one snapshot, index not seeded (1 run):         %8.1f ms\n", ms(unseeded_time));
  std::printf("ratio (median checkpoints / median stash): %.2f (best/best %.2f)\n", ratio, c.best / s.best);
  std::printf("trees identical (turn start, turn end, seeded, unseeded vs stash): %s\n", trees_ok ? "yes" : "NO");
  bool met = ratio <= 2.0;
  std::printf("target (within 2 times git stash create): %s\n\n", met ? "MET" : "NOT MET");
  return met && trees_ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool small_only = false;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--small-only") == 0) small_only = true;
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--small-only] [--runs N]\n", argv[0]);
      return 2;
    }
  }

  std::string tmpl = (fs::temp_directory_path() / "orvo-checkpoint-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) die("cannot create a temp folder");
  fs::path root = fs::canonical(tmpl);
  fs::create_directories(root / "home");
  std::ofstream(root / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n"
                                       "[init]\n\tdefaultBranch = main\n"
                                       "[gc]\n\tauto = 0\n";
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) ::unsetenv(name);

  std::printf("%s\n\n", git(root, {"--version"}, "git --version").c_str());
  bool ok = true;
  for (int files : {10'000, 100'000}) {
    if (small_only && files != 10'000) continue;
    ok = bench_case(root, files, runs) && ok;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
