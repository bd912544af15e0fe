// Turn checkpoints: the snapshots around a turn and the choice of its diff base.

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/json.h"
#include "base/utf8.h"
#include "core/git/checkpoint.h"
#include "core/git/checkpoint_internal.h"

namespace orvo::checkpoint {
namespace {

constexpr std::string_view kTrailer = "Orvo-Turn-Start: ";

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The current branch as `head_symbolic_ref` gives it, taken from a probe of HEAD when
// that could tell: HEAD's full name is the branch, or "HEAD" itself when detached.
std::optional<std::string> head_branch(const Path& cwd, const detail::RepositoryProbe& repo) {
  if (!repo.full_name) return head_symbolic_ref(cwd);
  if (*repo.full_name == "HEAD") return std::nullopt;
  return repo.full_name;
}

}  // namespace

namespace detail {

std::vector<CheckpointFile> parse_numstat(std::string_view output) {
  std::vector<CheckpointFile> files;
  for (std::string_view raw : lines(output)) {
    std::string_view line = utf8::trim(raw);
    if (line.empty()) continue;
    auto tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) continue;
    auto tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    files.push_back({std::string(line.substr(tab2 + 1)), parse_turn_count(line.substr(0, tab1)).value_or(0),
                     parse_turn_count(line.substr(tab1 + 1, tab2 - tab1 - 1)).value_or(0)});
  }
  return files;
}

bool git_has_merge_base_option() {
  // Kept once git has told its version. A run that fails (no descriptor or process for
  // a moment) answers no for this merge alone, which the other way merges the same, and
  // git is asked again the next time.
  static std::atomic<int> known{-1};
  if (const int k = known.load(std::memory_order_acquire); k >= 0) return k == 1;
  auto out = process::run(process::Command("git", {"version"}));
  if (!out || !out->status.success()) return false;
  const bool has = [&] {
    // "git version 2.39.5"
    std::string_view text = out->stdout_bytes;
    auto pos = text.find_first_of("0123456789");
    if (pos == std::string_view::npos) return false;
    text.remove_prefix(pos);
    unsigned major = 0, minor = 0;
    auto r1 = std::from_chars(text.data(), text.data() + text.size(), major);
    if (r1.ec != std::errc{} || r1.ptr == text.data() + text.size() || *r1.ptr != '.') return false;
    auto r2 = std::from_chars(r1.ptr + 1, text.data() + text.size(), minor);
    if (r2.ec != std::errc{}) return false;
    return major > 2 || (major == 2 && minor >= 40);
  }();
  known.store(has ? 1 : 0, std::memory_order_release);
  return has;
}

Result<std::string> merge_onto(const Path& cwd, const std::string& base, const std::string& ours,
                               const std::string& theirs, MergeMode mode) {
  if (mode == MergeMode::automatic)
    mode = git_has_merge_base_option() ? MergeMode::merge_base_option : MergeMode::synthetic_commits;
  Result<std::string> out;
  if (mode == MergeMode::merge_base_option) {
    out = run_git(cwd, {"merge-tree", "--write-tree", "--merge-base", base, ours, theirs});
  } else {
    // Two commits holding the trees of both sides, each with `base` as its only parent:
    // their one best common ancestor is `base`, so git merges exactly as with the option.
    auto index = private_index_path(cwd, false);
    if (!index) return std::unexpected(std::move(index.error()));
    std::string sides[2];
    const std::string* trees[2] = {&ours, &theirs};
    for (int i = 0; i < 2; ++i) {
      const std::string args[] = {"commit-tree", *trees[i] + "^{tree}", "-p", base, "-m", "Orvo turn diff merge side"};
      auto commit = commit_tree(cwd, *index, args);
      if (!commit) return std::unexpected(std::move(commit.error()));
      sides[i] = std::string(utf8::trim(*commit));
    }
    out = run_git(cwd, {"merge-tree", "--write-tree", sides[0], sides[1]});
  }
  if (!out) return out;
  auto all = lines(*out);
  std::string tree = all.empty() ? std::string() : std::string(utf8::trim(all.front()));
  if (tree.empty()) return fail("git merge-tree returned no tree");
  return tree;
}

}  // namespace detail

