// The curl GET against a scripted stand-in for curl, the RFC 3339 instants, the label
// functions and the readers of the providers' answers.

#include "core/usage/usage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/usage/fake_curl.h"
#include "core/usage/plan_usage.h"
#include "support/temp_dir.h"

namespace orvo::usage {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

// Flattens a result into one comparable string: the error message with a prefix, or the status and
// body joined by a space.
std::string outcome(const Result<HttpGetResponse>& r) {
  if (!r) return "error: " + r.error().message();
  return std::to_string(r->status) + " " + r->body;
}

TEST(HttpGet, ReadsStatusAndBodyFromCurlsOutput) {
  struct Case {
    std::string out, err;
    int code;
    std::string expected;
  };
  // Only the first status line is read. A leading + on the code is accepted, and a 100 Continue
  // block is not skipped. A missing, non-numeric or above-65535 code is an error. On a non-zero
  // exit the message is the last non-blank stderr line, trimmed, or unknown error, even when
  // stdout holds a full answer.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n{}", "", 0, "200 {}"},
      {"HTTP/1.1 404 Not Found\n\nnot here", "", 0, "404 not here"},
      {"HTTP/1.1 204 No Content\r\n", "", 0, "204 "},
      {"HTTP/2 +201\r\n\r\n", "", 0, "201 "},
      // The body starts after the first blank line, and keeps later ones.
      {"HTTP/1.1 200 OK\r\n\r\nfirst\r\n\r\nsecond", "", 0, "200 first\r\n\r\nsecond"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n{}", "", 0, "100 HTTP/1.1 200 OK\r\n\r\n{}"},
      {"", "", 0, "error: curl returned no HTTP status line"},
      {"HTTP/1.1\r\n\r\n", "", 0, "error: curl returned no HTTP status line"},
      {"HTTP/1.1 65536 Big\r\n\r\n", "", 0, "error: curl returned no HTTP status line"},
      {"HTTP/1.1 2x0 Odd\r\n\r\n", "", 0, "error: curl returned no HTTP status line"},
      {"", "first\n  second  \n", 7, "error: curl failed: second"},
      {"", "curl: (6) Could not resolve host: nowhere\r\n", 6,
       "error: curl failed: curl: (6) Could not resolve host: nowhere"},
      {"HTTP/1.1 200 OK\r\n\r\n{}", "   \n", 28, "error: curl failed: unknown error"},
      {"", "", 2, "error: curl failed: unknown error"},
  };
  // A new FakeCurl per case, so each run records into a fresh folder.
  for (const Case& c : cases) {
    FakeCurl fake;
    fake.stdout_bytes(c.out).stderr_bytes(c.err).exit_code(c.code);
    EXPECT_EQ(outcome(http_get("https://example.test/x", {}, fake.curl())), c.expected) << c.out << c.err;
  }
}

// Headers never appear in argv. curl reads them through -K - from standard input as header lines,
// with inner quotes and backslashes escaped, so the bearer token stays off the command line.
TEST(HttpGet, PassesHeadersOnlyInCurlsConfiguration) {
  FakeCurl fake;
  fake.stdout_bytes("HTTP/1.1 200 OK\r\n\r\n{}");
  auto r = http_get("https://example.test/u", {"Authorization: Bearer s3cret", "User-Agent: a \"b\" \\c"}, fake.curl());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fake.argv(), R"(["-sS", "--max-time", "15", "-D", "-", "-K", "-", "https://example.test/u"])");
  EXPECT_EQ(fake.config(), "header = \"Authorization: Bearer s3cret\"\nheader = \"User-Agent: a \\\"b\\\" \\\\c\"\n");

  // With no headers the configuration is empty, yet curl still runs with -K -.
  FakeCurl empty;
  empty.stdout_bytes("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(http_get("https://example.test/u", {}, empty.curl()));
  EXPECT_EQ(empty.config(), "");
}

// A CR or LF in any header, even after a good one, could start a new configuration line such as a
// url option. http_get therefore fails with the configuration error before curl is started, which
// fake.ran confirms.
TEST(HttpGet, RefusesALineBreakInAHeaderBeforeCurlStarts) {
  for (std::string header : {"User-Agent: x\nurl = \"http://elsewhere\"", "User-Agent: x\r", "X: \ny"}) {
    FakeCurl fake;
    auto r = http_get("https://example.test/u", {"Accept: application/json", header}, fake.curl());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to pass the configuration to curl");
    EXPECT_FALSE(fake.ran());
  }
}

TEST(HttpGet, FailuresAroundTheCurlProcess) {
  // A binary that cannot be started is reported as a run failure, not as a curl exit code.
  auto missing = http_get("https://example.test/u", {}, "/nonexistent/curl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to run /usr/bin/curl");

  // curl gone before it reads its configuration: the write fails, curl is reaped.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored first, so writing to a closed pipe returns an error instead of ending the
  // test process. The 1 MiB header is far more than a pipe usually buffers, so the write cannot
  // finish once this curl leaves without reading.
  FakeCurl gone;
  gone.file("no_stdin", "");
  auto write_failed = http_get("https://example.test/u", {"X-Big: " + std::string(1 << 20, 'a')}, gone.curl());
  ASSERT_FALSE(write_failed);
  EXPECT_EQ(write_failed.error().message(), "Failed to pass the configuration to curl");

  // The stdout_size file asks for output of kCurlOutputLimit bytes. An answer that large is
  // refused as unfinished rather than returned cut short.
  FakeCurl flood;
  flood.stdout_bytes("HTTP/1.1 200 OK\r\n\r\n").file("stdout_size", std::to_string(kCurlOutputLimit));
  auto too_much = http_get("https://example.test/u", {}, flood.curl());
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error().message(), "curl did not finish");
}

// answer_json turns a status and body into JSON or an error, and only 200 with valid JSON passes.
// 401 and 403 use the given message key with the provider name filled in, and 429 has its own
// message. Every other status, 204 included, is reported by number.
TEST(HttpGet, StatusRuleOfTheUsageEndpoints) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {200, "{\"a\":1}", "{\"a\":1}"},
      {200, "<html>", "error: The usage endpoint returned invalid JSON"},
      {401, "", "error: Codex sign-in can't read usage (HTTP 401). Running a Codex turn refreshes it"},
      {403, "", "error: Codex sign-in can't read usage (HTTP 403). Running a Codex turn refreshes it"},
      {429, "", "error: The usage endpoint is rate limited right now"},
      {204, "", "error: The usage endpoint answered HTTP 204"},
      {500, "{}", "error: The usage endpoint answered HTTP 500"},
  };
  for (const Case& c : cases) {
    auto r = answer_json({c.status, c.body}, "usage_error.signin_cannot_read", "Codex");
    EXPECT_EQ(r ? json::to_string(*r) : "error: " + r.error().message(), c.expected) << c.status;
  }
  // Another key gives its own text, and this one is called without a provider name.
  auto go = answer_json({403, ""}, "usage_error.opencode_go_key_rejected");
  EXPECT_EQ(go.error().message(), "OpenCode Go API key can't read usage (HTTP 403); reconnect OpenCode Go");
}

