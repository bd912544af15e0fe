// fetchPlanUsage through orvo-daemon: the real curl against a loopback server for
// Claude Code, Codex and OpenCode Go, and a fake Grok Build agent for Grok.

#include <gtest/gtest.h>
#include <signal.h>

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
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;
using testing::App;
using testing::Daemon;
using testing::error_of;
using testing::headers_named;
using testing::real;
using testing::UsageServer;

const fs::path kFakeGrok = fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_grok.py";

// extra is a raw fragment that starts with a comma and is spliced before the closing brace. The
// whole outcome is returned as text, so failures compare as {"error":...}.
std::string fetch(App& app, std::string_view provider, std::string_view extra = "") {
  json::Value outcome = app.call(Uuid::new_v4(), R"({"type":"fetchPlanUsage","provider":")" + std::string(provider) +
                                                     "\"" + std::string(extra) + "}");
  return json::to_string(outcome);
}

std::string path_of(const json::Value& request) { return json::pointer(request, "/path")->as_string(); }

// headers_named returns only the named headers that a request actually carries. The three-line
// list expected for the profile request therefore shows that it sends no anthropic-beta header.
const std::vector<std::string> kClaudeHeaders = {"Authorization", "anthropic-beta", "Accept", "User-Agent"};

TEST(PlanUsage, ClaudeThroughTheDaemon) {
  UsageServer server;
  Daemon::Options options = real();
  // The URL override points the daemon's curl at the loopback server instead of the real API.
  options.env = {{"ORVO_CLAUDE_API_URL", server.url()}};
  Daemon d(options);
  App app(d.port(), Uuid::new_v4());

  // Without credentials the fetch fails before any request is made, as the empty request list
  // confirms.
  EXPECT_EQ(fetch(app, "claude"), R"({"error":"No Claude Code credentials in the keychain or ~/.claude"})");
  EXPECT_TRUE(server.take_requests().empty());

  // The token's surrounding spaces are trimmed, giving "Bearer tok-1". With the profile failing
  // below, the plan label comes from rateLimitTier and reads "Max (20x)".
  write_file(d.home() / ".claude" / ".credentials.json",
             R"({"claudeAiOauth":{"accessToken":"  tok-1  ","subscriptionType":"max",)"
             R"("rateLimitTier":"default_claude_max_20x"}})");
  // When "limits" is present it is used and five_hour is ignored. The kind "other" is dropped.
  // Percent 130 is clamped to 100.0 and -3 to 0.0. The scoped weekly window is labelled with its
  // model's display name. The offset reset time is converted to epoch seconds: it is the same
  // instant as the UTC time in the OpenCode test, so both expect the same resetsAt.
  server.route("/api/oauth/usage", 200,
               R"({"limits":[{"kind":"session","percent":130,"resets_at":"2026-12-14T18:00:00+02:00"},)"
               R"({"kind":"other","percent":5},)"
               R"({"kind":"weekly_scoped","percent":-3,"scope":{"model":{"display_name":"Opus"}}}],)"
               R"("five_hour":{"utilization":1}})");
  // A failing profile request does not fail the fetch; the label simply falls back to the
  // credentials.
  server.route("/api/oauth/profile", 500, "");
  EXPECT_EQ(fetch(app, "claude", R"(,"cliVersion":"2.0.5")"),
            R"j({"type":"planUsage","usage":{"planLabel":"Max (20x)","windows":[)j"
            R"({"label":"5-hour limit","percent":100.0,"resetsAt":1797264000},)"
            R"({"label":"Weekly · Opus","percent":0.0,"resetsAt":null}]}})");
  auto requests = server.take_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(path_of(requests[0]), "/api/oauth/usage");
  EXPECT_EQ(headers_named(requests[0], kClaudeHeaders),
            (std::vector<std::string>{"Authorization: Bearer tok-1", "anthropic-beta: oauth-2025-04-20",
                                      "Accept: application/json", "User-Agent: claude-code/2.0.5"}));
  EXPECT_EQ(path_of(requests[1]), "/api/oauth/profile");
  EXPECT_EQ(headers_named(requests[1], kClaudeHeaders),
            (std::vector<std::string>{"Authorization: Bearer tok-1", "Accept: application/json",
                                      "User-Agent: claude-code/2.0.5"}));

  // The profile's organization type wins; the fixed members stand in for "limits".
  server.route("/api/oauth/usage", 200,
               R"({"five_hour":{"utilization":10.5},"seven_day":null,"seven_day_opus":{"resets_at":"x"},)"
               R"("seven_day_sonnet":{"utilization":20,"resets_at":"nonsense"}})");
  // organization_type claude_pro overrides the max tier in the credentials. In the fixed members,
  // a null seven_day and a seven_day_opus without utilization give no window. An unparsable
  // resets_at gives a null resetsAt, not an error.
  server.route("/api/oauth/profile", 200, R"({"organization":{"organization_type":"claude_pro"}})");
  EXPECT_EQ(fetch(app, "claude"), R"({"type":"planUsage","usage":{"planLabel":"Pro","windows":[)"
                                  R"({"label":"5-hour limit","percent":10.5,"resetsAt":null},)"
                                  R"({"label":"Weekly · Sonnet","percent":20.0,"resetsAt":null}]}})");
  requests = server.take_requests();
  ASSERT_EQ(requests.size(), 2u);
  // Without cliVersion, the User-Agent falls back to claude-code/2.1.0.
  EXPECT_EQ(headers_named(requests[0], {"User-Agent"}), std::vector<std::string>{"User-Agent: claude-code/2.1.0"});

  // A version that would add curl options is refused before curl starts.
  EXPECT_EQ(fetch(app, "claude", R"(,"cliVersion":"1\"\nurl = \"http://127.0.0.1:1/\"")"),
            R"({"error":"Failed to pass the configuration to curl"})");
  EXPECT_TRUE(server.take_requests().empty());
  // Quotes and backslashes in the version are escaped for curl's configuration and arrive intact
  // in the header. The outcome equals a plain fetch, since the version changes only the header.
  // Two fetches give four requests, a usage and a profile request each.
  const std::string quoted = fetch(app, "claude", R"(,"cliVersion":"2 \"quoted\" \\")");
  EXPECT_EQ(quoted, fetch(app, "claude"));
  requests = server.take_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(headers_named(requests[0], {"User-Agent"}),
            std::vector<std::string>{"User-Agent: claude-code/2 \"quoted\" \\"});

  // Each HTTP status has its own message, and a 204 reports its status. A 200 whose body is
  // "<html>" fails as invalid JSON.
  const std::pair<int, std::string> failures[] = {
      {401, "Claude Code sign-in can't read usage (HTTP 401). Running a Claude Code turn refreshes it"},
      {429, "The usage endpoint is rate limited right now"},
      {204, "The usage endpoint answered HTTP 204"},
      {200, "The usage endpoint returned invalid JSON"}};
  for (const auto& [status, message] : failures) {
    server.route("/api/oauth/usage", status, status == 200 ? "<html>" : "");
    EXPECT_EQ(error_of(app.call(Uuid::new_v4(), R"({"type":"fetchPlanUsage","provider":"claude"})")), message);
  }
  server.take_requests();

  // A token made only of spaces counts as missing. None of the three broken credential files leads
  // to a request.
  write_file(d.home() / ".claude" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"   "}})");
  EXPECT_EQ(fetch(app, "claude"), R"({"error":"Claude Code credentials have no access token"})");
  write_file(d.home() / ".claude" / ".credentials.json", "not json");
  EXPECT_EQ(fetch(app, "claude"), R"({"error":"Claude Code credentials are not JSON"})");
  write_file(d.home() / ".claude" / ".credentials.json", R"({"other":{}})");
  EXPECT_EQ(fetch(app, "claude"), R"({"error":"Claude Code credentials have no claudeAiOauth entry"})");
  EXPECT_TRUE(server.take_requests().empty());
}

