// loadUsageHistory through orvo-daemon: Claude Code and Codex logs in temporary
// folders, a local time zone two hours ahead of UTC, and the price list on a loopback
// server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app_client.h"
#include "daemon_process.h"
#include "support/temp_dir.h"
#include "usage_server.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::read_file;
using test_support::write_file;
using testing::App;
using testing::Daemon;
using testing::headers_named;
using testing::real;
using testing::UsageServer;

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 24 * kHourMs;
constexpr std::int64_t kOffsetMs = 2 * kHourMs;  // TZ=UTC-2: two hours ahead of UTC

// Sets both the access and the modification time to the UTC instant `ms`, split into whole seconds
// and leftover milliseconds as nanoseconds: 1'700'000'000'123 becomes 1'700'000'000 s and
// 123'000'000 ns. A failed ASSERT_EQ returns only from this helper, so the calling test goes on
// with the failure recorded.
void set_mtime(const fs::path& path, std::int64_t ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The UTC instant of a local time `ms_into_day` after local midnight of `day`.
std::int64_t local(sys_days day, std::int64_t ms_into_day) {
  // Local midnight is the day's UTC midnight less the two-hour offset. For the second day after
  // the epoch, 86'400'000 − 7'200'000 = 79'200'000, which is 22:00 UTC on the first day. A
  // negative `ms_into_day` reaches into the local day before.
  return day.time_since_epoch().count() * kDayMs + ms_into_day - kOffsetMs;
}

// Formats a UTC instant as date, time and milliseconds with a Z suffix; 0 gives
// "1970-01-01T00:00:00.000Z". `floor<days>` rounds toward the past, so the time of day is never
// negative.
std::string rfc3339(std::int64_t utc_ms) {
  const auto t = sys_time<milliseconds>(milliseconds(utc_ms));
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> time{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return buf;
}

// The plain calendar date, in the same form the daemon gives for `sinceDay` and `untilDay`.
std::string day_text(sys_days day) {
  const year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// Builds one transcript line in session "cs-1". An empty `request` leaves out `requestId`, and a
// missing `ts` leaves out `timestamp`. `usage` and `extra` are raw JSON: `usage` goes in as
// message.usage, and `extra` is added after the message object, as with costUSD. No text is
// escaped, so callers pass only text that needs none.
std::string claude_line(std::string_view type, std::string_view id, std::string_view request,
                        std::optional<std::int64_t> ts, std::string_view model, std::string_view cwd,
                        std::string_view usage, std::string_view extra = "") {
  std::string line = R"({"type":")" + std::string(type) + R"(","sessionId":"cs-1","cwd":")" + std::string(cwd) + "\"";
  if (!request.empty()) line += R"(,"requestId":")" + std::string(request) + "\"";
  if (ts) line += R"(,"timestamp":")" + rfc3339(*ts) + "\"";
  line += R"(,"message":{"id":")" + std::string(id) + R"(","model":")" + std::string(model) + R"(","usage":)" +
          std::string(usage) + "}" + std::string(extra) + "}\n";
  return line;
}

// A session_meta line whose cwd is always /tmp/x. `extra` is raw JSON added inside the payload,
// which is how a fork's parent id gets in.
std::string codex_meta(std::string_view id, std::int64_t ts, std::string_view extra = "") {
  return R"({"type":"session_meta","timestamp":")" + rfc3339(ts) + R"(","payload":{"id":")" + std::string(id) +
         R"(","cwd":"/tmp/x")" + std::string(extra) + "}}\n";
}
// Sets the model for the usage lines after it. Its own timestamp is fixed and lies outside any
// window used here.
std::string codex_turn(std::string_view model) {
  return R"({"type":"turn_context","timestamp":"2026-01-01T00:00:00Z","payload":{"model":")" + std::string(model) +
         R"(","cwd":"/tmp/x"}})"
         "\n";
}
// A token_count event; `last` is raw JSON holding that event's token usage.
std::string codex_usage(std::int64_t ts, std::string_view last) {
  return R"({"type":"event_msg","timestamp":")" + rfc3339(ts) +
         R"(","payload":{"type":"token_count","info":{"last_token_usage":)" + std::string(last) + "}}}\n";
}

