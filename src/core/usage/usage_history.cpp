// Scanning the agents' logs: the folders, the walk, the per-file cache and the line
// readers of Claude Code transcripts and Codex session logs.

#include "core/usage/usage_history.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "base/lines.h"
#include "base/utf8.h"
#include "core/store/atomic_file.h"
#include "core/usage/usage.h"
#include "platform/local_time.h"
#include "platform/user.h"

namespace orvo::usage_history {

using usage::saturating_sub;
using usage::wall_clock_ms;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A log file last modified more than this before the window's start is counted as skipped and
// never opened.
constexpr std::int64_t kCutoffMarginMs = 129'600'000;  // 36 hours
constexpr std::int64_t kDayMs = 86'400'000;
// In a replaying Codex log, a token_count event closer than this to the reference time is taken as
// part of the replayed burst and dropped.
constexpr std::int64_t kForkBurstMs = 1000;

// An unset or empty variable counts as absent.
std::optional<fs::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

struct Source {
  UsageProvider provider;
  std::string_view label;
  std::optional<fs::path> folder;
};

// Each agent's log folder is the variable's folder plus its subfolder when the variable is set,
// else the fallback under the home folder. It is none when neither is known, and scan then skips
// that agent. Example: CODEX_HOME=/x gives /x/sessions.
std::vector<Source> sources() {
  const auto home = platform::home_dir();
  auto folder = [&](const char* variable, std::string_view sub, std::string_view fallback) -> std::optional<fs::path> {
    if (auto dir = env_folder(variable)) return *dir / sub;
    if (home) return *home / fallback;
    return std::nullopt;
  };
  return {{UsageProvider::claude, "Claude Code", folder("CLAUDE_CONFIG_DIR", "projects", ".claude/projects")},
          {UsageProvider::codex, "Codex", folder("CODEX_HOME", "sessions", ".codex/sessions")}};
}

// Only a lower-case "jsonl" after the last dot counts: "a.jsonl" matches, but "a.JSONL" and
// "a.jsonl.bak" do not.
bool is_jsonl_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;  // ".jsonl" has no extension
  return name.substr(dot + 1) == "jsonl";
}

std::int64_t modified_ms(const struct stat& st) {
  // Whole milliseconds of the modification time; a time before 1970 becomes 0.
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return ms < 0 ? 0 : ms;
}

// Reads the file's lines into records; none when it is not a regular file, cannot be
// read or a line is not UTF-8. A line longer than kMaxLogLineBytes is skipped without
// being held.
std::optional<std::vector<UsageRecord>> read_log(const fs::path& path, UsageProvider provider) {
  // When the file cannot be opened, scan skips it without caching it, so the next scan tries it
  // again.
  auto fd = atomic_file::open_regular_file(path);
  if (!fd) return std::nullopt;
  std::vector<UsageRecord> records;
  LogReader reader(provider);
  // The splitter holds at most kMaxLogLineBytes of any one line; a longer line comes out as a
  // too_long frame.
  lines::Splitter splitter(kMaxLogLineBytes);
  std::vector<lines::Frame> frames;
  std::vector<char> buf(1 << 16);
  auto take = [&]() -> bool {
    for (const lines::Frame& f : frames) {
      if (f.kind == lines::Frame::Kind::too_long) continue;
      // A single line that is not UTF-8 discards the records of the whole file, not just that
      // line.
      if (!json::valid_utf8(f.text)) return false;
      reader.line(f.text, records);
    }
    // The frames are cleared after each batch, so each frame reaches the reader exactly once.
    frames.clear();
    return true;
  };
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing the file.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    splitter.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), frames);
    if (!take()) return std::nullopt;
  }
  // Flushes a last line that has no closing line feed.
  splitter.finish(frames);
  if (!take()) return std::nullopt;
  return records;
}

const std::string* text_member(const json::Value& object, std::string_view key) { return object.find_text(key); }

}  // namespace

