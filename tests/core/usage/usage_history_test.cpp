// The price table against a scripted curl, and the aggregation of records.

#include "core/usage/usage_history.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/usage/fake_curl.h"
#include "support/temp_dir.h"

namespace orvo::usage_history {
namespace {

using namespace std::chrono;
using usage::FakeCurl;
using usage::write;

// A fixed clock in milliseconds. The fixture loads at this time by default and the stored tables
// carry it as fetched_at_ms, so every cache age below is an exact offset from it.
constexpr std::int64_t kNow = 1'797'264'000'000;

// Each case gets its own folder for the stored table and its own FakeCurl, so downloads and stored
// files never carry over between cases. load points the table at the scripted curl and a fixed
// URL, with the clock passed in.
struct PriceFixture {
  test_support::TempDir folder{"orvo-prices"};
  FakeCurl curl;
  std::filesystem::path file() const { return folder / "usage-model-rates.json"; }
  ModelRateTable load(std::int64_t now = kNow) {
    RateTableOptions options;
    options.url = "https://prices.test/list.json";
    options.curl = curl.curl();
    options.now_ms = now;
    return load_rate_table(folder.path(), options);
  }
  // curl runs with -D -, so headers come first on standard output. The list must therefore follow
  // a status line and a blank line to be read as a 200 body.
  void serve(std::string_view list) { curl.stdout_bytes("HTTP/1.1 200 OK\r\n\r\n" + std::string(list)); }
};

TEST(ModelPrices, DownloadsReducesAndStoresTheList) {
  PriceFixture f;
  // The list mixes entries that must be dropped: a non-object value, one whose output price is a
  // string, and one with no output price. Keys lose their provider prefix and case, so two entries
  // reduce to gpt-5, and the table keeps the values of the zururu/GPT-5 one.
  f.serve(R"({"sample_spec": "not an object",
    "openai/gpt-5": {"input_cost_per_token": 1, "output_cost_per_token": 2},
    "zururu/GPT-5": {"input_cost_per_token": 1.25e-6, "output_cost_per_token": 1e-5, "cache_read_input_token_cost": 1.25e-7},
    "bad-output": {"input_cost_per_token": 1e-6, "output_cost_per_token": "1e-5"},
    "no-output": {"input_cost_per_token": 1e-6},
    "Anthropic/Claude-Opus-4-1": {"input_cost_per_token": 1.5e-5, "output_cost_per_token": 7.5e-5,
                                  "cache_read_input_token_cost": 1.5e-6, "cache_creation_input_token_cost": 1.875e-5}})");
  ModelRateTable table = f.load();
  EXPECT_EQ(table.status, PricingStatus::fresh);
  EXPECT_EQ(f.curl.config(), "header = \"Accept: application/json\"\n");
  EXPECT_EQ(f.curl.argv(), R"(["-sS", "--max-time", "15", "-D", "-", "-K", "-", "https://prices.test/list.json"])");
  // Only the two usable, distinct names survive the reduction.
  ASSERT_EQ(table.rates.size(), 2u);
  // The fourth field takes the input price when the entry has no cache creation price: 1.25e-6
  // here. The last list entry supplies its own 1.875e-5.
  EXPECT_EQ(table.rates.at("gpt-5"), (ModelRate{1.25e-6, 1e-5, 1.25e-7, 1.25e-6}));
  EXPECT_EQ(table.rates.at("claude-opus-4-1"), (ModelRate{1.5e-5, 7.5e-5, 1.5e-6, 1.875e-5}));

  // The stored file is compact JSON with fetched_at_ms as its first key. Each rate is kept as a
  // four-number array in ModelRate order.
  auto stored = json::parse(test_support::read_file(f.file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::to_string(*stored), test_support::read_file(f.file()));  // compact
  EXPECT_EQ(json::to_string(*json::pointer(*stored, "/fetched_at_ms")), std::to_string(kNow));
  EXPECT_EQ(json::to_string(*json::pointer(*stored, "/rates/gpt-5")), "[1.25e-6,0.00001,1.25e-7,1.25e-6]");
  EXPECT_EQ(stored->as_object().front().key, "fetched_at_ms");

  // Lookups normalise the asked name the same way as the list keys: trimmed, prefix dropped,
  // lowercased. Names that match no key exactly, including partial ones like opus or gpt-5-mini,
  // give nothing.
  EXPECT_EQ(model_rate(table, "Anthropic/Claude-Opus-4-1"), table.rates.at("claude-opus-4-1"));
  EXPECT_EQ(model_rate(table, "  gpt-5 "), table.rates.at("gpt-5"));
  for (std::string_view none : {"Sonnet", " <synthetic> ", "opus", "", "gpt-5-mini", "x/"}) {
    EXPECT_EQ(model_rate(table, none), std::nullopt) << none;
  }
  EXPECT_EQ(normalize_model_name(" Anthropic/Claude-Sonnet-4-5 "), "claude-sonnet-4-5");
  // A name ending in a slash normalises to the empty string, which matches no rate.
  EXPECT_EQ(normalize_model_name("a/b/"), "");
}

// Checks the age rule. A stored table younger than kRateTableMaxAgeMs is used without running
// curl, and at exactly that age it is replaced by a download. A clock earlier than fetched_at_ms
// still counts as young.
TEST(ModelPrices, StoredTableForADay) {
  // The stored rate for m holds five numbers, and only the first four are read, as the expected
  // ModelRate shows.
  const std::string stored = R"({"fetched_at_ms":)" + std::to_string(kNow) + R"(,"rates":{"m":[1,2,3,4,5]}})";
  const std::string list = R"({"n": {"input_cost_per_token": 1, "output_cost_per_token": 2}})";
  {
    PriceFixture f;
    write(f.file(), stored);
    f.serve(list);
    // One millisecond short of the maximum age.
    ModelRateTable table = f.load(kNow + kRateTableMaxAgeMs - 1);
    EXPECT_EQ(table.status, PricingStatus::cached);
    EXPECT_EQ(table.rates.at("m"), (ModelRate{1, 2, 3, 4}));
    EXPECT_FALSE(f.curl.ran());
    EXPECT_EQ(f.load(kNow - 5).status, PricingStatus::cached);  // a clock that went back
    EXPECT_FALSE(f.curl.ran());
  }
  {
    PriceFixture f;
    write(f.file(), stored);
    f.serve(list);
    ModelRateTable table = f.load(kNow + kRateTableMaxAgeMs);
    EXPECT_EQ(table.status, PricingStatus::fresh);
    // A download replaces the stored table rather than merging into it, so m is gone.
    EXPECT_TRUE(table.rates.contains("n"));
    EXPECT_FALSE(table.rates.contains("m"));
  }
  // Unusable stored tables are downloaded again.
  for (std::string bad :
       {R"({"fetched_at_ms":1797264000000.5,"rates":{"m":[1,2,3,4]}})",
        R"({"fetched_at_ms":1.797264e12,"rates":{"m":[1,2,3,4]}})", R"({"fetched_at_ms":1797264000000,"rates":{}})",
        R"({"fetched_at_ms":1797264000000,"rates":{"m":[1,2,3,4],"k":[1,2,3]}})",
        R"({"fetched_at_ms":1797264000000,"rates":{"m":[1,2,"3",4]}})",
        R"({"fetched_at_ms":1797264000000,"rates":{"m":[1,2,3,4]})"}) {
    // Each of these rejects the whole stored table and leads to a download. The cases are: a
    // fractional or exponent-form time, an empty rate map, one three-number array beside a good
    // one, a string price, and truncated JSON.
    PriceFixture f;
    write(f.file(), bad);
    f.serve(list);
    EXPECT_EQ(f.load().status, PricingStatus::fresh) << bad;
    EXPECT_TRUE(f.curl.ran()) << bad;
  }
}

// When curl fails, a stored table of any age (here fetched at 5 ms) is still returned as cached.
// Without one the table is unavailable and empty.
TEST(ModelPrices, OfflineFallsBackToTheStoredTableOrNothing) {
  for (bool with_file : {true, false}) {
    PriceFixture f;
    if (with_file) write(f.file(), R"({"fetched_at_ms":5,"rates":{"m":[1,2,3,4]}})");
    f.curl.stderr_bytes("curl: (6) Could not resolve host: prices.test\n").exit_code(6);
    ModelRateTable table = f.load();
    EXPECT_EQ(table.status, with_file ? PricingStatus::cached : PricingStatus::unavailable);
    EXPECT_EQ(table.rates.size(), with_file ? 1u : 0u);
  }
  for (std::string answer : {"HTTP/1.1 500 Oops\r\n\r\n{}", "HTTP/1.1 200 OK\r\n\r\n[1]",
                             "HTTP/1.1 200 OK\r\n\r\n{\"x\": {\"input_cost_per_token\": 1}}"}) {
    // A non-200 status, a list that is not an object, and an object with no usable entry all give
    // unavailable, and nothing is written to disk.
    PriceFixture f;
    f.curl.stdout_bytes(answer);
    EXPECT_EQ(f.load().status, PricingStatus::unavailable) << answer;
    EXPECT_FALSE(std::filesystem::exists(f.file()));
  }
}

// Builds a record with only the fields the aggregation tests read; all other fields keep their
// defaults.
UsageRecord record(UsageProvider provider, std::int64_t ts, std::string model, std::string session, std::string cwd,
                   std::uint64_t input, std::uint64_t output) {
  UsageRecord r;
  r.provider = provider;
  r.timestamp_ms = ts;
  r.model = std::move(model);
  r.session_id = std::move(session);
  r.cwd = std::move(cwd);
  r.input = input;
  r.output = output;
  return r;
}

// Roots match on whole path components, so /home/u/code/apple is not under /home/u/code/app and
// keys to /home/u/code instead. A path under no root keys to itself. An empty root in the list
// turned /anything into the empty key.
TEST(UsageAggregate, ProjectKeysByWholePathComponents) {
  const std::vector<std::string> roots = {"/home/u/code/app", "/home/u/code"};
  EXPECT_EQ(project_key("/home/u/code/app/src", roots), "/home/u/code/app");
  EXPECT_EQ(project_key("/home/u/code/app", roots), "/home/u/code/app");
  EXPECT_EQ(project_key("/home/u/code/apple", roots), "/home/u/code");
  EXPECT_EQ(project_key("/tmp/x", roots), "/tmp/x");
  EXPECT_EQ(project_key("", roots), "");
  EXPECT_EQ(project_key("/anything", {"/home/u/code", ""}), "");
}

// early lies a day before the one-day window, yet as the first copy of k:r it still suppresses
// copy, so only huge and more are counted. Adding 3 to an input already at the uint64 maximum
// stays at the maximum instead of wrapping.
TEST(UsageAggregate, FirstCopyOfAKeyWinsAndSumsSaturate) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  const year_month_day day{2026y, December, 14d};
  // Noon of the day in UTC milliseconds: days since the epoch times 86,400,000, plus 12 hours. TZ
  // is set to UTC so the local day matches the record's day.
  const std::int64_t noon = sys_days(day).time_since_epoch().count() * 86'400'000LL + 43'200'000;
  UsageRecord early = record(UsageProvider::claude, noon - 86'400'000, "m", "s0", "/a", 1, 1);
  early.dedup_key = "k:r";
  UsageRecord copy = record(UsageProvider::claude, noon, "m", "s1", "/b", 5, 5);
  copy.dedup_key = "k:r";
  UsageRecord huge = record(UsageProvider::codex, noon, "gpt", "s2", "/c", std::numeric_limits<std::uint64_t>::max(),
                            7);
  UsageRecord more = record(UsageProvider::codex, noon, "gpt", "s2", "/c", 3, 0);
  ModelRateTable table;
  table.rates["gpt"] = ModelRate{1e-6, 2e-6, 1e-7, 1e-6};
  table.status = PricingStatus::cached;
  // Both bounds are the same day, a one-day range, and no project roots are given, so each cwd is
  // its own project.
  UsageHistory h = aggregate({&early, &copy, &huge, &more}, day, day, {}, table);
  EXPECT_EQ(h.records, 2u);
  EXPECT_EQ(h.totals.uncached_input, std::numeric_limits<std::uint64_t>::max());
  // The grand total saturates the same way as the per-kind sum.
  EXPECT_EQ(h.total_tokens, std::numeric_limits<std::uint64_t>::max());
  ASSERT_EQ(h.projects.size(), 1u);
  EXPECT_EQ(h.projects[0].path, "/c");
  EXPECT_EQ(h.projects[0].sessions, 1u);
  EXPECT_EQ(h.sessions, 1u);
  EXPECT_EQ(h.pricing, PricingStatus::cached);
  // Both counted records use gpt, which has a rate, so the priced share is exactly 1.0.
  EXPECT_EQ(h.quality.model_priced_share, 1.0);
  ::unsetenv("TZ");
  ::tzset();
}

// With no records, every list serialises as [] and every share and cost as 0.0. Window, day bounds
// and scan time are set after aggregate returns so the whole JSON shape can be compared, including
// camelCase keys and the secs/nanos duration.
TEST(UsageAggregate, NoRecordsGiveTheEmptyHistory) {
  ModelRateTable table;
  table.status = PricingStatus::cached;
  UsageHistory h = aggregate({}, year_month_day{2026y, March, 1d}, year_month_day{2026y, March, 30d}, {}, table);
  h.window = UsageWindow{UsageWindow::TrailingDays{30}};
  h.since_day = year_month_day{2026y, March, 1d};
  h.until_day = year_month_day{2026y, March, 30d};
  h.scan_duration = nanoseconds(500);
  EXPECT_EQ(json::to_string(json::Codec<UsageHistory>::to_value(h)),
            R"({"window":{"trailingDays":30},"sinceDay":"2026-03-01","untilDay":"2026-03-30",)"
            R"("totals":{"uncachedInput":0,"cachedInput":0,"cacheCreation":0,"output":0,"reasoning":0},)"
            R"("totalTokens":0,"costUsd":0.0,"records":0,"sessions":0,"providers":[],"models":[],"daily":[],)"
            R"("months":[],"projects":[],"quality":{"providerReportedShare":0.0,"modelPricedShare":0.0,)"
            R"("unpricedShare":0.0,"cacheSavingsUsd":0.0},"pricing":"cached","scannedFiles":0,"skippedFiles":0,)"
            R"("errors":[],"scanDuration":{"secs":0,"nanos":500}})");
}

// Token fields read as unsigned 64-bit counts. Values beyond the range clamp to the maximum,
// fractions truncate (12.9 gives 12), negatives become 0, and a JSON string or a null pointer
// counts as 0.
TEST(UsageRecords, TokenCountsSaturate) {
  for (auto [text, count] : std::initializer_list<std::pair<std::string_view, std::uint64_t>>{
           {"1e30", std::numeric_limits<std::uint64_t>::max()},
           {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
           {"12.9", 12},
           {"-4", 0},
           {"0", 0},
           {"\"7\"", 0}}) {
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(token_count(&*v), count) << text;
  }
  EXPECT_EQ(token_count(nullptr), 0u);
  EXPECT_EQ(saturating_add(std::numeric_limits<std::uint64_t>::max(), 1), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace orvo::usage_history

namespace orvo::usage_history {
namespace {

// Points both providers' homes into one temporary folder, scans twice with one cache, then makes
// one folder unreadable. Two files hold one record each and the third is empty, so it counts as
// scanned while adding no records.
TEST(UsageScan, CacheKeepsUnchangedFilesAndForgetsRemovedOnes) {
  test_support::TempDir logs("orvo-scan");
  // Declared before env so it is destroyed after env restores TZ.
  struct ReadTimeZone {
    ~ReadTimeZone() { ::tzset(); }  // after the environment is put back
  } read_time_zone;
  test_support::ScopedEnv env;
  env.set("CLAUDE_CONFIG_DIR", (logs / "claude").string()).set("CODEX_HOME", (logs / "codex").string());
  env.set("TZ", "UTC0");
  ::tzset();
  const std::filesystem::path folder = logs / "claude" / "projects";
  std::filesystem::create_directories(folder);
  const std::string line =
      R"({"type":"assistant","timestamp":"2026-12-14T10:00:00Z","message":{"model":"m","usage":{"output_tokens":3}}})"
      "\n";
  write(folder / "a.jsonl", line);
  write(folder / "b.jsonl", line);
  std::filesystem::create_directories(logs / "codex" / "sessions");
  write(logs / "codex" / "sessions" / "c.jsonl", "");

  UsageScanCache cache;
  // A fixed today with a one-day trailing window, so the lines dated that day fall inside.
  const ScanClock clock{year_month_day{2026y, December, 14d}, std::nullopt};
  const UsageWindow window{UsageWindow::TrailingDays{1}};
  UsageHistory first = scan(cache, {}, window, {}, clock);
  EXPECT_EQ(first.records, 2u);
  EXPECT_EQ(first.scanned_files, 3u);
  EXPECT_EQ(cache.files.size(), 3u);

  std::filesystem::remove(folder / "b.jsonl");
  // A file gone from disk drops out of the cache on the next scan, and its record goes with it.
  UsageHistory second = scan(cache, {}, window, {}, clock);
  EXPECT_EQ(second.records, 1u);
  EXPECT_EQ(cache.files.size(), 2u);
  EXPECT_FALSE(cache.files.contains((folder / "b.jsonl").string()));

  // An unreadable folder is one message; the other provider is still read.
  std::filesystem::permissions(folder, std::filesystem::perms::none);
  // When the folder is really unreadable, the scan reports one message naming it and still scans
  // the other provider's single file.
  if (::access(folder.c_str(), R_OK) != 0) {  // root reads it anyway
    UsageHistory third = scan(cache, {}, window, {}, clock);
    EXPECT_EQ(third.errors,
              std::vector<std::string>{"Claude Code transcripts at " + folder.string() + " could not be read."});
    EXPECT_EQ(third.scanned_files, 1u);
  }
  // Restores the permissions so the folder can be listed and removed again.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace orvo::usage_history
