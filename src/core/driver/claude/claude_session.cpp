/*
 * Reads Claude Code's JSON-lines transcripts from disk and derives from them a task's title and
 * resume point, the uuid that closes a given turn, and forked copies cut off at a message.
 * session_metadata and message_id_for_turn locate the root with projects_dir. They and
 * fork_session_at_turn then go through load: find_transcript picks the session's file in one of
 * the root's project folders, and read_transcript parses its lines. active_entries and
 * active_chain narrow those lines to main-conversation entries and to the branch that ends last. A
 * fork gives every copied entry a new uuid through an old-to-new map, builds the whole text first,
 * and writes it through NewFile, which deletes the new file unless closing it succeeded.
 */
#include "core/driver/claude/claude_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "base/uuid.h"
#include "core/driver/text.h"
#include "platform/user.h"

namespace orvo::driver::claude {
namespace fs = std::filesystem;

namespace {

// An entry counts only when it has one of these five types, has a string uuid and is not marked
// isSidechain, with a missing isSidechain counting as false. Title and content-replacement entries
// therefore never join a chain or a fork's copied set.
bool is_active(const json::Value& entry) {
  return type_is(entry, {"user", "system", "progress", "assistant", "attachment"}) && entry.find_text("uuid") &&
         !entry.find_bool("isSidechain").value_or(false);
}

// Session and message ids are refused with this before any file is looked up or named after them.
bool is_uuid(std::string_view text) { return Uuid::parse(text).has_value(); }

// The path is kept beside the entries so a fork can be written into the same project folder as its
// source.
struct Transcript {
  fs::path path;
  std::vector<json::Value> entries;
};

// Either step's error is passed on unchanged.
Result<Transcript> load(const fs::path& root, std::string_view session_id) {
  auto path = find_transcript(root, session_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto entries = read_transcript(*path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return Transcript{std::move(*path), std::move(*entries)};
}

// Does a "user" entry start a new turn: a real prompt, not a tool result or a meta note.
bool starts_turn(const json::Value& entry) {
  // A meta note is never a prompt, whatever its content.
  if (entry.find_bool("isMeta").value_or(false)) return false;
  const json::Value* message = entry.find("message");
  if (!message || !message->is_object()) return false;
  const json::Value* content = message->find("content");
  if (!content) return false;
  // Content given as a plain string is a typed prompt.
  if (content->is_string()) return true;
  const json::Array* blocks = content->if_array();
  // A missing, non-array or empty content list does not start a turn.
  if (!blocks || blocks->empty()) return false;
  for (const json::Value& block : *blocks) {
    // One tool_result block anywhere marks the whole entry as a tool answer, so blocks [text,
    // tool_result] give false.
    if (block.is_object() && type_is(block, {"tool_result"})) return false;
  }
  return true;
}

// "2025-01-02T03:04:05.678Z"
std::string rfc3339_millis_now() {
  // This is wall-clock time in UTC. The milliseconds are truncated, not rounded: a tv_nsec of
  // 678,999,999 gives .678.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::gmtime_r(&ts.tv_sec, &tm);
  // The format yields 24 characters for four-digit years, so the buffer leaves ample room.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1'000'000));
  return buf;
}

// Repeated keys collapse into one member at the first key's place with the last value,
// so a copied entry never carries a key twice.
void collapse_repeated_keys(json::Value& v) {
  // Arrays are walked element by element, and scalars fall through unchanged.
  if (json::Array* items = v.if_array()) {
    for (json::Value& item : *items) collapse_repeated_keys(item);
    return;
  }
  json::Object* members = v.if_object();
  if (!members) return;
  json::Object merged;
  merged.reserve(members->size());
  // The map records each key's index in merged, so a repeat overwrites in place: {a:1,b:2,a:3}
  // becomes {a:3,b:2}.
  std::unordered_map<std::string, std::size_t> at;
  for (json::Member& m : *members) {
    // Nested values are collapsed before their member is moved into merged.
    collapse_repeated_keys(m.value);
    auto [it, fresh] = at.emplace(m.key, merged.size());
    if (fresh) merged.push_back(std::move(m));
    else merged[it->second].value = std::move(m.value);
  }
  *members = std::move(merged);
}

// Removes the key; the object's last member takes its place.
void swap_remove(json::Object& members, std::string_view key) {
  // Only the first match is removed, and order is not kept: removing b from [a,b,c,d] leaves
  // [a,d,c].
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key != key) continue;
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    return;
  }
}

// An exclusively created file that is removed again unless the writing completed.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // Closes a descriptor still open and deletes the created path unless finish succeeded. Removal
  // errors are ignored, and nothing is removed when create never succeeded.
  ~NewFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_ && !path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  Result<void> create(fs::path path) {
    int fd;
    // O_EXCL makes creation fail if the name already exists, so no existing file is overwritten.
    // Mode 0600 limits access to the owner, and the open is retried while a signal interrupts it.
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
      return std::unexpected(
          os_error(errno, OsErrorText::description).context("could not create Claude session fork " + path.string()));
    fd_ = fd;
    path_ = std::move(path);
    return {};
  }
  Result<void> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      // A write that returns zero is reported as EIO instead of looping on it.
      if (n <= 0)
        return std::unexpected(
            os_error(n < 0 ? errno : EIO, OsErrorText::description).context("could not write Claude session fork"));
      // Short writes advance past the bytes written, and the loop continues with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Result<void> finish() {
    // fd_ is cleared before closing so the destructor never closes the same descriptor again, even
    // when close reports an error.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR)
      return std::unexpected(os_error(errno, OsErrorText::description).context("could not write Claude session fork"));
    // kept_ is set only past the check above; any other close error leaves the file for the
    // destructor to remove.
    kept_ = true;
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

Result<fs::path> projects_dir() {
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir) return fs::path(dir) / "projects";
  auto home = platform::home_dir();
  // With no home directory there is no other fallback, so every lookup through this root fails.
  if (!home) return fail("Claude's configuration directory could not be located", ErrorKind::not_found);
  return *home / ".claude" / "projects";
}

Result<fs::path> find_transcript(const fs::path& root, std::string_view session_id) {
  // The id is joined into a file name below, so it must parse as a UUID first.
  if (!is_uuid(session_id)) return fail("Claude returned an invalid session ID", ErrorKind::invalid_input);
  std::string file_name = std::string(session_id) + ".jsonl";
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    return std::unexpected(
        Error(ec.message(), ErrorKind::io).context("could not read Claude's session directory at " + root.string()));
  }
  // Each entry of root is tried in directory order and the first non-empty match wins. An
  // iteration error ends the search as not found.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path candidate = it->path() / file_name;
    std::error_code size_ec;
    // A missing file, a root entry that is not a folder and an empty file all fail this test, and
    // the search moves on.
    auto size = fs::file_size(candidate, size_ec);  // follows links
    if (!size_ec && size != 0) return candidate;
  }
  return fail("Claude session " + std::string(session_id) + " was not found on disk", ErrorKind::not_found);
}