std::string write_turn_start_metadata(const TurnStartMetadata& metadata) {
  json::Value refs = json::Value::object();
  for (const auto& [name, commit] : metadata.refs) refs.push(name, commit);
  json::Value root = json::Value::object();
  root.push("head", metadata.head ? json::Value(*metadata.head) : json::Value(nullptr));
  root.push("branch", metadata.branch ? json::Value(*metadata.branch) : json::Value(nullptr));
  root.push("refs", std::move(refs));
  return json::to_string(root);
}

Result<TurnStartMetadata> read_turn_start_metadata(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().to_error());
  const json::Object* object = parsed->if_object();
  if (!object) return fail("invalid type: expected struct TurnStartMetadata", ErrorKind::invalid_data);
  TurnStartMetadata metadata;
  std::set<std::string_view> seen;
  bool has_refs = false;
  for (const auto& member : *object) {
    const bool known = member.key == "head" || member.key == "branch" || member.key == "refs";
    if (!known) continue;
    if (!seen.insert(member.key).second)
      return fail(fmt::format("duplicate field `{}`", member.key), ErrorKind::invalid_data);
    if (member.key == "refs") {
      const json::Object* refs = member.value.if_object();
      if (!refs) return fail("invalid type for `refs`: expected a map", ErrorKind::invalid_data);
      for (const auto& ref : *refs) {
        const std::string* commit = ref.value.if_string();
        if (!commit) return fail("invalid type in `refs`: expected a string", ErrorKind::invalid_data);
        metadata.refs[ref.key] = *commit;
      }
      has_refs = true;
      continue;
    }
    auto& field = member.key == "head" ? metadata.head : metadata.branch;
    if (member.value.is_null()) continue;
    const std::string* value = member.value.if_string();
    if (!value)
      return fail(fmt::format("invalid type for `{}`: expected a string", member.key), ErrorKind::invalid_data);
    field = *value;
  }
  if (!has_refs) return fail("missing field `refs`", ErrorKind::invalid_data);
  return metadata;
}