// Caps at 2^64 - 1 instead of wrapping around to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Example: 1234 stored as an unsigned integer comes back exactly and 12.9 gives 12. -5, NaN, a
// string or a missing value give 0, and 1e30 gives the maximum.
std::uint64_t token_count(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return 0;
  if (value->kind() == json::Kind::u64) return value->as_u64();
  const auto d = value->number_f64();
  if (!d || !std::isfinite(*d) || *d <= 0.0) return 0;
  // This constant is 2^64 exactly, the first double that the conversion below could not hold.
  if (*d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*d);
}

std::optional<std::int64_t> timestamp_ms(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return usage::rfc3339_millis(value->as_string());
}

// ------------------------------------------------------------------ line readers

struct LogReader::State {
  // Fork state of one Codex log, moved by codex_meta and codex_usage. plain counts everything.
  // forked and forked_without_time mean the first session_meta carried a fork marker. replaying
  // drops the burst of token_count events that follows another session's meta, and counting keeps
  // every later record.
  enum class Fork : std::uint8_t { plain, forked, forked_without_time, replaying, counting };

  UsageProvider provider;
  // Claude Code
  std::unordered_set<std::string> keys;
  // Codex
  std::string session_id, cwd, model, last_usage;
  bool meta_seen = false;
  Fork fork = Fork::plain;
  // Time of the last relevant session_meta or of the last dropped replayed event; the kForkBurstMs
  // gap is measured from it.
  std::int64_t reference_ms = 0;

  void claude_line(std::string_view text, std::vector<UsageRecord>& out);
  void codex_line(std::string_view text, std::vector<UsageRecord>& out);
  void codex_meta(const json::Value& line, const json::Value& payload);
  void codex_usage(const json::Value& line, const json::Value& payload, std::vector<UsageRecord>& out);
};

// Each reader has its own State, so the keys and Codex context of one file never reach another
// file.
LogReader::LogReader(UsageProvider provider) : state_(std::make_unique<State>()) { state_->provider = provider; }
LogReader::~LogReader() = default;

void LogReader::line(std::string_view text, std::vector<UsageRecord>& out) {
  if (state_->provider == UsageProvider::claude) state_->claude_line(text, out);
  else state_->codex_line(text, out);
}

void LogReader::State::claude_line(std::string_view text, std::vector<UsageRecord>& out) {
  // A plain text search spares parsing lines that cannot hold usage; the members are still checked
  // after parsing.
  if (text.find("\"usage\"") == std::string_view::npos) return;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const json::Value& line = *parsed;
  const std::string* type = text_member(line, "type");
  if (type == nullptr || *type != "assistant") return;
  const json::Value* message = line.find("message");
  if (message == nullptr || !message->is_object()) return;
  const json::Value* usage = message->find("usage");
  if (usage == nullptr || !usage->is_object()) return;
  auto time = timestamp_ms(line.find("timestamp"));
  // A line without a valid RFC 3339 timestamp, or below without a non-empty model, gives no record
  // at all.
  if (!time) return;
  const std::string* model = text_member(*message, "model");
  if (model == nullptr || model->empty()) return;

  UsageRecord record;
  const std::string* id = text_member(*message, "id");
  const std::string* request = text_member(line, "requestId");
  // The key exists when either id is present, and a missing half is left empty: a message id "m1"
  // with no request id gives "m1:".
  if (id != nullptr || request != nullptr) {
    record.dedup_key = (id ? *id : std::string()) + ":" + (request ? *request : std::string());
  }
  if (const std::string* session = text_member(line, "sessionId")) record.session_id = *session;
  if (const std::string* cwd = text_member(line, "cwd")) record.cwd = *cwd;
  record.input = token_count(usage->find("input_tokens"));
  record.cache_read = token_count(usage->find("cache_read_input_tokens"));
  record.cache_creation = token_count(usage->find("cache_creation_input_tokens"));
  record.output = token_count(usage->find("output_tokens"));
  if (const json::Value* cost = line.find("costUSD"); cost && cost->is_number()) {
    if (auto d = cost->number_f64(); d && std::isfinite(*d)) record.reported_cost = *d;
  }
  record.provider = UsageProvider::claude;
  record.model = *model;
  record.timestamp_ms = *time;
  // A record without a key is never treated as a duplicate here.
  if (record.dedup_key && !keys.insert(*record.dedup_key).second) return;
  out.push_back(std::move(record));
}

