#pragma once
// The usage history: the token use and cost that Claude Code and Codex record in their
// own logs, over a window of days. Every request reads the logs again; a per-file cache
// spares re-reading files whose size and modification time have not changed, and files
// far older than the window are never opened.
//
// Prices come from a public per-model price list, downloaded at most once a day and kept
// in "usage-model-rates.json" beside app.db.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "protocol/usage_payload.h"
#include "protocol/usage_window.h"

namespace orvo::usage_history {

// ------------------------------------------------------------------ records

// One usage entry of a log line.
struct UsageRecord {
  UsageProvider provider = UsageProvider::claude;
  std::int64_t timestamp_ms = 0;
  std::string model;  // as the agent wrote it; never empty
  std::string session_id;
  std::string cwd;
  std::optional<std::string> dedup_key;  // Claude Code: message id + ":" + request id
  std::optional<double> reported_cost;   // Claude Code's own costUSD; finite
  std::uint64_t input = 0;               // uncached
  std::uint64_t cache_read = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t output = 0;     // reasoning included
  std::uint64_t reasoning = 0;  // the reasoning part of output
  friend bool operator==(const UsageRecord&, const UsageRecord&) = default;
};

// ------------------------------------------------------------------ prices

// US dollars per token.
struct ModelRate {
  double input = 0.0;
  double output = 0.0;
  double cache_read = 0.0;
  double cache_creation = 0.0;
  friend bool operator==(const ModelRate&, const ModelRate&) = default;
};

struct ModelRateTable {
  std::unordered_map<std::string, ModelRate> rates;  // by normalize_model_name
  PricingStatus status = PricingStatus::unavailable;
};

inline constexpr std::string_view kRateFileName = "usage-model-rates.json";
inline constexpr std::int64_t kRateTableMaxAgeMs = 86'400'000;

struct RateTableOptions {
  // The LiteLLM project's price list; ORVO_MODEL_PRICES_URL (set, not empty) replaces it.
  std::string url;
  std::filesystem::path curl;
  std::optional<std::int64_t> now_ms;  // the wall clock when none
  static RateTableOptions from_environment();
};

// The table kept in `folder`, downloaded anew when it is a day old or unusable. Never
// fails: without a download and without a stored table it is empty ("unavailable").
ModelRateTable load_rate_table(const std::filesystem::path& folder,
                               const RateTableOptions& options = RateTableOptions::from_environment());

// Trimmed, ASCII letters lower-cased, only the part after the last "/".
std::string normalize_model_name(std::string_view name);
// None for a name without an entry and for the bare family names ("sonnet", "<synthetic>").
std::optional<ModelRate> model_rate(const ModelRateTable& table, std::string_view model);

// ------------------------------------------------------------------ scanning

// A log line longer than this (before its line feed) is skipped: an endless line, or a
// link to a device among the logs, must not take the daemon's memory.
inline constexpr std::size_t kMaxLogLineBytes = std::size_t{16} << 20;

struct LogFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;  // 0 before 1970
};

// What one log file gave when it was last read.
struct CachedLog {
  std::shared_ptr<const std::vector<UsageRecord>> records;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  UsageProvider provider = UsageProvider::claude;
};

// Kept by the backend between requests, under its usage history lock. After each
// provider's walk, entries of that provider whose file is gone are dropped.
struct UsageScanCache {
  std::unordered_map<std::string, CachedLog> files;
};

// Today and the clock, for tests; the local date and the wall clock when none.
struct ScanClock {
  std::optional<std::chrono::year_month_day> today;
  std::optional<std::int64_t> now_ms;
};

// The usage history of the window. Never fails: unreadable folders show in `errors`.
UsageHistory scan(UsageScanCache& cache, const ModelRateTable& table, const UsageWindow& window,
                  const std::vector<std::filesystem::path>& project_roots, const ScanClock& clock = {});

// Appends the "*.jsonl" files under `folder` (subfolders included, links not followed)
// modified at or after `cutoff_ms`; returns how many were passed over as older.
std::uint64_t collect_transcript_files(const std::filesystem::path& folder, std::int64_t cutoff_ms,
                                       std::vector<LogFile>& out);

// An RFC 3339 text in milliseconds since the Unix epoch; none for anything else.
std::optional<std::int64_t> timestamp_ms(const json::Value* value);

// The records of one log file's lines, as the provider's reader takes them.
class LogReader {
 public:
  explicit LogReader(UsageProvider provider);
  ~LogReader();
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;
  void line(std::string_view text, std::vector<UsageRecord>& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ------------------------------------------------------------------ aggregation

// The figures of the records that fall within first..last (local dates), duplicates
// (by key, first one wins) removed. `roots` are sorted longest first.
UsageHistory aggregate(const std::vector<const UsageRecord*>& records, std::chrono::year_month_day first,
                       std::chrono::year_month_day last, const std::vector<std::string>& roots,
                       const ModelRateTable& table);

// The project a working folder belongs to: the first root covering it, else itself.
std::string project_key(std::string_view cwd, const std::vector<std::string>& roots);

// Saturating arithmetic of token counts.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
// A JSON number as a token count: the whole part of a finite positive number, at most
// 2^64 - 1; 0 for anything else.
std::uint64_t token_count(const json::Value* value);

}  // namespace orvo::usage_history