// Offsets are applied to reach UTC, so 18:00+02:00 and 16:00Z are the same instant, 1797264000 s.
// T and Z may be lowercase, and T may be a space. Fractions are dropped in seconds but kept in
// millis: 16:00:00.25-00:30 is 16:30:00.25 UTC, 1797265800250.
TEST(Rfc3339, InstantsInSecondsAndMillis) {
  EXPECT_EQ(rfc3339_seconds("2026-12-14T18:00:00+02:00"), 1797264000);
  EXPECT_EQ(rfc3339_seconds("2026-12-14T16:00:00Z"), 1797264000);
  EXPECT_EQ(rfc3339_seconds("2026-12-14t16:00:00.999z"), 1797264000);
  EXPECT_EQ(rfc3339_millis("2026-12-14 16:00:00.25-00:30"), 1797265800250);
  EXPECT_EQ(rfc3339_millis("1970-01-01T00:00:00Z"), 0);
  // Seconds round toward negative infinity, so half a second before the epoch is -1, not 0.
  EXPECT_EQ(rfc3339_seconds("1969-12-31T23:59:59.5Z"), -1);
  EXPECT_EQ(rfc3339_millis("2024-02-29T00:00:00Z"), 1709164800000);
  for (std::string_view bad :
       {"", "2026-12-14", "2026-12-14T16:00:00", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-12-14T24:00:00Z",
        "2026-12-14T16:00:00+0200", "2026-12-14T16:00:00.Z", "2026-12-14T16:00:00Zx", "1797264000"}) {
    // Rejected: a date alone, a missing offset, month 13, 29 February in a non-leap year, hour 24,
    // an offset without a colon, a dot with no digits, trailing text, and a bare number.
    EXPECT_EQ(rfc3339_millis(bad), std::nullopt) << bad;
  }
}