// `window` and `roots` are pasted in as raw JSON. When the answer has no /history, the whole
// answer is recorded as a failure and a default Value is returned, so the checks after it fail one
// by one instead of crashing.
json::Value history(App& app, std::string_view window, std::string_view roots) {
  json::Value answer = app.call(Uuid::new_v4(), R"({"type":"loadUsageHistory","window":)" + std::string(window) +
                                                    R"(,"projectRoots":)" + std::string(roots) + "}");
  const json::Value* h = json::pointer(answer, "/history");
  EXPECT_NE(h, nullptr) << json::to_string(answer);
  return h ? *h : json::Value();
}

std::string at(const json::Value& v, std::string_view pointer) {
  const json::Value* found = json::pointer(v, pointer);
  return found ? json::to_string(*found) : "<none>";
}

// Everything but the scan's duration.
std::string without_duration(json::Value h) {
  // The duration changes from scan to scan. `h` is taken by value, so the caller's copy keeps its
  // duration.
  h.set("scanDuration", json::Value(nullptr));
  return json::to_string(h);
}

TEST(UsageHistory, LogsPricesAndTheCacheThroughTheDaemon) {
  test_support::TempDir logs("orvo-usage-logs");
  const fs::path claude = logs / "claude" / "projects";
  const fs::path codex = logs / "codex" / "sessions";

  const std::int64_t now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Today's local date: UTC now, moved two hours ahead, then cut to whole days.
  const sys_days today = floor<days>(sys_time<milliseconds>(milliseconds(now_ms + kOffsetMs)));
  const sys_days first = today - days(1);  // trailingDays 2
  // UTC instant of local midnight on the window's first day; old.jsonl gets its time relative to
  // this.
  const std::int64_t window_start = local(first, 0);
  const std::string usage = R"({"input_tokens":100,"output_tokens":50,"cache_read_input_tokens":1000,)"
                            R"("cache_creation_input_tokens":10})";
  const std::string app_cwd = "/home/u/code/app/src";

  // One transcript: a repeated line, lines that give nothing, the window's edges.
  std::string a = claude_line("assistant", "m0", "r0", local(first, -kHourMs), "claude-opus-4-1", app_cwd, usage);
  a += claude_line("assistant", "m1", "r1", local(today, 10 * kHourMs), "Anthropic/Claude-Opus-4-1", app_cwd, usage);
  a += claude_line("assistant", "m1", "r1", local(today, 10 * kHourMs), "Anthropic/Claude-Opus-4-1", app_cwd, usage);
  a += claude_line("user", "m2", "r2", local(today, kHourMs), "claude-opus-4-1", app_cwd, usage);
  a += claude_line("assistant", "m3", "r3", local(today, kHourMs), "", app_cwd, usage);
  a += claude_line("assistant", "m4", "r4", std::nullopt, "claude-opus-4-1", app_cwd, usage);
  // The cwd shares a prefix with the "app" root but is a different folder, so it is expected under
  // /home/u/code. It has only 4 output tokens and comes with its own cost.
  a += claude_line("assistant", "m5", "r5", local(today, 23 * kHourMs + 30 * 60'000), "claude-opus-4-1",
                   "/home/u/code/apple", R"({"output_tokens":4})", R"(,"costUSD":0.5)");
  // 00:30 tomorrow, local time: just after the window ends.
  a += claude_line("assistant", "m6", "r6", local(today + days(1), 30 * 60'000), "claude-opus-4-1", app_cwd, usage);
  a += claude_line("assistant", "m0", "r0", local(today, 9 * kHourMs), "claude-opus-4-1", app_cwd, usage);
  write_file(claude / "p1" / "a.jsonl", a);
  // The same key in another file counts once.
  write_file(claude / "p2" / "b.jsonl", claude_line("assistant", "m1", "r1", local(today, 10 * kHourMs),
                                                    "Anthropic/Claude-Opus-4-1", app_cwd, usage));
  // Files never read: too old, misnamed, not UTF-8 (read, but giving nothing).
  const std::string one = claude_line("assistant", "x", "y", local(today, kHourMs), "claude-opus-4-1", "/x", usage);
  write_file(claude / "old.jsonl", one);
  // The file's time lies well before the window starts. This is the one file counted as skipped.
  set_mtime(claude / "old.jsonl", window_start - 37 * kHourMs);
  write_file(claude / "p1" / "xjsonl", one);
  write_file(claude / "p1" / ".jsonl", one);
  write_file(claude / "p1" / "y.JSONL", one);
  // The valid first line adds nothing either: the x/y message is not among the expected records.
  write_file(claude / "p2" / "bad.jsonl", one + "{\"usage\": \"\xff\"}\n");

  // Codex: usage before any turn_context, repeats, and the uncached input rule.
  const std::string u1 = R"({"input_tokens":100,"cached_input_tokens":80,"cache_write_input_tokens":30,)"
                         R"("output_tokens":20,"reasoning_output_tokens":50})";
  const std::string u2 = R"({"input_tokens":10,"output_tokens":1})";
  const std::int64_t t = local(today, 8 * kHourMs);
  // The file sits in a subfolder, so folders under sessions are searched too. The first usage line
  // comes before any turn_context, and the t+2 line repeats the t+1 line.
  write_file(codex / "2026" / "c1.jsonl", codex_meta("cx-1", t) + codex_usage(t, u1) + codex_turn("gpt-5") +
                                              codex_usage(t + 1, u1) + codex_usage(t + 2, u1) + codex_usage(t + 3, u2) +
                                              codex_usage(t + 4, u1));
  // A forked log: the parent's copied burst is left out, later events count.
  const std::int64_t f = local(today, 6 * kHourMs);
  // The child's own meta comes first, then a copy of the parent's meta and its events within 2.3
  // s. Only the event ten minutes later is expected to count.
  write_file(codex / "2026" / "c2.jsonl", codex_meta("child", f, R"(,"forked_from_id":"parent")") +
                                              codex_turn("gpt-5") + codex_meta("parent", f + 10) +
                                              codex_usage(f + 500, u2) + codex_usage(f + 1400, u1) +
                                              codex_usage(f + 2300, u2) + codex_usage(f + 10 * 60'000, u1));

  UsageServer prices;
  prices.route("/prices.json", 200,
               R"({"anthropic/claude-opus-4-1":{"input_cost_per_token":0.00001,"output_cost_per_token":0.00002,)"
               R"("cache_read_input_token_cost":0.000001},)"
               R"("gpt-5":{"input_cost_per_token":0.000001,"output_cost_per_token":0.000002}})");

  Daemon::Options options = real();
  // Both log folders point into the temp folder. TZ=UTC-2 is POSIX notation for two hours ahead of
  // UTC, which is what `local` assumes.
  options.env = {{"CLAUDE_CONFIG_DIR", (logs / "claude").string()},
                 {"CODEX_HOME", (logs / "codex").string()},
                 {"TZ", "UTC-2"},
                 {"ORVO_MODEL_PRICES_URL", prices.url() + "/prices.json"}};
  Daemon d(options);
  App app(d.port(), Uuid::new_v4());
  // Nested roots: /home/u/code/app/src is expected under the deeper /home/u/code/app. The /tmp/x
  // sessions match no root and keep their own path.
  const std::string roots = R"(["/home/u/code","/home/u/code/app"])";
  json::Value h = history(app, R"({"trailingDays":2})", roots);

  EXPECT_EQ(at(h, "/sinceDay"), "\"" + day_text(first) + "\"");
  EXPECT_EQ(at(h, "/untilDay"), "\"" + day_text(today) + "\"");
  EXPECT_EQ(at(h, "/pricing"), "\"fresh\"");
  // Five files read: a, b and bad under claude, c1 and c2 under codex. The misnamed files appear
  // in neither count.
  EXPECT_EQ(at(h, "/scannedFiles"), "5");
  EXPECT_EQ(at(h, "/skippedFiles"), "1");
  EXPECT_EQ(at(h, "/errors"), "[]");
  // Claude: m1 once, m5 (reported cost). Codex c1: u1, u2, u1; c2: the event 10 minutes on.
  EXPECT_EQ(at(h, "/records"), "6");
  // The sums: cachedInput 1240 = 1000 + 3×80, cacheCreation 100 = 10 + 3×30, output 115 = 50 + 4 +
  // 3×20 + 1. uncachedInput 110 = 100 + 10 leaves nothing for the three u1 events, and reasoning
  // 60 is 3×20, not 3×50.
  EXPECT_EQ(at(h, "/totals"), R"({"uncachedInput":110,"cachedInput)"
                              R"(":1240,"cacheCreation":100,"output":115,"reasoning":60})");
  // Sessions cs-1, cx-1 and child.
  EXPECT_EQ(at(h, "/sessions"), "3");
  // By cost: the reported 0.5 dollars, then 0.0031, then Codex's 0.000462.
  EXPECT_EQ(at(h, "/projects/0/path"), "\"/home/u/code\"");
  EXPECT_EQ(at(h, "/projects/1/path"), "\"/home/u/code/app\"");
  // Codex's 0.000462 = 3×(80+30)×1e-6 + 3×20×2e-6 + 10×1e-6 + 1×2e-6: its cached and cache-write
  // tokens are charged at the input price.
  EXPECT_EQ(at(h, "/projects/2/path"), "\"/tmp/x\"");
  EXPECT_EQ(at(h, "/projects/3"), "<none>");
  EXPECT_EQ(at(h, "/models/0/model"), "\"claude-opus-4-1\"");
  EXPECT_EQ(at(h, "/models/1/model"), "\"Anthropic/Claude-Opus-4-1\"");
  // The mixed-case model name still finds the lower-case "anthropic/..." price; its cache creation
  // is charged at the input price.
  EXPECT_EQ(at(h, "/models/1/costUsd"), json::format_f64(100 * 1e-5 + 1000 * 1e-6 + 10 * 1e-5 + 50 * 2e-5));
  // One of the six records came with its own cost.
  EXPECT_EQ(at(h, "/quality/providerReportedShare"), json::format_f64(1.0 / 6.0));
  EXPECT_EQ(at(h, "/quality/unpricedShare"), "0.0");
  // Only Claude's cache reads are cheaper than its input; Codex has no cache-read price.
  EXPECT_EQ(at(h, "/quality/cacheSavingsUsd"), json::format_f64((0.00001 - 0.000001) * 1000.0));
  EXPECT_EQ(at(h, "/providers/0/provider"), "\"claude\"");
  EXPECT_EQ(at(h, "/providers/1/provider"), "\"codex\"");

  auto requests = prices.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  // Exactly one price request, and its only Accept header asks for JSON.
  EXPECT_EQ(headers_named(requests[0], {"Accept"}), std::vector<std::string>{"Accept: application/json"});
  const fs::path stored = d.home() / "Library" / "Application Support" / "Orvo" / "usage-model-rates.json";
  const std::string stored_text = read_file(stored);
  auto stored_json = json::parse(stored_text);
  ASSERT_TRUE(stored_json) << stored_text;
  // The stored file is already in the exact form that re-serializing produces.
  EXPECT_EQ(json::to_string(*stored_json), stored_text);
  // Stored under the model name without its provider prefix. The fourth rate equals the input
  // price, although the price list had no such field.
  EXPECT_EQ(at(*stored_json, "/rates/claude-opus-4-1"), "[0.00001,0.00002,1e-6,0.00001]");

  // Again: the stored prices, the cached files, the same figures.
  json::Value again = history(app, R"({"trailingDays":2})", roots);
  EXPECT_EQ(at(again, "/pricing"), "\"cached\"");
  EXPECT_TRUE(prices.take_requests().empty());
  // Apart from the pricing source, the second scan must match the first.
  h.set("pricing", json::Value("cached"));
  EXPECT_EQ(without_duration(again), without_duration(h));

  // Rewritten with the same size and time: still the cached records. A new time: read.
  const fs::path b = claude / "p2" / "b.jsonl";
  struct stat before {};
  ASSERT_EQ(::stat(b.c_str(), &before), 0);
  // m9/r9 is as long as m1/r1, so the file keeps its size.
  write_file(
      b, claude_line("assistant", "m9", "r9", local(today, 10 * kHourMs), "Anthropic/Claude-Opus-4-1", app_cwd, usage));
  // Milliseconds, dropping the nanoseconds that set_mtime cannot put back.
  const std::int64_t mtime = static_cast<std::int64_t>(before.st_mtim.tv_sec) * 1000 +
                             before.st_mtim.tv_nsec / 1'000'000;
  set_mtime(b, mtime);
  // Same size and time: the cached m1 record is used and m9 goes unseen.
  EXPECT_EQ(at(history(app, R"({"trailingDays":2})", roots), "/records"), "6");
  set_mtime(b, mtime + 2000);
  // A new time makes the file be read again, and m9 becomes a seventh record.
  EXPECT_EQ(at(history(app, R"({"trailingDays":2})", roots), "/records"), "7");
}

TEST(UsageHistory, NoLogsAndNoPricesGiveTheEmptyHistory) {
  test_support::TempDir logs("orvo-usage-none");
  fs::create_directories(logs / "codex" / "sessions");
  Daemon::Options options = real();
  options.env = {{"CLAUDE_CONFIG_DIR", (logs / "claude").string()},
                 {"CODEX_HOME", (logs / "codex").string()},
                 {"ORVO_MODEL_PRICES_URL", "http://127.0.0.1:1/prices.json"}};
  Daemon d(options);
  App app(d.port(), Uuid::new_v4());
  // A named window, given as a JSON string, with no project roots.
  json::Value h = history(app, R"("thisMonth")", "[]");
  // The days depend on the clock, so they are replaced before the whole answer is compared.
  h.set("sinceDay", json::Value("<day>"));
  h.set("untilDay", json::Value("<day>"));
  h.set("scanDuration", json::Value(nullptr));
  EXPECT_EQ(json::to_string(h),
            R"({"window":"thisMonth","sinceDay":"<day>","untilDay":"<day>",)"
            R"("totals":{"uncachedInput":0,"cachedInput":0,"cacheCreation":0,"output":0,"reasoning":0},)"
            R"("totalTokens":0,"costUsd":0.0,"records":0,"sessions":0,"providers":[],"models":[],"daily":[],)"
            R"("months":[],"projects":[],"quality":{"providerReportedShare":0.0,"modelPricedShare":0.0,)"
            R"("unpricedShare":0.0,"cacheSavingsUsd":0.0},"pricing":"unavailable","scannedFiles":0,"skippedFiles":0,)"
            R"("errors":[],"scanDuration":null})");

  // A count reaching before the calendar starts the window on its first day.
  json::Value all = history(app, R"({"trailingDays":4294967295})", "[]");
  // The window comes back as it was given, though its first day is clamped.
  EXPECT_EQ(at(all, "/window"), R"({"trailingDays":4294967295})");
  EXPECT_EQ(at(all, "/sinceDay"), R"("0001-01-01")");
  EXPECT_EQ(at(all, "/records"), "0");
}

}  // namespace
}  // namespace orvo
