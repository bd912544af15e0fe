// Turn checkpoints on large repositories: capture_turn_start plus capture_turn on
// generated repositories of 10,000 and 100,000 small files (committed once, then 10 of
// them edited), and of 10,000 files under a history of 1,000 commits that each carry an
// annotated tag (every tag a parent of the turn-start snapshot). Each is timed at turn 1
// of a fresh task and at turn 5 of a task whose turns 1 to 4 ran before (untimed), against
// `git stash create` on the same tree in the same run (the first pair of the process,
// which reads every tag in full, is shown once). The target is within 2 times
// `git stash create`. The snapshot trees must equal the stash's tree, and a snapshot whose
// private index is not seeded from the user's index (timed once, for comparison) must
// give the same tree.
//
// Usage: orvo_checkpoint_bench [--small-only] [--runs N]
// Everything happens in a temp folder with HOME and git's global configuration pointed
// into it; the folder is removed at the end.

#include <stdlib.h>
#include <sys/resource.h>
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

// `count` commits on main, each changing history.txt and tagged "v<k>" by an annotated
// tag, written by one `git fast-import`; then checked out.
void generate_history(const fs::path& repo, int count) {
  std::string stream;
  auto data = [&](const std::string& text) { stream += "data " + std::to_string(text.size()) + "\n" + text + "\n"; };
  for (int k = 1; k <= count; ++k) {
    std::string who = " <bench@example.com> " + std::to_string(1'700'000'000 + k) + " +0000\n";
    stream += "commit refs/heads/main\nmark :" + std::to_string(k) + "\ncommitter Bench" + who;
    data("release " + std::to_string(k) + "\n");
    stream += "M 100644 inline history.txt\n";
    data("history " + std::to_string(k) + "\n");
    stream += "tag v" + std::to_string(k) + "\nfrom :" + std::to_string(k) + "\ntagger Bench" + who;
    data("version " + std::to_string(k) + "\n");
  }
  const std::string args[] = {"fast-import", "--quiet"};
  auto out = need(checkpoint::git_output(repo, args, {}, stream), "git fast-import");
  if (!out.status.success()) die("git fast-import: " + checkpoint::git_failure_message(out));
  git(repo, {"reset", "-q", "--hard", "main"}, "git reset");
}

// Writes the files straight to disk and commits them with one `add -A`, on top of a
// tagged history when `tags` is not 0.
void generate(const fs::path& repo, int files, int tags) {
  git(repo.parent_path(), {"init", "-q", repo.string()}, "git init");
  if (tags > 0) generate_history(repo, tags);
  for (int d = 0; d * kFilesPerDir < files; ++d)
    fs::create_directories(file_path(repo, d * kFilesPerDir).parent_path());
  for (int i = 0; i < files; ++i) {
    std::ofstream out(file_path(repo, i), std::ios::binary);
    out << "file " << i << "\nsecond line\n";
    if (!out) die("cannot write " + file_path(repo, i).string());
  }
  std::ofstream(repo / "turn.txt", std::ios::binary) << "turn 0\n";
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

// CPU time of this process and of its reaped children (every git run is reaped before
// the call it belongs to returns), in milliseconds. On a shared machine the wall time
// also holds the waits for a CPU; this does not.
double cpu_ms() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    for (const timeval& t : {u.ru_utime, u.ru_stime}) total += t.tv_sec * 1e3 + t.tv_usec / 1e3;
  }
  return total;
}

double last_cpu = 0;  // the CPU time of the last timed() call, in ms

steady_clock::duration timed(const std::function<void()>& f) {
  double cpu = cpu_ms();
  auto start = steady_clock::now();
  f();
  auto took = steady_clock::now() - start;
  last_cpu = cpu_ms() - cpu;
  return took;
}

// The checkpoint pair of one turn timed against `git stash create`, round by round.
struct Pair {
  std::vector<double> stash_ms, checkpoint_ms, start_ms;
  std::vector<double> stash_cpu, checkpoint_cpu;
};

// Prints the figures of a pair; true when the target was met.
bool report(const char* title, const Pair& p) {
  Times s = summarize(p.stash_ms), c = summarize(p.checkpoint_ms), st = summarize(p.start_ms);
  double ratio = c.median / s.median;
  std::printf("-- %s --\n", title);
  std::printf("git stash create:                        median %8.1f ms  best %8.1f ms\n", s.median, s.best);
  std::printf("capture_turn_start + capture_turn:       median %8.1f ms  best %8.1f ms\n", c.median, c.best);
  std::printf("  of which capture_turn_start:           median %8.1f ms  best %8.1f ms\n", st.median, st.best);
  std::printf("ratio (median checkpoints / median stash): %.2f (best/best %.2f)\n", ratio, c.best / s.best);
  Times sc = summarize(p.stash_cpu), cc = summarize(p.checkpoint_cpu);
  std::printf("CPU time, stash / checkpoints:           median %8.1f / %.1f ms, ratio %.2f\n", sc.median, cc.median,
              cc.median / sc.median);
  bool met = ratio <= 2.0;
  std::printf("target (within 2 times git stash create): %s\n", met ? "MET" : "NOT MET");
  return met;
}

