/*
 * Exercises the checkpoint layer's git plumbing against a real repository: the git runners and
 * their error text, repository and ref probes, parsing of per-session turn refs, batched deletion
 * and copying of those refs, and capture and restore of the working tree through a ref. The
 * CheckpointRefs fixture commits one file and keeps that commit id in head, and most tests point
 * the refs they create at it. Tests that must see which git commands run install the shim first.
 * They then read back the logged command lines and stdin, while the refs themselves still change
 * in the repository.
 */
#include <gtest/gtest.h>

#include "core/git/checkpoint.h"
#include "core/git/checkpoint_internal.h"
#include "git_fixture.h"

namespace orvo::testing {
namespace {

namespace checkpoint = orvo::checkpoint;

class CheckpointRefs : public GitRepoTest {
 protected:
  // The base SetUp runs first so repo exists before anything is written; head is read only after
  // the commit, so refs made from it point at a real commit.
  void SetUp() override {
    GitRepoTest::SetUp();
    write("a.txt", "one\n");
    commit_all("first");
    head = rev("HEAD");
  }
  // Writes refs directly with git update-ref, so the checkpoint functions under test find refs
  // they did not create themselves.
  void make_ref(const std::string& name, const std::string& target) { git({"update-ref", name, target}); }
  std::string head;
};

TEST_F(CheckpointRefs, RunnerOutcomes) {
  // Exit status 1 is "nothing" for the optional runner; 128 is an error with git's text.
  auto missing = checkpoint::run_git_optional(repo, {"config", "--get", "no.such-key"});
  ASSERT_TRUE(missing) << missing.error().chain_text();
  EXPECT_FALSE(missing->has_value());
  auto found = checkpoint::run_git_optional(repo, {"config", "--get", "init.defaultBranch"});
  ASSERT_TRUE(found);
  // This expectation relies on the test git configuration giving init.defaultBranch as main; the
  // "?" fallback would show only if the key were unset.
  EXPECT_EQ(found->value_or("?"), "main");

  // root lies outside any repository, so rev-parse fails with git's fatal exit, and the error
  // message is git's stderr text rather than a generic one.
  auto outside = checkpoint::run_git_optional(root, {"rev-parse", "--verify", "HEAD"});
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message().starts_with("fatal: not a git repository")) << outside.error().message();
  // The plain runner reports the identical message for the same failure.
  EXPECT_EQ(checkpoint::run_git(root, {"rev-parse", "--verify", "HEAD"}).error().message(), outside.error().message());

  // run_git returns stdout verbatim, trailing newline included; run_git_trimmed strips it, so only
  // the trimmed result equals head.
  auto untrimmed = checkpoint::run_git(repo, {"rev-parse", "HEAD"});
  ASSERT_TRUE(untrimmed);
  EXPECT_EQ(*untrimmed, head + "\n");
  EXPECT_EQ(checkpoint::run_git_trimmed(repo, {"rev-parse", "HEAD"}).value_or(""), head);