namespace {

// Tab-separated fields of a trimmed line.
std::vector<std::string_view> tab_fields(std::string_view raw) {
  std::string_view line = utf8::trim(raw);
  std::vector<std::string_view> fields;
  while (true) {
    auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return fields;
}

// The target of each annotated tag seen at a turn start when that is a commit, else the
// empty text, by repository (its common git directory) and tag id. A tag's content never
// changes for its id, so an entry never goes stale;
// only replacement refs could make git report another target, and a repository with any
// of those is always read in full. Finding a tag's target means reading the tag, which
// is most of what a listing costs in a repository with many tags.
class TagTargetCache {
 public:
  std::optional<std::string> find(const std::string& repository, std::string_view tag) const {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(key(repository, tag));
    if (it == targets_.end()) return std::nullopt;
    return it->second;
  }
  void insert(const std::string& repository, std::string_view tag, std::string_view commit) {
    std::lock_guard lock(mutex_);
    if (targets_.size() >= kMaxEntries) targets_.clear();
    targets_.insert_or_assign(key(repository, tag), std::string(commit));
  }

 private:
  static std::string key(const std::string& repository, std::string_view tag) {
    std::string k = repository;
    k += '\0';
    k += tag;
    return k;
  }

  static constexpr std::size_t kMaxEntries = 1 << 17;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> targets_;
};

TagTargetCache& tag_target_cache() {
  static TagTargetCache cache;
  return cache;
}

struct StartRefs {
  std::map<std::string, std::string> refs;  // as TurnStartMetadata::refs
  bool previous_exists = false;
};

// Every branch, remote branch and tag that is or peels to a commit, and whether
// `previous` does. The refs are listed with their types; when every annotated tag among
// them was seen before, that is all. Otherwise they are listed again with the tags'
// targets, which are kept for the next time.
Result<StartRefs> list_start_refs(const Path& cwd, const detail::RepositoryProbe& repo, const std::string& previous) {
  const std::string repository =
      (Path(repo.common_dir).is_absolute() ? Path(repo.common_dir) : cwd / repo.common_dir).lexically_normal().string();
  TagTargetCache& cache = tag_target_cache();
  // Where git keeps replacement refs ("refs/replace/" unless the environment moves them).
  const char* base = std::getenv("GIT_REPLACE_REF_BASE");
  std::string replace_refs = base && *base ? base : "refs/replace/";
  if (!replace_refs.ends_with('/')) replace_refs += '/';
  auto is_replacement = [&](std::string_view name) { return name.starts_with(replace_refs); };
  auto add = [&](StartRefs& found, std::string_view name, std::string_view commit) {
    if (name.empty() || commit.empty()) return;
    if (name == previous) found.previous_exists = true;
    else found.refs[std::string(name)] = std::string(commit);
  };

  StartRefs found;
  auto typed = run_git(cwd, {"for-each-ref", "--format=%(refname)%09%(objecttype)%09%(objectname)", "refs/heads",
                             "refs/remotes", "refs/tags", replace_refs, previous});
  if (!typed) return std::unexpected(std::move(typed.error()));
  bool complete = true;
  for (std::string_view raw : detail::lines(*typed)) {
    auto fields = tab_fields(raw);
    if (fields.size() < 3) continue;
    if (is_replacement(fields[0])) {
      complete = false;
      break;
    }
    if (fields[1] == "commit") {
      add(found, fields[0], fields[2]);
    } else if (fields[1] == "tag") {
      auto target = cache.find(repository, fields[2]);
      if (!target) {
        complete = false;
        break;
      }
      add(found, fields[0], *target);
    }
  }
  if (complete) return found;

  found = StartRefs{};
  auto listing = run_git(
      cwd, {"for-each-ref", "--format=%(refname)%09%(objecttype)%09%(objectname)%09%(*objecttype)%09%(*objectname)",
            "refs/heads", "refs/remotes", "refs/tags", replace_refs, previous});
  if (!listing) return std::unexpected(std::move(listing.error()));
  bool replaced = false;
  std::vector<std::pair<std::string_view, std::string_view>> tags;
  for (std::string_view raw : detail::lines(*listing)) {
    auto fields = tab_fields(raw);
    if (fields.size() < 3) continue;
    fields.resize(std::max<std::size_t>(fields.size(), 5));
    if (is_replacement(fields[0])) {
      replaced = true;
      continue;
    }
    std::string_view commit;
    if (fields[1] == "commit") commit = fields[2];
    else if (fields[3] == "commit") commit = fields[4];
    if (fields[1] == "tag" && !fields[2].empty()) tags.emplace_back(fields[2], commit);
    add(found, fields[0], commit);
  }
  if (!replaced)
    for (const auto& [tag, commit] : tags) cache.insert(repository, tag, commit);
  return found;
}

}  // namespace

Result<void> capture_turn_start(const Path& cwd, const Uuid& task, std::uint64_t turn) {
  auto repo = detail::probe_repository(cwd, "HEAD");
  if (!repo) return {};
  TurnStartMetadata metadata;
  metadata.head = repo->commit;
  metadata.branch = head_branch(cwd, *repo);

  // The previous turn's end ref is asked for in the same run; it is no part of the metadata.
  const std::string start = turn_start_ref(task, turn);
  const std::string previous = turn_ref(task, turn == 0 ? 0 : turn - 1);
  auto listing = list_start_refs(cwd, *repo, previous);
  if (!listing) return std::unexpected(std::move(listing.error()));
  const bool previous_exists = listing->previous_exists;
  metadata.refs = std::move(listing->refs);

  std::string message = "Orvo turn start snapshot\n\n" + std::string(kTrailer) + write_turn_start_metadata(metadata);
  std::vector<std::string> parents;
  std::set<std::string> listed;
  if (metadata.head) {
    parents.push_back(*metadata.head);
    listed.insert(*metadata.head);
  }
  for (const auto& [name, commit] : metadata.refs)
    if (listed.insert(commit).second) parents.push_back(commit);

  auto commit = detail::snapshot_worktree(cwd, *repo, metadata.head, message, parents, detail::IndexSeed::user_index);
  if (!commit) return std::unexpected(std::move(commit.error()));

  std::string script = "update " + start + " " + *commit + "\n";
  if (!previous_exists) script += "update " + previous + " " + *commit + "\n";
  return update_refs(cwd, script);
}

namespace {

struct FoundCommit {
  std::string id;
  std::string message;
};

// Each revision + "^{commit}" looked up in one run of `git cat-file --batch`: the commit's
// id and message, or none where the revision names no commit.
Result<std::vector<std::optional<FoundCommit>>> find_commits(const Path& cwd, std::span<const std::string> revisions) {
  std::string input;
  for (const auto& revision : revisions) input += revision + "^{commit}\n";
  const std::string args[] = {"cat-file", "--batch"};
  auto out = git_output(cwd, args, {}, input);
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->status.success()) return fail(git_failure_message(*out));
  // Per revision: "<id> <type> <size>\n<object>\n", or "<revision> missing\n".
  std::string_view text = out->stdout_bytes;
  std::vector<std::optional<FoundCommit>> found;
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    auto newline = text.find('\n');
    if (newline == std::string_view::npos) return fail("git cat-file stopped early");
    std::string_view header = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    auto first = header.find(' ');
    auto second = header.rfind(' ');
    std::size_t size = 0;
    if (first == std::string_view::npos || first == second ||
        header.substr(first + 1, second - first - 1) != "commit" ||
        std::from_chars(header.data() + second + 1, header.data() + header.size(), size).ec != std::errc{}) {
      found.emplace_back();
      continue;
    }
    if (text.size() < size + 1) return fail("git cat-file stopped early");
    std::string_view object = text.substr(0, size);
    text.remove_prefix(size + 1);
    // The message follows the header lines and a blank line, as `git show -s --format=%B` prints it.
    auto blank = object.find("\n\n");
    std::string_view message = blank == std::string_view::npos ? std::string_view() : object.substr(blank + 2);
    found.push_back(FoundCommit{std::string(header.substr(0, first)), utf8::lossy(message)});
  }
  return found;
}