void LogReader::State::codex_line(std::string_view text, std::vector<UsageRecord>& out) {
  // Only lines that mention one of the three types are parsed.
  if (text.find("\"token_count\"") == std::string_view::npos &&
      text.find("\"session_meta\"") == std::string_view::npos &&
      text.find("\"turn_context\"") == std::string_view::npos) {
    return;
  }
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const json::Value* payload = parsed->find("payload");
  if (payload == nullptr || !payload->is_object()) return;
  const std::string* type = text_member(*parsed, "type");
  if (type != nullptr && *type == "session_meta") {
    codex_meta(*parsed, *payload);
  } else if (type != nullptr && *type == "turn_context") {
    if (const std::string* m = text_member(*payload, "model")) model = *m;
    if (const std::string* c = text_member(*payload, "cwd")) cwd = *c;
  } else if (const std::string* kind = text_member(*payload, "type"); kind && *kind == "token_count") {
    codex_usage(*parsed, *payload, out);
  }
}

void LogReader::State::codex_meta(const json::Value& line, const json::Value& payload) {
  std::optional<std::string> id;
  // An "id" member that is present but not text leaves id empty, and session_id is then not looked
  // at.
  if (const json::Value* v = payload.find("id")) {
    if (v->is_string()) id = v->as_string();
  } else if (const std::string* s = text_member(payload, "session_id")) {
    id = *s;
  }
  const auto time = timestamp_ms(line.find("timestamp"));

  // Only the first session_meta sets the session and picks the fork state; later ones can only
  // move the fork state.
  if (!meta_seen) {
    meta_seen = true;
    if (id) session_id = *id;
    if (const std::string* c = text_member(payload, "cwd")) cwd = *c;
    const json::Value* parent = json::pointer(payload, "/source/subagent/thread_spawn/parent_thread_id");
    // Either a forked_from_id text or a parent thread id marks the log as a fork.
    const bool marker = text_member(payload, "forked_from_id") != nullptr || (parent && parent->is_string());
    if (!marker) {
      fork = Fork::plain;
    } else if (time) {
      fork = Fork::forked;
      reference_ms = *time;
    } else {
      fork = Fork::forked_without_time;
    }
    return;
  }

  // A plain log, one already counting, and a session_meta without an id leave the state as it is.
  if (fork == Fork::plain || fork == Fork::counting || !id) return;
  // A session_meta that repeats this log's own id ends any replay, and counting starts.
  if (*id == session_id) {
    fork = Fork::counting;
    return;
  }
  // Another session's meta starts or restarts replaying, measured from its own time. Without a
  // time, a forked log replays from the first meta's time, and any other state is left as it is.
  if (time) {
    fork = Fork::replaying;
    reference_ms = *time;
  } else if (fork == Fork::forked) {
    fork = Fork::replaying;
  }
}

