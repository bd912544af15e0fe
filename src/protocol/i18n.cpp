#include "protocol/i18n.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_map>
#include <vector>

namespace orvo::i18n {

namespace {

// The rows live in i18n_catalogue.inc, one ORVO_MESSAGE(key, en, ja, zh_cn) per
// key; each locale's list is the same rows seen through a different column.
constexpr MessageEntry kEnglish[] = {
#define ORVO_MESSAGE(key, en, ja, zh_cn) {key, en},
#include "protocol/i18n_catalogue.inc"
#undef ORVO_MESSAGE
};

constexpr MessageEntry kJapanese[] = {
#define ORVO_MESSAGE(key, en, ja, zh_cn) {key, ja},
#include "protocol/i18n_catalogue.inc"
#undef ORVO_MESSAGE
    {"_version", "1"},
};

constexpr MessageEntry kSimplifiedChinese[] = {
#define ORVO_MESSAGE(key, en, ja, zh_cn) {key, zh_cn},
#include "protocol/i18n_catalogue.inc"
#undef ORVO_MESSAGE
    {"_version", "1"},
};

constexpr std::array<LocaleMessages, 3> kLocales{{
    {"en", kEnglish},
    {"ja", kJapanese},
    {"zh-CN", kSimplifiedChinese},
}};

constexpr std::string_view kFallbackLocale = "en";

using TextMap = std::unordered_map<std::string_view, std::string_view>;
using MessageCatalogue = std::unordered_map<std::string_view, TextMap>;

std::atomic<std::size_t> g_build_count{0};

MessageCatalogue build_message_catalogue() {
  g_build_count.fetch_add(1, std::memory_order_relaxed);
  MessageCatalogue catalogue;
  catalogue.reserve(kLocales.size());
  for (const LocaleMessages& locale : kLocales) {
    TextMap texts;
    texts.reserve(locale.entries.size());
    for (const MessageEntry& entry : locale.entries) texts.emplace(entry.key, entry.text);
    catalogue.emplace(locale.locale, std::move(texts));
  }
  return catalogue;
}

// Built by the first lookup from any thread; concurrent first callers wait for
// that one build, and afterwards every reader goes without a lock. Never destroyed:
// a detached thread (a request still under way) may look a text up while the program
// exits.
const MessageCatalogue& catalogue() {
  static const MessageCatalogue& instance = *new MessageCatalogue(build_message_catalogue());
  return instance;
}

std::optional<std::string_view> find(const MessageCatalogue& catalogue, std::string_view locale, std::string_view key) {
  auto texts = catalogue.find(locale);
  if (texts == catalogue.end()) return std::nullopt;
  auto text = texts->second.find(key);
  if (text == texts->second.end()) return std::nullopt;
  return text->second;
}

bool is_placeholder_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Calls `visit` with each locale to try for `locale`, in order, until it
// returns true: the locale itself; then, while it holds a "-", the part
// before its last "-" with any trailing "-x" private-use markers removed;
// finally "en". Every candidate is a prefix of `locale` or the fallback, so
// walking allocates nothing.
template <typename Visit>
void walk_locale_chain(std::string_view locale, Visit&& visit) {
  if (visit(locale)) return;
  for (auto dash = locale.rfind('-'); dash != std::string_view::npos; dash = locale.rfind('-')) {
    locale = locale.substr(0, dash);
    while (locale.ends_with("-x")) locale.remove_suffix(2);
    if (visit(locale)) return;
  }
  visit(kFallbackLocale);
}

}  // namespace

std::string_view current_locale() noexcept { return kFallbackLocale; }

std::optional<std::string_view> try_translate(std::string_view locale, std::string_view key) {
  const MessageCatalogue& messages = catalogue();
  std::optional<std::string_view> found;
  walk_locale_chain(locale, [&](std::string_view candidate) {
    found = find(messages, candidate, key);
    return found.has_value();
  });
  return found;
}

std::string translate(std::string_view key) { return std::string(try_translate(current_locale(), key).value_or(key)); }

std::string fill_placeholders(std::string_view text, std::span<const std::string_view> names,
                              std::span<const std::string_view> values) {
  const std::size_t pairs = std::min(names.size(), values.size());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("%{", pos);
    if (open == std::string_view::npos) break;
    std::size_t end = open + 2;
    while (end < text.size() && is_placeholder_name_char(text[end])) ++end;
    const bool well_formed = end > open + 2 && end < text.size() && text[end] == '}';
    if (!well_formed) {
      // Not a placeholder: keep the "%" and go on scanning right after it, so
      // that "%{a %{b}" still finds "%{b}".
      out.append(text.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    const std::string_view name = text.substr(open + 2, end - open - 2);
    out.append(text.substr(pos, open - pos));
    std::size_t i = 0;
    while (i < pairs && names[i] != name) ++i;
    if (i < pairs) {
      out.append(values[i]);
    } else {
      out.append(text.substr(open, end + 1 - open));
    }
    pos = end + 1;
  }
  out.append(text.substr(pos));
  return out;
}

std::string fill_placeholders(std::string_view text, std::initializer_list<std::string_view> names,
                              std::initializer_list<std::string_view> values) {
  return fill_placeholders(text, std::span(names.begin(), names.size()), std::span(values.begin(), values.size()));
}

std::string translate_filled(std::string_view key, std::initializer_list<std::string_view> names,
                             std::initializer_list<std::string_view> values) {
  return fill_placeholders(try_translate(current_locale(), key).value_or(key), names, values);
}

std::span<const LocaleMessages> builtin_messages() noexcept { return kLocales; }

namespace detail {
std::vector<std::string_view> locale_chain(std::string_view locale) {
  std::vector<std::string_view> chain;
  walk_locale_chain(locale, [&](std::string_view candidate) {
    chain.push_back(candidate);
    return false;
  });
  return chain;
}

std::size_t catalogue_build_count() noexcept { return g_build_count.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace orvo::i18n
