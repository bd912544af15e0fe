/*
 * Tests the message catalogue: key lookup with locale fallback, placeholder filling, the contents
 * of the built-in tables, and a one-time build under concurrent first use. translate uses the
 * current locale, en here, and returns the key itself on a miss. try_translate takes an explicit
 * locale and returns no value on a miss. Lookups walk the chain from detail::locale_chain until a
 * table holds the key. Table tests read builtin_messages directly and pin counts, so any added or
 * removed entry shows up.
 */
#include "protocol/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_view_literals;
namespace i18n = orvo::i18n;

// ---- lookup --------------------------------------------------------------

TEST(I18nLookup, TranslateUsesEnglishAndKeyStandsForItself) {
  // The tests below that call translate rely on the locale being en.
  EXPECT_EQ(i18n::current_locale(), "en");
  EXPECT_EQ(i18n::translate("common.deny"), "Deny");
  EXPECT_EQ(i18n::translate("activity.tool"), "Tool");
  EXPECT_EQ(i18n::translate("activity.read_file"), "Read file");
  EXPECT_EQ(i18n::translate("activity.browsed_web"), "Browsed the web");
  EXPECT_EQ(i18n::translate("no_such.key"), "no_such.key");
  EXPECT_EQ(i18n::translate(""), "");
  // Keys are matched exactly: no case folding, no trimming.
  EXPECT_EQ(i18n::translate("Common.Deny"), "Common.Deny");
  EXPECT_EQ(i18n::translate("common.deny "), "common.deny ");
  // Unlike translate, a miss gives no value rather than echoing the key.
  EXPECT_FALSE(i18n::try_translate("en", "no_such.key").has_value());
  EXPECT_FALSE(i18n::try_translate("ja", "no_such.key").has_value());
  // Placeholders come back unfilled.
  EXPECT_EQ(i18n::translate("errors.provider_exited"), "%{provider} exited with %{status}");
}

TEST(I18nLookup, VersionEntryExistsOnlyOutsideEnglish) {
  // _version exists only in non-English tables, so it shows whether a lookup reached a translated
  // table. ja-JP falls back to ja, while zh-TW finds no zh table and ends at en, which lacks the
  // key.
  EXPECT_EQ(i18n::try_translate("ja", "_version"), "1");
  EXPECT_EQ(i18n::try_translate("zh-CN", "_version"), "1");
  EXPECT_EQ(i18n::try_translate("ja-JP", "_version"), "1");
  EXPECT_FALSE(i18n::try_translate("en", "_version").has_value());
  EXPECT_FALSE(i18n::try_translate("zh-TW", "_version").has_value());
  EXPECT_EQ(i18n::translate("_version"), "_version");
}

