// Task worktrees under ~/.orvo/worktrees.

#include "core/git/worktree.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "core/git/checkpoint.h"
#include "platform/paths.h"

namespace orvo::worktree {
namespace fs = std::filesystem;
namespace {

// Builds a new Error from e's root and kind, with message as its outermost context.
Error start_failure(const Error& e, std::string message) {
  return std::move(Error(e.root(), e.kind()).context(std::move(message)));
}

// `project` below `top`, component by component; none when it is not below it.
std::optional<fs::path> relative_below(const fs::path& project, const fs::path& top) {
  // With top /r, project /r/a/b gives a/b, and a project at the repository root gives an empty
  // path.
  auto p = project.begin();
  for (auto t = top.begin(); t != top.end(); ++t, ++p) {
    if (t->empty()) continue;  // a trailing separator of `top`
    if (p == project.end() || *p != *t) return std::nullopt;
  }
  fs::path rest;
  for (; p != project.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

// The commit-ish the new branch starts from.
Result<std::string> choose_base(const fs::path& top, const std::optional<std::string>& requested) {
  // A base made only of whitespace counts as none.
  if (requested) {
    std::string trimmed(utf8::trim(*requested));
    if (!trimmed.empty()) return trimmed;
  }
  // An absent origin/HEAD moves on to the current branch.
  auto origin = checkpoint::run_git_optional(top, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"});
  if (!origin) return std::unexpected(std::move(origin.error()));
  if (*origin) {
    const std::string& text = **origin;
    // "origin/main" becomes the local "main" when refs/heads/main exists; otherwise the remote
    // name is kept.
    if (text.size() >= 7 && text.starts_with("origin/")) {
      std::string local = text.substr(7);
      auto exists = branch_exists(top, local);
      if (!exists) return std::unexpected(std::move(exists.error()));
      return *exists ? local : text;
    }
    return text;
  }
  auto current = checkpoint::run_git_optional(top, {"branch", "--show-current"});
  if (!current) return std::unexpected(std::move(current.error()));
  // A detached HEAD shows no current branch, so control falls through to HEAD.
  if (*current && !(*current)->empty()) return std::move(**current);
  // Fails in a repository without commits; otherwise the literal "HEAD" is the base.
  auto head = checkpoint::run_git_trimmed(top, {"rev-parse", "--verify", "HEAD"});
  if (!head) return std::unexpected(std::move(head.error()));
  return std::string("HEAD");
}

}  // namespace

// "Fix the Login-bug, now!" gives pieces fix, the, login, bug and now, so the slug is
// "fix-the-login-bug-now"; bytes outside ASCII letters and digits act as separators.
std::string slugify(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) pieces.push_back(std::move(piece));
    piece.clear();
  };
  for (char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      flush();
      continue;
    }
    piece.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  flush();
  std::string slug;
  for (std::size_t i = 0; i < pieces.size() && i < 6; ++i) {
    if (i > 0) slug += '-';
    slug += pieces[i];
  }
  // The cut is at 48 bytes, which may fall in the middle of a piece.
  if (slug.size() > 48) slug.resize(48);
  if (slug.empty()) slug = "new-worktree";
  return slug;
}

Result<bool> branch_exists(const fs::path& root, std::string_view branch) {
  // With --quiet, show-ref exits 0 when the ref exists and 1 when it does not; any other status is
  // a failure.
  const std::string args[] = {"show-ref", "--verify", "--quiet", "refs/heads/" + std::string(branch)};
  auto out = checkpoint::git_output(root, args);
  if (!out) return std::unexpected(start_failure(out.error(), "failed to inspect Git branches"));
  if (out->status.code() == 0) return true;
  if (out->status.code() == 1) return false;
  return fail(checkpoint::git_failure_message(*out));
}

Result<CreatedWorktree> create(const fs::path& project_path, const Uuid& project_id, const Uuid& session_id,
                               const std::string& prompt, const std::optional<std::string>& base_branch) {
  auto dot_orvo = platform::dot_orvo_dir();
  if (!dot_orvo) return fail("could not locate the home directory for ~/.orvo/worktrees");
  const fs::path root = *dot_orvo / "worktrees";

  std::error_code ec;
  // The project and the repository top are both made real so relative_below compares matching
  // components.
  fs::path project = fs::canonical(project_path, ec);
  if (ec)
    return std::unexpected(
        os_error(ec, OsErrorText::description).context("could not open project " + project_path.string()));

  auto top_text = checkpoint::run_git_trimmed(project, {"rev-parse", "--show-toplevel"});
  if (!top_text) return std::unexpected(std::move(top_text.error()).context("new worktrees require a Git repository"));
  fs::path top = fs::canonical(std::string(utf8::trim(*top_text)), ec);
  if (ec)
    return std::unexpected(os_error(ec, OsErrorText::description).context("could not resolve the Git repository root"));

  // The project's place inside the repository, repeated inside the new worktree to find its
  // folder.
  auto relative = relative_below(project, top);
  if (!relative) return fail("the project is outside its Git repository root");

  auto base = choose_base(top, base_branch);
  if (!base) return std::unexpected(std::move(base.error()));
  // "--end-of-options": a base that begins with "-" is a name here, never an option.
  if (auto ok = checkpoint::run_git_trimmed(top, {"rev-parse", "--verify", "--end-of-options", *base + "^{commit}"});
      !ok)
    return std::unexpected(std::move(ok.error()).context(fmt::format("base branch `{}` is unavailable", *base)));

  const fs::path dir = root / project_id.to_string();
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        os_error(ec, OsErrorText::description).context("could not create the worktree directory " + dir.string()));

  const std::string slug = slugify(prompt);
  // 101 candidates in order: the slug, then slug-2 through slug-100, then the slug with the first
  // 8 characters of the session id.
  std::vector<std::string> names{slug};
  for (int n = 2; n <= 100; ++n) names.push_back(fmt::format("{}-{}", slug, n));
  names.push_back(slug + "-" + session_id.simple().substr(0, 8));

  for (const std::string& name : names) {
    const fs::path path = dir / name;
    const std::string branch = "orvo/" + name;
    // Any existing entry at the path, including a dangling link, rules the name out.
    if (auto st = fs::symlink_status(path, ec); !ec && st.type() != fs::file_type::not_found) continue;
    auto taken = branch_exists(top, branch);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) continue;

    const std::string args[] = {"worktree", "add", "-b", branch, "--end-of-options", path.string(), *base};
    auto out = checkpoint::git_output(top, args);
    if (!out) return std::unexpected(start_failure(out.error(), "failed to execute git worktree add"));
    // A failed worktree add ends the attempt instead of trying the next name.
    if (!out->status.success()) return fail(checkpoint::git_failure_message(*out));

    fs::path folder = path / *relative;
    // The folder can be absent when the base commit does not contain the project's subfolder.
    if (!fs::is_directory(folder, ec))
      return fail("Git created the worktree, but its project directory is missing: " + folder.string());
    return CreatedWorktree{std::move(folder), branch};
  }
  return fail("could not allocate a unique Git worktree name");
}

}  // namespace orvo::worktree
