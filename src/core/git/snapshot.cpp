// Snapshot commits of the working tree through a private index.

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "base/utf8.h"
#include "core/git/checkpoint.h"
#include "core/git/checkpoint_internal.h"

namespace orvo::checkpoint {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Removes the private index and git's lock file beside it, whatever happened.
class PrivateIndexGuard {
 public:
  explicit PrivateIndexGuard(Path path) : path_(std::move(path)) {}
  ~PrivateIndexGuard() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    std::filesystem::remove(Path(path_.string() + ".lock"), ec);
  }
  PrivateIndexGuard(const PrivateIndexGuard&) = delete;
  PrivateIndexGuard& operator=(const PrivateIndexGuard&) = delete;
  const Path& path() const { return path_; }

 private:
  Path path_;
};

Env index_env(const Path& index) { return {{"GIT_INDEX_FILE", index.string()}}; }

Result<std::string> run_with_index(const Path& cwd, const Path& index, std::initializer_list<std::string> args) {
  std::vector<std::string> strings(args);
  Env env = index_env(index);
  auto out = git_output(cwd, strings, env);
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->status.success()) return fail(git_failure_message(*out));
  return utf8::lossy(out->stdout_bytes);
}

// Fills the private index with a copy of the user's index and then `base`'s tree by a
// one-tree merge, which keeps the stat data of entries whose content matches. The copy
// keeps the original's modification time: git judges "racily clean" entries against
// it, and a fresh time would hide a file changed just after the user's index was written.
// False when this cannot be done; the caller then starts from a plain read-tree.
bool seed_from_user_index(const Path& cwd, const Path& index, const std::string& base) {
  auto user_index = run_git_trimmed(cwd, {"rev-parse", "--git-path", "index"});
  if (!user_index || user_index->empty()) return false;
  Path source = Path(*user_index).is_absolute() ? Path(*user_index) : cwd / *user_index;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return false;
  std::error_code ec;
  if (!std::filesystem::copy_file(source, index, ec) || ec) return false;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, index.c_str(), times, 0) != 0) return false;
  // An index with unresolved conflicts, or one this copy cannot read, refuses the merge.
  return run_with_index(cwd, index, {"read-tree", "-m", base}).has_value();
}

// "commit-tree" takes the message on stdin: a message with every branch and tag of a
// large repository outgrows the limit of one command-line argument. git ends a message
// given with -m with a newline, so one is added here to keep the same commit bytes.
Result<std::string> commit_with_message(const Path& cwd, const Path& index, std::string_view tree,
                                        std::string_view message, std::span<const std::string> parents) {
  std::vector<std::string> args = {"commit-tree", std::string(tree), "-F", "-"};
  for (const auto& p : parents) {
    args.push_back("-p");
    args.push_back(p);
  }
  std::string input(message);
  if (!input.empty() && !input.ends_with('\n')) input += '\n';
  return commit_tree(cwd, index, args, input);
}

}  // namespace

namespace detail {

Result<Path> private_index_path(const Path& cwd, bool require_dir) {
  auto out = run_git(cwd, {"rev-parse", "--git-common-dir"});
  if (!out) return std::unexpected(std::move(out.error()));
  std::string_view dir = utf8::trim(*out);
  if (dir.empty() && require_dir) return fail("git did not return its common directory");
  Path common = dir.starts_with('/') ? Path(dir) : cwd / dir;
  return common / ("orvo-checkpoint-index-" + Uuid::new_v4().to_string());
}

Result<std::string> snapshot_worktree(const Path& cwd, const std::optional<std::string>& base,
                                      std::string_view message, std::span<const std::string> parents,
                                      IndexSeed seed) {
  if (!is_git_worktree(cwd)) return fail("worktree snapshots require a Git repository");
  auto index_path = private_index_path(cwd, true);
  if (!index_path) return std::unexpected(std::move(index_path.error()));
  PrivateIndexGuard index(*index_path);

  if (base) {
    bool seeded = seed == IndexSeed::user_index && seed_from_user_index(cwd, index.path(), *base);
    if (!seeded) {
      std::error_code ec;
      std::filesystem::remove(index.path(), ec);
      if (auto r = run_with_index(cwd, index.path(), {"read-tree", *base}); !r)
        return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = run_with_index(cwd, index.path(), {"add", "-A", "--", "."}); !r)
    return std::unexpected(std::move(r.error()));
  auto tree = run_with_index(cwd, index.path(), {"write-tree"});
  if (!tree) return std::unexpected(std::move(tree.error()));
  std::string tree_id(utf8::trim(*tree));
  if (tree_id.empty()) return fail("git write-tree returned no object id");

  auto commit = commit_with_message(cwd, index.path(), tree_id, message, parents);
  if (!commit) return std::unexpected(std::move(commit.error()));
  std::string commit_id(utf8::trim(*commit));
  if (commit_id.empty()) return fail("git commit-tree returned no object id");
  return commit_id;
}

}  // namespace detail

Result<std::string> snapshot_worktree(const Path& cwd, const std::optional<std::string>& base,
                                      std::string_view message, std::span<const std::string> parents) {
  return detail::snapshot_worktree(cwd, base, message, parents, detail::IndexSeed::user_index);
}

Result<std::string> capture_worktree_commit(const Path& cwd) {
  if (!is_git_worktree(cwd)) return fail("worktree snapshots require a Git repository");
  return snapshot_worktree(cwd, resolve_commit(cwd, "HEAD"), "Orvo worktree snapshot", {});
}

Result<std::string> commit_tree(const Path& cwd, const Path& index_file, std::span<const std::string> args,
                                std::optional<std::string_view> input) {
  const Env env = {
      {"GIT_INDEX_FILE", index_file.string()},
      {"GIT_AUTHOR_NAME", std::string(detail::kAuthorName)},
      {"GIT_AUTHOR_EMAIL", std::string(detail::kAuthorEmail)},
      {"GIT_COMMITTER_NAME", std::string(detail::kAuthorName)},
      {"GIT_COMMITTER_EMAIL", std::string(detail::kAuthorEmail)},
  };
  auto out = git_output(cwd, args, env, input);
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->status.success()) return fail(git_failure_message(*out));
  return utf8::lossy(out->stdout_bytes);
}

Result<std::string> commit_for_tree(const Path& cwd, std::string_view tree, std::string_view message) {
  auto index = detail::private_index_path(cwd, false);
  if (!index) return std::unexpected(std::move(index.error()));
  auto out = commit_with_message(cwd, *index, tree, message, {});
  if (!out) return out;
  return std::string(utf8::trim(*out));
}

}  // namespace orvo::checkpoint
