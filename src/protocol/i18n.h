// Message catalogue: every user-facing text is named in code by a message key
// ("family.name") and turned into text here. A key with no text stands for
// itself, so a missing entry shows the key instead of breaking anything.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::i18n {

// The locale of every text the process produces. It is "en" for the whole
// life of the process: the app's language setting is stored and handed back,
// never turned into a locale here.
std::string_view current_locale() noexcept;

// The text of `key` for `locale`, trying the locale, then each parent (cut at
// the last "-", dropping trailing "-x" private-use markers), then "en".
// Nothing when no step of that chain has the key. The view points into the
// built-in table and stays valid for the life of the process.
std::optional<std::string_view> try_translate(std::string_view locale, std::string_view key);

// The text of `key` for the current locale, or the key itself when there is
// none. Placeholders are returned unfilled.
std::string translate(std::string_view key);

// Replaces each "%{name}" of `text` whose name is in `names` with the value at
// the same position in `values`; a placeholder whose name is not given stays
// as written. Pairs beyond the shorter of the two lists are ignored. Values
// are inserted verbatim and never scanned for placeholders themselves.
std::string fill_placeholders(std::string_view text, std::span<const std::string_view> names,
                              std::span<const std::string_view> values);
std::string fill_placeholders(std::string_view text, std::initializer_list<std::string_view> names,
                              std::initializer_list<std::string_view> values);

// A message with placeholders: the current locale's text of `key` (or the key
// itself when it has none), filled with `names` and `values`.
std::string translate_filled(std::string_view key, std::initializer_list<std::string_view> names,
                             std::initializer_list<std::string_view> values);

// The built-in table the catalogue is built from: one list of key/text pairs
// per locale, in the order "en", "ja", "zh-CN".
struct MessageEntry {
  std::string_view key;
  std::string_view text;
};
struct LocaleMessages {
  std::string_view locale;
  std::span<const MessageEntry> entries;
};
std::span<const LocaleMessages> builtin_messages() noexcept;

namespace detail {
// Every locale the lookup for `locale` tries, in order, when none has the key.
std::vector<std::string_view> locale_chain(std::string_view locale);

// How many times the lookup catalogue has been built in this process (0 until
// the first lookup, then 1). For tests of the one-time build.
std::size_t catalogue_build_count() noexcept;
}  // namespace detail

}  // namespace orvo::i18n