// A given plan wins, with its first letter upper-cased by full Unicode rules (ß becomes SS). Only
// a Max plan takes a multiplier, from the first well-formed _<n>x in the tier; max__20x and a
// count of 2^32 add none. With no plan, tier keywords in any case choose the label. An empty plan
// gives nothing.
TEST(PlanUsageLabels, ClaudePlanLabel) {
  struct Case {
    std::optional<std::string_view> plan, tier;
    std::optional<std::string> label;
  };
  const Case cases[] = {{"Max", "default_claude_max_20x", "Max (20x)"},
                        {"max", "default_claude_max_20x", "Max (20x)"},
                        {std::nullopt, "default_claude_max_5x", "Max (5x)"},
                        {std::nullopt, "claude_pro", "Pro"},
                        {std::nullopt, "claude-team", "Team"},
                        {std::nullopt, "ENTERPRISE tier", "Enterprise"},
                        {std::nullopt, "default", std::nullopt},
                        {"", "default_claude_max_20x", std::nullopt},
                        {"max", "max_x", "Max"},
                        {"max", "max", "Max"},
                        {"max", "max__20x", "Max"},
                        {"max", "max_4294967296x", "Max"},
                        {"max", "max_20x_max_5x", "Max (20x)"},
                        {"max", std::nullopt, "Max"},
                        {"free", std::nullopt, "Free"},
                        {"Pro", "max_20x", "Pro"},
                        {"ésprit", std::nullopt, "Ésprit"},
                        {"ßolo", std::nullopt, "SSolo"},
                        {std::nullopt, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(claude_plan_label(c.plan, c.tier), c.label)
        << c.plan.value_or("<none>") << " " << c.tier.value_or("<none>");
  }
}

// Serialises a PlanUsage through its JSON codec so a whole answer compares as one string.
std::string describe(const Result<PlanUsage>& r) {
  if (!r) return "error: " + r.error().message();
  json::Value v = json::Codec<PlanUsage>::to_value(*r);
  return json::to_string(v);
}

TEST(CodexPlanUsage, WindowsFromTheUsageAnswer) {
  auto answer = json::parse(R"({
    "plan_type": "plus",
    "rate_limit": {"primary_window": {"used_percent": 12.5, "limit_window_seconds": 18000, "reset_at": 1797264000},
                   "secondary_window": {"used_percent": 130, "limit_window_seconds": 604800}},
    "additional_rate_limits": [
      {"limit_name": "GPT-5-Codex-Spark", "rate_limit": {"primary_window": {"used_percent": 1}}},
      {"rate_limit": {"primary_window": {"used_percent": 2, "limit_window_seconds": 18000.0}}},
      {"limit_name": "Big", "rate_limit": {"secondary_window": {"used_percent": -3, "limit_window_seconds": 604800,
                                                                "reset_at": 1.5}}},
      {"limit_name": "NoLength", "rate_limit": {"primary_window": {"used_percent": 4}}},
      "not an object", {"limit_name": "Missing"}]})");
  ASSERT_TRUE(answer);
  // Percentages clamp to 0–100, and a fractional reset_at becomes null. Limits whose name contains
  // spark in any case are skipped, as are non-objects and entries with no rate_limit. An extra
  // limit is labelled by its short window name, or Usage when the length is missing or not a whole
  // number (18000.0), joined to its name, or Model when unnamed.
  EXPECT_EQ(describe(codex_plan_usage_from_json(*answer)),
            R"({"planLabel":"Plus","windows":[)"
            R"({"label":"5-hour limit","percent":12.5,"resetsAt":1797264000},)"
            R"({"label":"Weekly limit","percent":100.0,"resetsAt":null},)"
            R"({"label":"Usage · Model","percent":2.0,"resetsAt":null},)"
            R"({"label":"Weekly · Big","percent":0.0,"resetsAt":null},)"
            R"({"label":"Usage · NoLength","percent":4.0,"resetsAt":null}]})");

  auto spark_only = json::parse(R"({"plan_type": "pro", "additional_rate_limits": [
      {"limit_name": "spark", "rate_limit": {"primary_window": {"used_percent": 1}}},
      {"limit_name": "SPARK-2", "rate_limit": {"primary_window": {"used_percent": 1}}}]})");
  // With only skipped limits there is no window at all, which is an error rather than an empty
  // answer.
  EXPECT_EQ(describe(codex_plan_usage_from_json(*spark_only)),
            "error: The usage endpoint reported no rate-limit windows");
  auto unknown_plan = json::parse(R"({"plan_type": "PRO", "rate_limit": {"primary_window": {"used_percent": 1,
      "limit_window_seconds": 86399}}})");
  // 86399 seconds truncate to 1439 minutes, so the label is 24-hour rather than 1-day. The
  // uppercase plan PRO has no label.
  EXPECT_EQ(describe(codex_plan_usage_from_json(*unknown_plan)),
            R"({"planLabel":null,"windows":[{"label":"24-hour limit","percent":1.0,"resetsAt":null}]})");
}

