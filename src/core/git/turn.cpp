// Turn checkpoints: the snapshots around a turn and the choice of its diff base.

#include <fmt/format.h>

#include <charconv>
#include <chrono>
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

std::string backquoted(std::string_view ref) { return fmt::format("`{}`", ref); }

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
  static const bool has = [] {
    auto out = process::run(process::Command("git", {"version"}));
    if (!out || !out->status.success()) return false;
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
    if (!value) return fail(fmt::format("invalid type for `{}`: expected a string", member.key), ErrorKind::invalid_data);
    field = *value;
  }
  if (!has_refs) return fail("missing field `refs`", ErrorKind::invalid_data);
  return metadata;
}

Result<void> capture_turn_start(const Path& cwd, const Uuid& task, std::uint64_t turn) {
  if (!is_git_worktree(cwd)) return {};
  TurnStartMetadata metadata;
  metadata.head = resolve_commit(cwd, "HEAD");
  metadata.branch = head_symbolic_ref(cwd);

  auto listing = run_git(cwd, {"for-each-ref",
                               "--format=%(refname)%09%(objecttype)%09%(objectname)%09%(*objecttype)%09%(*objectname)",
                               "refs/heads", "refs/remotes", "refs/tags"});
  if (!listing) return std::unexpected(std::move(listing.error()));
  for (std::string_view raw : detail::lines(*listing)) {
    std::string_view line = utf8::trim(raw);
    std::vector<std::string_view> fields;
    while (true) {
      auto tab = line.find('\t');
      fields.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    if (fields.size() < 3) continue;
    fields.resize(std::max<std::size_t>(fields.size(), 5));
    std::string_view commit;
    if (fields[1] == "commit") commit = fields[2];
    else if (fields[3] == "commit") commit = fields[4];
    else continue;
    if (fields[0].empty() || commit.empty()) continue;
    metadata.refs[std::string(fields[0])] = std::string(commit);
  }

  std::string message = "Orvo turn start snapshot\n\n" + std::string(kTrailer) + write_turn_start_metadata(metadata);
  std::vector<std::string> parents;
  std::set<std::string> listed;
  if (metadata.head) {
    parents.push_back(*metadata.head);
    listed.insert(*metadata.head);
  }
  for (const auto& [name, commit] : metadata.refs)
    if (listed.insert(commit).second) parents.push_back(commit);

  auto commit = snapshot_worktree(cwd, metadata.head, message, parents);
  if (!commit) return std::unexpected(std::move(commit.error()));

  const std::string start = turn_start_ref(task, turn);
  const std::string previous = turn_ref(task, turn == 0 ? 0 : turn - 1);
  std::string script = "update " + start + " " + *commit + "\n";
  if (!resolve_commit(cwd, previous)) script += "update " + previous + " " + *commit + "\n";
  return update_refs(cwd, script);
}

namespace {

// The commit that turn n's changes are counted from (see capture_turn).
Result<std::string> choose_diff_base(const Path& cwd, const std::string& start_ref,
                                     const std::optional<std::string>& current_branch,
                                     const std::optional<std::string>& current_head) {
  auto message = run_git(cwd, {"show", "-s", "--format=%B", start_ref});
  if (!message) return std::unexpected(std::move(message.error()));
  std::optional<std::string_view> json_text;
  for (std::string_view line : detail::lines(*message)) {
    if (line.starts_with(kTrailer)) {
      json_text = line.substr(kTrailer.size());
      break;
    }
  }
  if (!json_text) return fail("turn starting checkpoint metadata is unavailable");
  auto metadata = read_turn_start_metadata(*json_text);
  if (!metadata) return std::unexpected(std::move(metadata.error()).context("invalid turn starting checkpoint metadata"));

  auto start_snapshot = [&]() -> Result<std::string> {
    if (auto c = resolve_commit(cwd, start_ref)) return *c;
    return fail("turn starting checkpoint " + backquoted(start_ref) + " is unavailable");
  };

  // The turn stayed where it started: the start snapshot is the base.
  const bool in_place = (!metadata->branch && !current_branch && metadata->head == current_head) ||
                        (metadata->branch && current_branch && *metadata->branch == *current_branch);
  if (in_place) return start_snapshot();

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
  if (candidate == *metadata->head) return start_snapshot();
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
  if (!is_git_worktree(cwd)) {
    checkpoint.status = CheckpointStatus::unavailable;
    checkpoint.created_at = now_seconds();
    return checkpoint;
  }
  auto current_branch = head_symbolic_ref(cwd);
  auto current_head = resolve_commit(cwd, "HEAD");

  auto commit = snapshot_worktree(cwd, current_head, "Orvo worktree snapshot", {});
  if (!commit) return std::unexpected(std::move(commit.error()));
  if (auto r = run_git(cwd, {"update-ref", checkpoint.git_ref, *commit}); !r) return std::unexpected(std::move(r.error()));

  if (turn > 0) {
    const std::string start_ref = turn_start_ref(task, turn);
    std::string base_ref = turn_ref(task, turn - 1);
    if (resolve_commit(cwd, start_ref)) {
      auto base = choose_diff_base(cwd, start_ref, current_branch, current_head);
      if (!base) return std::unexpected(std::move(base.error()));
      base_ref = turn_diff_ref(task, turn);
      if (auto r = run_git(cwd, {"update-ref", base_ref, *base}); !r) return std::unexpected(std::move(r.error()));
    }
    if (resolve_commit(cwd, base_ref)) {
      auto numstat = run_git(cwd, {"diff", "--numstat", base_ref, checkpoint.git_ref, "--", "."});
      if (!numstat) return std::unexpected(std::move(numstat.error()));
      checkpoint.files = detail::parse_numstat(*numstat);
      for (const auto& f : checkpoint.files) {
        checkpoint.additions += f.additions;
        checkpoint.deletions += f.deletions;
      }
    }
  }
  checkpoint.status = CheckpointStatus::ready;
  checkpoint.created_at = now_seconds();
  return checkpoint;
}

}  // namespace orvo::checkpoint