  // git that cannot be started.
  const std::string path = ::getenv("PATH");
  // With PATH set to an empty directory git cannot be found; all four calls run before PATH is
  // restored, so the assertions below cannot leave later tests without git.
  env.set("PATH", (root / "empty").string());
  auto no_git = checkpoint::run_git(repo, {"status"});
  auto no_delete = checkpoint::delete_ref(repo, "refs/orvo/x");
  auto no_update = checkpoint::update_refs(repo, "delete refs/orvo/x\n");
  const bool worktree = checkpoint::is_git_worktree(repo);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(no_git);
  EXPECT_EQ(no_git.error().message(), "failed to execute git");
  // root() is the innermost cause in the error chain, here the operating system's text for the
  // failed exec.
  EXPECT_EQ(no_git.error().root(), "No such file or directory");
  ASSERT_FALSE(no_delete);
  // delete_ref wraps the exec failure in its own message naming the ref, whereas update_refs below
  // passes on the runner's message unchanged.
  EXPECT_EQ(no_delete.error().message(), "failed to delete checkpoint `refs/orvo/x`");
  EXPECT_EQ(no_delete.error().root(), "No such file or directory");
  ASSERT_FALSE(no_update);
  EXPECT_EQ(no_update.error().message(), "failed to execute git");
  // The worktree probe answers false instead of failing when git cannot start.
  EXPECT_FALSE(worktree);
}

TEST_F(CheckpointRefs, FailureMessage) {
  process::Output out;
  // With empty stderr the message falls back to describing the exit status.
  out.status = process::ExitStatus::from_code(3);
  EXPECT_EQ(checkpoint::git_failure_message(out), "git exited with exit status: 3");
  // Surrounding whitespace and blank lines are trimmed, and the byte that is not valid UTF-8 comes
  // back as the UTF-8 replacement character.
  out.stderr_bytes = " \n fatal: bad \xFF ref\n\n";
  EXPECT_EQ(checkpoint::git_failure_message(out), "fatal: bad \xEF\xBF\xBD ref");
  out.stderr_bytes.clear();
  // A signal death is described with both the signal number and its name.
  out.status = process::ExitStatus::from_wait_status(SIGKILL);
  EXPECT_EQ(checkpoint::git_failure_message(out), "git exited with signal: 9 (SIGKILL)");
}

TEST_F(CheckpointRefs, Probes) {
  EXPECT_TRUE(checkpoint::is_git_worktree(repo));
  EXPECT_TRUE(checkpoint::is_git_worktree(repo / ".git"));  // git prints "false" there, but succeeds
  EXPECT_FALSE(checkpoint::is_git_worktree(root));
  // head_symbolic_ref gives the full ref of the checked-out branch, and nullopt when HEAD is
  // detached or the directory is not in a repository.
  EXPECT_EQ(checkpoint::head_symbolic_ref(repo), "refs/heads/main");
  EXPECT_EQ(checkpoint::resolve_commit(repo, "HEAD"), head);
  // A missing ref resolves to nullopt rather than to an error.
  EXPECT_EQ(checkpoint::resolve_commit(repo, "refs/orvo/none"), std::nullopt);
  EXPECT_EQ(checkpoint::resolve_commit(repo, "HEAD^{tree}"), std::nullopt);  // a tree is no commit
  git({"checkout", "-q", "--detach"});
  EXPECT_EQ(checkpoint::head_symbolic_ref(repo), std::nullopt);
  EXPECT_EQ(checkpoint::head_symbolic_ref(root), std::nullopt);
}

TEST_F(CheckpointRefs, Listing) {
  // The prefix is refs/orvo/session-, the task id and a trailing dash; every per-turn ref is this
  // prefix plus a kind-specific suffix.
  const std::string p = checkpoint::session_ref_prefix(task_id());
  EXPECT_EQ(p, "refs/orvo/session-11111111-2222-4333-8444-555555555555-");
  // Only turn-N, turn-start-N and turn-diff-N with a valid count are listed; empty, sign-only,
  // lettered or overflowing counts, other kinds such as other-3, and the other task's refs below
  // are all skipped.
  for (const char* rest : {"turn-0", "turn-1", "turn-2", "turn-10", "turn-start-1", "turn-diff-1", "turn-start-2x",
                           "turn-start-abc", "turn-", "turn-+", "turn-x", "turn-99999999999999999999", "other-3"})
    make_ref(p + rest, head);
  make_ref(checkpoint::session_ref_prefix(other_task_id()) + "turn-5", head);

  auto refs = checkpoint::list_session_refs(repo, task_id());
  // Collects the keys in map order and checks that each value is a full 40-character object id.
  auto keys = [](const std::map<std::uint64_t, std::string>& m) {
    std::vector<std::uint64_t> k;
    for (const auto& [n, id] : m) {
      EXPECT_EQ(id.size(), 40u);
      k.push_back(n);
    }
    return k;
  };
  // turn-10 sorts after turn-2 because the maps are keyed by the parsed number, not by ref name.
  EXPECT_EQ(keys(refs.turns), (std::vector<std::uint64_t>{0, 1, 2, 10}));
  EXPECT_EQ(keys(refs.turn_starts), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(keys(refs.turn_diffs), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(checkpoint::session_turn_refs(repo, task_id()), (std::set<std::uint64_t>{0, 1, 2, 10}));

  // turn-+7 is accepted because the count grammar allows a single leading plus.
  make_ref(p + "turn-+7", head);
  EXPECT_EQ(checkpoint::session_turn_refs(repo, task_id()), (std::set<std::uint64_t>{0, 1, 2, 7, 10}));
  // Outside a repository the listing is empty rather than an error.
  EXPECT_TRUE(checkpoint::session_turn_refs(root, task_id()).empty());  // outside a repository
}

TEST_F(CheckpointRefs, TurnCountGrammar) {
  using checkpoint::detail::parse_turn_count;
  // The grammar is an optional single plus followed by decimal digits, leading zeros allowed.
  EXPECT_EQ(parse_turn_count("0"), 0u);
  EXPECT_EQ(parse_turn_count("+7"), 7u);
  EXPECT_EQ(parse_turn_count("007"), 7u);
  // 18446744073709551615 is the largest uint64_t; the bad list below holds the next number up,
  // which overflows and yields nullopt.
  EXPECT_EQ(parse_turn_count("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "-1", "18446744073709551616", "1x", " 1", "++1"})
    EXPECT_EQ(parse_turn_count(bad), std::nullopt) << bad;
}

TEST_F(CheckpointRefs, DeleteTurnRefsAfterRunsOneBatch) {
  // Turns 0 to 5 exist; turn 0 has only a turn ref, while turns 1 to 5 also get start and diff
  // refs.
  for (int n = 0; n <= 5; ++n) {
    make_ref(checkpoint::turn_ref(task_id(), n), head);
    if (n > 0) {
      make_ref(checkpoint::turn_start_ref(task_id(), n), head);
      make_ref(checkpoint::turn_diff_ref(task_id(), n), head);
    }
  }
  install_git_shim();
  // When retained is not below previous (5 and 5, 5 and 2) no turn lies past the retained one, so
  // no git process runs at all.
  for (auto [retained, previous] : {std::pair{5, 5}, std::pair{5, 2}}) {
    ASSERT_TRUE(checkpoint::delete_turn_refs_after(repo, task_id(), retained, previous));
    EXPECT_TRUE(shim_runs().empty()) << retained << " " << previous;
  }

  // Keeping turns through 3 of 5 deletes turns 4 and 5 in one update-ref --stdin run: per turn, a
  // delete line for the turn, start and diff refs, in that order.
  ASSERT_TRUE(checkpoint::delete_turn_refs_after(repo, task_id(), 3, 5));
  ASSERT_EQ(shim_runs(), (std::vector<std::string>{"update-ref --stdin|"}));
  const std::string p = checkpoint::session_ref_prefix(task_id());
  EXPECT_EQ(shim_stdin(), "delete " + p + "turn-4\ndelete " + p + "turn-start-4\ndelete " + p + "turn-diff-4\n" +
                              "delete " + p + "turn-5\ndelete " + p + "turn-start-5\ndelete " + p + "turn-diff-5\n");
  // The deletions really happened: turn refs 0 to 3 remain, and start and diff refs for turns 1 to
  // 3.
  auto refs = checkpoint::list_session_refs(repo, task_id());
  EXPECT_EQ(refs.turns.size(), 4u);
  EXPECT_EQ(refs.turn_starts.size(), 3u);
  EXPECT_EQ(refs.turn_diffs.size(), 3u);

  // Refs that do not exist are no error.
  ASSERT_TRUE(checkpoint::delete_turn_refs_after(repo, task_id(), 3, 9));
  // A bad script line surfaces git's own message.
  auto bad = checkpoint::update_refs(repo, "bogus refs/orvo/x\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("fatal: unknown command")) << bad.error().message();
}

TEST_F(CheckpointRefs, CopyAndDeleteSessionRefs) {
  git({"commit", "-q", "--allow-empty", "-m", "second"});
  const std::string second = rev("HEAD");
  make_ref(checkpoint::turn_ref(task_id(), 0), head);
  make_ref(checkpoint::turn_ref(task_id(), 1), second);
  make_ref(checkpoint::turn_start_ref(task_id(), 1), head);
  make_ref(checkpoint::turn_diff_ref(task_id(), 1), head);
  // Turn 2 has only a start ref, so copying must not expect a turn or diff ref for it.
  make_ref(checkpoint::turn_start_ref(task_id(), 2), second);  // turn 2 never ended
  make_ref(checkpoint::turn_ref(task_id(), 3), second);
  const Uuid target = other_task_id();
  const std::string t = checkpoint::session_ref_prefix(target);

  install_git_shim();
  // Through 0 copies only turn 0, as one update line naming the target ref and the source commit.
  ASSERT_TRUE(checkpoint::copy_session_refs(repo, task_id(), target, 0));
  EXPECT_EQ(shim_stdin(), "update " + t + "turn-0 " + head + "\n");
  clear_shim_log();
  // Through 2 copies every existing ref of turns 0 to 2, turn, start and then diff ref for each
  // turn, while turn 3 stays behind.
  ASSERT_TRUE(checkpoint::copy_session_refs(repo, task_id(), target, 2));
  EXPECT_EQ(shim_stdin(), "update " + t + "turn-0 " + head + "\n" + "update " + t + "turn-1 " + second + "\n" +
                              "update " + t + "turn-start-1 " + head + "\n" + "update " + t + "turn-diff-1 " + head +
                              "\n" + "update " + t + "turn-start-2 " + second + "\n");
  auto copied = checkpoint::list_session_refs(repo, target);
  EXPECT_EQ(copied.turns, (std::map<std::uint64_t, std::string>{{0, head}, {1, second}}));
  EXPECT_EQ(copied.turn_starts, (std::map<std::uint64_t, std::string>{{1, head}, {2, second}}));

  // A huge "through" copies what exists without counting up to it.
  ASSERT_TRUE(checkpoint::copy_session_refs(repo, task_id(), target, UINT64_MAX));
  EXPECT_EQ(checkpoint::session_turn_refs(repo, target), (std::set<std::uint64_t>{0, 1, 3}));

  // Deleting by session removes every ref kind under the target's prefix and leaves the source
  // session alone.
  ASSERT_TRUE(checkpoint::delete_all_session_refs(repo, target));
  auto gone = checkpoint::list_session_refs(repo, target);
  EXPECT_TRUE(gone.turns.empty() && gone.turn_starts.empty() && gone.turn_diffs.empty());
  EXPECT_EQ(checkpoint::session_turn_refs(repo, task_id()).size(), 3u);  // the source is untouched

  clear_shim_log();
  // Outside a repository both calls succeed, and the loop checks that neither ran update-ref.
  EXPECT_TRUE(checkpoint::delete_all_session_refs(root, task_id()));  // outside: nothing to do
  EXPECT_TRUE(checkpoint::copy_session_refs(root, task_id(), target, 5));
  for (const auto& run : shim_runs()) EXPECT_FALSE(run.starts_with("update-ref")) << run;
}

TEST_F(CheckpointRefs, CaptureRestoreAndDeleteRef) {
  // Logs are ignored so keep.log can show that restore leaves ignored files in place.
  write(".gitignore", "*.log\n");
  commit_all("ignore logs");
  const std::string base_head = rev("HEAD");
  write("a.txt", "captured\n");
  write("new/untracked.txt", "new\n");
  ASSERT_TRUE(checkpoint::capture_ref(repo, "refs/orvo/x"));

  // Change everything after the capture.
  write("a.txt", "later\n");
  fs::remove_all(repo / "new");
  write("later.txt", "later\n");
  write("later/dir/file.txt", "later\n");
  write("keep.log", "ignored\n");
  // later.txt is staged, so restore has to undo index changes as well as working-tree ones.
  git({"add", "later.txt"});

  // Restore brings back the captured file contents, removes files and directories made afterwards,
  // keeps ignored files and resets the index to HEAD, so the captured changes reappear as an
  // unstaged edit and an untracked file.
  ASSERT_TRUE(checkpoint::restore_ref(repo, "refs/orvo/x"));
  EXPECT_EQ(read("a.txt"), "captured\n");
  EXPECT_EQ(read("new/untracked.txt"), "new\n");
  EXPECT_FALSE(fs::exists(repo / "later.txt"));
  EXPECT_FALSE(fs::exists(repo / "later"));
  EXPECT_EQ(read("keep.log"), "ignored\n");
  EXPECT_EQ(rev("HEAD"), base_head);
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");  // the index is back at HEAD
  EXPECT_EQ(status(), " M a.txt\n?? new/untracked.txt\n");

  ASSERT_TRUE(checkpoint::delete_ref(repo, "refs/orvo/x"));
  EXPECT_EQ(checkpoint::resolve_commit(repo, "refs/orvo/x"), std::nullopt);
  EXPECT_TRUE(checkpoint::delete_ref(repo, "refs/orvo/x"));  // deleting a missing ref is fine for git
}

TEST_F(CheckpointRefs, RestoreOfMissingRefTouchesNothing) {
  write("a.txt", "dirty\n");
  write("untracked.txt", "u\n");
  const std::string before = status();
  // A missing ref is detected before anything changes, so status and the dirty file are as they
  // were.
  auto r = checkpoint::restore_ref(repo, "refs/orvo/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "checkpoint `refs/orvo/x` is unavailable");
  EXPECT_EQ(status(), before);
  EXPECT_EQ(read("a.txt"), "dirty\n");

  // Capture outside a repository fails with a message that names the requirement.
  auto outside = checkpoint::capture_ref(root, "refs/orvo/x");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "checkpoints require a Git repository");
}

// With no commit there is no HEAD to reset the index to, so the restored index stays: a.txt comes
// back staged as added and b.txt, made after the capture, is removed.
TEST_F(GitRepoTest, RestoreWithoutCommitsKeepsTheRestoredIndex) {
  write("a.txt", "a\n");
  ASSERT_TRUE(checkpoint::capture_ref(repo, "refs/orvo/x"));
  write("a.txt", "changed\n");
  write("b.txt", "b\n");
  ASSERT_TRUE(checkpoint::restore_ref(repo, "refs/orvo/x"));
  EXPECT_EQ(read("a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(repo / "b.txt"));
  EXPECT_EQ(status(), "A  a.txt\n");
}

}  // namespace
}  // namespace orvo::testing