TEST(PlanUsage, CodexThroughTheDaemon) {
  UsageServer server;
  Daemon::Options options = real();
  options.env = {{"ORVO_CHATGPT_API_URL", server.url()}};
  Daemon d(options);
  App app(d.port(), Uuid::new_v4());

  // A missing auth.json fails with its full path in the message.
  EXPECT_EQ(fetch(app, "codex"),
            R"({"error":"Failed to read )" + (d.home() / ".codex" / "auth.json").string() + R"("})");

  const fs::path auth = d.home() / ".codex" / "auth.json";
  write_file(auth, R"({"tokens":{"access_token":"at-1","account_id":"acct-9"}})");
  // The primary window of 18000 s (18000 / 3600 = 5) is labelled "5-hour limit". A named secondary
  // window of 604800 s (7 days) becomes "Weekly · GPT-5", with 7 shown as 7.0. The codex-spark
  // limit gets no window.
  server.route("/backend-api/wham/usage", 200,
               R"({"plan_type":"plus","rate_limit":{"primary_window":{"used_percent":12.5,)"
               R"("limit_window_seconds":18000,"reset_at":1797264000}},"additional_rate_limits":[)"
               R"({"limit_name":"codex-spark","rate_limit":{"primary_window":{"used_percent":1}}},)"
               R"({"limit_name":"GPT-5","rate_limit":{"secondary_window":{"used_percent":7,)"
               R"("limit_window_seconds":604800}}}]})");
  EXPECT_EQ(fetch(app, "codex"), R"({"type":"planUsage","usage":{"planLabel":"Plus","windows":[)"
                                 R"({"label":"5-hour limit","percent":12.5,"resetsAt":1797264000},)"
                                 R"({"label":"Weekly · GPT-5","percent":7.0,"resetsAt":null}]}})");
  auto requests = server.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(headers_named(requests[0], {"Authorization", "Accept", "User-Agent", "ChatGPT-Account-Id"}),
            (std::vector<std::string>{"Authorization: Bearer at-1", "Accept: application/json", "User-Agent: orvo",
                                      "ChatGPT-Account-Id: acct-9"}));

  // A numeric account_id is not sent: the request carries no ChatGPT-Account-Id header.
  write_file(auth, R"({"tokens":{"access_token":"at-2","account_id":42}})");
  server.route(
      "/backend-api/wham/usage", 200,
      R"({"additional_rate_limits":[{"limit_name":"Spark","rate_limit":{"primary_window":{"used_percent":1}}}]})");
  // The only remaining limit is named Spark, which gives no window, so nothing is left to report.
  EXPECT_EQ(fetch(app, "codex"), R"({"error":"The usage endpoint reported no rate-limit windows"})");
  requests = server.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(headers_named(requests[0], {"ChatGPT-Account-Id"}).empty());

  server.route("/backend-api/wham/usage", 401, "");
  EXPECT_EQ(fetch(app, "codex"),
            R"({"error":"Codex sign-in can't read usage (HTTP 401). Running a Codex turn refreshes it"})");
  write_file(auth, R"({"tokens":{"access_token":""}})");
  // An empty access token counts as missing.
  EXPECT_EQ(fetch(app, "codex"), R"({"error":"Codex auth.json has no access token; run `codex login`"})");
  write_file(auth, "{");
  EXPECT_EQ(fetch(app, "codex"), R"({"error":"Codex auth.json is not JSON"})");
}

TEST(PlanUsage, OpenCodeGoKeysThroughTheDaemon) {
  UsageServer server;
  // A non-numeric rolling percent and a null monthly are skipped, so only the weekly window
  // remains.
  server.route("/zen/go/v1/usage", 200,
               R"({"usage":{"rolling":{"percent":"n/a"},"weekly":{"percent":33.5,"resetsAt":"2026-12-14T16:00:00Z"},)"
               R"("monthly":null}})");
  const std::string one_window = R"({"type":"planUsage","usage":{"planLabel":"Go","windows":[)"
                                 R"({"label":"Weekly limit","percent":33.5,"resetsAt":1797264000}]}})";
  // This returns the headers of the only request, or "requests: N" when the count is not one, so a
  // wrong count shows in the failure message.
  auto bearer = [&] {
    auto requests = server.take_requests();
    return requests.size() == 1 ? headers_named(requests[0], {"Authorization", "Accept", "User-Agent"})
                                : std::vector<std::string>{"requests: " + std::to_string(requests.size())};
  };
  test_support::TempDir data("orvo-xdg");
  write_file(data / "opencode" / "auth.json", R"({"opencode-go":{"type":"api","key":"k-file"}})");

  {
    // The auth file under the home's .local/share when XDG_DATA_HOME is empty.
    Daemon::Options options = real();
    options.env = {{"ORVO_OPENCODE_API_URL", server.url()}, {"XDG_DATA_HOME", ""}};
    Daemon d(options);
    App app(d.port(), Uuid::new_v4());
    // Having no OpenCode Go key is not an error: the usage is null and no request is made.
    EXPECT_EQ(fetch(app, "openCode"), R"({"type":"planUsage","usage":null})");
    EXPECT_EQ(bearer(), std::vector<std::string>{"requests: 0"});

    const fs::path file = d.home() / ".local" / "share" / "opencode" / "auth.json";
    // Only the type "api" is accepted; "API" leaves the key unused, and the usage stays null.
    write_file(file, R"({"opencode-go":{"type":"API","key":"k-caps"}})");
    EXPECT_EQ(fetch(app, "openCode"), R"({"type":"planUsage","usage":null})");
    // The key is trimmed before it goes into the Bearer header.
    write_file(file, R"({"opencode-go":{"type":"api","key":"  k-home  "}})");
    EXPECT_EQ(fetch(app, "openCode"), one_window);
    EXPECT_EQ(bearer(), (std::vector<std::string>{"Authorization: Bearer k-home", "Accept: application/json",
                                                  "User-Agent: orvo"}));

    server.route("/zen/go/v1/usage", 403, "");
    EXPECT_EQ(fetch(app, "openCode"),
              R"({"error":"OpenCode Go API key can't read usage (HTTP 403); reconnect OpenCode Go"})");
    server.route("/zen/go/v1/usage", 200, R"({"usage":{}})");
    EXPECT_EQ(fetch(app, "openCode"), R"({"error":"The usage endpoint reported no rate-limit windows"})");
    server.take_requests();
  }
  server.route("/zen/go/v1/usage", 200, R"({"usage":{"weekly":{"percent":33.5,"resetsAt":"2026-12-14T16:00:00Z"}}})");
  {
    // OPENCODE_AUTH_CONTENT comes first.
    Daemon::Options options = real();
    options.env = {{"ORVO_OPENCODE_API_URL", server.url()},
                   {"OPENCODE_AUTH_CONTENT", R"({"opencode-go":{"type":"api","key":" k-content "}})"},
                   {"XDG_DATA_HOME", data.path().string()},
                   {"OPENCODE_API_KEY", "k-env"}};
    Daemon d(options);
    App app(d.port(), Uuid::new_v4());
    EXPECT_EQ(fetch(app, "openCode"), one_window);
    EXPECT_EQ(bearer().at(0), "Authorization: Bearer k-content");
  }
  {
    // Auth content without an entry: the file is not read, OPENCODE_API_KEY is used.
    Daemon::Options options = real();
    options.env = {{"ORVO_OPENCODE_API_URL", server.url()},
                   {"OPENCODE_AUTH_CONTENT", R"({"other":{}})"},
                   {"XDG_DATA_HOME", data.path().string()},
                   {"OPENCODE_API_KEY", "  k-env "}};
    Daemon d(options);
    App app(d.port(), Uuid::new_v4());
    EXPECT_EQ(fetch(app, "openCode"), one_window);
    EXPECT_EQ(bearer().at(0), "Authorization: Bearer k-env");
  }
  {
    // No usable auth content: the file of XDG_DATA_HOME.
    Daemon::Options options = real();
    // Unparsable auth content falls through to the auth file, which wins over OPENCODE_API_KEY. By
    // contrast, the parsable content without an entry above let OPENCODE_API_KEY win.
    options.env = {{"ORVO_OPENCODE_API_URL", server.url()},
                   {"OPENCODE_AUTH_CONTENT", "not json"},
                   {"XDG_DATA_HOME", data.path().string()},
                   {"OPENCODE_API_KEY", "k-env"}};
    Daemon d(options);
    App app(d.port(), Uuid::new_v4());
    EXPECT_EQ(fetch(app, "openCode"), one_window);
    EXPECT_EQ(bearer().at(0), "Authorization: Bearer k-file");
  }
}

// A per-case Grok Build program: a wrapper that runs the fake with its case folder.
class FakeGrok {
 public:
  // The sh wrapper runs python3 on the fake, passing this case's folder ahead of the daemon's
  // arguments, and owner_all makes it executable. Each instance has its own temporary folder, so
  // records and stdin logs never mix between cases.
  explicit FakeGrok(std::string_view script) {
    write_file(dir_ / "script.json", script);
    write_file(dir_ / "grok",
               "#!/bin/sh\nexec /usr/bin/python3 " + kFakeGrok.string() + " " + dir_.path().string() + " \"$@\"\n");
    fs::permissions(dir_ / "grok", fs::perms::owner_all);
  }
  std::string fetch_with(App& app) const {
    return fetch(app, "grok", R"(,"binaryOverride":")" + (dir_ / "grok").string() + "\"");
  }
  // The fake writes its argv, its referrer and its pid to record.json, and saves the bytes it read
  // on stdin.
  std::string record() const { return read_file(dir_ / "record.json"); }
  std::string stdin_bytes() const { return read_file(dir_ / "stdin"); }
  fs::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  test_support::TempDir dir_{"orvo-fake-grok"};
};

// A process counts as gone once its stat file reads empty or its state is Z, meaning killed but
// not yet reaped. The state is taken two characters after the last ')' because the command name in
// parentheses may itself contain ')' or spaces. For example, in "123 (python3) Z", the last ')' is
// at index 12, so index 14 holds "Z".
bool process_gone(pid_t pid) {
  return test_support::eventually([&] {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  });
}

TEST(PlanUsage, GrokBillingProbeThroughTheDaemon) {
  Daemon d(real());
  App app(d.port(), Uuid::new_v4());

  // The noise lines are plain text, a notification, a reply to id 7, an array and a reply whose id
  // is the string "2". None of them is taken as the answer to the numeric id 2 billing request.
  // The tier is trimmed to "SuperGrok", and a weekly period gives "Weekly limit".
  FakeGrok noisy(R"({"noise":["starting up","{\"jsonrpc\":\"2.0\",\"method\":\"x/note\",\"params\":{}}",)"
                 R"("{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}","[1]","{\"id\":\"2\",\"result\":{}}"],)"
                 R"("long_noise":16777300,"holder":true,)"
                 R"("billing":{"result":{"config":{"subscription_tier":" SuperGrok ","creditUsagePercent":42.5,)"
                 R"("currentPeriod":{"type":"USAGE_PERIOD_WEEKLY","end":"2026-12-14T18:00:00+02:00"}}}}})");
  EXPECT_EQ(noisy.fetch_with(app), R"({"type":"planUsage","usage":{"planLabel":"SuperGrok","windows":[)"
                                   R"({"label":"Weekly limit","percent":42.5,"resetsAt":1797264000}]}})");
  auto record = json::parse(noisy.record());
  ASSERT_TRUE(record);
  EXPECT_EQ(json::to_string(*json::pointer(*record, "/argv")), R"(["agent","stdio"])");
  EXPECT_EQ(json::to_string(*json::pointer(*record, "/referrer")), R"("orvo")");
  // The daemon writes exactly two newline-terminated requests: initialize with id 1, then the
  // billing call with id 2.
  EXPECT_EQ(noisy.stdin_bytes(),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"1\","
            "\"clientCapabilities\":{\"fs\":{\"readTextFile\":false,\"writeTextFile\":false},\"terminal\":false}}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"_x.ai/billing\",\"params\":{}}\n");
  // The agent's whole group is killed, the child that held its output too.
  EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(read_file(noisy / "holder.pid")))));
  EXPECT_TRUE(process_gone(static_cast<pid_t>(json::pointer(*record, "/pid")->as_u64())));

  // 50 used out of a 200 monthly limit gives 50 / 200 = 25.0 percent as "Monthly limit". No tier
  // means a null plan label.
  FakeGrok allowance(R"({"billing":{"result":{"monthlyLimit":{"val":200},"usage":{"totalUsed":{"val":50}}}}})");
  EXPECT_EQ(allowance.fetch_with(app), R"({"type":"planUsage","usage":{"planLabel":null,"windows":[)"
                                       R"({"label":"Monthly limit","percent":25.0,"resetsAt":null}]}})");
  FakeGrok nothing(R"({"billing":{"result":{}}})");
  EXPECT_EQ(nothing.fetch_with(app), R"({"error":"Grok reported no billing data; run `grok` to sign in"})");
  FakeGrok denied(R"({"initialize":{"error":{"code":-32000,"message":"denied"}}})");
  // An error from initialize is reported with the agent's own message.
  EXPECT_EQ(denied.fetch_with(app), R"({"error":"Grok answered: denied"})");

  FakeGrok gone(R"({"exit_after_first":true})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(gone.fetch_with(app), R"({"error":"Grok did not answer the billing request in time"})");
  // Its end is noticed rather than the 10 s answer wait sat out; the margin below that
  // wait is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

  // A blank override and a path that does not exist both report that grok is not installed.
  EXPECT_EQ(fetch(app, "grok", R"(,"binaryOverride":"   ")"), R"({"error":"grok is not installed"})");
  EXPECT_EQ(fetch(app, "grok", R"(,"binaryOverride":"/nonexistent/grok")"), R"({"error":"grok is not installed"})");
  // Providers with no fetcher fail with one shared message.
  EXPECT_EQ(fetch(app, "pi"), R"({"error":"provider has no plan usage fetcher"})");
  EXPECT_EQ(fetch(app, "amp"), R"({"error":"provider has no plan usage fetcher"})");
}

}  // namespace
}  // namespace orvo