// The commit that turn n's changes are counted from (see capture_turn); `start` is the
// turn-start snapshot that `start_ref` names.
Result<std::string> choose_diff_base(const Path& cwd, const std::string& start_ref, const FoundCommit& start,
                                     const std::optional<std::string>& current_branch,
                                     const std::optional<std::string>& current_head) {
  std::optional<std::string_view> json_text;
  for (std::string_view line : detail::lines(start.message)) {
    if (line.starts_with(kTrailer)) {
      json_text = line.substr(kTrailer.size());
      break;
    }
  }
  if (!json_text) return fail("turn starting checkpoint metadata is unavailable");
  auto metadata = read_turn_start_metadata(*json_text);
  if (!metadata)
    return std::unexpected(std::move(metadata.error()).context("invalid turn starting checkpoint metadata"));

  // The turn stayed where it started: the start snapshot is the base.
  const bool in_place = (!metadata->branch && !current_branch && metadata->head == current_head) ||
                        (metadata->branch && current_branch && *metadata->branch == *current_branch);
  if (in_place) return start.id;

  // The branch changed or a detached HEAD moved: find where the new line of work began.
  std::string candidate;
  auto empty_base = [&] { return commit_for_tree(cwd, kEmptyTree, "Orvo empty turn diff base"); };
  if (auto it = current_branch ? metadata->refs.find(*current_branch) : metadata->refs.end();
      it != metadata->refs.end()) {
    candidate = it->second;
  } else if (!current_head) {
    auto c = empty_base();
    if (!c) return c;
    candidate = *c;
  } else {
    auto fresh = run_git(cwd, {"rev-list", "--first-parent", "--reverse", *current_head, "--not", start_ref});
    if (!fresh) return fresh;
    std::optional<std::string_view> first;
    for (std::string_view line : detail::lines(*fresh)) {
      if (!utf8::trim(line).empty()) {
        first = utf8::trim(line);
        break;
      }
    }
    if (!first) {
      candidate = *current_head;
    } else if (auto parent = resolve_commit(cwd, std::string(*first) + "^1")) {
      candidate = *parent;
    } else {
      auto c = empty_base();
      if (!c) return c;
      candidate = *c;
    }
  }

  // Carry the uncommitted changes of the turn start onto the candidate.
  if (!metadata->head) return candidate;
  if (candidate == *metadata->head) return start.id;
  auto changed = run_git(cwd, {"diff", "--name-only", *metadata->head, start_ref});
  if (!changed) return changed;
  if (utf8::trim(*changed).empty()) return candidate;
  auto tree = detail::merge_onto(cwd, *metadata->head, candidate, start_ref);
  if (!tree) return tree;
  return commit_for_tree(cwd, *tree, "Orvo turn diff base");
}

}  // namespace

