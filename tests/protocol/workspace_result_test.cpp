/*
 * Fixes the JSON text that json::serialize writes for each WorkspaceResult variant. Each result is
 * a "type" tag followed by that variant's members, and some payloads are nested under snapshot,
 * worktree, checkpoint or data. Member names keep the casing each payload uses, so camelCase and
 * snake_case sit side by side. Other tests check that ReviewDiffSource writes plain sources as a
 * bare name, and that a path which is not valid UTF-8 fails the whole write without leaving
 * partial text in the output string.
 */
#include "protocol/workspace_result.h"

#include <gtest/gtest.h>

#include "protocol/model/fixtures.h"

#include "support/result.h"

namespace orvo {
namespace {

using R = WorkspaceResult;

// Returns an empty string after a reported failure, so the comparison fails instead of
// dereferencing an empty result.
std::string written(const WorkspaceResult& r) {
  auto text = json::serialize(r);
  ORVO_EXPECT_OK(text);
  return text ? *text : std::string();
}

using test::uuid;

// There is no current branch, only a detached head commit. The two branches differ in
// checked_out_elsewhere, so both of its values are written.
BranchSnapshot detached_snapshot() {
  return BranchSnapshot{"/repo", std::nullopt, "abc1234", "main", {{"main", false}, {"feature", true}}, 3, 4};
}

// status and deletions are never set here, and the expected text shows "ready" and 0 for them,
// which are their defaults.
TEST(WorkspaceResultWriter, EveryForm) {
  Checkpoint checkpoint;
  checkpoint.turn_count = 2;
  checkpoint.git_ref = "refs/orvo/session-x-turn-2";
  checkpoint.files = {{"a.txt", 1, 0}};
  checkpoint.additions = 1;
  checkpoint.created_at = 1700000000;

  // json is a std::string rather than a const char*, because one expected text is joined from
  // adjacent literals with ordinary escapes.
  struct Case {
    WorkspaceResult result;
    std::string json;
  };
  const Case cases[] = {
      {{R::Ack{}}, R"({"type":"ack"})"},
      {{R::WorkingTree{{{"src", "/p/src", "src", true, false, 0},
                        {"src/a \"b\".rs", "/p/src/a \"b\".rs", "a \"b\".rs", false, false, 1}}}},
       R"({"type":"workingTree","entries":[{"relativePath":"src","absolutePath":"/p/src","name":"src","isDir":true,"expanded":false,"depth":0},)"
       R"({"relativePath":"src/a \"b\".rs","absolutePath":"/p/src/a \"b\".rs","name":"a \"b\".rs","isDir":false,"expanded":false,"depth":1}]})"},
      {{R::WorkingTree{}}, R"({"type":"workingTree","entries":[]})"},
      {{R::Directory{"/", std::nullopt, "/home/u", "/", {}}},
       R"({"type":"directory","path":"/","parent":null,"home":"/home/u","filesystem_root":"/","entries":[]})"},
      {{R::Directory{"/home/u/é", "/home/u", "/home/u", "/", {{"x\ty", "/home/u/é/x\ty", "x\ty\x01", false, false, 0}}}},
       "{\"type\":\"directory\",\"path\":\"/home/u/é\",\"parent\":\"/home/u\",\"home\":\"/home/"
       "u\",\"filesystem_root\":\"/\","
       "\"entries\":[{\"relativePath\":\"x\\ty\",\"absolutePath\":\"/home/u/é/"
       "x\\ty\",\"name\":\"x\\ty\\u0001\",\"isDir\":false,"
       "\"expanded\":false,\"depth\":0}]}"},
      {{R::TextFile{"line\n/ü\\"}}, R"({"type":"textFile","content":"line\n/ü\\"})"},
      {{R::ProjectFiles{{{"src", true}, {"src/main.rs", false}}}},
       R"({"type":"projectFiles","entries":[{"path":"src","is_dir":true},{"path":"src/main.rs","is_dir":false}]})"},
      {{R::SlashCommands{{{"review", "Review it", SlashCommandScope::project, std::nullopt, std::nullopt},
                          {"fix", "", SlashCommandScope::builtin, "<issue>", "Fix $1"}}}},
       R"({"type":"slashCommands","commands":[{"name":"review","description":"Review it","scope":"Project","argument_hint":null,"template":null},)"
       R"({"name":"fix","description":"","scope":"Builtin","argument_hint":"<issue>","template":"Fix $1"}]})"},
      {{R::ProjectlessWorkspace{"/home/u/.orvo/projects/fix-it"}},
       R"({"type":"projectlessWorkspace","cwd":"/home/u/.orvo/projects/fix-it"})"},
      {{R::Branches{}}, R"({"type":"branches","snapshot":null})"},
      {{R::Branches{detached_snapshot()}},
       R"({"type":"branches","snapshot":{"repository":"/repo","current":null,"detached_head":"abc1234","default_branch":"main",)"
       R"("branches":[{"name":"main","checked_out_elsewhere":false},{"name":"feature","checked_out_elsewhere":true}],"additions":3,"deletions":4}})"},
      {{R::BranchChanged{{"/repo", "main", std::nullopt, std::nullopt, {}, 0, 0}}},
       R"({"type":"branchChanged","snapshot":{"repository":"/repo","current":"main","detached_head":null,"default_branch":null,)"
       R"("branches":[],"additions":0,"deletions":0}})"},
      {{R::WorktreeCreated{{"/wt/x", "orvo/x"}}},
       R"({"type":"worktreeCreated","worktree":{"path":"/wt/x","branch":"orvo/x"}})"},
      {{R::CommitSnapshot{{"HEAD", 1, 2, 3, 4, true, false, true}}},
       R"({"type":"commitSnapshot","snapshot":{"branch":"HEAD","additions":1,"deletions":2,"staged_additions":3,)"
       R"("staged_deletions":4,"has_staged":true,"has_unstaged":false,"can_push":true}})"},
      {{R::CommitMessage{"Fix the parser"}}, R"({"type":"commitMessage","message":"Fix the parser"})"},
      {{R::Checkpoint{checkpoint}},
       R"({"type":"checkpoint","checkpoint":{"turn_count":2,"git_ref":"refs/orvo/session-x-turn-2","status":"ready",)"
       R"("files":[{"path":"a.txt","additions":1,"deletions":0}],"additions":1,"deletions":0,"created_at":1700000000}})"},
      {{R::Bool{true}}, R"({"type":"bool","value":true})"},
      {{R::Bool{false}}, R"({"type":"bool","value":false})"},
      {{R::TurnRefs{}}, R"({"type":"turnRefs","turn_counts":[]})"},
      {{R::TurnRefs{{0, 3, 18446744073709551615u}}}, R"({"type":"turnRefs","turn_counts":[0,3,18446744073709551615]})"},
      {{R::ReviewDiff{{ReviewDiffSource{ReviewDiffSource::Staged{}}, "1\t0\ta\n", "diff --git a/a b/a\n", true}}},
       R"({"type":"reviewDiff","data":{"source":"staged","numstat":"1\t0\ta\n","patch":"diff --git a/a b/a\n","completeContext":true}})"},
      {{R::ReviewDiff{{ReviewDiffSource{ReviewDiffSource::LastTurn{uuid("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                                                                   uuid("00000000-0000-0000-0000-0000000000ab"), 2}},
                       "", "", false}}},
       R"({"type":"reviewDiff","data":{"source":{"lastTurn":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
       R"("turn_id":"00000000-0000-0000-0000-0000000000ab","turn_count":2}},"numstat":"","patch":"","completeContext":false}})"},
  };
  // Each variant is written with nothing else around it, so the text must match byte for byte.
  for (const Case& c : cases) EXPECT_EQ(written(c.result), c.json);
}

// Each of the five sources without data is written as its lowercase name in place of an object.
TEST(WorkspaceResultWriter, PlainSourcesWriteTheirNames) {
  const std::pair<ReviewDiffSource, const char*> sources[] = {{{ReviewDiffSource::Uncommitted{}}, "uncommitted"},
                                                              {{ReviewDiffSource::Unstaged{}}, "unstaged"},
                                                              {{ReviewDiffSource::Staged{}}, "staged"},
                                                              {{ReviewDiffSource::Committed{}}, "committed"},
                                                              {{ReviewDiffSource::Branch{}}, "branch"}};
  for (const auto& [source, name] : sources) {
    EXPECT_EQ(written({R::ReviewDiff{{source, "n", "p", true}}}),
              std::string(R"({"type":"reviewDiff","data":{"source":")") + name +
                  R"(","numstat":"n","patch":"p","completeContext":true}})");
  }
}