Result<std::vector<json::Value>> read_transcript(const fs::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return std::unexpected(
        os_error(errno, OsErrorText::description).context("could not open Claude session " + path.string()));

  std::vector<json::Value> entries;
  // A trailing CR is stripped so CRLF lines parse. A line that fails to parse is dropped without
  // ending the read.
  auto take = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto v = json::parse(line)) entries.push_back(std::move(*v));
  };
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a read error: what was read stands
    // pending carries the unterminated tail of the previous read, so a line split across two reads
    // is joined before it is parsed.
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    bool bad_text = false;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      // The first line that is not valid UTF-8 stops everything: entries parsed before it are
      // returned, and nothing after it is read.
      if (!utf8::is_valid(line)) {
        bad_text = true;
        break;
      }
      take(line);
    }
    if (bad_text) {
      pending.clear();
      ::close(fd);
      return entries;
    }
    // Drops the lines already handled and keeps the partial last line for the next read.
    pending.erase(0, start);
  }
  ::close(fd);
  // A last line with no newline is still taken when it is valid UTF-8.
  if (!pending.empty() && utf8::is_valid(pending)) take(pending);
  return entries;
}

EntryRefs active_entries(const std::vector<json::Value>& entries) {
  EntryRefs out;
  for (const json::Value& e : entries)
    if (is_active(e)) out.push_back(std::cref(e));
  return out;
}

EntryRefs active_chain(const std::vector<json::Value>& entries) {
  EntryRefs active = active_entries(entries);
  if (active.empty()) return {};
  std::unordered_map<std::string_view, const json::Value*> by_uuid;
  // Dereferencing is sound because is_active required a string uuid. When a uuid repeats, the
  // later entry in file order is kept.
  for (const json::Value& e : active) by_uuid[*e.find_text("uuid")] = &e;

  EntryRefs chain;
  std::unordered_set<const json::Value*> seen;
  // The walk starts at the last active entry in file order and follows parentUuid back. It stops
  // at a missing or non-string parent, at a parent that is not active such as a sidechain entry,
  // or at a revisited entry.
  const json::Value* current = &active.back().get();
  for (;;) {
    chain.push_back(std::cref(*current));
    seen.insert(current);
    const std::string* parent = current->find_text("parentUuid");
    if (!parent) break;
    auto it = by_uuid.find(*parent);
    if (it == by_uuid.end() || seen.contains(it->second)) break;
    current = it->second;
  }
  // The walk collects entries leaf first, so reversing gives root first: C→B→A becomes A, B, C.
  return EntryRefs(chain.rbegin(), chain.rend());
}

