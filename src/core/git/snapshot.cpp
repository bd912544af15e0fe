// Snapshot commits of the working tree through a private index.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// True when the cached tree of an index file's "TREE" extension says its root is valid
// and is `tree`.
bool cached_root_is(std::string_view extension, std::string_view tree) {
  const std::size_t hash = tree.size() / 2;
  // The root comes first: an empty path, "<entries> <subtrees>\n", then the object id
  // unless <entries> is -1 (invalidated).
  auto newline = extension.find('\n');
  if (extension.empty() || extension[0] != '\0' || newline == std::string_view::npos) return false;
  if (extension[1] == '-' || extension.size() < newline + 1 + hash) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < hash; ++i) {
    auto byte = static_cast<unsigned char>(extension[newline + 1 + i]);
    if (tree[2 * i] != kHex[byte >> 4] || tree[2 * i + 1] != kHex[byte & 15]) return false;
  }
  return true;
}

// What a copy of the user's index is good for as the start of a snapshot of `tree`.
enum class Seed {
  // It holds exactly `tree`, entry for entry, as `read-tree -m` of it would leave it.
  holds_tree,
  // `read-tree -m` makes it hold `tree`, keeping stat data where the content matches.
  needs_merge,
  // It would give another tree than a fresh index, or cannot be followed: entries that
  // `git add` does not look at (assume-unchanged, skip-worktree) keep their staged
  // content through a merge; unmerged and intent-to-add entries make it refuse; a split
  // or sparse index keeps entries elsewhere.
  unusable,
};

Seed judge_user_index(std::string_view data, std::string_view tree) {
  const std::size_t hash = tree.size() / 2;  // 20 bytes for SHA-1, 32 for SHA-256
  if ((hash != 20 && hash != 32) || data.size() < 12 + hash || !data.starts_with("DIRC")) return Seed::unusable;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::uint32_t version = be32(p + 4);
  if (version < 2 || version > 4) return Seed::unusable;
  const std::size_t end = data.size() - hash;  // the checksum closes the file
  const std::size_t fixed = 40 + hash + 2;     // stat data and mode, object id, flags
  std::size_t pos = 12;
  for (std::uint32_t n = be32(p + 8); n > 0; --n) {
    if (end - pos < fixed) return Seed::unusable;
    const std::uint32_t mode = be32(p + pos + 24);
    const unsigned flags = unsigned{p[pos + 40 + hash]} << 8 | p[pos + 41 + hash];
    // Assume-unchanged; extended flags (skip-worktree, intent-to-add); unmerged; a sparse
    // directory.
    if ((flags & 0xf000) != 0 || (mode & 0170000) == 0040000) return Seed::unusable;
    std::size_t name = pos + fixed;
    if (version == 4) {  // a varint (bytes to drop from the previous name), then the rest of the name
      while (name < end && (p[name] & 0x80)) ++name;
      ++name;
    }
    const void* nul = name < end ? std::memchr(p + name, 0, end - name) : nullptr;
    if (nul == nullptr) return Seed::unusable;
    const auto name_end = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p);
    // Versions 2 and 3 pad each entry with 1 to 8 NULs to a multiple of 8 bytes.
    pos = version == 4 ? name_end + 1 : pos + ((name_end - pos + 8) & ~std::size_t{7});
    if (pos > end) return Seed::unusable;
  }
  bool valid_root = false;
  while (end - pos >= 8) {
    std::string_view signature = data.substr(pos, 4);
    const std::uint32_t size = be32(p + pos + 4);
    pos += 8;
    // An extension whose signature does not start with a capital letter must be understood.
    if (size > end - pos || signature[0] < 'A' || signature[0] > 'Z') return Seed::unusable;
    if (signature == "TREE") valid_root = cached_root_is(data.substr(pos, size), tree);
    pos += size;
  }
  if (pos != end) return Seed::unusable;
  return valid_root ? Seed::holds_tree : Seed::needs_merge;
}

// Fills the private index with a copy of the user's index, then, unless the copy already
// holds `base`'s tree (the common case: nothing staged), that tree by a one-tree merge,
// which keeps the stat data of entries whose content matches. The copy keeps the
// original's modification time: git judges "racily clean" entries against it, and a
// fresh time would hide a file changed just after the user's index was written.
// False when this cannot be done; the caller then starts from a plain read-tree.
bool seed_from_user_index(const Path& cwd, const Path& index, const detail::RepositoryProbe& repo,
                          const std::string& base) {
  if (repo.user_index.empty()) return false;
  Path source = Path(repo.user_index).is_absolute() ? Path(repo.user_index) : cwd / repo.user_index;
  std::string data;
  struct stat st {};
  {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) data.resize(static_cast<std::size_t>(st.st_size));
    for (std::size_t done = 0; ok && done < data.size();) {
      ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) return false;
  }
  // Judged against HEAD's tree when that is the base; another base only tells whether
  // the copy can be used at all.
  const bool base_is_probed = repo.commit == base && repo.tree;
  const Seed seed = judge_user_index(data, base_is_probed ? *repo.tree : std::string(base.size(), '0'));
  if (seed == Seed::unusable) return false;
  {
    std::ofstream out(index, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) return false;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, index.c_str(), times, 0) != 0) return false;
  if (seed == Seed::holds_tree) return true;
  return run_with_index(cwd, index, {"read-tree", "-m", base}).has_value();
}

