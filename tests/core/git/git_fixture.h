#pragma once
// Real repositories in a temp folder, with HOME and git's global configuration pointed
// into it, and an optional `git` wrapper first on PATH that records every run.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/uuid.h"
#include "support/temp_dir.h"

namespace orvo::testing {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

class GitRepoTest : public ::testing::Test {
 protected:
  fs::path root;  // temp folder holding everything
  fs::path repo;  // the repository's work tree
  // Every variable set through it is put back after the test.
  test_support::ScopedEnv env;

  static Uuid task_id() { return *Uuid::parse("11111111-2222-4333-8444-555555555555"); }
  static Uuid other_task_id() { return *Uuid::parse("99999999-8888-4777-8666-555555555555"); }

  void SetUp() override {
    temp_.emplace("orvo-git");
    root = temp_->path();
    repo = root / "repo";
    fs::create_directories(root / "home");
    write_file(root / "gitconfig",
               "[user]\n\tname = Test User\n\temail = test@example.com\n"
               "[init]\n\tdefaultBranch = main\n"
               "[advice]\n\tdetachedHead = false\n");
    env.set("HOME", (root / "home").string())
        .set("GIT_CONFIG_GLOBAL", (root / "gitconfig").string())
        .set("GIT_CONFIG_NOSYSTEM", "1");
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) env.unset(name);
    git({"init", "-q", repo.string()}, root);
  }

  // Runs git and expects success; returns stdout.
  std::string git(std::vector<std::string> args, std::optional<fs::path> cwd = std::nullopt) {
    process::Command cmd("git", std::move(args));
    cmd.cwd = cwd.value_or(repo);
    auto out = process::run(cmd);
    if (!out) {
      ADD_FAILURE() << out.error().chain_text();
      return {};
    }
    if (!out->status.success()) ADD_FAILURE() << "git failed: " << out->stderr_bytes;
    return out->stdout_bytes;
  }
  std::string git_line(std::vector<std::string> args) {
    std::string out = git(std::move(args));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  void write(const std::string& rel, const std::string& content) { write_file(repo / rel, content); }
  std::string read(const std::string& rel) { return read_file(repo / rel); }
  void commit_all(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }
  std::string rev(const std::string& revision) { return git_line({"rev-parse", "--verify", revision}); }
  std::string status() { return git({"status", "--porcelain", "--untracked-files=all"}); }
  std::string index_bytes() { return read_file(repo / ".git" / "index"); }

  // Private index files (or their locks) left in a git directory.
  static std::vector<std::string> leftovers(const fs::path& git_dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(git_dir))
      if (e.path().filename().string().starts_with("orvo-checkpoint-index-")) found.push_back(e.path().string());
    return found;
  }

  // Puts a `git` wrapper first on PATH that logs each run's arguments and GIT_INDEX_FILE,
  // and the standard input of `update-ref --stdin`.
  void install_git_shim() {
    std::string real = git_path();
    fs::create_directories(root / "shim");
    write_file(root / "shim" / "git",
               "#!/bin/sh\n"
               "printf '%s|%s\\n' \"$*\" \"${GIT_INDEX_FILE-}\" >> '" +
                   (root / "git.log").string() +
                   "'\n"
                   "if [ \"$1 $2\" = \"update-ref --stdin\" ]; then\n"
                   "  tee -a '" +
                   (root / "git-stdin.log").string() + "' | " + real +
                   " \"$@\"\n  exit $?\n"
                   "fi\n"
                   "exec " +
                   real + " \"$@\"\n");
    fs::permissions(root / "shim" / "git", fs::perms::owner_all);
    env.set("PATH", (root / "shim").string() + ":" + ::getenv("PATH"));
    clear_shim_log();
  }
  void clear_shim_log() {
    write_file(root / "git.log", "");
    write_file(root / "git-stdin.log", "");
  }
  // One "args|GIT_INDEX_FILE" entry per run.
  std::vector<std::string> shim_runs() {
    std::vector<std::string> runs;
    std::istringstream in(read_file(root / "git.log"));
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }
  std::string shim_stdin() { return read_file(root / "git-stdin.log"); }

 private:
  static std::string git_path() {
    auto out = process::run(process::Command("/bin/sh", {"-c", "command -v git"}));
    std::string p = out ? out->stdout_bytes : "/usr/bin/git\n";
    p.pop_back();
    return p;
  }

  std::optional<test_support::TempDir> temp_;
};

}  // namespace orvo::testing