void LogReader::State::codex_usage(const json::Value& line, const json::Value& payload, std::vector<UsageRecord>& out) {
  const json::Value* info = payload.find("info");
  if (info == nullptr || !info->is_object()) return;
  const json::Value* last = info->find("last_token_usage");
  if (last == nullptr || !last->is_object()) return;
  const auto time = timestamp_ms(line.find("timestamp"));
  // Usage that arrives before any turn_context has no model and is dropped.
  if (!time || model.empty()) return;
  std::string text = json::to_string(*last);
  // Identical consecutive snapshots are counted once. Only the previous snapshot is compared, and
  // it is updated even when the event is then dropped as replayed.
  if (text == last_usage) return;
  last_usage = std::move(text);
  if (fork == Fork::replaying) {
    // The reference slides: each event within kForkBurstMs of it is dropped and becomes the new
    // reference. Example: with a reference at 0 ms, events at 300 and 900 are dropped; an event at
    // 2500, 1600 ms after 900, starts counting and is recorded.
    if (saturating_sub(*time, reference_ms) < kForkBurstMs) {
      reference_ms = *time;
      return;
    }
    fork = Fork::counting;
  }

  UsageRecord record;
  record.cache_read = token_count(last->find("cached_input_tokens"));
  record.cache_creation = token_count(last->find("cache_write_input_tokens"));
  record.output = token_count(last->find("output_tokens"));
  const std::uint64_t input = token_count(last->find("input_tokens"));
  const std::uint64_t cached = saturating_add(record.cache_read, record.cache_creation);
  // Codex input includes the cached tokens, so the uncached part is input minus both cache counts:
  // 1000 input with 600 cached gives 400. It is 0 when the cache counts exceed the input.
  record.input = input > 0 && input >= cached ? input - cached : 0;
  const std::uint64_t reasoning = token_count(last->find("reasoning_output_tokens"));
  // Reasoning is capped at the output it is part of.
  record.reasoning = std::min(record.output, reasoning);
  // A snapshot with no tokens at all adds no record.
  if (saturating_add(saturating_add(record.input, record.cache_read),
                     saturating_add(record.cache_creation, record.output)) == 0) {
    return;
  }
  // After the first counted record of a fork, the state is counting and codex_meta ignores any
  // later session_meta.
  if (fork == Fork::forked || fork == Fork::forked_without_time) fork = Fork::counting;
  record.provider = UsageProvider::codex;
  record.timestamp_ms = *time;
  record.model = model;
  record.session_id = session_id;
  record.cwd = cwd;
  out.push_back(std::move(record));
}

// ------------------------------------------------------------------ the walk

std::uint64_t collect_transcript_files(const fs::path& folder, std::int64_t cutoff_ms, std::vector<LogFile>& out) {
  // A folder that cannot be opened, subfolders included, adds no files and no count.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::uint64_t passed_over = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = folder / name;
    unsigned char type = entry->d_type;
    struct stat st {};
    bool have_stat = false;
    // Without d_type, lstat decides, and anything that is not a directory goes on to the name
    // check as a file.
    if (type == DT_UNKNOWN) {
      if (::lstat(path.c_str(), &st) != 0) continue;
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    // Only real directories are walked: a link to a directory is reported as DT_LNK, or by lstat
    // as a link, and is not entered.
    if (type == DT_DIR) {
      passed_over += collect_transcript_files(path, cutoff_ms, out);
      continue;
    }
    if (!is_jsonl_name(name)) continue;
    // For a link, lstat gives the link's own size and time, not those of its target.
    if (!have_stat && ::lstat(path.c_str(), &st) != 0) continue;
    const std::int64_t modified = modified_ms(st);
    // Files older than the cutoff are only counted, not listed.
    if (modified < cutoff_ms) {
      ++passed_over;
      continue;
    }
    out.push_back({path, static_cast<std::uint64_t>(st.st_size), modified});
  }
  ::closedir(dir);
  // The count includes those of every subfolder.
  return passed_over;
}