Result<SessionMetadata> session_metadata(std::string_view session_id) {
  auto root = projects_dir();
  if (!root) return std::unexpected(std::move(root.error()));
  auto transcript = load(*root, session_id);
  if (!transcript) return std::unexpected(std::move(transcript.error()));

  SessionMetadata meta;
  EntryRefs chain = active_chain(transcript->entries);
  // The chain is scanned from its end, skipping trailing progress, system and attachment entries.
  // resume_point stays empty when the chain holds no user or assistant entry.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (type_is(*it, {"assistant", "user"})) {
      meta.resume_point = *it->get().find_text("uuid");
      break;
    }
  }
  // Titles come from the whole file, not the chain. Each non-empty trimmed title replaces the one
  // before, so the last one in file order wins, custom or AI alike.
  for (const json::Value& e : transcript->entries) {
    const json::Value* offer = nullptr;
    if (type_is(e, {"custom-title"})) offer = e.find("customTitle");
    else if (type_is(e, {"ai-title"})) offer = e.find("aiTitle");
    if (!offer || !offer->is_string()) continue;
    auto trimmed = utf8::trim(offer->as_string());
    if (!trimmed.empty()) meta.title = std::string(trimmed);
  }
  return meta;
}

Result<std::string> message_id_for_turn(std::string_view session_id, std::uint64_t turn) {
  auto root = projects_dir();
  if (!root) return std::unexpected(std::move(root.error()));
  // Turns count from 1, so 0 is refused before any file is read.
  if (turn == 0) return fail("Claude has no native turn at that checkpoint", ErrorKind::invalid_input);
  auto transcript = load(*root, session_id);
  if (!transcript) return std::unexpected(std::move(transcript.error()));

  std::vector<std::string> turns;
  // Each prompt opens a slot with its uuid, and each later user or assistant entry overwrites that
  // slot. Prompt P1, assistant A1, tool result U1, assistant A2, prompt P2, assistant A3 give [A2,
  // A3], so turn 2 yields A3. Entries before the first prompt are ignored.
  for (const json::Value& e : active_chain(transcript->entries)) {
    if (type_is(e, {"user"}) && starts_turn(e)) turns.push_back(*e.find_text("uuid"));
    else if (!turns.empty() && type_is(e, {"assistant", "user"})) turns.back() = *e.find_text("uuid");
  }
  if (turns.size() < turn) return fail("Claude's message checkpoint for that turn was not found", ErrorKind::not_found);
  // Here turn is between 1 and turns.size(), so the index is in range.
  return turns[turn - 1];
}