// Returns true when the targets were met and the trees matched.
bool bench_case(const fs::path& root, int files, int tags, int runs) {
  fs::path repo = root / ("repo-" + std::to_string(files) + "-" + std::to_string(tags));
  std::printf("== %d files, %d edited, %d tags ==\n", files, kEdited, tags);
  auto gen = timed([&] { generate(repo, files, tags); });
  edit(repo, files);
  std::printf("generate + commit: %.0f ms\n", ms(gen));

  std::string stash_tree;
  auto stash = [&] {
    std::string commit = git(repo, {"stash", "create"}, "git stash create");
    if (commit.empty()) die("git stash create saw no changes");
    stash_tree = git(repo, {"rev-parse", commit + "^{tree}"}, "rev-parse stash tree");
  };
  bool trees_ok = true;
  steady_clock::duration start_part{};  // capture_turn_start's share of the last timed turn
  // Turns 1 .. last - 1 of a new task run untimed, each writing turn.txt; then turn
  // `last` is timed. From the second round on, the tree before turn `last` is the same
  // in every round, and the same as the stash's.
  double checkpoint_cpu = 0;  // of the last timed turn
  auto checkpoints = [&](std::uint64_t last, bool check, steady_clock::duration* took) {
    Uuid task = Uuid::new_v4();
    for (std::uint64_t n = 1; n < last; ++n) {
      need(checkpoint::capture_turn_start(repo, task, n), "capture_turn_start");
      std::ofstream(repo / "turn.txt", std::ios::binary) << "turn " << n << "\n";
      need(checkpoint::capture_turn(repo, task, n), "capture_turn");
    }
    Checkpoint c;
    auto t = timed([&] {
      start_part = timed([&] { need(checkpoint::capture_turn_start(repo, task, last), "capture_turn_start"); });
      c = need(checkpoint::capture_turn(repo, task, last), "capture_turn");
    });
    checkpoint_cpu = last_cpu;
    if (took) *took = t;
    if (check) {
      // Nothing changed during the turn, so it counts no files.
      if (!c.files.empty()) {
        std::printf("MISMATCH: turn %llu counted %zu files, expected none\n", static_cast<unsigned long long>(last),
                    c.files.size());
        trees_ok = false;
      }
      for (const std::string& ref : {checkpoint::turn_start_ref(task, last), checkpoint::turn_ref(task, last)}) {
        std::string tree = git(repo, {"rev-parse", ref + "^{tree}"}, "rev-parse snapshot tree");
        if (tree != stash_tree) {
          std::printf("MISMATCH: %s has tree %s, git stash create %s\n", ref.c_str(), tree.c_str(), stash_tree.c_str());
          trees_ok = false;
        }
      }
    }
    need(checkpoint::delete_all_session_refs(repo, task), "delete refs");
  };

  // The first turn start in this process reads every annotated tag's target; later ones
  // take the targets already read (one run, for comparison).
  steady_clock::duration first{};
  checkpoints(1, false, &first);
  std::printf("first checkpoint pair in the process (1 run): %8.1f ms, of which capture_turn_start %.1f ms\n",
              ms(first), ms(start_part));

  // The turns before turn 5 leave turn.txt as they write it; one untimed round of each
  // brings the tree there and warms the caches both read.
  checkpoints(5, false, nullptr);
  stash();
  checkpoints(1, true, nullptr);
  checkpoints(5, true, nullptr);

  bool met = true;
  for (std::uint64_t last : {std::uint64_t{1}, std::uint64_t{5}}) {
    Pair pair;
    for (int r = 0; r < runs; ++r) {
      pair.stash_ms.push_back(ms(timed(stash)));
      pair.stash_cpu.push_back(last_cpu);
      steady_clock::duration took{};
      checkpoints(last, false, &took);
      pair.checkpoint_ms.push_back(ms(took));
      pair.checkpoint_cpu.push_back(checkpoint_cpu);
      pair.start_ms.push_back(ms(start_part));
    }
    checkpoints(last, true, nullptr);
    met = report(last == 1 ? "turn 1 of a new task" : "turn 5 (turns 1-4 before, untimed)", pair) && met;
  }

  // The same snapshot with a private index filled by read-tree alone.
  std::string head = git(repo, {"rev-parse", "HEAD"}, "rev-parse HEAD");
  std::string unseeded, seeded;
  auto unseeded_time = timed([&] {
    unseeded = need(checkpoint::detail::snapshot_worktree(repo, head, "bench", {}, checkpoint::detail::IndexSeed::none),
                    "unseeded snapshot");
  });
  seeded = need(
      checkpoint::detail::snapshot_worktree(repo, head, "bench", {}, checkpoint::detail::IndexSeed::user_index),
      "seeded snapshot");
  std::string unseeded_tree = git(repo, {"rev-parse", unseeded + "^{tree}"}, "rev-parse unseeded tree");
  std::string seeded_tree = git(repo, {"rev-parse", seeded + "^{tree}"}, "rev-parse seeded tree");
  if (unseeded_tree != stash_tree || seeded_tree != stash_tree) {
    std::printf("MISMATCH: seeded tree %s, unseeded tree %s, git stash create %s\n", seeded_tree.c_str(),
                unseeded_tree.c_str(), stash_tree.c_str());
    trees_ok = false;
  }
  std::printf("one snapshot, index not seeded (1 run):         %8.1f ms\n", ms(unseeded_time));
  std::printf("trees identical (turn start, turn end, seeded, unseeded vs stash): %s\n\n", trees_ok ? "yes" : "NO");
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
  struct Case {
    int files;
    int tags;
  };
  for (Case c : {Case{10'000, 0}, Case{10'000, 1'000}, Case{100'000, 0}}) {
    if (small_only && c.files != 10'000) continue;
    ok = bench_case(root, c.files, c.tags, runs) && ok;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