Result<Checkpoint> capture_turn(const Path& cwd, const Uuid& task, std::uint64_t turn) {
  Checkpoint checkpoint;
  checkpoint.turn_count = turn;
  checkpoint.git_ref = turn_ref(task, turn);
  auto repo = detail::probe_repository(cwd, "HEAD");
  if (!repo) {
    checkpoint.status = CheckpointStatus::unavailable;
    checkpoint.created_at = now_seconds();
    return checkpoint;
  }
  const auto branch = head_branch(cwd, *repo);
  const auto& current_head = repo->commit;

  auto commit = detail::snapshot_worktree(cwd, *repo, current_head, "Orvo worktree snapshot", {},
                                          detail::IndexSeed::user_index);
  if (!commit) return std::unexpected(std::move(commit.error()));
  // The turn ref is written whatever happens after the snapshot; the diff ref, when there
  // is one, goes in the same run of git.
  const std::string turn_line = "update " + checkpoint.git_ref + " " + *commit + "\n";
  auto fail_after_snapshot = [&](Error error) -> Result<Checkpoint> {
    if (auto r = update_refs(cwd, turn_line); !r) return std::unexpected(std::move(r.error()));
    return std::unexpected(std::move(error));
  };

  if (turn > 0) {
    const std::string start_ref = turn_start_ref(task, turn);
    std::string base_ref = turn_ref(task, turn - 1);
    const std::string wanted[] = {start_ref, base_ref};
    auto found = find_commits(cwd, wanted);
    if (!found) return fail_after_snapshot(std::move(found.error()));
    std::string script = turn_line;
    bool has_base = (*found)[1].has_value();
    if (const auto& start = (*found)[0]) {
      auto base = choose_diff_base(cwd, start_ref, *start, branch, current_head);
      if (!base) return fail_after_snapshot(std::move(base.error()));
      base_ref = turn_diff_ref(task, turn);
      script += "update " + base_ref + " " + *base + "\n";
      has_base = true;
    }
    if (auto r = update_refs(cwd, script); !r) return fail_after_snapshot(std::move(r.error()));
    if (has_base) {
      auto numstat = run_git(cwd, {"diff", "--numstat", base_ref, checkpoint.git_ref, "--", "."});
      if (!numstat) return std::unexpected(std::move(numstat.error()));
      checkpoint.files = detail::parse_numstat(*numstat);
      for (const auto& f : checkpoint.files) {
        checkpoint.additions += f.additions;
        checkpoint.deletions += f.deletions;
      }
    }
  } else if (auto r = update_refs(cwd, turn_line); !r) {
    return std::unexpected(std::move(r.error()));
  }
  checkpoint.status = CheckpointStatus::ready;
  checkpoint.created_at = now_seconds();
  return checkpoint;
}

}  // namespace orvo::checkpoint