Result<ClaudeForkResult> fork_session_at_turn(const fs::path& root, std::string_view session_id,
                                              std::string_view message_id, std::string_view title) {
  if (!is_uuid(session_id)) return fail("Claude returned an invalid session ID", ErrorKind::invalid_input);
  if (!is_uuid(message_id)) return fail("Claude returned an invalid message checkpoint", ErrorKind::invalid_input);
  auto transcript = load(root, session_id);
  if (!transcript) return std::unexpected(std::move(transcript.error()));

  // Replacements recorded for this session are gathered from anywhere in the file and written out
  // as one entry under the new session id.
  json::Array replacements;
  for (const json::Value& e : transcript->entries) {
    if (!e.is_object() || !type_is(e, {"content-replacement"})) continue;
    const std::string* owner = e.find_text("sessionId");
    if (!owner || *owner != session_id) continue;
    if (const json::Value* list = e.find("replacements"); list && list->is_array())
      for (const json::Value& r : list->as_array()) replacements.push_back(r);
  }

  // The cut follows file order of active entries, not the chain: every active entry written before
  // the target is copied, even from another branch.
  EntryRefs active = active_entries(transcript->entries);
  std::size_t target = active.size();
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (*active[i].get().find_text("uuid") == message_id) {
      target = i;
      break;
    }
  }
  if (target == active.size()) {
    return fail("Claude message checkpoint " + std::string(message_id) + " is missing from the session",
                ErrorKind::not_found);
  }
  EntryRefs copied(active.begin(), active.begin() + static_cast<std::ptrdiff_t>(target) + 1);

  ClaudeForkResult result;
  std::vector<std::string> new_uuids;
  std::unordered_map<std::string, const json::Value*> by_old;
  // Every copied entry gets a fresh uuid in message_ids, progress entries included.
  for (const json::Value& e : copied) {
    const std::string& old = *e.find_text("uuid");
    new_uuids.push_back(Uuid::new_v4().to_string());
    result.message_ids[old] = new_uuids.back();
    by_old[old] = &e;
  }

  // Progress entries are left out of the new file, and a cut holding nothing else is refused.
  std::vector<std::size_t> written;
  for (std::size_t i = 0; i < copied.size(); ++i)
    if (!type_is(copied[i], {"progress"})) written.push_back(i);
  if (written.empty()) {
    return fail("Claude session " + std::string(session_id) + " has no messages to rewind", ErrorKind::not_found);
  }

  result.session_id = Uuid::new_v4().to_string();
  const std::string fork_time = rfc3339_millis_now();

  // The new parent of an entry: its nearest copied ancestor that is not a progress entry.
  auto resolve_parent = [&](const json::Value& entry) -> json::Value {
    // Links are followed past skipped progress entries: for A ← P1 ← P2 ← B, with P1 and P2
    // progress, B's new parent is A's new uuid. A link outside the copied set, a non-string link
    // or a loop gives null, which makes the entry a root.
    const json::Value* link = entry.find("parentUuid");
    std::unordered_set<const json::Value*> passed;
    while (link && link->is_string()) {
      auto it = by_old.find(link->as_string());
      if (it == by_old.end()) return nullptr;
      if (!type_is(*it->second, {"progress"})) return result.message_ids.at(it->first);
      if (!passed.insert(it->second).second) return nullptr;  // progress entries linked in a loop
      link = it->second->find("parentUuid");
    }
    return nullptr;
  };

  std::string text;
  for (std::size_t n = 0; n < written.size(); ++n) {
    std::size_t i = written[n];
    const json::Value& source = copied[i];
    json::Value copy = source;
    // After collapsing, each key set or removed below exists at most once in the copy.
    collapse_repeated_keys(copy);
    const std::string& old = *source.find_text("uuid");
    copy.set("uuid", new_uuids[i]);
    copy.set("parentUuid", resolve_parent(source));
    json::Value logical = nullptr;
    // Kept only when it names a copied entry, else set to null. Unlike parentUuid, it is not
    // walked past progress entries.
    if (const std::string* lp = source.find_text("logicalParentUuid")) {
      if (auto it = result.message_ids.find(*lp); it != result.message_ids.end()) logical = it->second;
    }
    copy.set("logicalParentUuid", std::move(logical));
    copy.set("sessionId", result.session_id);
    // The last written entry, and any entry without a timestamp, get the fork time; every other
    // entry keeps its original time.
    if (n + 1 == written.size() || !source.find("timestamp")) copy.set("timestamp", fork_time);
    // Every copy joins the main conversation. forkedFrom records the source session and the
    // entry's old uuid.
    copy.set("isSidechain", false);
    json::Value from = json::Value::object();
    from.push("sessionId", std::string(session_id));
    from.push("messageUuid", old);
    copy.set("forkedFrom", std::move(from));
    // These four keys are dropped from each copy when present.
    for (std::string_view key : {"teamName", "agentName", "slug", "sourceToolAssistantUUID"})
      swap_remove(copy.as_object(), key);
    text += json::to_string(copy);
    text += '\n';
  }
  if (!replacements.empty()) {
    json::Value entry = json::Value::object();
    entry.push("type", "content-replacement");
    entry.push("sessionId", result.session_id);
    entry.push("replacements", std::move(replacements));
    entry.push("uuid", Uuid::new_v4().to_string());
    entry.push("timestamp", fork_time);
    text += json::to_string(entry);
    text += '\n';
  }
  {
    // A blank title falls back to a fixed default. This is the new file's only title entry, so
    // session_metadata on the fork returns it.
    auto trimmed = utf8::trim(title);
    json::Value entry = json::Value::object();
    entry.push("type", "custom-title");
    entry.push("sessionId", result.session_id);
    entry.push("customTitle", trimmed.empty() ? std::string("Orvo rewind") : std::string(trimmed));
    entry.push("uuid", Uuid::new_v4().to_string());
    entry.push("timestamp", fork_time);
    text += json::to_string(entry);
    text += '\n';
  }

  // The file is named after the new session id, in the source's project folder. Create, write and
  // close must each succeed, or NewFile's destructor removes the file when this function returns.
  NewFile file;
  if (auto r = file.create(transcript->path.parent_path() / (result.session_id + ".jsonl")); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = file.write_all(text); !r) return std::unexpected(std::move(r.error()));
  if (auto r = file.finish(); !r) return std::unexpected(std::move(r.error()));
  return result;
}

}  // namespace orvo::driver::claude
