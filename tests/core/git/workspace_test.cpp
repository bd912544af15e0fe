// Workspace files, the folder browser, review diffs and the operation dispatch.

#include "core/git/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json_record.h"
#include "core/git/checkpoint.h"
#include "core/git/git_fixture.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

using testing::GitRepoTest;
using testing::read_file;
using testing::write_file;
using Op = WorkspaceOperation;

// Exercises the workspace layer against the temporary Git repository from GitRepoTest. It covers
// listing and browsing folders, reading and writing text files by relative path, collecting review
// diffs, and dispatching WorkspaceOperation values through workspace::execute. Tree listings are
// compared as rendered rows: two spaces of indent per depth, a trailing slash on folders and " +"
// on expanded ones. Review diff tests build real staged, unstaged and committed states, check the
// numstat text and context flag, then confirm the user's status is untouched. ExecuteTest turns
// every result into JSON or an "error: " line, so one string comparison covers success and
// failure.
std::vector<std::string> rows(const std::vector<FileTreeEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(std::string(e.depth * 2, ' ') + e.relative_path + (e.is_dir ? "/" : "") + (e.expanded ? " +" : ""));
  return out;
}

class WorkspaceTest : public GitRepoTest {};

// ---- listTree / browseDirectory -------------------------------------------------------

TEST_F(WorkspaceTest, ListTreeOrderAndExpansion) {
  fs::create_directories(repo / "B" / "inner" / "deep");
  write("a", "");
  write("C", "");
  write(".hidden", "");
  write("B/z.txt", "");
  write("B/inner/deep/x", "");
  fs::create_directories(repo / "dir");
  fs::create_directory_symlink(repo / "dir", repo / "link");

  // Folders come first, then files, each group ordered without regard to case, so "a" precedes "C"
  // even though 'C' sorts before 'a' in ASCII. ".git" is never listed, and "link", a link to a
  // folder, sits among the files.
  EXPECT_EQ(rows(workspace::list_tree(repo, {})),
            (std::vector<std::string>{"B/", "dir/", ".hidden", "a", "C", "link"}));

  // Only folders whose every ancestor is expanded are visited.
  auto entries = workspace::list_tree(repo, {repo / "B", repo / "B" / "inner" / "deep"});
  // "deep" is in the expanded set but its parent "inner" is not, so "inner" stays collapsed and
  // nothing below it is visited; only "B" carries the " +" mark.
  EXPECT_EQ(rows(entries),
            (std::vector<std::string>{"B/ +", "  B/inner/", "  B/z.txt", "dir/", ".hidden", "a", "C", "link"}));
  EXPECT_EQ(entries[1].absolute_path, repo / "B" / "inner");
  EXPECT_EQ(entries[1].name, "inner");

  // With "inner" expanded, "deep" shows at depth 2, which is four spaces of indent.
  entries = workspace::list_tree(repo, {repo / "B", repo / "B" / "inner", repo / "link"});
  EXPECT_EQ(rows(entries)[2], "    B/inner/deep/");
  EXPECT_FALSE(entries.back().expanded);  // a link to a folder is a file here

  // A missing root gives an empty list, not an error.
  EXPECT_TRUE(workspace::list_tree(root / "missing", {}).empty());
}

// "x" and "X" tie under the case-blind order. The listing must keep the order in which
// directory_iterator read them, so the expectation is built from that same read.
TEST_F(WorkspaceTest, NamesEqualButForCaseKeepTheReadOrder) {
  write("x", "");
  write("X", "");
  std::vector<std::string> read_order;
  for (const auto& e : fs::directory_iterator(repo))
    if (e.path().filename() != ".git") read_order.push_back(e.path().filename().string());
  std::vector<std::string> listed;
  for (const auto& e : workspace::list_tree(repo, {})) listed.push_back(e.name);
  EXPECT_EQ(listed, read_order);
}