TEST(GrokPlanUsage, BillingAnswers) {
  struct Case {
    std::string billing;
    std::string expected;
  };
  // creditUsagePercent, at top level or under config, gives one window whose label follows
  // currentPeriod.type: WEEKLY wins even beside DAILY, and the default is monthly. Only
  // currentPeriod.end sets the reset. Otherwise totalUsed over monthlyLimit gives the percent (50
  // of 200 is 25), and a zero limit gives no window. A top-level tier, even a blank one, hides the
  // one in config. No windows and no tier is an error.
  const Case cases[] = {
      {R"({"config": {"subscription_tier": " SuperGrok ", "creditUsagePercent": 42.5}})",
       R"({"planLabel":"SuperGrok","windows":[{"label":"Monthly limit","percent":42.5,"resetsAt":null}]})"},
      {R"({"config": {"creditUsagePercent": 42.5, "currentPeriod": {"type": "PERIOD_WEEKLY_DAILY",
           "end": "2026-12-14T18:00:00+02:00"}}})",
       R"({"planLabel":null,"windows":[{"label":"Weekly limit","percent":42.5,"resetsAt":1797264000}]})"},
      {R"({"creditUsagePercent": 1, "currentPeriod": {"type": "DAILY"}, "billingPeriodEnd": 5,
           "billingCycle": {"billingPeriodEnd": "2026-12-14T18:00:00Z"}})",
       R"({"planLabel":null,"windows":[{"label":"Daily limit","percent":1.0,"resetsAt":null}]})"},
      {R"({"monthlyLimit": {"val": 200}, "usage": {"totalUsed": {"val": 50}}})",
       R"({"planLabel":null,"windows":[{"label":"Monthly limit","percent":25.0,"resetsAt":null}]})"},
      {R"({"monthlyLimit": {"val": 200}})",
       R"({"planLabel":null,"windows":[{"label":"Monthly limit","percent":0.0,"resetsAt":null}]})"},
      {R"({"subscription_tier": "Heavy", "monthlyLimit": {"val": 0}})", R"({"planLabel":"Heavy","windows":[]})"},
      {R"({"subscription_tier": "  ", "config": {"subscription_tier": "Inner"}})",
       "error: Grok reported no billing data; run `grok` to sign in"},
      {R"({"subscription_tier": "Top", "config": {"subscription_tier": "Inner"}})",
       R"({"planLabel":"Top","windows":[]})"},
      {R"({"config": {"subscription_tier": "Inner"}})", R"({"planLabel":"Inner","windows":[]})"},
      {"{}", "error: Grok reported no billing data; run `grok` to sign in"},
      {"null", "error: Grok reported no billing data; run `grok` to sign in"},
  };
  for (const Case& c : cases) {
    auto billing = json::parse(c.billing);
    ASSERT_TRUE(billing) << c.billing;
    EXPECT_EQ(describe(grok_plan_usage_from_billing(*billing)), c.expected) << c.billing;
  }
}

}  // namespace
}  // namespace orvo::usage

namespace orvo::usage {
namespace {

// The access token is read from the credentials file under HOME and trimmed of its spaces. It
// travels only as an Authorization header in the configuration, beside a fixed Accept and
// User-Agent. The {} answers yield an answer with no windows.
TEST(ClaudePlanUsage, TheTokenTravelsOnlyInCurlsConfiguration) {
  TempDir home("orvo-claude-home");
  test_support::ScopedEnv env;
  env.set("HOME", home.path().string());
  fs::create_directories(home / ".claude");
  write(home / ".claude" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":" sk-secret-1 "}})");
  FakeCurl fake;
  fake.stdout_bytes("HTTP/1.1 200 OK\r\n\r\n{}");
  Endpoints endpoints;
  endpoints.claude_api = "https://claude.test";
  endpoints.curl = fake.curl();
  auto usage = fetch_claude_plan_usage(std::nullopt, endpoints);
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_TRUE(usage->windows.empty());
  // The last run is the profile request.
  EXPECT_EQ(fake.argv(),
            R"(["-sS", "--max-time", "15", "-D", "-", "-K", "-", "https://claude.test/api/oauth/profile"])");
  EXPECT_EQ(fake.config(),
            "header = \"Authorization: Bearer sk-secret-1\"\nheader = \"Accept: application/json\"\n"
            "header = \"User-Agent: claude-code/2.1.0\"\n");
}

}  // namespace
}  // namespace orvo::usage
