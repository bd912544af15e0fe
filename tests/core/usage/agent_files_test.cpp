// The agents' files that usage reads (transcripts, credentials) when one is a named pipe,
// a link to an endless device or holds an endless line: every reader answers, in bounded
// memory. Each case runs in a child with an address limit and an alarm, so that a reader
// that hangs or grows fails its case instead of the test run.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "core/store/atomic_file.h"
#include "core/usage/fake_curl.h"
#include "core/usage/plan_usage.h"
#include "core/usage/usage_history.h"
#include "support/bounded_child.h"
#include "support/temp_dir.h"

namespace orvo::usage {
namespace {

using namespace std::chrono;
using test_support::ScopedEnv;

enum class Odd { pipe, device, endless };
constexpr Odd kOdd[] = {Odd::pipe, Odd::device, Odd::endless};
const char* name_of(Odd odd) { return odd == Odd::pipe ? "pipe" : odd == Odd::device ? "device" : "endless"; }

// Puts the odd file at `path`; an endless one is `text` padded with blanks past `bound`.
void place(const fs::path& path, Odd odd, const std::string& text, std::size_t bound) {
  fs::create_directories(path.parent_path());
  switch (odd) {
    case Odd::pipe: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Odd::device: fs::create_symlink("/dev/zero", path); break;
    case Odd::endless: write(path, text + std::string(bound + 1 - text.size(), ' ')); break;
  }
}

// 256 MiB more than the test has mapped; a minute.
test_support::ChildEnd bounded(const std::function<bool()>& check) {
  return test_support::run_bounded([&] { return check() ? 0 : 2; }, std::size_t{256} << 20);
}

TEST(AgentFiles, UsageHistorySkipsWhatIsNoLogAndLinesBeyondTheBound) {
  struct ReadTimeZone {
    ~ReadTimeZone() { ::tzset(); }  // after the environment is put back
  } read_time_zone;
  const std::string line =
      R"({"type":"assistant","timestamp":"2026-12-14T10:00:00Z","message":{"model":"m","usage":{"output_tokens":3}}})";
  for (Odd odd : kOdd) {
    TempDir logs("orvo-usage-logs");
    ScopedEnv env;
    env.set("CLAUDE_CONFIG_DIR", (logs / "claude").string()).set("CODEX_HOME", (logs / "codex").string());
    env.set("TZ", "UTC0");
    ::tzset();
    const fs::path folder = logs / "claude" / "projects";
    fs::create_directories(folder);
    write(folder / "good.jsonl", line + "\n");
    // An endless line is a usage line too: skipped whole, and the line after it read.
    place(folder / "odd.jsonl", odd, line, usage_history::kMaxLogLineBytes);
    if (odd == Odd::endless) {
      std::FILE* f = std::fopen((folder / "odd.jsonl").c_str(), "a");
      ASSERT_TRUE(f);
      std::fputs(("\n" + line + "\n").c_str(), f);
      std::fclose(f);
    }
    const std::uint64_t want = odd == Odd::endless ? 2 : 1;
    auto end = bounded([&] {
      usage_history::UsageScanCache cache;
      const usage_history::ScanClock clock{year_month_day{2026y, December, 14d}, std::nullopt};
      const UsageWindow window{UsageWindow::TrailingDays{1}};
      const UsageHistory first = usage_history::scan(cache, {}, window, {}, clock);
      const UsageHistory again = usage_history::scan(cache, {}, window, {}, clock);
      return first.records == want && first.scanned_files == 2 && again.records == want;
    });
    EXPECT_EQ(end.signal, 0) << name_of(odd);
    EXPECT_EQ(end.code, 0) << name_of(odd) << " (2: wrong records, 4: out of memory)";
  }
}

TEST(AgentFiles, PlanUsageCredentialsAreReadOnlyFromBoundedRegularFiles) {
  struct Reader {
    const char* name;
    fs::path file;     // under the home
    std::string text;  // valid credentials, padded when endless
    std::function<bool(const fs::path& path, const Endpoints&)> refused;
  };
  const Reader readers[] = {
      {"codex", ".codex/auth.json", R"({"tokens":{"access_token":"tok"}})",
       [](const fs::path& path, const Endpoints& endpoints) {
         auto usage = fetch_codex_plan_usage(endpoints);
         return !usage && usage.error().message() == "Failed to read " + path.string();
       }},
      {"claude", ".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"tok"}})",
       [](const fs::path&, const Endpoints& endpoints) {
         auto usage = fetch_claude_plan_usage(std::nullopt, endpoints);
         return !usage && usage.error().message() == "No Claude Code credentials in the keychain or ~/.claude";
       }},
      // Without a readable key there is no OpenCode Go usage, and no request.
      {"opencode", "data/opencode/auth.json", R"({"opencode-go":{"type":"api","key":"k"}})",
       [](const fs::path&, const Endpoints& endpoints) {
         auto usage = fetch_opencode_go_plan_usage(endpoints);
         return usage && !*usage;
       }},
  };
  for (const Reader& reader : readers) {
    for (Odd odd : kOdd) {
      TempDir home("orvo-usage-home");
      ScopedEnv env;
      env.set("HOME", home.path().string())
          .set("XDG_DATA_HOME", (home / "data").string())
          .unset("OPENCODE_AUTH_CONTENT")
          .unset("OPENCODE_API_KEY");
      FakeCurl curl;
      curl.stdout_bytes("HTTP/1.1 500 Internal Server Error\r\n\r\n");
      Endpoints endpoints;
      endpoints.claude_api = endpoints.chatgpt_api = endpoints.opencode_api = "https://usage.test";
      endpoints.curl = curl.curl();
      const fs::path path = home.path() / reader.file;
      place(path, odd, reader.text, atomic_file::kMaxAgentFileBytes);
      auto end = bounded([&] { return reader.refused(path, endpoints); });
      EXPECT_EQ(end.signal, 0) << reader.name << " " << name_of(odd);
      EXPECT_EQ(end.code, 0) << reader.name << " " << name_of(odd) << " (2: read, 4: out of memory)";
      EXPECT_FALSE(curl.ran()) << reader.name << " " << name_of(odd);
    }
  }
}

}  // namespace
}  // namespace orvo::usage