// With no path given, browsing starts at the fixture's home folder. Folders precede files, so
// "Projects" comes before "doc.txt".
TEST_F(WorkspaceTest, BrowseDirectory) {
  write_file(root / "home" / "doc.txt", "");
  fs::create_directories(root / "home" / "Projects");
  auto home = workspace::browse_directory(std::nullopt);
  ASSERT_TRUE(home) << home.error().chain_text();
  EXPECT_EQ(home->path, root / "home");
  EXPECT_EQ(home->home, root / "home");
  EXPECT_EQ(home->parent, root);
  ASSERT_EQ(home->entries.size(), 2u);
  EXPECT_EQ(home->entries[0].relative_path, "Projects");
  EXPECT_TRUE(home->entries[0].is_dir);

  // At the filesystem root there is no parent, and filesystem_root reports "/".
  auto top = workspace::browse_directory(fs::path("/"));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->parent, std::nullopt);
  EXPECT_EQ(top->filesystem_root, "/");

  // Links followed: a link to a folder is a folder, a dangling link is left out; ".git"
  // and hidden entries are shown; the path is canonical.
  fs::create_directory_symlink(repo, root / "home" / "repo-link");
  fs::create_symlink(root / "nowhere", root / "home" / "dangling");
  // Both the "." step and the link are resolved, so the reported path is the repository itself.
  // Its only entry is ".git", because no files have been written yet.
  auto linked = workspace::browse_directory(root / "home" / "." / "repo-link");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->path, repo);
  ASSERT_EQ(linked->entries.size(), 1u);
  EXPECT_EQ(linked->entries[0].name, ".git");
  // Home now holds Projects, repo-link and doc.txt, three in all: the dangling link is dropped.
  // repo-link counts as a folder and sorts after Projects.
  auto again = workspace::browse_directory(std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries.size(), 3u);
  EXPECT_TRUE(again->entries[1].is_dir);
  EXPECT_EQ(again->entries[1].name, "repo-link");

  // A missing folder and a regular file give different messages, each naming the requested path.
  auto missing = workspace::browse_directory(root / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not open directory " + (root / "nope").string());
  auto file = workspace::browse_directory(root / "home" / "doc.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "not a directory: " + (root / "home" / "doc.txt").string());
}

// ---- readTextFile / writeTextFile ------------------------------------------------------

TEST_F(WorkspaceTest, RelativePathTable) {
  write("docs/a.md", "hello");
  write("a.md", "top");
  // Each path goes through both read and write. Accepted forms may contain "./" or "//" after the
  // first segment. A leading "./", any "..", an absolute path, the empty string and "." are all
  // refused with one shared message.
  const std::pair<std::string, bool> cases[] = {
      {"docs/./a.md", true}, {"docs//a.md", true}, {"docs/a.md", true}, {"a.md", true},
      {"./a.md", false},     {"../a.md", false},   {"a/../b", false},   {"/etc/hosts", false},
      {"", false},           {".", false},         {"docs/..", false},
  };
  for (const auto& [path, ok] : cases) {
    SCOPED_TRACE(path);
    auto read = workspace::read_text_file(repo, path);
    // The write runs after the read, and the three accepted "docs" spellings reach the same file.
    // Later reads therefore succeed whatever content an earlier case left behind.
    auto written = workspace::write_text_file(repo, path, "new");
    if (ok) {
      EXPECT_TRUE(read) << read.error().chain_text();
      EXPECT_TRUE(written) << written.error().chain_text();
    } else {
      ASSERT_FALSE(read);
      ASSERT_FALSE(written);
      EXPECT_EQ(read.error().message(), "workspace path must be a non-empty relative path");
      EXPECT_EQ(written.error().message(), "workspace path must be a non-empty relative path");
    }
  }
}

TEST_F(WorkspaceTest, ReadAndWriteTextFiles) {
  ASSERT_TRUE(workspace::write_text_file(repo, "notes.md", "first\n"));
  EXPECT_EQ(workspace::read_text_file(repo, "notes.md").value_or(""), "first\n");

  // Replacing keeps the permission bits and leaves no temporary file behind.
  ::chmod((repo / "notes.md").c_str(), 0640);
  ASSERT_TRUE(workspace::write_text_file(repo, "notes.md", "second"));
  EXPECT_EQ(read("notes.md"), "second");
  EXPECT_EQ(fs::status(repo / "notes.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Counting the folder's entries proves the replace left no temporary sibling behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(repo)) ++files;
  EXPECT_EQ(files, 2u);  // .git and notes.md

  // Writing into a missing folder fails and does not create that folder.
  auto no_folder = workspace::write_text_file(repo, "missing/x.md", "x");
  EXPECT_FALSE(no_folder);
  EXPECT_FALSE(fs::exists(repo / "missing"));

  // Bytes 0xff 0xfe are not valid UTF-8, so the read is refused.
  write("bad.txt", "ok \xff\xfe");
  EXPECT_FALSE(workspace::read_text_file(repo, "bad.txt"));
  EXPECT_FALSE(workspace::read_text_file(repo, "nope.txt"));
  fs::create_directories(repo / "folder");
  EXPECT_FALSE(workspace::read_text_file(repo, "folder"));
  ASSERT_EQ(::mkfifo((repo / "fifo").c_str(), 0600), 0);
  // A FIFO has no writer here, so blocking on open would hang the test; the read must return a
  // refusal instead.
  EXPECT_FALSE(workspace::read_text_file(repo, "fifo"));  // refused, not waited on
}

TEST_F(WorkspaceTest, FilesOverTheSizeLimitAreRefused) {
  // The comma expression writes an empty file and then yields its path. resize_file grows it to
  // one byte past kMaxTextFileBytes, 32 MiB going by the message, without writing any content.
  fs::resize_file((write("big.txt", ""), repo / "big.txt"), workspace::kMaxTextFileBytes + 1);
  auto big = workspace::read_text_file(repo, "big.txt");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "file is larger than 32 MiB and cannot be opened as text");
}

TEST_F(WorkspaceTest, SymbolicLinksMustStayInsideTheProject) {
  write_file(root / "secret.txt", "secret");
  write("inside.txt", "inside");
  fs::create_directories(repo / "sub");
  // out-file and out-dir point outside the project; in-file is a relative link to a file inside
  // it. dangling-out names an outside file that does not exist yet.
  fs::create_symlink(root / "secret.txt", repo / "out-file");
  fs::create_directory_symlink(root, repo / "out-dir");
  fs::create_symlink("../inside.txt", repo / "sub" / "in-file");
  fs::create_symlink(root / "new-outside.txt", repo / "dangling-out");

  // Every path that escapes fails for both read and write. The checks that follow confirm the
  // outside file is unchanged and the dangling target was never created.
  for (const char* path : {"out-file", "out-dir/secret.txt", "dangling-out"}) {
    SCOPED_TRACE(path);
    auto r = workspace::read_text_file(repo, path);
    ASSERT_FALSE(r);
    auto w = workspace::write_text_file(repo, path, "overwritten");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "workspace path must stay inside the project folder");
  }
  EXPECT_EQ(read_file(root / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(root / "new-outside.txt"));

  // A link inside the project is followed, and writing through it keeps the link.
  EXPECT_EQ(workspace::read_text_file(repo, "sub/in-file").value_or(""), "inside");
  // The write replaces the target's content and keeps sub/in-file a symlink rather than turning it
  // into a regular file.
  ASSERT_TRUE(workspace::write_text_file(repo, "sub/in-file", "changed"));
  EXPECT_TRUE(fs::is_symlink(repo / "sub" / "in-file"));
  EXPECT_EQ(read("inside.txt"), "changed");

  // The project folder itself may be reached through a link.
  fs::create_directory_symlink(repo, root / "repo-link");
  EXPECT_EQ(workspace::read_text_file(root / "repo-link", "inside.txt").value_or(""), "changed");
}

// ---- Review diff ------------------------------------------------------------------

class ReviewDiffTest : public GitRepoTest {
 protected:
  // Runs collect_review_diff on the fixture repository. The limit defaults to
  // kFullContextPatchLimit unless a test passes a smaller one.
  Result<ReviewDiff> review(ReviewDiffSource source, std::size_t limit = workspace::kFullContextPatchLimit) {
    return workspace::collect_review_diff(repo, source, limit);
  }
  // Builds a LastTurn source for the fixture's task id with turn n, passing other_task_id as the
  // second field.
  static ReviewDiffSource last_turn(std::uint64_t n) {
    return {ReviewDiffSource::LastTurn{task_id(), other_task_id(), n}};
  }
};

// a.txt has one committed version, one staged added line and one further unstaged line; new.txt is
// untracked. Staged sees only the staged line, and Unstaged sees the unstaged line plus the
// untracked file. Uncommitted and Branch count both a.txt lines against HEAD plus new.txt.
TEST_F(ReviewDiffTest, SourcesCompareTheRightSides) {
  write("a.txt", "1\n2\n3\n");
  commit_all("first");
  write("a.txt", "1\n2\n3\nstaged\n");
  git({"add", "a.txt"});
  write("a.txt", "1\n2\n3\nstaged\nunstaged\n");
  write("new.txt", "n\n");

  struct Case {
    ReviewDiffSource source;
    std::string numstat;
  };
  const Case cases[] = {
      {{ReviewDiffSource::Staged{}}, "1\t0\ta.txt\n"},
      {{ReviewDiffSource::Unstaged{}}, "1\t0\ta.txt\n1\t0\tnew.txt\n"},
      {{ReviewDiffSource::Uncommitted{}}, "2\t0\ta.txt\n1\t0\tnew.txt\n"},
      {{ReviewDiffSource::Committed{}}, ""},  // no target branch: HEAD against itself
      {{ReviewDiffSource::Branch{}}, "2\t0\ta.txt\n1\t0\tnew.txt\n"},
  };
  for (const auto& c : cases) {
    // The variant index names the failing source in the trace.
    SCOPED_TRACE(c.source.value.index());
    auto diff = review(c.source);
    ASSERT_TRUE(diff) << diff.error().chain_text();
    EXPECT_EQ(diff->numstat, c.numstat);
    EXPECT_EQ(diff->source, c.source);
    EXPECT_TRUE(diff->complete_context);
    // The patch is empty exactly when the numstat is empty.
    EXPECT_EQ(diff->patch.empty(), c.numstat.empty());
  }
  // Nothing of the user's state moved.
  EXPECT_EQ(status(), "MM a.txt\n?? new.txt\n");
}

// On a feature branch made from main, Committed compares against the default branch, so only the
// feature commit's b.txt shows.
TEST_F(ReviewDiffTest, CommittedAgainstTheDefaultBranch) {
  write("a.txt", "base\n");
  commit_all("base");
  git({"switch", "-q", "-c", "feature"});
  write("b.txt", "feature\n");
  commit_all("feature work");
  auto diff = review({ReviewDiffSource::Committed{}});
  ASSERT_TRUE(diff) << diff.error().chain_text();
  EXPECT_EQ(diff->numstat, "1\t0\tb.txt\n");
}

// Before the first commit, Staged still works and reports the index's one added line.
TEST_F(ReviewDiffTest, StagedInARepositoryWithoutCommits) {
  write("a.txt", "x\n");
  git({"add", "a.txt"});
  auto diff = review({ReviewDiffSource::Staged{}});
  ASSERT_TRUE(diff) << diff.error().chain_text();
  EXPECT_EQ(diff->numstat, "1\t0\ta.txt\n");
}

// Turn 0 is rejected outright as the baseline. Turn 1 needs both a start and an end checkpoint,
// and each missing one has its own message.
TEST_F(ReviewDiffTest, LastTurn) {
  write("a.txt", "before\n");
  commit_all("first");
  auto zero = review(last_turn(0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "the first checkpoint is a baseline, not a completed turn");
  auto none = review(last_turn(1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the turn's starting checkpoint is unavailable");

  ASSERT_TRUE(checkpoint::capture_turn_start(repo, task_id(), 1));
  auto no_end = review(last_turn(1));
  ASSERT_FALSE(no_end);
  EXPECT_EQ(no_end.error().message(), "the turn's ending checkpoint is unavailable");

  write("a.txt", "before\nafter\n");
  ASSERT_TRUE(checkpoint::capture_turn(repo, task_id(), 1));
  // This edit comes after the turn's ending checkpoint, so it is left out: the diff runs between
  // the two checkpoints, giving one added line.
  write("a.txt", "later, not part of the turn\n");
  auto diff = review(last_turn(1));
  ASSERT_TRUE(diff) << diff.error().chain_text();
  EXPECT_EQ(diff->numstat, "1\t0\ta.txt\n");
}

TEST_F(ReviewDiffTest, LargePatchFallsBackToThreeLinesOfContext) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "line " + std::to_string(i) + "\n";
  write("a.txt", lines);
  commit_all("first");
  write("a.txt", "changed\n" + lines.substr(lines.find('\n') + 1));

  auto whole = review({ReviewDiffSource::Uncommitted{}});
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->complete_context);
  EXPECT_NE(whole->patch.find("line 199"), std::string::npos);

  auto cut = review({ReviewDiffSource::Uncommitted{}}, whole->patch.size() - 1);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->complete_context);
  EXPECT_EQ(cut->patch.find("line 199"), std::string::npos);
  EXPECT_NE(cut->patch.find("@@ -1,4 +1,4 @@"), std::string::npos);
  auto exact = review({ReviewDiffSource::Uncommitted{}}, whole->patch.size());
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->complete_context);
}

TEST_F(ReviewDiffTest, PatchOver32MiBAtTheRealLimit) {
  std::string line(99, 'x');
  line += '\n';
  std::string big;
  // Reserving 34 MiB ahead avoids repeated reallocation while the text grows past 33 MiB in
  // 100-byte lines.
  big.reserve(34 << 20);
  while (big.size() <= (33u << 20)) big += line;
  write("big.txt", big);
  auto diff = review({ReviewDiffSource::Uncommitted{}});
  ASSERT_TRUE(diff) << diff.error().chain_text();
  EXPECT_FALSE(diff->complete_context);  // a new file is all context either way
  EXPECT_GT(diff->patch.size(), workspace::kFullContextPatchLimit);
}

// A plain folder and a missing path fail with different messages.
TEST_F(ReviewDiffTest, OutsideARepository) {
  fs::create_directories(root / "plain");
  auto r = workspace::collect_review_diff(root / "plain", {ReviewDiffSource::Staged{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the workspace is not a Git repository");
  auto gone = workspace::collect_review_diff(root / "gone", {ReviewDiffSource::Staged{}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "failed to inspect Git workspace");
}

// ---- Dispatch ---------------------------------------------------------------------

class ExecuteTest : public GitRepoTest {
 protected:
  // run dispatches one operation. json_of returns its JSON, "error: " plus the message on failure,
  // or "unwritable" if serialization fails.
  Result<WorkspaceResult> run(Op op) { return workspace::execute(std::move(op)); }
  std::string json_of(Op op) {
    auto r = run(std::move(op));
    if (!r) return "error: " + r.error().message();
    return json::serialize(*r).value_or("unwritable");
  }
};

TEST_F(ExecuteTest, RefOperations) {
  write("a.txt", "x\n");
  commit_all("first");
  const std::string head = rev("HEAD");
  // Turn refs exist for 0, 1, 2 and 10. The start ref for 3 and the diff ref for 4 are absent from
  // turn_counts, so only plain turn refs are counted.
  for (std::uint64_t n : {0, 1, 2, 10}) git({"update-ref", checkpoint::turn_ref(task_id(), n), head});
  git({"update-ref", checkpoint::turn_start_ref(task_id(), 3), head});
  git({"update-ref", checkpoint::turn_diff_ref(task_id(), 4), head});
  EXPECT_EQ(json_of({Op::SessionTurnRefs{repo, task_id()}}), R"({"type":"turnRefs","turn_counts":[0,1,2,10]})");

  EXPECT_EQ(json_of({Op::HasRef{repo, checkpoint::turn_ref(task_id(), 10)}}), R"({"type":"bool","value":true})");
  EXPECT_EQ(json_of({Op::HasRef{repo, "refs/orvo/missing"}}), R"({"type":"bool","value":false})");
  // HasRef answers false for a path outside any repository and for the option-like name "--all",
  // as it does for a missing ref.
  EXPECT_EQ(json_of({Op::HasRef{root, "HEAD"}}), R"({"type":"bool","value":false})");
  EXPECT_EQ(json_of({Op::HasRef{repo, "--all"}}), R"({"type":"bool","value":false})");

  EXPECT_EQ(json_of({Op::CaptureRef{repo, "refs/orvo/manual"}}), R"({"type":"ack"})");
  EXPECT_FALSE(rev("refs/orvo/manual").empty());
  EXPECT_EQ(json_of({Op::DeleteRef{repo, "refs/orvo/manual"}}), R"({"type":"ack"})");
  // CaptureRef needs a repository and fails in a plain folder.
  EXPECT_EQ(json_of({Op::CaptureRef{root / "plain", "refs/orvo/x"}}), "error: checkpoints require a Git repository");
}

// The shim records each git run. Every ref outside the refs/orvo/ namespace, or malformed inside
// it, is refused with the same message for capture, restore and delete. The only git runs seen are
// check-ref-format, and main still matches HEAD.
TEST_F(ExecuteTest, CheckpointRefsOutsideTheirNamespaceAreRefusedBeforeGit) {
  write("a.txt", "x\n");
  commit_all("first");
  install_git_shim();
  const std::string refused[] = {"refs/heads/main",  "HEAD",      "-d", "--stdin", "refs/orvo/a..b",
                                 "refs/orvo/x.lock", "refs/orvo/"};
  for (const std::string& ref : refused) {
    SCOPED_TRACE(ref);
    for (Op op : {Op{Op::CaptureRef{repo, ref}}, Op{Op::RestoreRef{repo, ref}}, Op{Op::DeleteRef{repo, ref}}})
      EXPECT_EQ(json_of(std::move(op)), "error: invalid checkpoint ref `" + ref + "`");
  }
  for (const std::string& run : shim_runs()) EXPECT_TRUE(run.starts_with("check-ref-format ")) << run;
  EXPECT_EQ(rev("main"), rev("HEAD"));
}

TEST_F(ExecuteTest, CaptureOutsideARepository) {
  fs::create_directories(root / "plain");
  // Outside a repository, capturing a turn start simply acknowledges, and capturing a turn
  // succeeds with status unavailable instead of failing.
  EXPECT_EQ(json_of({Op::CaptureTurnStart{root / "plain", task_id(), 1}}), R"({"type":"ack"})");
  auto cp = run({Op::CaptureTurn{root / "plain", task_id(), 1}});
  ASSERT_TRUE(cp) << cp.error().chain_text();
  EXPECT_EQ(std::get<WorkspaceResult::Checkpoint>(cp->value).checkpoint.status, CheckpointStatus::unavailable);
}

TEST_F(ExecuteTest, FilesBranchesAndWorktrees) {
  write("a.txt", "x\n");
  commit_all("first");
  EXPECT_EQ(json_of({Op::WriteTextFile{repo, "b.txt", "hello"}}), R"({"type":"ack"})");
  EXPECT_EQ(json_of({Op::ReadTextFile{repo, "b.txt"}}), R"({"type":"textFile","content":"hello"})");
  EXPECT_EQ(json_of({Op::ReadTextFile{repo, "../b.txt"}}), "error: workspace path must be a non-empty relative path");

  // Blanks around the branch name are trimmed, and a name of blanks only is refused.
  auto changed = run({Op::CheckoutBranch{repo, " feat ", true}});
  ASSERT_TRUE(changed) << changed.error().chain_text();
  EXPECT_EQ(std::get<WorkspaceResult::BranchChanged>(changed->value).snapshot.current, "feat");
  EXPECT_EQ(json_of({Op::CheckoutBranch{repo, "  ", true}}), "error: enter a branch name");

  // The prompt is slugged into an orvo/ branch name, and an unavailable base branch fails with its
  // name in the message.
  auto made = run({Op::CreateWorktree{repo, task_id(), other_task_id(), "Fix the Login Bug!", std::nullopt}});
  ASSERT_TRUE(made) << made.error().chain_text();
  EXPECT_EQ(std::get<WorkspaceResult::WorktreeCreated>(made->value).worktree.branch, "orvo/fix-the-login-bug");
  EXPECT_EQ(json_of({Op::CreateWorktree{repo, task_id(), other_task_id(), "x", "release"}}),
            "error: base branch `release` is unavailable");

  auto commit = run({Op::InspectCommit{repo}});
  ASSERT_TRUE(commit) << commit.error().chain_text();
  EXPECT_TRUE(std::get<WorkspaceResult::CommitSnapshot>(commit->value).snapshot.has_unstaged);
}

}  // namespace
}  // namespace orvo
