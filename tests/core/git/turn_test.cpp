/*
 * Checks turn checkpoints. capture_turn_start stores a start snapshot whose message carries JSON
 * metadata: HEAD, its branch, and the commit behind each branch, remote branch and tag, with those
 * commits as parents. capture_turn stores the turn's end under turn_ref and a diff base under
 * turn_diff_ref, then counts per-file added and deleted lines between them. The base depends on
 * where HEAD went during the turn: the start snapshot when the turn stays on the start's line,
 * otherwise the commit HEAD moved to with the start's uncommitted changes merged onto it. Metadata
 * and numstat parsing, merge_onto and failure cases are covered as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include "base/utf8.h"
#include "core/git/checkpoint.h"
#include "core/git/checkpoint_internal.h"
#include "git_fixture.h"

namespace orvo::testing {
namespace {

namespace checkpoint = orvo::checkpoint;
using orvo::Checkpoint;
using orvo::CheckpointFile;
using orvo::CheckpointStatus;

class TurnCheckpoints : public GitRepoTest {
 protected:
  // start stops only this helper through ASSERT, while end reports failure and returns an empty
  // Checkpoint so the test can go on.
  const Uuid id = task_id();

  void start(std::uint64_t n) {
    auto r = checkpoint::capture_turn_start(repo, id, n);
    ASSERT_TRUE(r) << r.error().chain_text();
  }
  Checkpoint end(std::uint64_t n) {
    auto r = checkpoint::capture_turn(repo, id, n);
    if (!r) {
      ADD_FAILURE() << r.error().chain_text();
      return {};
    }
    return *r;
  }
  static std::vector<std::string> paths(const Checkpoint& c) {
    std::vector<std::string> out;
    for (const auto& f : c.files) out.push_back(f.path);
    return out;
  }
  // Both helpers read turn 1's refs only; other turns call capture_turn and rev directly.
  std::string diff_base() { return rev(checkpoint::turn_diff_ref(id, 1)); }
  std::string start_snapshot() { return rev(checkpoint::turn_start_ref(id, 1)); }
  std::string show(const std::string& rev, const std::string& path) { return git({"show", rev + ":" + path}); }
};

// a.txt's pre-turn edit is already in the start snapshot, so only b.txt's two added lines count.
TEST_F(TurnCheckpoints, FirstTurnCountsOnlyWhatTheTurnChanged) {
  write("a.txt", "a\n");
  write("b.txt", "b\n");
  commit_all("first");
  write("a.txt", "a modified before the turn\n");

  std::string before = status();
  start(1);
  // Capturing the start leaves status untouched.
  EXPECT_EQ(status(), before);
  // With no earlier turn, turn 0's ref points at the same commit as the start snapshot.
  EXPECT_EQ(rev(checkpoint::turn_start_ref(id, 1)), rev(checkpoint::turn_ref(id, 0)));

  write("b.txt", "b\nadded\nlines\n");
  before = status();
  auto begin = std::chrono::system_clock::now();
  Checkpoint c = end(1);
  EXPECT_EQ(status(), before);
  EXPECT_TRUE(leftovers(repo / ".git").empty());

  EXPECT_EQ(c.turn_count, 1u);
  EXPECT_EQ(c.git_ref, "refs/orvo/session-11111111-2222-4333-8444-555555555555-turn-1");
  EXPECT_EQ(c.status, CheckpointStatus::ready);
  EXPECT_EQ(c.files, (std::vector<CheckpointFile>{{"b.txt", 2, 0}}));
  EXPECT_EQ(c.additions, 2u);
  EXPECT_EQ(c.deletions, 0u);
  // created_at is in whole seconds since the epoch, within a minute of the capture.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(begin.time_since_epoch()).count();
  EXPECT_GE(c.created_at, static_cast<std::uint64_t>(secs));
  EXPECT_LE(c.created_at, static_cast<std::uint64_t>(secs) + 60);
  EXPECT_EQ(diff_base(), start_snapshot());

  // The same turn captured again replaces its refs; turn 0 is a baseline without files.
  write("b.txt", "b\n");
  // b.txt is back to its start content, so the re-captured turn 1 lists no files.
  EXPECT_TRUE(end(1).files.empty());
  Checkpoint baseline = end(0);
  EXPECT_EQ(baseline.status, CheckpointStatus::ready);
  EXPECT_TRUE(baseline.files.empty());
}

TEST_F(TurnCheckpoints, StartMessageAndParents) {
  write("a.txt", "a\n");
  commit_all("first");
  const std::string main = rev("HEAD");
  git({"tag", "-a", "-m", "annotated", "v1"});
  // A tag of a tree has no commit behind it and is left out of the metadata.
  git({"tag", "tree-tag", "HEAD^{tree}"});  // no commit behind it: left out
  git({"checkout", "-q", "-b", "feature"});
  git({"commit", "-q", "--allow-empty", "-m", "feature"});
  const std::string feature = rev("HEAD");
  git({"update-ref", "refs/remotes/origin/main", main});
  git({"checkout", "-q", "main"});

  start(1);
  const std::string object = git({"cat-file", "commit", checkpoint::turn_start_ref(id, 1)});
  // Keys come in the order head, branch, refs, and refs are sorted by name; the annotated tag v1
  // is listed with the commit it peels to, main.
  const std::string json = "{\"head\":\"" + main +
                           "\",\"branch\":\"refs/heads/main\",\"refs\":{\"refs/heads/feature\":\"" + feature +
                           "\",\"refs/heads/main\":\"" + main + "\",\"refs/remotes/origin/main\":\"" + main +
                           "\",\"refs/tags/v1\":\"" + main + "\"}}";
  EXPECT_TRUE(object.ends_with("\n\nOrvo turn start snapshot\n\nOrvo-Turn-Start: " + json + "\n")) << object;
  // HEAD first, then every listed commit once.
  EXPECT_NE(object.find("parent " + main + "\nparent " + feature + "\nauthor"), std::string::npos) << object;
}

// The turn-start commit of a repository with many refs, against a reference commit that
// the test makes from git's own listing: every branch, remote branch and tag that is or
// peels (one step) to a commit, HEAD first, each commit once. With fixed dates the two
// must be the same object.
TEST_F(TurnCheckpoints, StartCommitWithManyTagsEqualsTheReference) {
  // 300 commits, each tagged, lightweight and annotated in turn, by one fast-import.
  std::string stream;
  // fast-import's data framing: "data <byte count>", the bytes, then a newline.
  auto data = [&](const std::string& text) { stream += "data " + std::to_string(text.size()) + "\n" + text + "\n"; };
  for (int k = 1; k <= 300; ++k) {
    const std::string who = " <t@example.com> " + std::to_string(1'600'000'000 + k) + " +0000\n";
    stream += "commit refs/heads/main\nmark :" + std::to_string(k) + "\ncommitter T" + who;
    data("c" + std::to_string(k) + "\n");
    stream += "M 100644 inline h.txt\n";
    data(std::to_string(k) + "\n");
    // Even k gets an annotated tag object, odd k a lightweight tag made with reset.
    if (k % 2 == 0) {
      stream += "tag v" + std::to_string(k) + "\nfrom :" + std::to_string(k) + "\ntagger T" + who;
      data("v" + std::to_string(k) + "\n");
    } else {
      stream += "reset refs/tags/v" + std::to_string(k) + "\nfrom :" + std::to_string(k) + "\n\n";
    }
  }
  process::Command import("git", {"fast-import", "--quiet"});
  import.cwd = repo;
  process::RunOptions feed;
  feed.input = stream;
  auto imported = process::run(import, feed);
  ASSERT_TRUE(imported && imported->status.success()) << (imported ? imported->stderr_bytes : "");
  git({"reset", "-q", "--hard", "main"});
  // All refs so far go into packed-refs, so the refs made next are loose files beside them.
  git({"pack-refs", "--all"});
  // Loose refs beside the packed ones: a tag of an annotated tag (no commit one step
  // behind it), a tag of a tree, a remote branch, a second branch on a tagged commit, and
  // a tag named like a commit id that points elsewhere.
  git({"tag", "-a", "-m", "of a tag", "chain", "v2"});
  git({"tag", "tree", "HEAD^{tree}"});
  git({"update-ref", "refs/remotes/origin/main", "v10"});
  git({"branch", "side", "v20"});
  // A tag named after v7's full commit id but pointing at v9 checks that ref names are not read as
  // ids.
  git({"update-ref", "refs/tags/" + rev("v7"), "v9"});
  // The uncommitted edit must be in the start snapshot, checked below.
  write("h.txt", "uncommitted\n");
  env.set("GIT_AUTHOR_DATE", "1700000000 +0000").set("GIT_COMMITTER_DATE", "1700000000 +0000");

  auto reference = [&](std::uint64_t turn) {
    // for-each-ref lists name, type, id and, for tag objects, the peeled type and id. Commits keep
    // field 2, tags peeling to a commit keep field 4, and anything else, such as the tree tag or
    // the tag of a tag, is dropped.
    const std::string listing = git(
        {"for-each-ref", "--format=%(refname)%09%(objecttype)%09%(objectname)%09%(*objecttype)%09%(*objectname)",
         "refs/heads", "refs/remotes", "refs/tags"});
    checkpoint::TurnStartMetadata metadata{rev("HEAD"), "refs/heads/main", {}};
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
      // Padding to five fields covers lines whose empty peeled fields getline does not return.
      f.resize(5);
      if (f[1] == "commit") metadata.refs[f[0]] = f[2];
      else if (f[3] == "commit") metadata.refs[f[0]] = f[4];
    }
    // The tree comes from the real start commit, so only message, parents and identity are
    // compared.
    std::vector<std::string> args = {"commit-tree", rev(checkpoint::turn_start_ref(id, turn) + "^{tree}"), "-F", "-"};
    std::set<std::string> seen;
    // HEAD comes first, then each ref's commit in name order, with commits already seen skipped.
    for (const std::string& parent : {*metadata.head}) seen.insert(parent), args.insert(args.end(), {"-p", parent});
    for (const auto& [name, commit] : metadata.refs)
      if (seen.insert(commit).second) args.insert(args.end(), {"-p", commit});
    process::Command cmd("git", args);
    cmd.cwd = repo;
    // The same fixed identity the start commits use, so equal inputs give equal ids.
    for (const char* who : {"GIT_AUTHOR", "GIT_COMMITTER"}) {
      cmd.set_env(std::string(who) + "_NAME", "Orvo");
      cmd.set_env(std::string(who) + "_EMAIL", "orvo@localhost");
    }
    process::RunOptions message;
    message.input = "Orvo turn start snapshot\n\nOrvo-Turn-Start: " + checkpoint::write_turn_start_metadata(metadata) +
                    "\n";
    auto out = process::run(cmd, message);
    EXPECT_TRUE(out && out->status.success());
    // Nearly all 300 tagged commits are distinct parents.
    EXPECT_GT(seen.size(), 290u);  // a parent per tagged commit
    return out ? std::string(utf8::trim(out->stdout_bytes)) : std::string();
  };

  install_git_shim();
  // Counts the for-each-ref runs since the last clear, then clears the log.
  auto listings = [&] {
    auto runs = shim_runs();
    clear_shim_log();
    return std::count_if(runs.begin(), runs.end(), [](const std::string& r) { return r.starts_with("for-each-ref"); });
  };
  start(1);
  EXPECT_GE(listings(), 1);
  EXPECT_EQ(rev(checkpoint::turn_start_ref(id, 1)), reference(1));
  EXPECT_EQ(show(checkpoint::turn_start_ref(id, 1), "h.txt"), "uncommitted\n");
  end(1);

  // Refs moved, removed and added, but no tag object that an earlier turn start did not
  // see: one listing does.
  git({"tag", "-f", "v3", "v5"});
  git({"tag", "-d", "v4"});
  git({"update-ref", "refs/tags/again", rev("v8")});
  git({"update-ref", "refs/tags/chain-again", rev("chain")});
  git({"update-ref", "refs/remotes/origin/main", "v12"});
  clear_shim_log();
  start(2);
  EXPECT_EQ(listings(), 1);
  EXPECT_EQ(rev(checkpoint::turn_start_ref(id, 2)), reference(2));
  end(2);

  // A new annotated tag is read in full.
  git({"tag", "-a", "-m", "new", "v301", "v6"});
  clear_shim_log();
  start(3);
  // The new annotated tag v301 takes a second listing.
  EXPECT_EQ(listings(), 2);
  EXPECT_EQ(rev(checkpoint::turn_start_ref(id, 3)), reference(3));

  // So is every turn start of a repository with replacement refs.
  git({"replace", "-f", rev("v10^{commit}"), rev("v11^{commit}")});
  // With replacement refs present, every turn start takes two listings, even turn 5, where nothing
  // changed since turn 4.
  for (std::uint64_t turn : {4, 5}) {
    clear_shim_log();
    start(turn);
    EXPECT_EQ(listings(), 2);
    EXPECT_EQ(rev(checkpoint::turn_start_ref(id, turn)), reference(turn));
  }
}

// A branch named "HEAD" makes the name HEAD ambiguous to rev-parse; the branch is still found.
TEST_F(TurnCheckpoints, BranchOfHeadWithABranchNamedHead) {
  write("a.txt", "a\n");
  commit_all("first");
  // refs/heads/HEAD makes the bare name "HEAD" ambiguous.
  git({"update-ref", "refs/heads/HEAD", "HEAD"});
  start(1);
  EXPECT_NE(git({"cat-file", "commit", checkpoint::turn_start_ref(id, 1)}).find("\"branch\":\"refs/heads/main\""),
            std::string::npos);
  git({"checkout", "-q", "--detach", "main"});
  start(2);
  // A detached HEAD records branch as null.
  EXPECT_NE(git({"cat-file", "commit", checkpoint::turn_start_ref(id, 2)}).find("\"branch\":null"), std::string::npos);
}

TEST_F(TurnCheckpoints, MetadataReading) {
  struct Case {
    std::string json;
    bool ok;
    checkpoint::TurnStartMetadata expected;
  };
  // Keys may come in any order, unknown keys with nested values are ignored, a missing head reads
  // as nullopt, and refs are stored sorted by name. A missing refs, trailing text, a non-string
  // head, a repeated key or a non-object is rejected.
  const Case cases[] = {
      {R"({"head":"h","branch":"b","refs":{"r":"c"}})", true, {"h", "b", {{"r", "c"}}}},
      {R"( {"refs":{},"extra":[1,{"x":null}],"branch":null} )", true, {std::nullopt, std::nullopt, {}}},
      {R"({"head":null,"branch":"refs/heads/x","refs":{"b":"2","a":"1"}})",
       true,
       {std::nullopt, "refs/heads/x", {{"a", "1"}, {"b", "2"}}}},
      {R"({"head":"h"})", false, {}},
      {R"({"head":"h","refs":{}} x)", false, {}},
      {R"({"head":1,"refs":{}})", false, {}},
      {R"({"head":"a","head":"b","refs":{}})", false, {}},
      {R"([])", false, {}},
  };
  for (const auto& c : cases) {
    auto r = checkpoint::read_turn_start_metadata(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.expected) << c.json;
    }
  }
  // The quote in the ref name is escaped on writing, and the text reads back to an equal value.
  checkpoint::TurnStartMetadata m{std::nullopt, std::nullopt, {{"refs/tags/q\"uote", "c"}}};
  EXPECT_EQ(checkpoint::write_turn_start_metadata(m),
            R"({"head":null,"branch":null,"refs":{"refs/tags/q\"uote":"c"}})");
  EXPECT_EQ(checkpoint::read_turn_start_metadata(checkpoint::write_turn_start_metadata(m)).value(), m);
}

TEST_F(TurnCheckpoints, NewBranchWithTwoCommits) {
  write("a.txt", "a\n");
  commit_all("c1");
  const std::string c1 = rev("HEAD");
  write("a.txt", "a\nc2\n");
  commit_all("c2");
  write("dirty.txt", "uncommitted at start\n");
  start(1);

  // Branching at HEAD: the parent of the first new commit is the start's head, so the
  // base is the start snapshot and the uncommitted start change does not count.
  git({"checkout", "-q", "-b", "agent"});
  write("x.txt", "x\n");
  commit_all("n1");
  write("y.txt", "y\n");
  commit_all("n2");
  Checkpoint c = end(1);
  // Both new commits count, while dirty.txt, in the start snapshot, does not.
  EXPECT_EQ(paths(c), (std::vector<std::string>{"x.txt", "y.txt"}));
  EXPECT_EQ(diff_base(), start_snapshot());

  // Branching from an older commit: the base is that commit with the start's
  // uncommitted change carried onto it.
  git({"checkout", "-q", "main"});
  write("dirty2.txt", "uncommitted at start\n");
  start(2);
  // The new branch starts at c1, the commit before the start's head.
  git({"checkout", "-q", "-b", "older", c1});
  write("z.txt", "z\n");
  git({"add", "z.txt"});
  git({"commit", "-q", "-m", "n3"});
  // capture_turn is called directly because diff_base reads turn 1 only.
  auto c2 = checkpoint::capture_turn(repo, id, 2);
  ASSERT_TRUE(c2) << c2.error().chain_text();
  const std::string base2 = rev(checkpoint::turn_diff_ref(id, 2));
  // The base is c1's a.txt with the start's uncommitted dirty2.txt on it, so only z.txt counts.
  EXPECT_EQ(show(base2, "a.txt"), "a\n");
  EXPECT_EQ(show(base2, "dirty2.txt"), "uncommitted at start\n");
  EXPECT_EQ(paths(*c2), (std::vector<std::string>{"z.txt"}));
}

TEST_F(TurnCheckpoints, NewBranchFromOlderCommitWithCleanStart) {
  write("a.txt", "a\n");
  commit_all("c1");
  const std::string c1 = rev("HEAD");
  write("a.txt", "a\nc2\n");
  commit_all("c2");
  start(1);
  git({"checkout", "-q", "-b", "agent", c1});
  write("x.txt", "x\n");
  commit_all("n1");
  write("x.txt", "x\nmore\n");
  commit_all("n2");
  Checkpoint c = end(1);
  // A clean start gives c1 itself as base, and x.txt's two lines over two commits count once as
  // +2.
  EXPECT_EQ(diff_base(), c1);
  EXPECT_EQ(c.files, (std::vector<CheckpointFile>{{"x.txt", 2, 0}}));
}

TEST_F(TurnCheckpoints, CheckingOutAnotherExistingBranch) {
  write("common.txt", "1\n2\n3\n");
  write("main.txt", "main\n");
  commit_all("base");
  git({"checkout", "-q", "-b", "other"});
  write("other.txt", "other\n");
  write("main.txt", "changed on other\n");
  commit_all("other");
  const std::string other = rev("HEAD");
  git({"checkout", "-q", "main"});

  // Clean start: the base is the other branch's commit at turn start.
  start(1);
  git({"checkout", "-q", "other"});
  write("z.txt", "z\n");
  Checkpoint c = end(1);
  // The base is other's commit, not the start snapshot, so main.txt and other.txt do not count.
  EXPECT_EQ(diff_base(), other);
  EXPECT_EQ(paths(c), (std::vector<std::string>{"z.txt"}));

  // Uncommitted start changes are merged onto that commit.
  git({"checkout", "-q", "main"});
  fs::remove(repo / "z.txt");
  write("common.txt", "1\n2\n3\nstart\n");
  start(2);
  git({"checkout", "-q", "other"});  // carries the change along
  write("z.txt", "z\n");
  auto c2 = checkpoint::capture_turn(repo, id, 2);
  ASSERT_TRUE(c2) << c2.error().chain_text();
  const std::string base = rev(checkpoint::turn_diff_ref(id, 2));
  EXPECT_EQ(show(base, "common.txt"), "1\n2\n3\nstart\n");
  EXPECT_EQ(show(base, "main.txt"), "changed on other\n");
  EXPECT_EQ(show(base, "other.txt"), "other\n");
  // The merged base is a parentless commit with the message "Orvo turn diff base".
  EXPECT_EQ(git({"log", "--format=%P|%s", "-1", base}), "|Orvo turn diff base\n");
  EXPECT_EQ(paths(*c2), (std::vector<std::string>{"z.txt"}));
}

TEST_F(TurnCheckpoints, MergeWithGivenBaseAgreesAcrossGitVersions) {
  write("f.txt", "1\n2\n3\n4\n5\n6\n");
  commit_all("base");
  const std::string base = rev("HEAD");
  // A criss-cross history: git's own choice of merge base would differ from `base`.
  git({"checkout", "-q", "-b", "ours"});
  write("f.txt", "ours\n2\n3\n4\n5\n6\n");
  commit_all("ours");
  const std::string ours = rev("HEAD");
  git({"checkout", "-q", "-b", "theirs", base});
  write("f.txt", "1\n2\n3\n4\n5\ntheirs\n");
  write("g.txt", "g\n");
  commit_all("theirs");
  const std::string theirs = rev("HEAD");

  using checkpoint::detail::MergeMode;
  auto synthetic = checkpoint::detail::merge_onto(repo, base, ours, theirs, MergeMode::synthetic_commits);
  ASSERT_TRUE(synthetic) << synthetic.error().chain_text();
  auto merged = checkpoint::commit_for_tree(repo, *synthetic, "m");
  ASSERT_TRUE(merged);
  EXPECT_EQ(show(*merged, "f.txt"), "ours\n2\n3\n4\n5\ntheirs\n");
  EXPECT_EQ(show(*merged, "g.txt"), "g\n");
  // The merge_base_option mode runs only where git supports it and must give the same tree.
  if (checkpoint::detail::git_has_merge_base_option()) {
    auto option = checkpoint::detail::merge_onto(repo, base, ours, theirs, MergeMode::merge_base_option);
    ASSERT_TRUE(option);
    EXPECT_EQ(*option, *synthetic);
  }

  // A conflict fails the merge with git's status in both forms.
  write("f.txt", "conflict\n2\n3\n4\n5\n6\n");
  commit_all("conflicting");
  auto conflict = checkpoint::detail::merge_onto(repo, base, ours, rev("HEAD"), MergeMode::synthetic_commits);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "git exited with exit status: 1");
}

TEST_F(TurnCheckpoints, WithoutStartRef) {
  write("a.txt", "a\n");
  commit_all("first");
  // With no start ref and no turn 0 ref, the capture is ready with no files and no diff base.
  Checkpoint first = end(1);  // neither a start ref nor a turn 0 ref
  EXPECT_EQ(first.status, CheckpointStatus::ready);
  EXPECT_TRUE(first.files.empty());
  EXPECT_EQ(checkpoint::resolve_commit(repo, checkpoint::turn_diff_ref(id, 1)), std::nullopt);

  write("a.txt", "a\nb\n");
  // Turn 2 has no start ref either, so it is compared with turn 1's end: one added line.
  Checkpoint second = end(2);  // counted against turn 1's end
  EXPECT_EQ(second.files, (std::vector<CheckpointFile>{{"a.txt", 1, 0}}));
}

TEST_F(TurnCheckpoints, CommitsOnTheSameBranchCount) {
  write("a.txt", "a\n");
  commit_all("first");
  start(1);
  write("a.txt", "a\ncommitted\n");
  commit_all("agent commit");
  write("b.txt", "uncommitted\n");
  // Both the committed a.txt change and the uncommitted b.txt count against the start snapshot.
  Checkpoint c = end(1);
  EXPECT_EQ(diff_base(), start_snapshot());
  EXPECT_EQ(paths(c), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(TurnCheckpoints, FirstCommitDuringTheTurn) {
  write("a.txt", "a\n");
  start(1);
  // The start was captured with no HEAD at all; a.txt is in the start snapshot, so only b.txt
  // counts.
  EXPECT_EQ(checkpoint::resolve_commit(repo, "HEAD"), std::nullopt);
  write("b.txt", "b\n");
  commit_all("first ever");
  Checkpoint c = end(1);
  EXPECT_EQ(diff_base(), start_snapshot());
  EXPECT_EQ(paths(c), (std::vector<std::string>{"b.txt"}));
}

TEST_F(TurnCheckpoints, DetachedHead) {
  write("a.txt", "a\n");
  commit_all("one");
  write("a.txt", "a\nb\n");
  commit_all("two");
  git({"checkout", "-q", "--detach"});
  start(1);
  write("c.txt", "c\n");
  Checkpoint c = end(1);  // did not move: in place
  EXPECT_EQ(diff_base(), start_snapshot());
  EXPECT_EQ(paths(c), (std::vector<std::string>{"c.txt"}));

  start(2);
  git({"checkout", "-q", "--detach", "HEAD~1"});  // moved back: nothing new on the line
  Checkpoint moved = end(2);
  // The start's head is carried back onto where HEAD went, with the start's change.
  EXPECT_EQ(show(checkpoint::turn_diff_ref(id, 2), "a.txt"), "a\n");
  EXPECT_EQ(show(checkpoint::turn_diff_ref(id, 2), "c.txt"), "c\n");
  EXPECT_TRUE(moved.files.empty());
}

TEST_F(TurnCheckpoints, BinaryFilesAndNumstat) {
  write("a.txt", "a\n");
  commit_all("first");
  start(1);
  write("blob.bin", std::string("\0\1\2\3", 4));
  write("a.txt", "changed\n");
  Checkpoint c = end(1);
  // The binary file counts 0 and 0.
  EXPECT_EQ(c.files, (std::vector<CheckpointFile>{{"a.txt", 1, 1}, {"blob.bin", 0, 0}}));

  using checkpoint::detail::parse_numstat;
  // CRLF and leading spaces are trimmed, blank lines are skipped, "-" reads as 0, "+3" is
  // accepted, and "x" reads as 0. The path keeps its tab, and lines without two tabs are dropped.
  EXPECT_EQ(parse_numstat("1\t2\tp\r\n\n  -\t-\tbin\n+3\tx\ta\tb\nbad line\n4\tonly one tab\n"),
            (std::vector<CheckpointFile>{{"p", 1, 2}, {"bin", 0, 0}, {"a\tb", 3, 0}}));
  // A count too large for the type reads as 0; a quoted path is kept as written.
  EXPECT_EQ(parse_numstat("99999999999999999999\t1\t\"q\\tuoted\"\n"),
            (std::vector<CheckpointFile>{{"\"q\\tuoted\"", 0, 1}}));
}

TEST_F(TurnCheckpoints, OutsideARepository) {
  // Outside a repository the start capture succeeds, and the end reports unavailable with the ref
  // name for that turn, the current time and no counts.
  EXPECT_TRUE(checkpoint::capture_turn_start(root, id, 1));
  auto c = checkpoint::capture_turn(root, id, 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, CheckpointStatus::unavailable);
  EXPECT_EQ(c->git_ref, checkpoint::turn_ref(id, 1));
  EXPECT_GT(c->created_at, 1'600'000'000u);
  EXPECT_TRUE(c->files.empty());
  EXPECT_EQ(c->additions + c->deletions, 0u);
}

TEST_F(TurnCheckpoints, BrokenStartMetadata) {
  write("a.txt", "a\n");
  commit_all("first");
  struct Case {
    std::string message, error;
  };
  // Each case stores a bad start commit under the start ref: no trailer, JSON that does not parse,
  // and JSON without refs.
  const Case cases[] = {
      {"no trailer here", "turn starting checkpoint metadata is unavailable"},
      {"x\n\nOrvo-Turn-Start: {not json", "invalid turn starting checkpoint metadata"},
      {"x\n\nOrvo-Turn-Start: {\"head\":null}", "invalid turn starting checkpoint metadata"},
  };
  for (const auto& c : cases) {
    auto commit = checkpoint::commit_for_tree(repo, rev("HEAD^{tree}"), c.message);
    ASSERT_TRUE(commit);
    git({"update-ref", checkpoint::turn_start_ref(id, 1), *commit});
    auto r = checkpoint::capture_turn(repo, id, 1);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.error);
    // The end ref was written before the failure.
    EXPECT_TRUE(checkpoint::resolve_commit(repo, checkpoint::turn_ref(id, 1)));
  }
}

TEST_F(TurnCheckpoints, LockedDiffRefFailsTheCaptureButTheTurnRefIsWritten) {
  write("a.txt", "a\n");
  commit_all("first");
  start(1);
  write("b.txt", "b\n");
  // Refs here are loose files under .git, so a ".lock" file beside the ref's path makes its update
  // fail.
  const fs::path lock = repo / ".git" / (checkpoint::turn_diff_ref(id, 1) + ".lock");
  write_file(lock, "");
  auto r = checkpoint::capture_turn(repo, id, 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(".lock"), std::string::npos) << r.error().message();
  // The turn ref was written before the diff ref failed, and the diff ref stays absent.
  EXPECT_EQ(show(checkpoint::turn_ref(id, 1), "b.txt"), "b\n");
  EXPECT_EQ(checkpoint::resolve_commit(repo, checkpoint::turn_diff_ref(id, 1)), std::nullopt);

  fs::remove(lock);
  // With the lock gone, capturing again writes the diff base normally.
  Checkpoint c = end(1);
  EXPECT_EQ(diff_base(), start_snapshot());
  EXPECT_EQ(paths(c), (std::vector<std::string>{"b.txt"}));
}

}  // namespace
}  // namespace orvo::testing