TEST(I18nLookup, LocaleChains) {
  struct Case {
    std::string_view locale;
    std::vector<std::string_view> tried;
  };
  // Each step drops the last subtag, and a step that would end on a single-letter subtag keeps
  // dropping, so zh-Hant-CN-x never appears. For example, a-x-x-b goes straight to a. en is
  // appended even when it is already present, and an empty or dash-led locale yields an empty
  // entry.
  const Case cases[] = {
      {"en", {"en", "en"}},
      {"ja-JP", {"ja-JP", "ja", "en"}},
      {"zh-CN", {"zh-CN", "zh", "en"}},
      {"zh-TW", {"zh-TW", "zh", "en"}},
      {"zh-Hant-CN-x-private1-private2",
       {"zh-Hant-CN-x-private1-private2", "zh-Hant-CN-x-private1", "zh-Hant-CN", "zh-Hant", "zh", "en"}},
      {"zh-Hant-TW", {"zh-Hant-TW", "zh-Hant", "zh", "en"}},
      {"a-x-x-b", {"a-x-x-b", "a", "en"}},
      {"en-x-foo", {"en-x-foo", "en", "en"}},
      {"fr", {"fr", "en"}},
      {"", {"", "en"}},
      {"-x", {"-x", "", "en"}},
      {"x-x", {"x-x", "x", "en"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(i18n::detail::locale_chain(c.locale), c.tried) << "locale \"" << c.locale << "\"";
  }
}

TEST(I18nLookup, LocaleFallbackResults) {
  struct Case {
    std::string_view locale;
    std::string_view text;
  };
  // zh-TW and zh land on English because only a zh-CN table exists. Private-use suffixes fall away
  // before ja or zh-CN is reached.
  const Case cases[] = {
      {"en", "Deny"},
      {"ja", "拒否"},
      {"ja-JP", "拒否"},
      {"ja-x-x-b", "拒否"},
      {"zh-CN", "拒绝"},
      {"zh-CN-x-private1-private2", "拒绝"},
      {"zh-TW", "Deny"},
      {"zh", "Deny"},
      {"zh-Hant-CN-x-private1-private2", "Deny"},
      {"", "Deny"},
      {"fr", "Deny"},
      // Locale codes are compared byte for byte.
      {"JA", "Deny"},
      {"ja_JP", "Deny"},
      {"zh-cn", "Deny"},
      {" ja", "Deny"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(i18n::try_translate(c.locale, "common.deny"), c.text) << "locale \"" << c.locale << "\"";
  }
}

TEST(I18nLookup, EmptyTextIsAResultNotAMiss) {
  // In Japanese every word of this sentence follows the project name, so the
  // leading part is empty and must not fall back to English.
  EXPECT_EQ(i18n::try_translate("ja", "onboarding.what_should_we_build_in"), "");
  // An empty text counts as found, so the chain stops at ja instead of falling through to English.
  EXPECT_EQ(i18n::try_translate("ja-JP", "onboarding.what_should_we_build_in"), "");
  EXPECT_EQ(i18n::try_translate("en", "onboarding.what_should_we_build_in"), "What should we build in\u00a0");
}

// ---- placeholders --------------------------------------------------------

TEST(I18nPlaceholders, Filling) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> names;
    std::vector<std::string_view> values;
    std::string_view expected;
  };
  // Replacement is one left-to-right pass. Each %{name} whose name has a paired value is swapped,
  // and anything else, including unmatched braces, is copied through.
  const Case cases[] = {
      {"%{provider} exited with %{status}",
       {"provider", "status"},
       {"Codex", "exit status: 1"},
       "Codex exited with exit status: 1"},
      {"%{provider} exited with %{status}", {"provider"}, {"Codex"}, "Codex exited with %{status}"},
      // Only pairs up to the shorter list count.
      {"%{provider} exited with %{status}", {"provider", "status"}, {"Codex"}, "Codex exited with %{status}"},
      {"%{provider} exited with %{status}", {"provider"}, {"Codex", "1"}, "Codex exited with %{status}"},
      // Repeated names are all replaced; order of the lists does not matter.
      {"%{provider} sign-in can't read usage (HTTP %{status}). Running a %{provider} turn refreshes it",
       {"status", "provider"},
       {"401", "Claude Code"},
       "Claude Code sign-in can't read usage (HTTP 401). Running a Claude Code turn refreshes it"},
      // A literal "%" after a placeholder stays.
      {"Context window %{percent}% used (%{shortcut})",
       {"percent", "shortcut"},
       {"42", "⌘K"},
       "Context window 42% used (⌘K)"},
      // Values are inserted verbatim and not scanned again.
      {"%{provider} exited with %{status}", {"provider", "status"}, {"%{status}", "1"}, "%{status} exited with 1"},
      // Names that are not placeholders of the text change nothing.
      {"Read file", {"file"}, {"x"}, "Read file"},
      {"", {"a"}, {"b"}, ""},
      // Text that only looks like a placeholder is copied as written.
      {"100%{ done", {"done"}, {"x"}, "100%{ done"},
      {"%{}", {""}, {"x"}, "%{}"},
      {"%{a %{b}", {"a", "b"}, {"A", "B"}, "%{a B"},
      {"50% off %{", {"off"}, {"x"}, "50% off %{"},
      {"%%{a}}", {"a"}, {"A"}, "%A}"},
  };
  // Tracing the last row: the first % has no brace after it and is copied, %{a} becomes A, and the
  // final } is copied, giving %A}. In %{a %{b} the space ends the first name, so only %{b} is
  // replaced.
  for (const Case& c : cases) {
    EXPECT_EQ(i18n::fill_placeholders(c.text, c.names, c.values), c.expected) << "text \"" << c.text << "\"";
  }
}

TEST(I18nPlaceholders, CallerFormsOverTheCatalogue) {
  // translate_filled looks the key up in the current locale and then fills the found text.
  EXPECT_EQ(i18n::translate_filled("errors.provider_exited", {"provider", "status"}, {"Codex", "signal 9"}),
            "Codex exited with signal 9");
  EXPECT_EQ(i18n::translate_filled("activity.output_with_exit_code", {"output", "code"}, {"built", "2"}),
            "built\n\nExit code: 2");
  EXPECT_EQ(i18n::translate("activity.output_truncated"), "\n\n… output truncated");
  // A missing key is the template; keys hold no placeholders, so it comes back unchanged.
  EXPECT_EQ(i18n::translate_filled("errors.no_such_error", {"provider"}, {"Codex"}), "errors.no_such_error");
  EXPECT_EQ(i18n::translate("errors.register_computer_use_skill"),
            "Failed to register Orvo Computer Use skill with Codex");
  EXPECT_EQ(i18n::translate("usage.limit_suffix"), " limit");
  // The names are paired in the order given, not the order they appear in the text.
  EXPECT_EQ(i18n::translate_filled("usage.scoped_limit", {"period", "name"}, {"Weekly", "Opus"}), "Weekly · Opus");
}

// ---- the table -----------------------------------------------------------

std::multiset<std::string> placeholder_names(std::string_view text) {
  // Names are limited to lowercase letters, digits and underscores. The multiset keeps repeats, so
  // a text using %{provider} twice must use it twice in every translation too.
  static const std::regex placeholder(R"(%\{([a-z0-9_]+)\})");
  std::multiset<std::string> names;
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

// Returns one locale's entries as a map and flags any key that appears twice. An unknown locale is
// a test failure and yields an empty map.
std::map<std::string_view, std::string_view> table_of(std::string_view locale) {
  for (const auto& messages : i18n::builtin_messages()) {
    if (messages.locale != locale) continue;
    std::map<std::string_view, std::string_view> table;
    for (const auto& entry : messages.entries) {
      EXPECT_TRUE(table.emplace(entry.key, entry.text).second) << locale << " repeats " << entry.key;
    }
    return table;
  }
  ADD_FAILURE() << "no table for " << locale;
  return {};
}

TEST(I18nCatalogue, LocalesAndSizes) {
  const auto locales = i18n::builtin_messages();
  // The ja and zh-CN tables hold one more entry than en; the checks below show it is _version.
  ASSERT_EQ(locales.size(), 3u);
  EXPECT_EQ(locales[0].locale, "en");
  EXPECT_EQ(locales[1].locale, "ja");
  EXPECT_EQ(locales[2].locale, "zh-CN");
  EXPECT_EQ(table_of("en").size(), 1017u);
  EXPECT_EQ(table_of("ja").size(), 1018u);
  EXPECT_EQ(table_of("zh-CN").size(), 1018u);
}

TEST(I18nCatalogue, EveryKeyInEveryLocaleWithTheSamePlaceholders) {
  const auto en = table_of("en");
  const std::pair<std::string_view, std::map<std::string_view, std::string_view>> others[] = {
      {"ja", table_of("ja")}, {"zh-CN", table_of("zh-CN")}};
  // A key is a lowercase family, a dot and a name; background.status.* is the one three-part form
  // allowed.
  const std::regex key_form(R"([a-z_]+\.[a-z0-9_]+|background\.status\.[a-z]+)");

  std::set<std::string_view> families;
  std::set<std::string> distinct_names;
  std::size_t english_with_placeholders = 0;
  for (const auto& [key, text] : en) {
    EXPECT_TRUE(std::regex_match(std::string(key), key_form)) << key;
    // The family is the text before the first dot, so background.status keys count under
    // background.
    families.insert(key.substr(0, key.find('.')));
    const auto names = placeholder_names(text);
    if (!names.empty()) ++english_with_placeholders;
    distinct_names.insert(names.begin(), names.end());
    EXPECT_FALSE(text.empty()) << key;
    for (const auto& [locale, table] : others) {
      auto it = table.find(key);
      ASSERT_NE(it, table.end()) << key << " missing in " << locale;
      EXPECT_EQ(placeholder_names(it->second), names) << key << " in " << locale;
      // The locale's own text, never the English fallback.
      EXPECT_EQ(i18n::try_translate(locale, key), it->second) << key << " in " << locale;
    }
    // With the locale at en, translate returns the English table text unchanged.
    EXPECT_EQ(i18n::translate(key), text);
  }
  for (const auto& [locale, table] : others) {
    for (const auto& [key, text] : table) {
      if (key == "_version") continue;
      EXPECT_TRUE(en.contains(key)) << key << " of " << locale << " has no English text";
      // Only this Japanese key may be empty; every other translated text must be non-empty.
      const bool may_be_empty = locale == "ja" && key == "onboarding.what_should_we_build_in";
      EXPECT_EQ(text.empty(), may_be_empty) << key << " in " << locale;
    }
  }
  // These totals are pinned so that adding a family, a placeholder text or a new placeholder name
  // shows up here.
  EXPECT_EQ(families.size(), 47u);
  EXPECT_EQ(english_with_placeholders, 254u);
  EXPECT_EQ(distinct_names.size(), 72u);
}

TEST(I18nCatalogue, NoBracesOutsidePlaceholders) {
  static const std::regex placeholder(R"(%\{[a-z0-9_]+\})");
  for (const auto& messages : i18n::builtin_messages()) {
    for (const auto& entry : messages.entries) {
      // Well-formed placeholders are removed first, so any remaining brace is a stray or a
      // malformed marker such as %{Name}, which fill_placeholders would copy as written.
      const std::string rest = std::regex_replace(std::string(entry.text), placeholder, "");
      EXPECT_EQ(rest.find_first_of("{}"), std::string::npos) << entry.key << " in " << messages.locale;
    }
  }
}

TEST(I18nCatalogue, SpotTexts) {
  struct Case {
    std::string_view locale;
    std::string_view key;
    std::string_view text;
  };
  const Case cases[] = {
      {"en", "activity.tool", "Tool"},
      {"en", "activity.read_file", "Read file"},
      {"en", "activity.browsed_web", "Browsed the web"},
      {"en", "usage.weekly_all_models", "Weekly · all models"},
      {"en", "usage.context_used", "Context window %{percent}% used (%{shortcut})"},
      {"en", "usage_error.codex_access_token_missing", "Codex auth.json has no access token; run `codex login`"},
      {"en", "permission.allow_once", "Allow once"},
      {"en", "skills.count_one", "1 skill"},
      {"en", "skills.count_many", "%{count} skills"},
      {"ja", "activity.tool", "ツール"},
      {"ja", "common.deny", "拒否"},
      {"ja", "permission.allow_once", "1回だけ許可"},
      {"zh-CN", "activity.tool", "工具"},
      {"zh-CN", "common.deny", "拒绝"},
      {"zh-CN", "permission.allow_once", "允许一次"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(i18n::try_translate(c.locale, c.key), c.text) << c.key << " in " << c.locale;
  }
}

// ---- one-time build ------------------------------------------------------

// Runs in a fresh process (threadsafe death-test style re-executes the test
// binary), so the catalogue is still unbuilt when the threads start.
TEST(I18nConcurrencyDeathTest, ConcurrentFirstLookupsBuildOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (i18n::detail::catalogue_build_count() != 0) std::_Exit(2);
        constexpr int kThreads = 16;
        std::barrier start(kThreads);
        std::vector<const char*> english(kThreads);
        std::vector<std::string> translated(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          // The barrier releases every thread at once, so their first lookups race to build the
          // catalogue.
          threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Alternating en and en-US sends half the threads through the fallback chain. Storing
            // the data pointer lets the check below compare addresses, which match only if every
            // thread read the same built text.
            english[i] = i18n::try_translate(i % 2 ? "en" : "en-US", "common.deny").value_or("").data();
            translated[i] = i18n::translate("activity.tool");
          });
        }
        for (auto& thread : threads) thread.join();
        if (i18n::detail::catalogue_build_count() != 1) std::_Exit(3);
        for (int i = 0; i < kThreads; ++i) {
          // Each distinct exit code names the check that failed: 2 means the catalogue was built
          // too early, 3 that it was built other than once, 4 that the English texts differ, and 5
          // that a translation is wrong.
          if (english[i] != english[0] || std::string_view(english[i], 4) != "Deny") std::_Exit(4);
          if (translated[i] != "Tool") std::_Exit(5);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