// Each result puts the bad path in a different member: the required and optional Directory paths,
// a nested entry, the projectless cwd, a snapshot and a worktree. The check is therefore seen in
// each of these.
TEST(WorkspaceResultWriter, PathThatIsNotUtf8FailsTheWrite) {
  // The bytes after "/tmp/" do not form valid UTF-8, so the path cannot be written as a JSON
  // string.
  const std::filesystem::path bad = std::string("/tmp/\xff\xfe");
  const WorkspaceResult results[] = {
      {R::Directory{bad, "/tmp", "/home", "/", {}}},
      {R::Directory{"/tmp", bad, "/home", "/", {}}},
      {R::Directory{"/tmp", std::nullopt, bad, "/", {}}},
      {R::Directory{"/tmp", std::nullopt, "/home", bad, {}}},
      {R::WorkingTree{{{"x", bad, "x", false, false, 0}}}},
      {R::ProjectlessWorkspace{bad}},
      {R::Branches{BranchSnapshot{bad, {}, {}, {}, {}, 0, 0}}},
      {R::WorktreeCreated{{bad, "b"}}},
  };
  for (const WorkspaceResult& r : results) {
    std::string out = "prefix";
    // This form of serialize appends to out. Starting out with "prefix" shows that a failed write
    // returns out to its length before the call.
    auto st = json::serialize(out, r);
    ASSERT_FALSE(st.has_value());
    // The message is the same whichever member holds the bad path.
    EXPECT_EQ(st.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(out, "prefix");  // nothing of the failed value is left behind
  }
}

}  // namespace
}  // namespace orvo