UsageHistory scan(UsageScanCache& cache, const ModelRateTable& table, const UsageWindow& window,
                  const std::vector<fs::path>& project_roots, const ScanClock& clock) {
  const auto started = steady_clock::now();
  const year_month_day today = clock.today.value_or(platform::local_today());
  const auto [first_day, last_day] = window.bounds(today);
  std::int64_t window_start;
  // The window starts at local midnight of its first day. When that midnight cannot be found, it
  // starts span days before now, with span at least 1 and the product capped so it cannot
  // overflow.
  if (auto midnight = platform::local_midnight_ms(first_day)) {
    window_start = *midnight;
  } else {
    const std::int64_t span = std::max<std::int64_t>((sys_days(last_day) - sys_days(first_day)).count(), 1);
    window_start = saturating_sub(clock.now_ms.value_or(wall_clock_ms()),
                                  span > INT64_MAX / kDayMs ? INT64_MAX : span * kDayMs);
  }
  // Example: a window that starts at midnight of day D has its cutoff at noon two days before D.
  const std::int64_t cutoff = saturating_sub(window_start, kCutoffMarginMs);

  std::vector<std::string> roots;
  roots.reserve(project_roots.size());
  for (const fs::path& root : project_roots) roots.push_back(root.string());
  // Longest first, so a nested root wins over its parent in project_key; the stable sort keeps the
  // given order among roots of equal length.
  std::stable_sort(roots.begin(), roots.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  UsageHistory history;
  // Shared ownership keeps each file's records alive while pointers into them are collected below,
  // even when cache entries are replaced.
  std::vector<std::shared_ptr<const std::vector<UsageRecord>>> taken;
  for (const Source& source : sources()) {
    std::error_code ec;
    if (!source.folder || !fs::is_directory(*source.folder, ec)) continue;
    std::vector<LogFile> files;
    history.skipped_files += collect_transcript_files(*source.folder, cutoff, files);
    // An empty list can come from an empty folder, a folder of old files or an unreadable folder;
    // only the last is reported, found by trying to open the folder again.
    if (files.empty()) {
      DIR* dir = ::opendir(source.folder->c_str());
      if (dir == nullptr) {
        history.errors.push_back(std::string(source.label) + " transcripts at " + source.folder->string() +
                                 " could not be read.");
      } else {
        ::closedir(dir);
      }
    }
    std::unordered_set<std::string> walked;
    for (const LogFile& file : files) {
      // The file is counted even when the read below fails.
      ++history.scanned_files;
      const std::string key = file.path.string();
      walked.insert(key);
      auto it = cache.files.find(key);
      // A cache hit needs the same size, modification time and provider; any difference rereads
      // the whole file.
      if (it != cache.files.end() && it->second.size == file.size && it->second.modified_ms == file.modified_ms &&
          it->second.provider == source.provider) {
        taken.push_back(it->second.records);
        continue;
      }
      auto records = read_log(file.path, source.provider);
      // An unreadable file gives no records and stays out of the cache.
      if (!records) continue;
      auto shared = std::make_shared<const std::vector<UsageRecord>>(std::move(*records));
      cache.files[key] = CachedLog{shared, file.size, file.modified_ms, source.provider};
      taken.push_back(std::move(shared));
    }
    // Files of this provider that are gone would otherwise stay in the cache for the
    // daemon's whole life.
    for (auto it = cache.files.begin(); it != cache.files.end();) {
      struct stat st {};
      // An entry is dropped only when it belongs to this provider, was not walked this time and
      // lstat reports the file missing. A file that is merely older than the cutoff stays cached.
      if (it->second.provider == source.provider && !walked.contains(it->first) &&
          ::lstat(it->first.c_str(), &st) != 0 && errno == ENOENT) {
        it = cache.files.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The duration covers the walk and the reads, not the aggregation below.
  const auto elapsed = steady_clock::now() - started;

  std::vector<const UsageRecord*> records;
  for (const auto& list : taken) {
    for (const UsageRecord& record : *list) records.push_back(&record);
  }
  // The records are passed as pointers into the vectors held by taken, which stays alive until
  // this call returns.
  UsageHistory aggregated = aggregate(records, first_day, last_day, roots, table);
  aggregated.window = window;
  aggregated.since_day = first_day;
  aggregated.until_day = last_day;
  aggregated.scanned_files = history.scanned_files;
  aggregated.skipped_files = history.skipped_files;
  aggregated.errors = std::move(history.errors);
  // A negative steady-clock difference is reported as zero.
  aggregated.scan_duration = elapsed.count() < 0 ? nanoseconds(0) : duration_cast<nanoseconds>(elapsed);
  return aggregated;
}

}  // namespace orvo::usage_history