// "commit-tree" takes the message on stdin: a message with every branch and tag of a
// large repository outgrows the limit of one command-line argument. git ends a message
// given with -m with a newline, so one is added here to keep the same commit bytes.
// The parents are object ids; git would otherwise look up each one as a ref name too,
// only to warn when a ref has that name (a dozen file lookups per parent, the larger
// part of the cost of a turn-start commit with a parent per tag).
Result<std::string> commit_with_message(const Path& cwd, const Path& index, std::string_view tree,
                                        std::string_view message, std::span<const std::string> parents) {
  std::vector<std::string> args = {"-c", "core.warnAmbiguousRefs=false", "commit-tree", std::string(tree), "-F", "-"};
  for (const auto& p : parents) {
    args.push_back("-p");
    args.push_back(p);
  }
  std::string input(message);
  if (!input.empty() && !input.ends_with('\n')) input += '\n';
  return commit_tree(cwd, index, args, input);
}

Path private_index_in(const Path& cwd, std::string_view common_dir) {
  Path common = common_dir.starts_with('/') ? Path(common_dir) : cwd / common_dir;
  return common / ("orvo-checkpoint-index-" + Uuid::new_v4().to_string());
}

}  // namespace

namespace detail {

Result<Path> private_index_path(const Path& cwd, bool require_dir) {
  auto out = run_git(cwd, {"rev-parse", "--git-common-dir"});
  if (!out) return std::unexpected(std::move(out.error()));
  std::string_view dir = utf8::trim(*out);
  if (dir.empty() && require_dir) return fail("git did not return its common directory");
  return private_index_in(cwd, dir);
}

std::optional<RepositoryProbe> probe_repository(const Path& cwd, std::optional<std::string_view> revision) {
  std::vector<std::string> args = {"rev-parse", "--is-inside-work-tree", "--git-common-dir", "--git-path", "index"};
  if (revision) {
    // With --revs-only a revision that does not resolve prints nothing and is no error
    // (an unborn branch); one that does prints its id. Options must come first: after
    // an unresolved revision rev-parse takes everything as paths.
    const std::string rev(*revision);
    args.insert(args.end(), {"--revs-only", rev + "^{commit}", rev + "^{tree}", "--symbolic-full-name", rev});
  }
  auto out = git_output(cwd, args);
  if (!out || !out->status.success()) return std::nullopt;
  std::string text = utf8::lossy(out->stdout_bytes);
  auto all = lines(text);
  auto line = [&](std::size_t i) { return i < all.size() ? std::string(utf8::trim(all[i])) : std::string(); };
  RepositoryProbe repo{line(1), line(2), std::nullopt, std::nullopt, std::nullopt};
  if (revision && all.size() >= 5) {
    repo.commit = line(3);
    repo.tree = line(4);
    if (all.size() >= 6) repo.full_name = line(5);
  }
  return repo;
}

Result<std::string> snapshot_worktree(const Path& cwd, const std::optional<std::string>& base, std::string_view message,
                                      std::span<const std::string> parents, IndexSeed seed) {
  auto repo = probe_repository(cwd, base ? std::optional<std::string_view>(*base) : std::nullopt);
  if (!repo) return fail("worktree snapshots require a Git repository");
  return snapshot_worktree(cwd, *repo, base, message, parents, seed);
}

Result<std::string> snapshot_worktree(const Path& cwd, const RepositoryProbe& repo,
                                      const std::optional<std::string>& base, std::string_view message,
                                      std::span<const std::string> parents, IndexSeed seed) {
  if (repo.common_dir.empty()) return fail("git did not return its common directory");
  PrivateIndexGuard index(private_index_in(cwd, repo.common_dir));

  if (base) {
    bool seeded = seed == IndexSeed::user_index && seed_from_user_index(cwd, index.path(), repo, *base);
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

Result<std::string> snapshot_worktree(const Path& cwd, const std::optional<std::string>& base, std::string_view message,
                                      std::span<const std::string> parents) {
  return detail::snapshot_worktree(cwd, base, message, parents, detail::IndexSeed::user_index);
}

Result<std::string> capture_worktree_commit(const Path& cwd) {
  auto repo = detail::probe_repository(cwd, "HEAD");
  if (!repo) return fail("worktree snapshots require a Git repository");
  return detail::snapshot_worktree(cwd, *repo, repo->commit, "Orvo worktree snapshot", {},
                                   detail::IndexSeed::user_index);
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
